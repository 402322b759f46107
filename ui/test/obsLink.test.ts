import { describe, expect, it } from 'vitest';
import { OBS_NOT_CONNECTED_TEXT, OBS_NOT_RESPONDING_HINT, OBS_PASSWORD_HINT, obsLinkLine } from '../src/obsLink';

const at = { host: '127.0.0.1', port: 4455 };

describe('obsLinkLine', () => {
  it.each([
    [{ state: 'connecting', ...at }, 'Connecting to 127.0.0.1:4455…', null],
    [
      { state: 'waiting', ...at, cause: 'not-running', retryInSeconds: 20 },
      'OBS is not running at 127.0.0.1:4455 — retrying in 20\u00a0s',
      null,
    ],
    // The host shown is the one the agent connects to, whatever the form holds.
    [
      { state: 'waiting', host: '192.168.1.20', port: 4460, cause: 'not-running', retryInSeconds: 5 },
      'OBS is not running at 192.168.1.20:4460 — retrying in 5\u00a0s',
      null,
    ],
    [{ state: 'disconnected', ...at, cause: 'not-running' }, 'OBS is not running at 127.0.0.1:4455', null],
    [
      { state: 'waiting', ...at, cause: 'password-refused', retryInSeconds: 5 },
      'OBS refused the password',
      OBS_PASSWORD_HINT,
    ],
    [{ state: 'disconnected', ...at, cause: 'password-missing' }, 'OBS asks for a password', OBS_PASSWORD_HINT],
    [
      { state: 'waiting', ...at, cause: 'not-obs-websocket', retryInSeconds: 10 },
      "That port does not answer like OBS's WebSocket server",
      null,
    ],
    [{ state: 'waiting', ...at, cause: 'timed-out', retryInSeconds: 40 }, 'OBS did not answer in time', null],
    [
      { state: 'waiting', ...at, cause: 'obs-not-responding', retryInSeconds: 2 },
      'OBS stopped answering; the agent connects again when it answers',
      OBS_NOT_RESPONDING_HINT,
    ],
    [
      { state: 'connected', ...at, obsWebSocketVersion: '5.1.0' },
      'Connected (obs-websocket 5.1.0) at 127.0.0.1:4455',
      null,
    ],
    [{ state: 'connected', ...at }, 'Connected at 127.0.0.1:4455', null],
    // The user disconnected, or no target is set: no cause to tell.
    [{ state: 'disconnected', ...at }, OBS_NOT_CONNECTED_TEXT, null],
    [{ state: 'waiting', ...at, cause: 'something-new', retryInSeconds: 5 }, OBS_NOT_CONNECTED_TEXT, null],
  ])('%j → %s', (event, text, hint) => {
    expect(obsLinkLine(event)).toMatchObject({ text, hint });
  });

  it.each([
    [null],
    ['connected'],
    [{ state: 'connected' }],
    [{ state: 'paused', ...at }],
    [{ ...at, port: '4455', state: 'connecting' }],
  ])('ignores what it does not understand: %j', (payload) => {
    expect(obsLinkLine(payload)).toBeNull();
  });
});
