import { describe, expect, test } from 'vitest';
import { NAV_ITEMS, pageKey } from './nav.js';

describe('pageKey', () => {
  test.each([
    ['dashboard', 'dashboard'],
    ['sources', 'sources'],
    ['audit', 'audit'],
    ['', 'dashboard'],
    ['settings', 'dashboard'],
    [undefined, 'dashboard'],
  ])('%j -> %j', (key, want) => {
    expect(pageKey(key)).toBe(want);
  });

  test('six items in their order', () => {
    expect(NAV_ITEMS.map((i) => i.label)).toEqual(['概览', '数据源', '备份管理', '存储设置', '安全告警', '操作审计']);
  });
});
