// The audit table's words for the fixed object ids some operations record ("settings", "export",
// "whitelist-add"); looked up by operation, so that a data source, a key or a path of the same
// spelling is shown as it is.
const TARGETS = {
  config: { settings: '程序配置', 'policy-review': '策略建议' },
  key: { export: '导出加密密钥', import: '导入加密密钥' },
  drill: { deep: '深度恢复' },
  maintenance: { 'health-report': '健康报告' },
  platform_sync: { config: '平台配置' },
  guard: {
    resume: '恢复暂停的备份',
    'ignore-alert': '忽略安全告警',
    'whitelist-add': '添加监控例外规则',
    'whitelist-remove': '移除监控例外规则',
  },
};

export function auditTargetLabel(action, target) {
  const words = Object.hasOwn(TARGETS, action) ? TARGETS[action] : null;
  return (words && Object.hasOwn(words, target) && words[target]) || target || '';
}
