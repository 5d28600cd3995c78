import { describe, expect, test } from 'vitest';
import { auditDetailText, auditTargetLabel, detailParts } from './audit.js';

describe('auditTargetLabel', () => {
  test.each([
    ['config', 'settings', '程序配置'],
    ['key', 'export', '导出加密密钥'],
    ['guard', 'whitelist-add', '添加监控例外规则'],
    ['platform_sync', 'config', '平台配置'],
    // Real object names stay, also when they are spelt like an id of another operation.
    ['backup', 'settings', 'settings'],
    ['restore', 'docs/20261218/docs_full.zip', 'docs/20261218/docs_full.zip'],
    ['drill', 's3', 's3'],
    ['guard', 'toString', 'toString'],
    ['constructor', 'export', 'export'],
    ['backup', undefined, ''],
  ])('%s %j -> %j', (action, target, label) => {
    expect(auditTargetLabel(action, target)).toBe(label);
  });
});

describe('detailParts', () => {
  const d = (text) => ({ text, date: true });
  const t = (text) => ({ text, date: false });
  test.each([
    ['登记延迟删除，2026-12-25 13:17:57 后自动删除', [t('登记延迟删除，'), d('2026-12-25 13:17:57'), t(' 后自动删除')]],
    ['2026-12-25T13:17 起', [d('2026-12-25T13:17'), t(' 起')]],
    ['保留到 2026-12-25', [t('保留到 '), d('2026-12-25')]],
    ['从 2026-12-01 到 2026-12-02', [t('从 '), d('2026-12-01'), t(' 到 '), d('2026-12-02')]],
    // Digits that are no date stay in the text.
    ['指纹 30395761dde7fd5b，共 12-25 个', [t('指纹 30395761dde7fd5b，共 12-25 个')]],
    ['', []],
    [undefined, []],
  ])('%j', (text, want) => {
    expect(detailParts(text)).toEqual(want);
  });
});

// Object-lock records name a target by its position and its kind by the kind's code.
describe('storage targets of object-lock records', () => {
  test.each([
    ['target:1', '存储 local 对象锁 开启，锁定 7 天', '本地存储', '本地存储 对象锁 开启，锁定 7 天'],
    ['target:0', '存储 s3 对象锁 关闭', 'AWS S3', 'AWS S3 对象锁 关闭'],
    ['target:2', '', '存储 2', ''],
    ['target:3', '存储 newkind 对象锁 开启', 'newkind', 'newkind 对象锁 开启'],
    ['主存储', '存储 cos 对象锁 开启', '主存储', '腾讯云 COS 对象锁 开启'],
  ])('%s %j', (target, detail, label, shown) => {
    expect(auditTargetLabel('storage', target, detail)).toBe(label);
    expect(auditDetailText('storage', detail)).toBe(shown);
  });

  test('other operations keep their detail', () => {
    expect(auditDetailText('backup', '存储 local 对象锁 开启')).toBe('存储 local 对象锁 开启');
    expect(auditTargetLabel('backup', 'target:1', '存储 local 对象锁 开启')).toBe('target:1');
  });
});
