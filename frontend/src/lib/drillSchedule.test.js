import { describe, expect, test } from 'vitest';
import { buildDrillSchedule, drillScheduleSummary, parseDrillSchedule } from './drillSchedule.js';

describe('parseDrillSchedule', () => {
  test.each([
    ['30 2 * * 0', { mode: 'weekly', time: '02:30', weekday: 0 }],
    ['0 3 * * *', { mode: 'daily', time: '03:00' }],
    ['  5 23 * * *  ', { mode: 'daily', time: '23:05' }],
    ['0 3 * * 1', { mode: 'weekly', time: '03:00', weekday: 1 }],
    ['15 4 1 * *', { mode: 'monthly', time: '04:15', day: 1 }],
    ['00 07 31 * *', { mode: 'monthly', time: '07:00', day: 31 }],
    ['30 2 15 * 0', null], // both day fields set: custom
    ['60 2 * * *', null],
    ['0 24 * * *', null],
    ['0 3 * * 7', null],
    ['0 3 * 1 *', null],
    ['0 3 * *', null],
    ['0 3 * * * *', null],
    ['*/5 3 * * *', null],
    ['0 3 1-5 * *', null],
    ['123 3 * * *', null],
    ['0 3 0 * *', null],
    ['0 3 32 * *', null],
    ['', null],
    [undefined, null],
  ])('%j', (text, want) => {
    expect(parseDrillSchedule(text)).toEqual(want);
  });
});

describe('buildDrillSchedule', () => {
  test.each([
    [{ mode: 'weekly', time: '03:00', weekday: 1 }, '0 3 * * 1'],
    [{ mode: 'weekly', time: '02:30', weekday: 0 }, '30 2 * * 0'],
    [{ mode: 'daily', time: '03:00' }, '0 3 * * *'],
    [{ mode: 'monthly', time: '04:05', day: 12 }, '5 4 12 * *'],
    [{ mode: 'daily', time: '24:00' }, '0 3 * * *'],
    [{ mode: 'daily', time: '23:60' }, '0 23 * * *'],
    [{ mode: 'daily', time: 'ab:cd' }, '0 3 * * *'],
    [{ mode: 'daily', time: '' }, '0 3 * * *'],
    [{ mode: 'daily', time: '07' }, '0 7 * * *'],
    [{ mode: 'daily', time: '-1:10' }, '10 3 * * *'],
  ])('%j -> %s', (choice, want) => {
    expect(buildDrillSchedule(choice)).toBe(want);
  });

  test.each(['30 2 * * 0', '0 0 * * *', '59 23 31 * *'])('%s survives a parse and a build', (text) => {
    expect(buildDrillSchedule(parseDrillSchedule(text))).toBe(text);
  });
});

describe('drillScheduleSummary', () => {
  test.each([
    [{ mode: 'daily', time: '03:00' }, '每天 03:00'],
    [{ mode: 'weekly', time: '02:30', weekday: 0 }, '每周日 02:30'],
    [{ mode: 'monthly', time: '04:00', day: 5 }, '每月 5 日 04:00'],
    [{ mode: 'custom', schedule: '*/5 * * * *' }, '自定义：*/5 * * * *'],
    [{ mode: 'custom', schedule: '' }, '自定义：未设置'],
  ])('%j', (state, want) => {
    expect(drillScheduleSummary(state)).toBe(want);
  });
});
