import { describe, expect, test } from 'vitest';
import { formatTime } from './time.js';

describe('formatTime', () => {
  test.each([
    ['2026-12-17T08:30:05+08:00', '2026-12-17 08:30:05'],
    ['2026-12-17T08:30:05.123456789Z', '2026-12-17 08:30:05'],
    ['2026-12-17T08:30:05', '2026-12-17 08:30:05'],
    ['0001-01-01T00:00:00Z', '-'],
    ['0001-01-01T00:00:00.000Z', '-'],
    ['', '-'],
    ['   ', '-'],
    [null, '-'],
    [undefined, '-'],
    [1734422400, '-'],
  ])('%j -> %j', (input, want) => {
    expect(formatTime(input)).toBe(want);
  });
});
