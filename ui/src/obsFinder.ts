// obs-websocket's settings as the agent found them on this computer (find_obs), and when the
// page offers them. The answer holds OBS's password: it is kept in memory only, and stored only
// when the user connects with it.
import { isPlainObject } from './model';

export interface FoundObs {
  found: true;
  enabled: boolean;
  host: string;
  port: number;
  password: string;
  authRequired: boolean;
  /** Which file, with the home folder shown as ~. */
  source: string;
}

export type FindObsAnswer = FoundObs | { found: false };

export const FIND_OBS_BUTTON = 'Find OBS on this computer';
export const OBS_FOUND_OFFER = "OBS's WebSocket settings were found on this computer. Use them?";
export const USE_OBS_PASSWORD = "Use the password from OBS's settings";
export const OBS_SERVER_OFF =
  "Turn on OBS's WebSocket server: in OBS, Tools → WebSocket Server Settings → Enable WebSocket server.";
/** The OBS row when nothing answers at OBS's address and OBS's own settings say its server is off. */
export const OBS_SERVER_OFF_LINE =
  'OBS is running but its WebSocket server is off: turn it on in Tools → WebSocket Server Settings';
export const OBS_NOT_FOUND =
  "OBS's WebSocket settings were not found on this computer. In OBS, Tools → WebSocket Server Settings → Show Connect Info shows the port and password.";

/** null when the answer is not one the page understands (treated like an agent that could not look). */
export function findObsAnswerFrom(value: unknown): FindObsAnswer | null {
  if (!isPlainObject(value)) return null;
  if (value.found === false) return { found: false };
  const { found, enabled, host, port, password, authRequired, source } = value;
  if (
    found !== true ||
    typeof enabled !== 'boolean' ||
    typeof host !== 'string' ||
    typeof port !== 'number' ||
    !Number.isInteger(port) ||
    typeof password !== 'string' ||
    typeof authRequired !== 'boolean' ||
    typeof source !== 'string'
  ) {
    return null;
  }
  return { found: true, enabled, host, port, password, authRequired, source };
}

export type ObsOffer = { kind: 'use-found' | 'use-password'; found: FoundObs } | null;

export interface OfferInput {
  found: FindObsAnswer | null;
  /** The OBS password the agent keeps (what it connects with at start). */
  storedPassword: string;
  obsConnected: boolean;
  /** The "obs-link" cause the OBS row shows, if any. */
  cause: string | null;
  /** The user answered the first-start offer ("Not now", or used it). */
  dismissed: boolean;
}

/** What the OBS row offers: the password from OBS's settings when OBS refused another one;
 * otherwise, while no password is stored, the settings found. */
export function obsOffer({ found, storedPassword, obsConnected, cause, dismissed }: OfferInput): ObsOffer {
  if (obsConnected || !found?.found) return null;
  if (cause === 'password-refused' && found.password !== storedPassword) return { kind: 'use-password', found };
  if (storedPassword === '' && !dismissed) return { kind: 'use-found', found };
  return null;
}

/** A name of this computer: the only place whose OBS settings the agent can read. */
export function isLoopbackHost(host: string): boolean {
  const name = host
    .trim()
    .toLowerCase()
    .replace(/^\[(.*)\]$/, '$1');
  return name === 'localhost' || name === '::1' || /^127(\.\d{1,3}){3}$/.test(name);
}

export interface ServerOffInput {
  found: FindObsAnswer | null;
  /** The "obs-link" cause the OBS row shows, if any. */
  cause: string | null;
  obsConnected: boolean;
  /** Where the agent dials OBS. */
  host: string;
  port: number;
}

/**
 * Nothing answers where the agent dials OBS on this computer, and the settings OBS keeps for
 * that port say its WebSocket server is off: the reason the OBS row gives instead of "not running".
 */
export function isServerOff({ found, cause, obsConnected, host, port }: ServerOffInput): boolean {
  return (
    !obsConnected &&
    cause === 'not-running' &&
    found?.found === true &&
    !found.enabled &&
    found.port === port &&
    isLoopbackHost(host)
  );
}
