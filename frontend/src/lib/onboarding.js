// The wizard's arithmetic before it asks for a recommendation: the chosen databases' size, the
// platform quota left, and the note shown beside the recommendation.

// The chosen databases' size in bytes when every one of them is known and the sizes are complete,
// else -1.
export function totalSize(preview, chosen) {
  const p = preview || {};
  const sizes = p.databaseSizes && typeof p.databaseSizes === 'object' ? p.databaseSizes : {};
  if (p.databaseSizesComplete !== true || !chosen.length) return -1;
  let total = 0;
  for (const name of chosen) {
    const size = sizes[name];
    if (typeof size !== 'number' || !Number.isFinite(size)) return -1;
    total += size;
  }
  return total;
}

// The quota left in MB, or -1 without a platform quota.
export function freeQuotaMB(dashboard) {
  const d = dashboard || {};
  const quota = Number(d.storageQuotaMB) || 0;
  if (quota <= 0) return -1;
  return Math.max(0, quota - (Number(d.storageUsedMB) || 0));
}

export function sizeNote(size, freeMB) {
  if (size < 0) return '数据库大小读取不完整，已采用保守策略';
  const gb = (size / 1024 ** 3).toFixed(1);
  return `所选数据库当前分配空间 ${gb} GB，套餐剩余 ${freeMB === -1 ? '不限制' : `${freeMB} MB`}`;
}

const FULL_MODE_WORDS = { daily: '每日', every_3_days: '每三天' };

// How often the full backup runs, in the wizard's words.
export const fullModeWord = (mode) => FULL_MODE_WORDS[mode] || '每周日';

// The policy's summary as the fields stand now: the recommendation's own text while the times are
// the recommended ones, else the edited times in the same words (blank times left out), so that
// the box never states times that will not be saved.
export function policySummary({ summary, mode, recommended, fullTime, diffTimes }) {
  const rec = recommended || { fullTime: '', diffTimes: [] };
  const diffs = (diffTimes || []).filter((t) => typeof t === 'string' && t !== '');
  const kept =
    fullTime === rec.fullTime &&
    diffs.length === rec.diffTimes.length &&
    diffs.every((t, i) => t === rec.diffTimes[i]);
  if (kept) return summary || '';
  const full = `${fullModeWord(mode)} ${fullTime || '--:--'} 全量`;
  return `已按修改调整：${full}${diffs.length ? `，每日 ${diffs.join('、')} 差异` : ''}。`;
}
