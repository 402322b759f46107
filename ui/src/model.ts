// Shared types, constants and the pure rules of the page.

export interface AgentSettings {
  obsHost: string;
  obsPort: number;
  obsPassword: string;
  sorvelBackendUrl: string;
  accessToken: string;
  refreshToken: string;
  launchOnStartup: boolean;
}

export interface UserProfile {
  username?: string;
  email?: string;
  picture_url?: string;
  subscription?: { status?: string };
  [key: string]: unknown;
}

export interface VersionNotice {
  version: string;
  macosLink: string;
  windowsLink: string;
}

export interface WhitelistUser {
  uuid: string;
  username: string;
}

export interface StreamingTarget {
  uuid: string;
  name: string;
  stream_key: string;
  [key: string]: unknown;
}

// From the build's identity header (vite.config.ts).
export const PRODUCTION_BACKEND_URL: string = __SORVEL_PRODUCTION_BACKEND__;
export const PROFILE_TTL_MS = 86_400_000;
export const APP_TITLE = 'SORVEL AGENT';
export const PROFILE_KEY = 'sorvel_user_profile';
export const PROFILE_FETCHED_AT_KEY = 'sorvel_profile_fetched_at';

export const DEFAULT_SETTINGS: AgentSettings = {
  obsHost: 'localhost',
  obsPort: 4455,
  obsPassword: '',
  sorvelBackendUrl: PRODUCTION_BACKEND_URL,
  accessToken: '',
  refreshToken: '',
  launchOnStartup: false,
};

/** REST base of the service: the relay address with its first ws(s) scheme made http(s). */
export function apiBase(backendUrl: string): string {
  return backendUrl.replace('wss://', 'https://').replace('ws://', 'http://');
}

export function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The profile inside a profile answer: its `data` member when present, else the body. */
export function profileFromBody(body: unknown): UserProfile {
  const candidate = isPlainObject(body) && body.data !== undefined && body.data !== null ? body.data : body;
  if (!isPlainObject(candidate)) throw new Error('The profile answer is not an object');
  return candidate as UserProfile;
}

/** A cached profile counts as stale after the TTL; a missing or unreadable time stamp is 0. */
export function isProfileStale(fetchedAtText: string | null, now: number): boolean {
  const fetchedAt = Number(fetchedAtText ?? 0);
  return now - (Number.isFinite(fetchedAt) ? fetchedAt : 0) > PROFILE_TTL_MS;
}

/** The cached profile, or null when there is none or its text is not a profile object. */
export function parseCachedProfile(text: string | null): UserProfile | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return isPlainObject(value) ? (value as UserProfile) : null;
  } catch {
    return null;
  }
}

export function readProfileCache(storage: Storage): { profile: UserProfile | null; fetchedAt: string | null } {
  return {
    profile: parseCachedProfile(storage.getItem(PROFILE_KEY)),
    fetchedAt: storage.getItem(PROFILE_FETCHED_AT_KEY),
  };
}

export function writeProfileCache(storage: Storage, profile: UserProfile, now: number): void {
  storage.setItem(PROFILE_KEY, JSON.stringify(profile));
  storage.setItem(PROFILE_FETCHED_AT_KEY, String(now));
}

export function clearProfileCache(storage: Storage): void {
  storage.removeItem(PROFILE_KEY);
  storage.removeItem(PROFILE_FETCHED_AT_KEY);
}

/** The OBS port of the port text: a whole number from 1 to 65535, else null. */
export function portFromText(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d{1,5}$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

export const HOST_REQUIRED_TEXT = 'Enter the address of the computer running OBS.';
export const PORT_INVALID_TEXT = 'Enter a whole number from 1 to 65535.';

/** What is wrong with the OBS form's host and port texts, empty where nothing is. */
export function obsFormErrors(host: string, portText: string): { host: string; port: string } {
  return {
    host: host.trim() === '' ? HOST_REQUIRED_TEXT : '',
    port: portFromText(portText) === null ? PORT_INVALID_TEXT : '',
  };
}

/** A list of users from the service as {uuid, username}: bare strings serve as both. */
export function normalizeUser(user: unknown): WhitelistUser {
  if (typeof user === 'string') return { uuid: user, username: user };
  if (typeof user === 'number') return { uuid: String(user), username: String(user) };
  if (!isPlainObject(user)) return { uuid: '', username: '' };
  const text = (v: unknown): string => (typeof v === 'string' || typeof v === 'number' ? String(v) : '');
  const uuid = text(user.uuid) || text(user.id);
  return { uuid, username: text(user.username) || uuid };
}

/** The `data` list of a JSON answer; a missing `data` is an empty list. */
export function listFromBody(bodyText: string): unknown[] {
  const body: unknown = JSON.parse(bodyText);
  const data = isPlainObject(body) ? body.data : undefined;
  if (data === undefined || data === null) return [];
  if (!Array.isArray(data)) throw new Error('The answer holds no list');
  return data;
}

/** The text of a failure: an Error's message, a plain string as it is, else empty. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  return '';
}

// Service messages that name request fields, in the words of the form the user filled in.
const SERVICE_MESSAGE_TEXTS: Readonly<Record<string, string>> = {
  'custom_base_url must start with rtmp:// or rtmps://': 'The custom RTMP URL must start with rtmp:// or rtmps://.',
  'streaming_platform is required': 'Please select a platform',
  'stream_key is required': 'Enter the stream key.',
};

export const AGENT_STOPPED_TEXT = 'The agent has stopped working. Restart Sorvel Agent and try again.';
/** How the agent's texts start when a record did not reach the disk or the credential store. */
export const SETTINGS_NOT_SAVED_PREFIX = 'The settings could not be saved: ';
export const SIGN_IN_NOT_STORED_PREFIX = 'The sign-in could not be stored: ';
export const ADDRESS_NOT_ALLOWED_TEXT = 'The agent may not contact this service address.';

/**
 * A failure text as the user may read it: the texts of the service, the agent and the shell
 * that are written for people pass unchanged; internal ones (a request field's name, the
 * shell's refusals, a closed channel) become plain words, or the fallback.
 */
export function plainFailure(text: string, fallback: string): string {
  const trimmed = text.trim();
  if (trimmed === '') return fallback;
  const known = SERVICE_MESSAGE_TEXTS[trimmed];
  if (known !== undefined) return known;
  if (trimmed === 'channel closed') return AGENT_STOPPED_TEXT;
  // Written for people, with a path or a system's reason that may look like a program's words.
  if (trimmed.startsWith(SETTINGS_NOT_SAVED_PREFIX) || trimmed.startsWith(SIGN_IN_NOT_STORED_PREFIX)) return trimmed;
  if (trimmed.startsWith('url not allowed')) return ADDRESS_NOT_ALLOWED_TEXT;
  if (/^(not allowed|invalid (url|method|body|headers?)\b)/.test(trimmed)) return fallback;
  // A snake_case name or a JSON-like fragment is the service talking to a program.
  if (/\b[a-z]+(_[a-z0-9]+)+\b|[{}]/.test(trimmed)) return fallback;
  return trimmed;
}

/** The `message` of a JSON error body, or empty when there is none. */
export function messageFromBody(bodyText: string): string {
  try {
    const body: unknown = JSON.parse(bodyText);
    return isPlainObject(body) && typeof body.message === 'string' ? body.message : '';
  } catch {
    return '';
  }
}

/** Whether the service marks a streaming target as active; nothing is assumed when it does not say. */
export function isTargetActive(target: Record<string, unknown>): boolean {
  if (target.active === true || target.is_active === true) return true;
  return typeof target.status === 'string' && target.status.toLowerCase() === 'active';
}

export interface Platform {
  id: string;
  label: string;
}

export const OFFERED_PLATFORMS: readonly Platform[] = [
  { id: 'kick', label: 'Kick' },
  { id: 'twitch', label: 'Twitch' },
  { id: 'youtube', label: 'YouTube' },
];

const PLATFORM_COLOURS: Readonly<Record<string, string>> = {
  twitch: '#9146FF',
  youtube: '#FF0000',
  facebook: '#1877F2',
  kick: '#53FC18',
  instagram: '#E1306C',
  tiktok: '#010101',
  x: '#000000',
  twitter: '#1DA1F2',
};

export function platformColor(name: string): string {
  return PLATFORM_COLOURS[name.toLowerCase()] ?? '#444';
}

/** Colour of a platform button: near-black brand colours would vanish on the dark form. */
export function platformButtonColor(id: string): string {
  const colour = PLATFORM_COLOURS[id.toLowerCase()];
  if (colour === undefined || colour === '#000000' || colour === '#010101') return '#888';
  return colour;
}

function rgbOf(hex: string): [number, number, number] {
  const digits = hex.replace('#', '');
  const full = digits.length === 3 ? [...digits].map((d) => d + d).join('') : digits;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as [number, number, number];
}

function relativeLuminance(hex: string): number {
  const [r, g, b] = rgbOf(hex).map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

/** The WCAG contrast ratio of two "#rrggbb" colours (1 to 21). */
export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

/** Black or white, whichever reads better on a badge of the given colour. */
export function badgeTextColor(background: string): string {
  return contrastRatio('#000000', background) > contrastRatio('#ffffff', background) ? '#000000' : '#ffffff';
}

/** A "#rgb" or "#rrggbb" colour at the given opacity, as rgba(). */
export function withAlpha(hex: string, alpha: number): string {
  const [r, g, b] = rgbOf(hex);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

/** Settings from an event or an answer; members of the wrong type keep the fallback's value. */
export function settingsFrom(value: unknown, fallback: AgentSettings): AgentSettings {
  if (!isPlainObject(value)) return fallback;
  const pick = <K extends keyof AgentSettings>(key: K): AgentSettings[K] =>
    typeof value[key] === typeof fallback[key] ? (value[key] as AgentSettings[K]) : fallback[key];
  return {
    obsHost: pick('obsHost'),
    obsPort: pick('obsPort'),
    obsPassword: pick('obsPassword'),
    sorvelBackendUrl: pick('sorvelBackendUrl'),
    accessToken: pick('accessToken'),
    refreshToken: pick('refreshToken'),
    launchOnStartup: pick('launchOnStartup'),
  };
}

/** Whose account a pending sign-in link signs in to, as the agent found out; null: not known. */
export interface LinkAccount {
  username: string;
  email: string;
}

/** The agent's check of a pending sign-in link. */
export interface SignInLinkCheck {
  /** The link the question is about; the answer names it. Null from an agent that gives none. */
  id: number | null;
  account: LinkAccount | null;
  /** Why the account is unknown: the service refused the link, or could not be asked. */
  problem: 'refused' | 'unreachable' | null;
}

/**
 * The check from the "sign-in-link" event or the pending_sign_in_link answer; null when there
 * is nothing to ask about (no pending link, or one still being checked).
 */
export function signInLinkCheckFrom(value: unknown): SignInLinkCheck | null {
  if (!isPlainObject(value)) return null;
  const { account, id } = value;
  const linkId = typeof id === 'number' && Number.isSafeInteger(id) && id >= 0 ? id : null;
  if (isPlainObject(account) && typeof account.username === 'string' && typeof account.email === 'string') {
    return { id: linkId, account: { username: account.username, email: account.email }, problem: null };
  }
  return { id: linkId, account: null, problem: value.problem === 'refused' ? 'refused' : 'unreachable' };
}

export const SIGN_IN_LINK_REFUSED_TEXT =
  'A sign-in link was opened, but the service does not accept it: it cannot sign you in.';
export const SIGN_IN_LINK_UNCHECKED_TEXT =
  'A sign-in link was opened, but the account it signs in to could not be checked. Sign in with it only if you opened it yourself.';
