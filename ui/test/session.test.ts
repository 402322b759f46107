import { describe, expect, it } from 'vitest';
import {
  KEEPS_REFUSING_TEXT,
  SESSION_REFUSED_TEXT,
  sessionEndedNotice,
  sessionNoticeText,
  sessionRenewalNotice,
  waitText,
} from '../src/session';

// The agent renews the session itself; the page only reads what it announces.
describe('the session as the agent announces it', () => {
  it.each<[string, unknown, ReturnType<typeof sessionRenewalNotice>]>([
    ['ok', { state: 'ok' }, null],
    [
      'waiting',
      { state: 'waiting', retryInSeconds: 40, message: 'offline' },
      { kind: 'unreachable', retryInMs: 40_000 },
    ],
    [
      'not stored',
      { state: 'not-stored', message: 'The sign-in could not be stored: x' },
      { kind: 'not-stored', text: 'The sign-in could not be stored: x' },
    ],
    ['waiting without a number', { state: 'waiting' }, undefined],
    ['waiting a negative time', { state: 'waiting', retryInSeconds: -1 }, undefined],
    ['not stored without text', { state: 'not-stored' }, undefined],
    ['an unknown state', { state: 'elsewhere' }, undefined],
    ['no object', 'ok', undefined],
  ])('"session-renewal" %s', (_, payload, notice) => {
    expect(sessionRenewalNotice(payload)).toEqual(notice);
  });

  it.each<[string, unknown, ReturnType<typeof sessionEndedNotice>]>([
    ['withdrawn', { reason: null }, null],
    ['refused, in the agent words', { reason: 'refused', message: 'Gone.' }, { kind: 'ended', text: 'Gone.' }],
    ['keeps refusing, without text', { reason: 'keeps-refusing' }, { kind: 'ended', text: KEEPS_REFUSING_TEXT }],
    ['another reason, without text', { reason: 'refused', message: '' }, { kind: 'ended', text: SESSION_REFUSED_TEXT }],
    ['without a reason', {}, undefined],
    ['no object', null, undefined],
  ])('"session-ended" %s', (_, payload, notice) => {
    expect(sessionEndedNotice(payload)).toEqual(notice);
  });

  it.each<[number, string]>([
    [5_000, '5 s'],
    [40_000, '40 s'],
    [120_000, '2 min'],
    [300_000, '5 min'],
  ])('waits of %i ms read "%s"', (ms, text) => {
    expect(waitText(ms)).toBe(text);
    expect(sessionNoticeText({ kind: 'unreachable', retryInMs: ms })).toBe(
      `The service cannot be reached to renew the sign-in. Trying again in ${text}.`,
    );
  });
});
