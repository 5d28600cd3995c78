// The platform storage card's figures from the quota and the space used, both in MB.

// Used share of the quota as a whole percentage, at most 100; 0 without a quota.
export function quotaPercent(usedMB, quotaMB) {
  const used = Number(usedMB) || 0;
  const quota = Number(quotaMB) || 0;
  if (quota <= 0) return 0;
  return Math.min(100, Math.round((used / quota) * 100));
}

// "8.8 / 10 GB": used with one decimal, the quota without.
export function quotaFigures(usedMB, quotaMB) {
  const used = (Number(usedMB) || 0) / 1024;
  const quota = (Number(quotaMB) || 0) / 1024;
  return `${used.toFixed(1)} / ${quota.toFixed(0)} GB`;
}

// "danger" from 95 %, "warning" from 80 %, else "normal".
export function quotaLevel(percent) {
  if (percent >= 95) return 'danger';
  if (percent >= 80) return 'warning';
  return 'normal';
}

export function quotaWarning(percent) {
  if (percent >= 95) return '存储空间严重不足，旧备份将被加速清理，请尽快升级';
  if (percent >= 80) return '存储空间即将用满，建议升级套餐或调整保留策略';
  return '';
}

const PLANS = { basic: '基础版', pro: '专业版', enterprise: '企业版', unlimited: '旗舰版' };

export function planLabel(plan) {
  if (!plan) return '基础版';
  return PLANS[plan] || plan;
}
