import { describe, expect, test } from 'vitest';
import { alertTime, alertTone, guardStatusView, occurrencesText } from './security.js';

describe('guardStatusView', () => {
  test.each([
    ['safe', 'safe', '安全', 'green'],
    ['threat', 'threat', '发现威胁', 'red'],
    ['stopped', 'stopped', '已停止', 'grey'],
    ['disabled', 'disabled', '未启用', 'grey'],
    // Anything outside the table reads as not enabled.
    ['THREAT', 'disabled', '未启用', 'grey'],
    ['paused', 'disabled', '未启用', 'grey'],
    ['constructor', 'disabled', '未启用', 'grey'],
    ['', 'disabled', '未启用', 'grey'],
    [null, 'disabled', '未启用', 'grey'],
    [undefined, 'disabled', '未启用', 'grey'],
  ])('%j', (status, key, label, tone) => {
    expect(guardStatusView(status)).toMatchObject({ status: key, label, tone });
  });

  test('descriptions', () => {
    expect(guardStatusView('threat').description).toBe('检测到可疑活动，已自动暂停备份');
    expect(guardStatusView('x').description).toBe('开启后会监控文件异常加密和批量破坏');
  });
});

describe('alertTone', () => {
  test.each([
    [{ severity: 'critical', acknowledged: false }, 'red'],
    [{ severity: 'warning', acknowledged: false }, 'amber'],
    [{ severity: 'info', acknowledged: false }, 'blue'],
    [{ severity: 'other', acknowledged: false }, 'blue'],
    [{ severity: 'critical', acknowledged: true }, 'grey'],
    [{ severity: 'warning', acknowledged: true }, 'grey'],
  ])('%j -> %s', (alert, tone) => {
    expect(alertTone(alert)).toBe(tone);
  });
});

describe('alertTime and occurrencesText', () => {
  test.each([
    [{ time: '2026-03-01 02:00:07', lastSeenAt: '2026-03-01 02:10:00' }, '2026-03-01 02:10:00'],
    [{ time: '2026-03-01 02:00:07', lastSeenAt: '' }, '2026-03-01 02:00:07'],
    [{ time: '2026-03-01 02:00:07' }, '2026-03-01 02:00:07'],
  ])('%j -> %s', (alert, want) => {
    expect(alertTime(alert)).toBe(want);
  });

  test.each([
    [5, '已出现 5 次'],
    [2, '已出现 2 次'],
    [1, ''],
    [0, ''],
    [undefined, ''],
  ])('%j -> %j', (n, want) => {
    expect(occurrencesText(n)).toBe(want);
  });
});
