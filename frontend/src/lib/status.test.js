import { describe, expect, test } from 'vitest';
import { badgeText, pauseFromEvent, statusFromEvent } from './status.js';

describe('statusFromEvent', () => {
  test.each([
    [{ status: 'running', message: 'docs 全量备份进行中...' }, { runState: 'running', text: 'docs 全量备份进行中...' }],
    [{ status: 'running' }, { runState: 'running', text: '备份中...' }],
    [{ status: 'done', message: '全量备份完成' }, { runState: 'idle', text: '全量备份完成' }],
    [{ status: 'done', message: '' }, { runState: 'idle', text: '就绪' }],
    [{ status: 'skipped' }, { runState: 'idle', text: '备份已跳过' }],
    [{ status: 'error' }, { runState: 'error', text: '异常' }],
    [{ status: 'error', message: '备份失败: boom' }, { runState: 'error', text: '备份失败: boom' }],
    [{ status: 'error', message: 5 }, { runState: 'error', text: '异常' }],
    [{ status: 'paused', message: '备份已暂停' }, { runState: 'paused', text: '备份已暂停' }],
    [{ status: 'paused' }, { runState: 'paused', text: '已暂停' }],
    [{ status: 'resumed', message: '备份已恢复' }, { runState: 'idle', text: '备份已恢复' }],
    [{ status: 'queued' }, null],
    [{}, null],
    [null, null],
  ])('%j', (payload, want) => {
    expect(statusFromEvent(payload)).toEqual(want);
  });

  // While backups are paused a run's end leaves the bar yellow; a resume makes it green again.
  const risk = '检测到安全风险，备份已暂停。请先确认文件安全后再恢复备份。';
  test.each([
    [{ status: 'skipped', message: risk }, { runState: 'paused', text: risk }],
    [{ status: 'skipped' }, { runState: 'paused', text: '备份已跳过' }],
    [{ status: 'done', message: '全量备份完成' }, { runState: 'paused', text: '已暂停' }],
    [{ status: 'running', message: 'docs 全量备份进行中...' }, { runState: 'running', text: 'docs 全量备份进行中...' }],
    [{ status: 'error', message: '备份失败: boom' }, { runState: 'error', text: '备份失败: boom' }],
    [{ status: 'resumed', message: '备份已恢复' }, { runState: 'idle', text: '备份已恢复' }],
    [{ status: 'paused' }, { runState: 'paused', text: '已暂停' }],
  ])('paused before: %j', (payload, want) => {
    expect(statusFromEvent(payload, true)).toEqual(want);
  });
});

describe('pauseFromEvent', () => {
  test.each([
    [{ status: 'paused' }, true],
    [{ status: 'resumed' }, false],
    [{ status: 'done' }, null],
    [{ status: 'skipped', message: '检测到安全风险，备份已暂停。' }, null],
    [null, null],
  ])('%j -> %j', (payload, want) => {
    expect(pauseFromEvent(payload)).toBe(want);
  });
});

describe('badgeText', () => {
  test.each([
    [0, ''],
    [-1, ''],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [150, '99+'],
    ['12', ''],
    [null, ''],
    [Number.NaN, ''],
  ])('%j -> %j', (count, want) => {
    expect(badgeText(count)).toBe(want);
  });
});
