// The storage page's tables and figures: the kinds a target can be, where a target points, the
// platform quota as the page shows it, and the record the editor sends.
import { toInteger } from './numbers.js';
import { quotaLevel, quotaPercent } from './quota.js';

export const STORAGE_KINDS = [
  { value: 'local', label: '本地存储', description: '本地磁盘目录' },
  { value: 'webdav', label: 'WebDAV 网盘', description: '坚果云/群晖NAS/NextCloud' },
  { value: 'cos', label: '腾讯云 COS', description: '腾讯云对象存储' },
  { value: 'oss', label: '阿里云 OSS', description: '阿里云对象存储' },
  { value: 'kodo', label: '七牛云 Kodo', description: '七牛云对象存储' },
  { value: 's3', label: 'AWS S3', description: 'Amazon S3 兼容存储' },
  { value: 'smb', label: 'SMB 网络共享', description: 'Windows 网络共享路径' },
];

// Only the first preset has an address of its own; the others show the form of one.
export const WEBDAV_PRESETS = [
  { label: '坚果云', address: 'https://dav.jianguoyun.com/dav/', hint: '使用应用密码（非登录密码）' },
  { label: 'NAS (群晖/威联通/飞牛)', address: '', hint: '格式: http://NAS-IP:5005/webdav' },
  { label: 'NextCloud', address: '', hint: '格式: https://your-domain/remote.php/dav/files/用户名/' },
  { label: '自定义', address: '', hint: '输入 WebDAV 服务地址' },
];

// The preset shown as chosen for an address: the one whose address it is; for no address the
// first (whose address the editor then fills in); for any other address 自定义.
export function presetIndexFor(endpoint) {
  const address = String(endpoint ?? '').trim();
  if (!address) return 0;
  const i = WEBDAV_PRESETS.findIndex((p) => p.address && p.address === address);
  return i >= 0 ? i : WEBDAV_PRESETS.length - 1;
}

export const REGION_PLACEHOLDERS = {
  cos: 'ap-guangzhou',
  oss: 'oss-cn-hangzhou',
  kodo: 'cn-east-1',
  s3: 'us-east-1',
};

export const OBJECT_KINDS = ['cos', 'oss', 'kodo', 's3'];

// The kind's label; a kind outside the table shows its value.
export function kindLabel(type) {
  const kind = STORAGE_KINDS.find((k) => k.value === type);
  return kind ? kind.label : String(type ?? '');
}

// The badge's colour: green for local, yellow for smb, purple for webdav, blue for the rest.
export function kindColour(type) {
  return { local: 'green', smb: 'yellow', webdav: 'purple' }[type] || 'blue';
}

// Where a target points: the path for local and smb, the address for webdav, else the bucket with
// its region in parentheses, or the endpoint; "-" when there is nothing to show.
export function targetLocation(target) {
  const t = target || {};
  if (t.type === 'local' || t.type === 'smb') return t.path || '-';
  if (t.type === 'webdav') return t.endpoint || '-';
  if (t.bucket) return t.region ? `${t.bucket} (${t.region})` : t.bucket;
  return t.endpoint || '-';
}

// The earlier target (by list position) with the same priority as the one edited at index (-1:
// a new one, placed last), which therefore stays ahead of it; null when there is none.
export function tiedAhead(targets, index, priority) {
  if (priority === null) return null;
  const list = Array.isArray(targets) ? targets : [];
  const end = index >= 0 ? index : list.length;
  return list.slice(0, end).find((t) => t && t.priority === priority) || null;
}

export const targetRank = (target) => (target && target.primary ? '主存储' : `备用 ${target ? target.priority : ''}`);

const gb = (mb) => (mb / 1024).toFixed(1);

// The quota box's figures, or null without a quota (0 or less): the usage line
// ("2.9 GB / 2.0 GB (100%)"), the percentage, the bar's level and the free space ("0.0 GB").
export function storageQuota(usedMB, quotaMB) {
  const quota = Number(quotaMB) || 0;
  if (quota <= 0) return null;
  const used = Number(usedMB) || 0;
  const percent = quotaPercent(used, quota);
  return {
    usage: `${gb(used)} GB / ${gb(quota)} GB (${percent}%)`,
    percent,
    level: quotaLevel(percent),
    free: `${gb(Math.max(0, quota - used))} GB`,
    nearlyFull: percent >= 95,
  };
}

// The date of an expiry time ("2027-06-30T00:00:00Z" -> "2027-06-30"); empty when unset.
export const expiryDate = (expires) => (expires ? String(expires).split('T')[0] : '');

// The priority a person typed as an integer from 0 to 99, or null.
export function priorityValue(text) {
  const n = toInteger(text);
  return n !== null && n >= 0 && n <= 99 ? n : null;
}

// The editor's fields for a target of the view, or for a new one (local, priority 0, no object
// lock and its 30 days). Object lock has no input: it goes back as the target had it.
export function editorFields(target) {
  const t = target || {};
  const text = (v) => (typeof v === 'string' ? v : '');
  return {
    type: t.type || 'local',
    path: text(t.path),
    bucket: text(t.bucket),
    region: text(t.region),
    endpoint: text(t.endpoint),
    accessKey: text(t.accessKey),
    secretKey: text(t.secretKey),
    objectLock: target ? !!t.objectLock : false,
    lockDays: target && typeof t.lockDays === 'number' ? t.lockDays : 30,
    priority: String(target && typeof t.priority === 'number' ? t.priority : 0),
  };
}

// The record the bindings take: every field, those of other kinds typed before the kind was
// changed included, with the priority already checked (priorityValue).
export function storageRecord(fields, priority) {
  return {
    type: fields.type,
    path: fields.path,
    bucket: fields.bucket,
    region: fields.region,
    endpoint: fields.endpoint,
    accessKey: fields.accessKey,
    secretKey: fields.secretKey,
    objectLock: !!fields.objectLock,
    lockDays: fields.lockDays,
    priority,
  };
}
