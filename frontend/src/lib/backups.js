// The backup list's rules: reading rows, filtering, paging, day groups and their summary, the
// skipped-file summary of a run, the confirmation of a deletion and the restore mode of a name.

// The value of the first of keys present on obj (camel-case or capitalised spellings).
export function pick(obj, ...keys) {
  if (!obj || typeof obj !== 'object') return undefined;
  for (const k of keys) {
    if (obj[k] !== undefined && obj[k] !== null) return obj[k];
  }
  return undefined;
}

const cap = (k) => k.charAt(0).toUpperCase() + k.slice(1);
const text = (v) => (v === undefined || v === null ? '' : String(v));

// One row of GetBackupList as the page uses it; position is the row's place in the answer.
export function readRow(item, position) {
  const get = (k) => pick(item, k, cap(k));
  const sourceName = text(get('sourceName'));
  const storageType = text(get('storageType'));
  const index = get('storageIndex');
  const row = {
    name: text(get('name')),
    type: text(get('type')),
    backupSource: text(get('backupSource')),
    sourceName: sourceName || storageType,
    storageType: storageType || sourceName,
    storageIndex: typeof index === 'number' ? index : position,
    size: text(get('size')),
    time: text(get('time')),
    key: text(get('key')),
    sidecarMissing: get('sidecarMissing') === true,
    notLocked: text(get('notLocked')),
  };
  row.id = `${row.storageIndex}:${row.key}`;
  return row;
}

export const isDiff = (row) => row.type.includes('差异');

// A storage place's label ("本地存储 #1 · /srv/backup") as the list shows it: the storage's name
// and number, and the folder, bucket or address after " · " (empty when the label has none).
export function storagePlace(label) {
  const s = text(label);
  const at = s.indexOf(' · ');
  return at < 0 ? { name: s, where: '' } : { name: s.slice(0, at), where: s.slice(at + 3) };
}

// The warnings a row carries, as badges: its digest missing on the target, its lock not taken.
export function rowWarnings(row) {
  const out = [];
  if (row.sidecarMissing) {
    out.push({
      label: '校验文件缺失',
      title: '缺少 SHA256 校验文件，恢复和演练时无法校验完整性；下次备份时补传',
    });
  }
  if (row.notLocked) {
    out.push({ label: '未锁定', title: `对象锁未生效，锁定期内仍可被删除：${row.notLocked}` });
  }
  return out;
}

// The rows passing the search and the type filter ("all", "full" or "diff").
export function filterRows(rows, search, type) {
  const needle = (search || '').toLowerCase();
  return rows.filter((r) => {
    if (needle && !r.name.toLowerCase().includes(needle) && !r.sourceName.toLowerCase().includes(needle)) {
      return false;
    }
    if (type === 'full') return !isDiff(r);
    if (type === 'diff') return isDiff(r);
    return true;
  });
}

export function pageCount(total, size) {
  return Math.max(1, Math.ceil(total / size));
}

// The page number clamped to 1..pages, and that page's rows.
export function pageOf(rows, page, size) {
  const pages = pageCount(rows.length, size);
  const current = Math.min(Math.max(1, page), pages);
  return { page: current, pages, rows: rows.slice((current - 1) * size, current * size) };
}

export function dateOf(row) {
  const blank = row.time.indexOf(' ');
  return blank > 0 ? row.time.slice(0, blank) : '未知日期';
}

export function clockOf(row) {
  const blank = row.time.indexOf(' ');
  return blank >= 0 ? row.time.slice(blank + 1) : row.time;
}

// The rows grouped by date in order of first appearance: [{date, rows}].
export function groupByDate(rows) {
  const groups = new Map();
  for (const r of rows) {
    const d = dateOf(r);
    if (!groups.has(d)) groups.set(d, []);
    groups.get(d).push(r);
  }
  return [...groups].map(([date, list]) => ({ date, rows: list }));
}

// The summary of one date over all its filtered rows: "全量 n · 差异 n · 其他 n · n 个存储位置",
// zero parts left out.
export function dateSummary(rows) {
  let full = 0;
  let diff = 0;
  let other = 0;
  const places = new Set();
  for (const r of rows) {
    if (r.type.includes('全量') || r.type.includes('完整')) full += 1;
    else if (r.type.includes('差异')) diff += 1;
    else other += 1;
    places.add(r.sourceName);
  }
  const parts = [];
  if (full) parts.push(`全量 ${full}`);
  if (diff) parts.push(`差异 ${diff}`);
  if (other) parts.push(`其他 ${other}`);
  if (places.size) parts.push(`${places.size} 个存储位置`);
  return parts.join(' · ');
}

// The sentence about files a run left out, or '' when none were.
export function skippedSummary(runs) {
  let total = 0;
  const reasons = [];
  const samples = [];
  for (const run of runs || []) {
    const n = Number(run && run.skippedFiles) || 0;
    if (n <= 0) continue;
    total += n;
    const reason = text(run.skippedReason);
    if (reason && !reasons.includes(reason)) reasons.push(reason);
    for (const s of Array.isArray(run.skippedSamples) ? run.skippedSamples : []) {
      if (samples.length < 3 && !samples.includes(s)) samples.push(s);
    }
  }
  if (total === 0) return '';
  let out = `有 ${total} 个文件未纳入备份`;
  if (reasons.length) out += `：${reasons.join('；')}`;
  if (samples.length) out += `，例如 ${samples.join('、')}`;
  return `${out}。请查看日志确认是否需要处理。`;
}

export function lastPart(key) {
  const parts = text(key).split('/');
  return parts[parts.length - 1];
}

// The confirmation of a deletion: the row, the differentials that depend on it (five named) and
// what delete protection does with it.
export function deleteConfirmText(row, dependents, protection) {
  let out = `确定删除此备份？\n\n存储位置：${row.sourceName}\n文件：${row.name}`;
  const deps = Array.isArray(dependents) ? dependents : [];
  if (deps.length) {
    out += `\n\n⚠ 有 ${deps.length} 个差异备份以该全量备份为基线，删除后它们将无法恢复：\n`;
    out += deps.slice(0, 5).map((k) => `· ${lastPart(k)}`).join('\n');
    if (deps.length > 5) out += `\n… 以及另外 ${deps.length - 5} 个`;
  }
  out += '\n\n';
  if (protection && protection.enabled) {
    out += `删除保护已开启：本次删除会保留 ${protection.retainDays} 天，期间可以在“待删除清单”中撤销。`;
  } else {
    out += '⚠ 删除保护未开启，删除后无法恢复。';
  }
  return out;
}

// "database" when the name, less one ".enc" and then one ".zip", ends in ".bak" (any case).
export function restoreModeOf(name) {
  let n = text(name).toLowerCase();
  if (n.endsWith('.enc')) n = n.slice(0, -4);
  if (n.endsWith('.zip')) n = n.slice(0, -4);
  return n.endsWith('.bak') ? 'database' : 'file';
}

// A restore target read with capitalised or camel-case keys.
export function readTarget(t) {
  const id = text(pick(t, 'ID', 'id', 'Id'));
  return {
    id,
    name: text(pick(t, 'Name', 'name')) || id,
    server: text(pick(t, 'Server', 'server')) || '.',
    instance: text(pick(t, 'Instance', 'instance')),
  };
}

// "name (server\instance)", or the server alone for the default instance.
export function targetLabel(t) {
  const inst = t.instance;
  const where = !inst || inst.toUpperCase() === 'MSSQLSERVER' ? t.server : `${t.server}\\${inst}`;
  return `${t.name} (${where})`;
}

// The page's own words for a run's kind ("full", "incremental"); any other word as it came.
const RUN_KINDS = { full: '全量', incremental: '增量', diff: '差异', differential: '差异' };
export const runKindLabel = (kind) => RUN_KINDS[String(kind ?? '').toLowerCase()] || String(kind ?? '');

// The page's word for a restore preview's risk level ("low" when empty); any other word as it came.
const RISK_LEVELS = { low: '低', medium: '中', high: '高', critical: '严重' };
export const riskLevelLabel = (level) => RISK_LEVELS[String(level || 'low')] || String(level);
