// What the OBS row says, from the agent's "obs-link" event.
import { isPlainObject } from './model';
import { secondsLeft } from './relayLink';

export const OBS_PASSWORD_HINT = 'In OBS: Tools → WebSocket Server Settings → Show Connect Info';
export const OBS_NOT_CONNECTED_TEXT = 'Not connected';

export interface ObsLinkLine {
  text: string;
  // Where to look next, for the causes the user mends in OBS itself.
  hint: string | null;
  /** While the agent waits to try again: when it will, in the page's clock, and the line without
   * the countdown, so that the row can count down as the relay row does. */
  retryAt?: number;
  base?: string;
}

/** The line as it reads at `now`: a countdown goes on, never below 1 s. */
export function obsLinkText(line: ObsLinkLine, now: number): string {
  if (line.retryAt === undefined || line.base === undefined) return line.text;
  // The number and its unit stay on one line.
  return `${line.base} — retrying in ${secondsLeft(line.retryAt, now)}\u00a0s`;
}

/** The agent is waiting to try OBS again: "Try now" may cut the wait short. */
export function obsIsWaiting(line: ObsLinkLine | null): boolean {
  return line?.retryAt !== undefined;
}

const CAUSE_TEXTS: Record<string, string> = {
  'password-refused': 'OBS refused the password',
  'password-missing': 'OBS asks for a password',
  'not-obs-websocket': "That port does not answer like OBS's WebSocket server",
  'timed-out': 'OBS did not answer in time',
  'old-obs-websocket': 'This OBS speaks an older WebSocket protocol (4.x). Update OBS to 28 or newer.',
  kicked: 'OBS disconnected the agent',
  'obs-closing': 'OBS is closing; the agent connects again when it is back',
  'obs-not-responding': 'OBS stopped answering; the agent connects again when it answers',
};

// The user removed the agent's session in OBS: the agent waits for them.
export const OBS_KICKED_HINT =
  'The agent\'s session was removed in OBS (Tools → WebSocket Server Settings). Press "Connect OBS" to connect again.';

export const OBS_NOT_RESPONDING_HINT = 'If OBS stays frozen, close it and start it again.';

const PASSWORD_CAUSES = new Set(['password-refused', 'password-missing']);

// null when the payload is not an "obs-link" event the page understands: the row keeps its line.
export function obsLinkLine(payload: unknown, now: number = Date.now()): ObsLinkLine | null {
  if (!isPlainObject(payload)) return null;
  const { state, host, port, cause, retryInSeconds, obsWebSocketVersion } = payload;
  if (typeof host !== 'string' || typeof port !== 'number') return null;
  const address = `${host}:${port}`;
  const line = (text: string, hint: string | null = null): ObsLinkLine => ({ text, hint });
  switch (state) {
    case 'connecting':
      return line(`Connecting to ${address}…`);
    case 'connected':
      return line(
        typeof obsWebSocketVersion === 'string' && obsWebSocketVersion !== ''
          ? `Connected (obs-websocket ${obsWebSocketVersion}) at ${address}`
          : `Connected at ${address}`,
      );
    case 'waiting':
    case 'disconnected': {
      if (cause === 'not-running') {
        const base = `OBS is not running at ${address}`;
        if (state !== 'waiting' || typeof retryInSeconds !== 'number' || !(retryInSeconds >= 0)) return line(base);
        const waiting: ObsLinkLine = { ...line(base), base, retryAt: now + retryInSeconds * 1000 };
        return { ...waiting, text: obsLinkText(waiting, now) };
      }
      const text = typeof cause === 'string' && Object.hasOwn(CAUSE_TEXTS, cause) ? CAUSE_TEXTS[cause] : undefined;
      if (text && cause === 'kicked') return line(text, OBS_KICKED_HINT);
      if (text && cause === 'obs-not-responding') return line(text, OBS_NOT_RESPONDING_HINT);
      if (text) return line(text, PASSWORD_CAUSES.has(cause as string) ? OBS_PASSWORD_HINT : null);
      return line(OBS_NOT_CONNECTED_TEXT);
    }
    default:
      return null;
  }
}

/** The line with another reason in place of its own; a wait's countdown stays. */
export function obsLineSaying(line: ObsLinkLine, reason: string, now: number = Date.now()): ObsLinkLine {
  if (line.retryAt === undefined) return { ...line, text: reason };
  const said: ObsLinkLine = { ...line, base: reason };
  return { ...said, text: obsLinkText(said, now) };
}
