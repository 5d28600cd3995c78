import { kindLabel } from './storage.js';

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

// The kind of storage an object-lock record names ("存储 local 对象锁 开启"), or null.
const LOCK_DETAIL = /^存储 ([a-z0-9]+) 对象锁/;
const storedKind = (detail) => {
  const m = LOCK_DETAIL.exec(String(detail ?? ''));
  return m ? m[1] : null;
};

// A storage target is recorded by its position ("target:1"): shown by the kind its record
// names, else as "存储 1".
function storageTargetLabel(target, detail) {
  const m = /^target:(\d+)$/.exec(String(target ?? ''));
  if (!m) return null;
  const kind = storedKind(detail);
  return kind ? kindLabel(kind) : `存储 ${m[1]}`;
}

export function auditTargetLabel(action, target, detail) {
  if (action === 'storage') {
    const label = storageTargetLabel(target, detail);
    if (label) return label;
  }
  const words = Object.hasOwn(TARGETS, action) ? TARGETS[action] : null;
  return (words && Object.hasOwn(words, target) && words[target]) || target || '';
}

// A date or a date with its time ("2026-12-25", "2026-12-25 13:17:57", "2026-12-25T13:17:57")
// inside a detail text.
const DATE_TIME = /\d{4}-\d{2}-\d{2}(?:[ T]\d{2}:\d{2}(?::\d{2})?)?/g;

// The detail text cut into plain runs and the dates in it ({text, date}), so that the table can
// keep each date on one line while the rest of the text wraps.
export function detailParts(text) {
  const s = typeof text === 'string' ? text : '';
  const parts = [];
  let at = 0;
  for (const m of s.matchAll(DATE_TIME)) {
    if (m.index > at) parts.push({ text: s.slice(at, m.index), date: false });
    parts.push({ text: m[0], date: true });
    at = m.index + m[0].length;
  }
  if (at < s.length) parts.push({ text: s.slice(at), date: false });
  return parts;
}

// A record's detail with the storage kind in the page's words ("存储 本地存储 对象锁 开启" reads
// "本地存储 对象锁 开启").
export function auditDetailText(action, detail) {
  const text = String(detail ?? '');
  const kind = action === 'storage' ? storedKind(text) : null;
  return kind ? text.replace(LOCK_DETAIL, `${kindLabel(kind)} 对象锁`) : text;
}
