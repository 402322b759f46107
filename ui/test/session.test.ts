import { describe, expect, it } from 'vitest';
import {
  FRESH_TOKENS_MS,
  KEEPS_REFUSING_TEXT,
  REFRESH_MIN_INTERVAL_MS,
  SessionKeeper,
  sessionNoticeText,
  type RefreshOutcome,
  type SessionNotice,
} from '../src/session';

// The keeper on a hand-driven clock: timers fire only when the test moves time on.
class Harness {
  time = 0;
  timers: { at: number; run: () => void; id: number }[] = [];
  nextId = 1;
  outcomes: RefreshOutcome[] = [];
  refreshedAt: number[] = [];
  notices: (SessionNotice | null)[] = [];
  ended: string[] = [];
  keeper = new SessionKeeper({
    refresh: async () => {
      this.refreshedAt.push(this.time);
      return this.outcomes.shift() ?? { kind: 'refreshed' };
    },
    onNotice: (n) => this.notices.push(n),
    onEnded: (reason) => this.ended.push(reason),
    now: () => this.time,
    setTimer: (run, ms) => {
      const id = this.nextId++;
      this.timers.push({ at: this.time + ms, run, id });
      return id;
    },
    clearTimer: (id) => {
      this.timers = this.timers.filter((t) => t.id !== id);
    },
  });

  /** Moves time on, firing due timers in order and letting each refresh answer. */
  async advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.time = next.at;
      next.run();
      await flush();
    }
    this.time = end;
  }

  async refused() {
    this.keeper.relayRefused();
    await flush();
  }
}

async function flush() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

const unreachable: RefreshOutcome = { kind: 'unreachable', text: 'error sending request: connection refused' };

describe('SessionKeeper', () => {
  it('retries an unreachable service after 5 s, doubling to 5 min, until it answers', async () => {
    const h = new Harness();
    h.outcomes = Array(9).fill(unreachable);
    await h.refused();
    await h.advance(25 * 60_000);
    const gaps = h.refreshedAt.slice(1).map((t, i) => t - h.refreshedAt[i]!);
    expect(gaps).toEqual([5_000, 10_000, 20_000, 40_000, 80_000, 160_000, 300_000, 300_000, 300_000]);
    expect(h.notices.slice(0, 3)).toEqual([
      { kind: 'unreachable', retryInMs: 5_000 },
      { kind: 'unreachable', retryInMs: 10_000 },
      { kind: 'unreachable', retryInMs: 20_000 },
    ]);
    expect(h.notices.at(-1)).toBeNull(); // the tenth try succeeded
    expect(h.ended).toEqual([]);
    // A 1008 during the wait does not start a second refresh.
    const again = new Harness();
    again.outcomes = [unreachable];
    await again.refused();
    await again.refused();
    expect(again.refreshedAt).toEqual([0]);
  });

  it('ends the session at once when the service refuses the refresh token', async () => {
    const h = new Harness();
    h.outcomes = [unreachable, { kind: 'refused' }];
    await h.refused();
    await h.advance(5_000);
    expect(h.ended).toEqual(['refused']);
    expect(h.notices.at(-1)).toBeNull();
    await h.advance(60 * 60_000);
    expect(h.refreshedAt).toHaveLength(2);
  });

  it('refreshes at most once in 30 s and gives up after three refused fresh connections', async () => {
    const h = new Harness();
    await h.refused(); // the tokens of the sign-in: refreshed at once
    expect(h.refreshedAt).toEqual([0]);
    await h.advance(1_000);
    await h.refused(); // fresh tokens refused: 1
    expect(h.refreshedAt).toEqual([0]);
    await h.advance(REFRESH_MIN_INTERVAL_MS);
    expect(h.refreshedAt).toEqual([0, REFRESH_MIN_INTERVAL_MS]);
    await h.refused(); // 2
    await h.advance(REFRESH_MIN_INTERVAL_MS);
    expect(h.ended).toEqual([]);
    await h.refused(); // 3
    expect(h.ended).toEqual(['keeps-refusing']);
    expect(h.notices.at(-1)).toEqual({ kind: 'keeps-refusing' });
    expect(sessionNoticeText({ kind: 'keeps-refusing' })).toBe(KEEPS_REFUSING_TEXT);
    await h.advance(60 * 60_000);
    expect(h.refreshedAt).toHaveLength(3);
  });

  it('counts a 1008 long after a refresh as an expiry, not as a refusal', async () => {
    const h = new Harness();
    for (let i = 0; i < 5; i++) {
      await h.refused();
      await h.advance(FRESH_TOKENS_MS); // each session served a while before it expired
    }
    expect(h.refreshedAt).toHaveLength(5);
    expect(h.ended).toEqual([]);
  });

  it('forgets the old session on reset: no pending retry, no count', async () => {
    const h = new Harness();
    h.outcomes = [unreachable];
    await h.refused();
    h.keeper.reset();
    await h.advance(60_000);
    expect(h.refreshedAt).toEqual([0]);
    // An answer that arrives after a reset changes nothing.
    const late = new Harness();
    let answer!: (o: RefreshOutcome) => void;
    late.keeper = new SessionKeeper({
      refresh: () => new Promise((r) => (answer = r)),
      onNotice: (n) => late.notices.push(n),
      onEnded: (r) => late.ended.push(r),
      now: () => late.time,
    });
    late.keeper.relayRefused();
    late.keeper.reset();
    answer({ kind: 'refused' });
    await flush();
    expect(late.ended).toEqual([]);
    expect(late.notices).toEqual([]);
  });

  it.each<[SessionNotice, string]>([
    [{ kind: 'unreachable', retryInMs: 5_000 }, 'Trying again in 5 s.'],
    [{ kind: 'unreachable', retryInMs: 300_000 }, 'Trying again in 5 min.'],
    [{ kind: 'not-stored', text: 'The sign-in could not be stored: x' }, 'The sign-in could not be stored: x'],
  ])('words %j', (notice, part) => {
    expect(sessionNoticeText(notice)).toContain(part);
  });
});
