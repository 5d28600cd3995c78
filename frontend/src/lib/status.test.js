import { describe, expect, test } from 'vitest';
import { badgeText, statusFromEvent } from './status.js';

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
    [{ status: 'paused', message: 'x' }, null],
    [{ status: 'queued' }, null],
    [{}, null],
    [null, null],
  ])('%j', (payload, want) => {
    expect(statusFromEvent(payload)).toEqual(want);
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
