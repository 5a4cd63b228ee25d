import { describe, expect, it } from 'vitest';

import { captionLimit, figureText, monthGrid, postsOnDay, shiftMonth, signInErrorText, tokenState } from './rules';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const HOUR = 3_600_000;

describe('token expiry', () => {
  it.each([
    [NOW + 36 * HOUR, 'soon', 2],
    [NOW - HOUR, 'expired', 0],
    [NOW + 7 * 24 * HOUR, 'soon', 7],
    [NOW + 7 * 24 * HOUR + 1, 'ok', 8],
    [NOW + 1, 'soon', 1],
    [NOW, 'expired', 0],
  ])('expiring at %d: %s', (at, kind, days) => {
    const t = tokenState(new Date(at).toISOString(), NOW);
    expect(t.kind).toBe(kind);
    if (kind !== 'expired') expect(t.days).toBe(days);
  });
  it('no expiry, or one that is no time, is no state', () => {
    expect(tokenState(undefined, NOW).kind).toBe('none');
    expect(tokenState('soon', NOW).kind).toBe('none');
  });
});

describe('calendar', () => {
  it.each([
    [2026, 2, 0, 31], // March 2026 begins on a Sunday
    [2026, 1, 0, 28],
    [2024, 1, 4, 29],
    [2026, 3, 3, 30],
  ])('%d-%d: %d blanks, %d days', (year, month, blanks, days) => {
    expect(monthGrid(year, month)).toEqual({ blanks, days });
  });
  it.each([
    [2026, 11, 1, { year: 2027, month: 0 }],
    [2026, 0, -1, { year: 2025, month: 11 }],
    [2026, 5, 1, { year: 2026, month: 6 }],
  ] as const)('from %d-%d by %d', (year, month, by, next) => {
    expect(shiftMonth(year, month, by)).toEqual(next);
  });
  it('posts fall on their local day', () => {
    const at = (d: number, h: number) => ({ scheduledAt: new Date(2026, 2, d, h, 30).toISOString() });
    const posts = [at(5, 0), at(5, 23), at(6, 0), { scheduledAt: null }];
    expect(postsOnDay(posts, 2026, 2, 5)).toHaveLength(2);
    expect(postsOnDay(posts, 2026, 2, 6)).toHaveLength(1);
  });
});

describe('texts', () => {
  it.each([
    ['linkedin_denied', 'LinkedIn authorization was cancelled.'],
    ['linkedin_failed', 'LinkedIn connection failed. Check your app credentials.'],
    ['invalid_state', 'OAuth state mismatch — please try again.'],
    ['weird', 'OAuth error: weird'],
  ])('sign-in error %s', (code, text) => expect(signInErrorText(code)).toBe(text));
  it('limits by platform, 2,200 without one', () => {
    expect([captionLimit('linkedin'), captionLimit('facebook'), captionLimit('instagram'), captionLimit(undefined), captionLimit('myspace')]).toEqual([3000, 63206, 2200, 2200, 2200]);
  });
  it('a figure not reported shows a dash, never 0', () => {
    expect([figureText(null), figureText(undefined), figureText(0)]).toEqual(['—', '—', '0']);
  });
});
