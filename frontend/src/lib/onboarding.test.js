import { describe, expect, test } from 'vitest';
import { freeQuotaMB, policySummary, sizeNote, totalSize } from './onboarding.js';

describe('totalSize', () => {
  const sizes = { HR: 3145728, Sales: 8388608 };
  test.each([
    ['complete, every chosen size known', { databaseSizes: sizes, databaseSizesComplete: true }, ['HR', 'Sales'], 11534336],
    ['incomplete', { databaseSizes: sizes, databaseSizesComplete: false }, ['HR'], -1],
    ['a chosen size missing', { databaseSizes: sizes, databaseSizesComplete: true }, ['HR', 'Ops'], -1],
    ['no sizes at all', { databaseSizes: null, databaseSizesComplete: true }, ['HR'], -1],
    ['nothing chosen', { databaseSizes: sizes, databaseSizesComplete: true }, [], -1],
  ])('%s', (_, preview, chosen, want) => expect(totalSize(preview, chosen)).toBe(want));
});

describe('freeQuotaMB', () => {
  test.each([
    [{ storageQuotaMB: 0, storageUsedMB: 10 }, -1],
    [{}, -1],
    [null, -1],
    [{ storageQuotaMB: 1024, storageUsedMB: 24 }, 1000],
    [{ storageQuotaMB: 1024, storageUsedMB: 2048 }, 0],
  ])('%j -> %d', (dashboard, want) => expect(freeQuotaMB(dashboard)).toBe(want));
});

describe('sizeNote', () => {
  test.each([
    [-1, 500, '数据库大小读取不完整，已采用保守策略'],
    [1610612736, -1, '所选数据库当前分配空间 1.5 GB，套餐剩余 不限制'],
    [11534336, 1000, '所选数据库当前分配空间 0.0 GB，套餐剩余 1000 MB'],
  ])('%d, %d', (size, free, want) => expect(sizeNote(size, free)).toBe(want));
});

describe('policySummary', () => {
  const daily = '每日 19:00 全量，10:30 和 16:00 差异，适合白天工作、中午低变化的数据库。';
  const recommended = { fullTime: '19:00', diffTimes: ['10:30', '16:00'] };
  test.each([
    ['times as recommended', 'daily', '19:00', ['10:30', '16:00'], daily],
    ['full time edited', 'daily', '20:30', ['10:30', '16:00'], '已按修改调整：每日 20:30 全量，每日 10:30、16:00 差异。'],
    ['a time removed and one added', 'daily', '19:00', ['16:00', '12:00'], '已按修改调整：每日 19:00 全量，每日 16:00、12:00 差异。'],
    ['one more time', 'weekly', '19:00', ['10:30', '16:00', '12:00'], '已按修改调整：每周日 19:00 全量，每日 10:30、16:00、12:00 差异。'],
    ['every three days, a blank time left out', 'every_3_days', '21:00', ['', '16:00'], '已按修改调整：每三天 21:00 全量，每日 16:00 差异。'],
    ['full time cleared, no differential left', 'daily', '', [''], '已按修改调整：每日 --:-- 全量。'],
  ])('%s', (_, mode, fullTime, diffTimes, want) => {
    expect(policySummary({ summary: daily, mode, recommended, fullTime, diffTimes })).toBe(want);
  });
});
