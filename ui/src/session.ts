// What the page shows about the session. The agent keeps the session alive itself (it renews the
// pair when the service closes the relay with 1008, with or without a page) and tells the page
// through two replayed events: "session-renewal" (how renewing goes) and "session-ended" (why the
// agent ended the session). These readers turn their payloads into what the page shows.
import { isPlainObject } from './model';

export const KEEPS_REFUSING_TEXT = 'The service keeps refusing this sign-in. Please sign in again.';
export const SESSION_REFUSED_TEXT = 'The service no longer accepts this sign-in. Please sign in again.';

/** What the page shows about the session. */
export type SessionNotice =
  /** The agent could not reach the service to renew; it tries again by itself. */
  | { kind: 'unreachable'; retryInMs: number }
  /** Renewed and in use, but the agent could not store the new pair: the agent's text. */
  | { kind: 'not-stored'; text: string }
  /** The agent ended the session: why, in its words. Shown while signed out. */
  | { kind: 'ended'; text: string };

/**
 * The notice a "session-renewal" payload asks for: null for "ok" (nothing to say), undefined
 * for a payload the page does not understand (what is shown stays).
 */
export function sessionRenewalNotice(payload: unknown): SessionNotice | null | undefined {
  if (!isPlainObject(payload)) return undefined;
  const { state, retryInSeconds, message } = payload;
  switch (state) {
    case 'ok':
      return null;
    case 'waiting':
      if (typeof retryInSeconds !== 'number' || !(retryInSeconds >= 0)) return undefined;
      return { kind: 'unreachable', retryInMs: retryInSeconds * 1000 };
    case 'not-stored':
      return typeof message === 'string' && message !== '' ? { kind: 'not-stored', text: message } : undefined;
    default:
      return undefined;
  }
}

/**
 * The notice a "session-ended" payload asks for: the end with its text, null when the agent
 * withdrew it (a sign-in or a sign-out since), undefined for a payload the page does not know.
 */
export function sessionEndedNotice(payload: unknown): SessionNotice | null | undefined {
  if (!isPlainObject(payload)) return undefined;
  const { reason, message } = payload;
  if (reason === null) return null;
  if (typeof reason !== 'string') return undefined;
  const fallback = reason === 'keeps-refusing' ? KEEPS_REFUSING_TEXT : SESSION_REFUSED_TEXT;
  return { kind: 'ended', text: typeof message === 'string' && message !== '' ? message : fallback };
}

/** "5 s", "40 s", "2 min", "5 min". */
export function waitText(ms: number): string {
  const seconds = Math.round(ms / 1000);
  return seconds < 60 ? `${seconds} s` : `${Math.round(seconds / 60)} min`;
}

export function sessionNoticeText(notice: SessionNotice): string {
  switch (notice.kind) {
    case 'unreachable':
      return `The service cannot be reached to renew the sign-in. Trying again in ${waitText(notice.retryInMs)}.`;
    case 'not-stored':
    case 'ended':
      return notice.text;
  }
}
