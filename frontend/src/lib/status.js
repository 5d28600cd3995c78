// The status bar's reading of a "backup:status" event: the run state and text it leads to, or
// null for statuses that change nothing.
const RULES = {
  running: { runState: 'running', fallback: '备份中...' },
  done: { runState: 'idle', fallback: '就绪' },
  skipped: { runState: 'idle', fallback: '备份已跳过' },
  error: { runState: 'error', fallback: '异常' },
  // A change of the pause, whoever made it (the tray, the security page, the guard).
  paused: { runState: 'paused', fallback: '已暂停' },
  resumed: { runState: 'idle', fallback: '就绪' },
};

// Whether the event says backups are now paused (true), resumed (false), or nothing of it (null).
export function pauseFromEvent(payload) {
  const status = payload && payload.status;
  if (status === 'paused') return true;
  if (status === 'resumed') return false;
  return null;
}

// paused: whether backups were paused before the event. While they stay paused, the end of a run
// leaves the bar on the pause (yellow), not on a green "ready": a run skipped for the pause keeps
// its own text, which says why.
export function statusFromEvent(payload, paused = false) {
  const rule = payload && RULES[payload.status];
  if (!rule) return null;
  const message = typeof payload.message === 'string' && payload.message ? payload.message : '';
  const pausedNow = pauseFromEvent(payload) ?? paused;
  if (pausedNow && rule.runState === 'idle') {
    return { runState: 'paused', text: payload.status === 'skipped' ? message || rule.fallback : '已暂停' };
  }
  return { runState: rule.runState, text: message || rule.fallback };
}

// The sidebar badge's text for a count of unacknowledged alerts; empty when there is none.
export function badgeText(count) {
  const n = typeof count === 'number' && Number.isFinite(count) ? count : 0;
  if (n <= 0) return '';
  return n > 99 ? '99+' : String(n);
}
