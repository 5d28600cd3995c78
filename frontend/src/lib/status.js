// The status bar's reading of a "backup:status" event: the run state and text it leads to, or
// null for statuses that change nothing.
const RULES = {
  running: { runState: 'running', fallback: '备份中...' },
  done: { runState: 'idle', fallback: '就绪' },
  skipped: { runState: 'idle', fallback: '备份已跳过' },
  error: { runState: 'error', fallback: '异常' },
};

export function statusFromEvent(payload) {
  const rule = payload && RULES[payload.status];
  if (!rule) return null;
  const message = typeof payload.message === 'string' && payload.message ? payload.message : '';
  return { runState: rule.runState, text: message || rule.fallback };
}

// The sidebar badge's text for a count of unacknowledged alerts; empty when there is none.
export function badgeText(count) {
  const n = typeof count === 'number' && Number.isFinite(count) ? count : 0;
  if (n <= 0) return '';
  return n > 99 ? '99+' : String(n);
}
