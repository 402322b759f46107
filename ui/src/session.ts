// Keeping the session alive after the service closes the relay for authentication (1008): when
// to refresh, when to try again, and when to give up. Pure apart from the clock and timers it is
// given, so tests step it with a fake clock.

/** At most one successful refresh in this long: each one rotates the tokens and writes them. */
export const REFRESH_MIN_INTERVAL_MS = 30_000;
/** A refresh that could not reach the service is tried again after this, doubling… */
export const REFRESH_RETRY_FIRST_MS = 5_000;
/** …up to this. */
export const REFRESH_RETRY_MAX_MS = 300_000;
/** A 1008 this soon after a refresh refuses the tokens it gave; a later one is an expiry. */
export const FRESH_TOKENS_MS = 120_000;
/** Connections with fresh tokens closed with 1008 in a row before the page gives up. */
export const REFUSED_IN_A_ROW_LIMIT = 3;

export const KEEPS_REFUSING_TEXT = 'The service keeps refusing this sign-in. Please sign in again.';

/** What became of one refresh_session. */
export type RefreshOutcome =
  | { kind: 'refreshed' }
  /** Refreshed and in use, but the agent could not store the new pair: the agent's text. */
  | { kind: 'not-stored'; text: string }
  /** The service refused the refresh token: the session is over. */
  | { kind: 'refused' }
  /** Anything else (offline, a time-out, a 5xx): the tokens stay and the page tries again. */
  | { kind: 'unreachable'; text: string };

/** What the page shows about the session while it keeps it. */
export type SessionNotice =
  { kind: 'unreachable'; retryInMs: number } | { kind: 'not-stored'; text: string } | { kind: 'keeps-refusing' };

export interface SessionKeeperOptions {
  refresh: () => Promise<RefreshOutcome>;
  onNotice: (notice: SessionNotice | null) => void;
  /** The session has ended: refused by the service, or refused again and again. */
  onEnded: (reason: 'refused' | 'keeps-refusing') => void;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export class SessionKeeper {
  private readonly refresh: () => Promise<RefreshOutcome>;
  private readonly onNotice: (notice: SessionNotice | null) => void;
  private readonly onEnded: (reason: 'refused' | 'keeps-refusing') => void;
  private readonly now: () => number;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;

  private lastRefreshedAt: number | null = null;
  private refusedInARow = 0;
  private retryMs = 0;
  private timer: unknown = null;
  private running = false;
  // Bumped by reset: an answer that arrives afterwards belongs to a session that is gone.
  private generation = 0;

  constructor(options: SessionKeeperOptions) {
    this.refresh = options.refresh;
    this.onNotice = options.onNotice;
    this.onEnded = options.onEnded;
    this.now = options.now ?? (() => Date.now());
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  }

  /** The relay was closed with 1008: refresh, unless a refresh is already on its way. */
  relayRefused(): void {
    if (this.running || this.timer !== null) return;
    const now = this.now();
    const fresh = this.lastRefreshedAt !== null && now - this.lastRefreshedAt < FRESH_TOKENS_MS;
    this.refusedInARow = fresh ? this.refusedInARow + 1 : 0;
    if (this.refusedInARow >= REFUSED_IN_A_ROW_LIMIT) {
      this.reset();
      this.onNotice({ kind: 'keeps-refusing' });
      this.onEnded('keeps-refusing');
      return;
    }
    const earliest = this.lastRefreshedAt === null ? now : this.lastRefreshedAt + REFRESH_MIN_INTERVAL_MS;
    this.schedule(Math.max(0, earliest - now));
  }

  /** A new session, or none (sign-in, sign-out): forget the old one's timing and counts. */
  reset(): void {
    this.generation += 1;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.running = false;
    this.lastRefreshedAt = null;
    this.refusedInARow = 0;
    this.retryMs = 0;
  }

  private schedule(ms: number): void {
    if (ms <= 0) {
      void this.attempt();
      return;
    }
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.attempt();
    }, ms);
  }

  private async attempt(): Promise<void> {
    const generation = this.generation;
    this.running = true;
    let outcome: RefreshOutcome;
    try {
      outcome = await this.refresh();
    } catch (e) {
      outcome = { kind: 'unreachable', text: String(e) };
    }
    if (generation !== this.generation) return;
    this.running = false;
    switch (outcome.kind) {
      case 'refreshed':
      case 'not-stored':
        this.lastRefreshedAt = this.now();
        this.retryMs = 0;
        this.onNotice(outcome.kind === 'not-stored' ? { kind: 'not-stored', text: outcome.text } : null);
        break;
      case 'refused':
        this.reset();
        this.onNotice(null);
        this.onEnded('refused');
        break;
      case 'unreachable':
        this.retryMs = this.retryMs === 0 ? REFRESH_RETRY_FIRST_MS : Math.min(2 * this.retryMs, REFRESH_RETRY_MAX_MS);
        this.onNotice({ kind: 'unreachable', retryInMs: this.retryMs });
        this.schedule(this.retryMs);
        break;
    }
  }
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
      return notice.text;
    case 'keeps-refusing':
      return KEEPS_REFUSING_TEXT;
  }
}
