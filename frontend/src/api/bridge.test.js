import { describe, expect, test } from 'vitest';
import { failureText } from './bridge.js';

describe('failureText', () => {
  test.each([
    ['✗ 连接失败: ', '连接失败: dial tcp 127.0.0.1:9: connection refused', '✗ 连接失败: dial tcp 127.0.0.1:9: connection refused'],
    ['✗ 连接失败: ', 'HTTP 401', '✗ 连接失败: HTTP 401'],
    ['删除失败: ', '删除失败，请查看日志', '删除失败，请查看日志'],
    ['删除失败: ', '删除失败: permission denied', '删除失败: permission denied'],
    ['删除失败: ', '该备份已在待删除清单中，将于 2026-12-24 19:27:45 自动删除', '删除失败: 该备份已在待删除清单中，将于 2026-12-24 19:27:45 自动删除'],
    // Other words that begin the same are not the prefix.
    ['恢复失败: ', '恢复全量备份失败: x', '恢复失败: 恢复全量备份失败: x'],
    ['保存失败: ', new Error('disk full'), '保存失败: disk full'],
    ['操作失败: ', null, '操作失败: 未知错误'],
  ])('%s + %j', (prefix, err, want) => {
    expect(failureText(prefix, err)).toBe(want);
  });
});
