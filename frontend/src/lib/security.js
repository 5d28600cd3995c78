// Display rules of the security page: the guard's status card and the colour of an alert.

// The guard's status words with their label, description and colour; any other word reads as
// "disabled".
const GUARD_STATUS = {
  safe: { label: '安全', description: '文件系统正常，未检测到异常活动', tone: 'green' },
  threat: { label: '发现威胁', description: '检测到可疑活动，已自动暂停备份', tone: 'red' },
  stopped: { label: '已停止', description: '监控未在运行，备份正常继续', tone: 'grey' },
  disabled: { label: '未启用', description: '开启后会监控文件异常加密和批量破坏', tone: 'grey' },
};

export function guardStatusView(status) {
  const key = typeof status === 'string' && Object.hasOwn(GUARD_STATUS, status) ? status : 'disabled';
  return { status: key, ...GUARD_STATUS[key] };
}

// An acknowledged alert is grey whatever its severity.
export function alertTone(alert) {
  if (!alert || alert.acknowledged) return 'grey';
  if (alert.severity === 'critical') return 'red';
  if (alert.severity === 'warning') return 'amber';
  return 'blue';
}

// When the alert was last seen, else when it was first raised.
export function alertTime(alert) {
  if (!alert) return '';
  return alert.lastSeenAt || alert.time || '';
}

export function occurrencesText(occurrences) {
  return typeof occurrences === 'number' && occurrences > 1 ? `已出现 ${occurrences} 次` : '';
}
