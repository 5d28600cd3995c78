import { describe, expect, test } from 'vitest';
import { auditTargetLabel } from './audit.js';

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
    ['storage', 'target:1', 'target:1'],
    ['guard', 'toString', 'toString'],
    ['constructor', 'export', 'export'],
    ['backup', undefined, ''],
  ])('%s %j -> %j', (action, target, label) => {
    expect(auditTargetLabel(action, target)).toBe(label);
  });
});
