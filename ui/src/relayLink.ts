// What the relay row says, from the agent's "relay-link" event.
import { isPlainObject } from './model';

export type RelayLink =
  | { state: 'connecting' | 'connected' }
  /** `retryAt`: when the back-off ends, in the page's clock (milliseconds). */
  | { state: 'waiting'; retryAt: number }
  /**
   * Idle until the next connect: the service refused the agent, or the user disconnected; or,
   * `asleep`, until the computer wakes.
   */
  | { state: 'disconnected'; refused: boolean; asleep?: boolean };

export const RELAY_CONNECTED_TEXT = 'Relay';
export const RELAY_SIGNED_OUT_TEXT = 'Not signed in';
export const RELAY_CONNECTING_TEXT = 'Connecting to the service…';
export const RELAY_USER_DISCONNECTED_TEXT = 'You disconnected from the service';
export const RELAY_REFUSED_TEXT = 'The service refused the connection';
export const RELAY_ASLEEP_TEXT = 'The computer is going to sleep · the agent reconnects when it wakes';
export const RELAY_REFUSED_RETRYING_TEXT = 'Refused by the service · the agent keeps trying in the background';

// null when the payload is not a "relay-link" event the page understands: the row keeps its line.
export function relayLinkFrom(payload: unknown, now: number): RelayLink | null {
  if (!isPlainObject(payload)) return null;
  const { state, retryInSeconds, cause } = payload;
  switch (state) {
    case 'connecting':
    case 'connected':
      return { state };
    case 'waiting':
      if (typeof retryInSeconds !== 'number' || !(retryInSeconds >= 0)) return null;
      return { state, retryAt: now + retryInSeconds * 1000 };
    case 'disconnected':
      return cause === 'asleep' ? { state, refused: false, asleep: true } : { state, refused: cause === 'refused' };
    default:
      return null;
  }
}

/** The seconds left of a back-off as the row counts them down: whole, and never below 1. */
export function secondsLeft(retryAt: number, now: number): number {
  return Math.max(1, Math.ceil((retryAt - now) / 1000));
}

/**
 * `refused`: the service refuses the session (HTTP 403) while the agent keeps dialling; the row
 * then says so rather than count down to an attempt that will be refused again.
 */
export function relayLinkText(link: RelayLink | null, signedIn: boolean, now: number, refused = false): string {
  if (!signedIn) return RELAY_SIGNED_OUT_TEXT;
  if (refused && (link === null || link.state === 'waiting' || link.state === 'connecting')) {
    return RELAY_REFUSED_RETRYING_TEXT;
  }
  switch (link?.state) {
    case 'connecting':
      return RELAY_CONNECTING_TEXT;
    case 'waiting':
      return `Reconnecting in ${secondsLeft(link.retryAt, now)} s`;
    case 'disconnected':
      if (link.asleep) return RELAY_ASLEEP_TEXT;
      return link.refused ? RELAY_REFUSED_TEXT : RELAY_USER_DISCONNECTED_TEXT;
    default:
      return RELAY_CONNECTED_TEXT;
  }
}

/** The user may bring the relay back: they (or the tray) disconnected it, and a session exists. */
export function offersReconnect(link: RelayLink | null, signedIn: boolean): boolean {
  return signedIn && link?.state === 'disconnected' && !link.refused && !link.asleep;
}
