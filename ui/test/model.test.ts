import { describe, expect, it } from 'vitest';
import {
  apiBase,
  badgeTextColor,
  contrastRatio,
  ADDRESS_NOT_ALLOWED_TEXT,
  AGENT_STOPPED_TEXT,
  isProfileStale,
  isTargetActive,
  messageFromBody,
  plainFailure,
  listFromBody,
  normalizeUser,
  obsFormErrors,
  parseCachedProfile,
  platformButtonColor,
  platformColor,
  portFromText,
  PROFILE_TTL_MS,
  profileFromBody,
  settingsFrom,
  DEFAULT_SETTINGS,
  withAlpha,
} from '../src/model';

describe('apiBase', () => {
  it.each([
    ['wss://api.sorvel.com', 'https://api.sorvel.com'],
    ['ws://localhost:8080', 'http://localhost:8080'],
    ['ws://localhost:8080/base/path', 'http://localhost:8080/base/path'],
    ['wss://host:8443/a?b=c', 'https://host:8443/a?b=c'],
    // Only the first occurrence of each scheme is replaced.
    ['wss://a/wss://b', 'https://a/wss://b'],
    ['ws://a/ws://b', 'http://a/ws://b'],
    ['https://already.http', 'https://already.http'],
    ['', ''],
  ])('%s → %s', (input, expected) => {
    expect(apiBase(input)).toBe(expected);
  });
});

describe('normalizeUser', () => {
  it.each<[unknown, { uuid: string; username: string }]>([
    ['alice', { uuid: 'alice', username: 'alice' }],
    [
      { uuid: 'u1', username: 'bob' },
      { uuid: 'u1', username: 'bob' },
    ],
    [
      { id: 'i2', username: 'carol' },
      { uuid: 'i2', username: 'carol' },
    ],
    [
      { uuid: 'u3', id: 'i3', username: 'dan' },
      { uuid: 'u3', username: 'dan' },
    ],
    [{ uuid: 'u4' }, { uuid: 'u4', username: 'u4' }],
    [{ id: 7 }, { uuid: '7', username: '7' }],
    [{ username: 'nobody' }, { uuid: '', username: 'nobody' }],
    [{}, { uuid: '', username: '' }],
    [null, { uuid: '', username: '' }],
  ])('%j', (input, expected) => {
    expect(normalizeUser(input)).toEqual(expected);
  });
});

describe('profile cache freshness', () => {
  const now = 1_700_000_000_000;
  it.each<[string | null, boolean]>([
    [String(now - 1000), false],
    [String(now - PROFILE_TTL_MS), false],
    [String(now - PROFILE_TTL_MS - 1), true],
    [null, true],
    ['not a number', true],
    ['0', true],
  ])('fetched at %s → stale %s', (fetchedAt, stale) => {
    expect(isProfileStale(fetchedAt, now)).toBe(stale);
  });

  it.each<[string | null, boolean]>([
    ['{"username":"a"}', true],
    [null, false],
    ['{broken', false],
    ['"a string"', false],
    ['null', false],
    ['[1,2]', false],
  ])('cached text %s gives a profile: %s', (text, present) => {
    expect(parseCachedProfile(text) !== null).toBe(present);
  });
});

describe('profile answers', () => {
  it.each<[unknown, unknown]>([
    [{ data: { username: 'a' } }, { username: 'a' }],
    [
      { username: 'b', email: 'b@x' },
      { username: 'b', email: 'b@x' },
    ],
    [
      { data: null, username: 'c' },
      { data: null, username: 'c' },
    ],
  ])('%j → %j', (body, profile) => {
    expect(profileFromBody(body)).toEqual(profile);
  });

  it('refuses an answer that holds no profile object', () => {
    expect(() => profileFromBody('text')).toThrow();
    expect(() => profileFromBody({ data: [1] })).toThrow();
  });
});

describe('ports', () => {
  it.each<[string, number | null]>([
    ['4455', 4455],
    [' 4460 ', 4460],
    ['1', 1],
    ['65535', 65535],
    ['0', null],
    ['65536', null],
    ['99999', null],
    ['', null],
    ['   ', null],
    ['12.5', null],
    ['-1', null],
    ['1e3', null],
    ['44a5b', null],
    ['abc', null],
  ])('%j gives the port %s', (text, port) => {
    expect(portFromText(text)).toBe(port);
  });

  it.each<[string, string, { host: boolean; port: boolean }]>([
    ['localhost', '4455', { host: false, port: false }],
    ['', '4455', { host: true, port: false }],
    ['  ', '0', { host: true, port: true }],
    ['192.0.2.7', '70000', { host: false, port: true }],
  ])('host %j and port %j are refused: %j', (host, port, refused) => {
    const errors = obsFormErrors(host, port);
    expect({ host: errors.host !== '', port: errors.port !== '' }).toEqual(refused);
  });
});

describe('platform colours', () => {
  it.each([
    ['twitch', '#9146FF', '#9146FF'],
    ['YouTube', '#FF0000', '#FF0000'],
    ['kick', '#53FC18', '#53FC18'],
    ['facebook', '#1877F2', '#1877F2'],
    ['instagram', '#E1306C', '#E1306C'],
    ['twitter', '#1DA1F2', '#1DA1F2'],
    ['tiktok', '#010101', '#888'],
    ['x', '#000000', '#888'],
    ['vimeo', '#444', '#888'],
  ])('%s: badge %s, button %s', (name, badge, button) => {
    expect(platformColor(name)).toBe(badge);
    expect(platformButtonColor(name)).toBe(button);
  });
});

describe('list answers', () => {
  it.each<[string, unknown[]]>([
    ['{"data":["a","b"]}', ['a', 'b']],
    ['{"data":[]}', []],
    ['{}', []],
    ['{"data":null}', []],
    ['{"message":"nope"}', []],
  ])('%s', (body, list) => {
    expect(listFromBody(body)).toEqual(list);
  });

  it.each(['not json', '{"data":{"a":1}}', '{"data":"x"}'])('refuses %s', (body) => {
    expect(() => listFromBody(body)).toThrow();
  });
});

describe('settingsFrom', () => {
  it('keeps the fallback for members of the wrong type', () => {
    const fallback = { ...DEFAULT_SETTINGS, obsHost: 'old' };
    expect(settingsFrom({ obsHost: 5, obsPort: 1234, accessToken: 't' }, fallback)).toEqual({
      ...fallback,
      obsPort: 1234,
      accessToken: 't',
    });
    expect(settingsFrom('junk', fallback)).toBe(fallback);
  });
});

describe('withAlpha', () => {
  it.each([
    ['#9146FF', 0.15, 'rgba(145, 70, 255, 0.15)'],
    ['#888', 0.5, 'rgba(136, 136, 136, 0.5)'],
  ])('%s at %s', (hex, alpha, expected) => {
    expect(withAlpha(hex, alpha)).toBe(expected);
  });
});

describe('plainFailure', () => {
  it.each<[string, string]>([
    ['You cannot add yourself', 'You cannot add yourself'],
    ['  Invalid email or password ', 'Invalid email or password'],
    ['Could not connect to the service', 'Could not connect to the service'],
    ['custom_base_url must start with rtmp:// or rtmps://', 'The custom RTMP URL must start with rtmp:// or rtmps://.'],
    ['streaming_platform is required', 'Please select a platform'],
    ['stream_key is required', 'Enter the stream key.'],
    ['user_id is required', 'FALLBACK'],
    ['Only the filter {field: username, mode: like, value} is supported', 'FALLBACK'],
    ['url not allowed: http://elsewhere.test:9000/user/profile', ADDRESS_NOT_ALLOWED_TEXT],
    ['not allowed: http', 'FALLBACK'],
    ['invalid headers', 'FALLBACK'],
    ['invalid header: X-A', 'FALLBACK'],
    ['channel closed', AGENT_STOPPED_TEXT],
    ['', 'FALLBACK'],
    ['   ', 'FALLBACK'],
  ])('%j reads %j', (text, shown) => {
    expect(plainFailure(text, 'FALLBACK')).toBe(shown);
  });
});

describe('error bodies and target state', () => {
  it.each<[string, string]>([
    ['{"message":"No"}', 'No'],
    ['{"message":7}', ''],
    ['{"error":"x"}', ''],
    ['[1]', ''],
    ['<html>', ''],
    ['', ''],
  ])('the message of %j is %j', (body, message) => {
    expect(messageFromBody(body)).toBe(message);
  });

  it.each<[Record<string, unknown>, boolean]>([
    [{}, false],
    [{ active: true }, true],
    [{ active: 'true' }, false],
    [{ is_active: true }, true],
    [{ status: 'ACTIVE' }, true],
    [{ status: 'paused' }, false],
    [{ active: false, status: 'inactive' }, false],
  ])('%j is active: %s', (target, active) => {
    expect(isTargetActive(target)).toBe(active);
  });
});

describe('contrast', () => {
  it.each<[string, string, number]>([
    ['#ffffff', '#000000', 21],
    ['#000000', '#ffffff', 21],
    ['#777777', '#777777', 1],
    ['#ffffff', '#53FC18', 1.37],
  ])('%s on %s is %s:1', (a, b, ratio) => {
    expect(contrastRatio(a, b)).toBeCloseTo(ratio, 2);
  });

  it.each(['kick', 'twitch', 'youtube', 'facebook', 'instagram', 'tiktok', 'x', 'twitter', 'vimeo'])(
    'the %s badge letter reads at 4.5:1 or more',
    (name) => {
      const background = platformColor(name);
      expect(contrastRatio(badgeTextColor(background), background)).toBeGreaterThanOrEqual(4.5);
    },
  );
});
