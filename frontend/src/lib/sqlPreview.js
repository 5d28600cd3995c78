// How the editor shows a SQL Server connection test: the server version and mode, and the backup
// permission of each database with its reason and the account's facts.

// The first non-empty line of the version text, cut to 80 characters.
export function versionLine(text) {
  const line = String(text || '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l) || '';
  return line.length > 80 ? line.slice(0, 80) + '...' : line;
}

const MODES = {
  legacy: 'SQL Server 2000/MSDE',
  'legacy-fallback': '旧版系统表回退',
  modern: '标准模式',
};

export const modeLabel = (mode) => (mode in MODES ? MODES[mode] : mode || '');

// A permission record read with camel-case or capitalised keys.
export function readPermission(record) {
  const r = record && typeof record === 'object' ? record : {};
  const get = (camel, capital) => (r[camel] !== undefined ? r[camel] : r[capital]);
  return {
    database: get('database', 'Database') || '',
    allowed: get('allowed', 'Allowed') === true,
    message: get('message', 'Message') || '',
    loginName: get('loginName', 'LoginName') || '',
    dbUser: get('dbUser', 'DBUser') || '',
    isSysadmin: get('isSysadmin', 'IsSysadmin'),
    isDBOwner: get('isDBOwner', 'IsDBOwner'),
    isBackupOperator: get('isBackupOperator', 'IsBackupOperator'),
    hasBackupPerm: get('hasBackupPerm', 'HasBackupPerm'),
  };
}

// Why a database can or cannot be backed up, in the user's words.
export function permissionReason(p) {
  if (p.allowed) return '当前账号可执行数据库备份。';
  const m = p.message;
  if (!m) return '缺少 BACKUP DATABASE 权限。';
  if (m.includes('permission query failed')) return '权限检测执行失败，请确认账号可访问该数据库。';
  if (m.includes('legacy SQL Server')) {
    return 'SQL Server 2000/MSDE 旧版环境建议使用 sysadmin、db_owner 或 db_backupoperator 账号执行备份。';
  }
  if (m.includes('missing BACKUP DATABASE')) return '缺少 BACKUP DATABASE 权限或 db_owner/db_backupoperator/sysadmin 角色。';
  return m;
}

// The account's facts joined by "，": login, database user and the flags that are 1.
export function accountFacts(p) {
  const facts = [];
  if (p.loginName) facts.push('登录账号：' + p.loginName);
  if (p.dbUser) facts.push('数据库用户：' + p.dbUser);
  const one = (v) => v === 1 || v === '1' || v === true;
  if (one(p.isSysadmin)) facts.push('具备系统管理员权限');
  if (one(p.isDBOwner)) facts.push('具备库所有者权限');
  if (one(p.isBackupOperator)) facts.push('具备备份操作员权限');
  if (one(p.hasBackupPerm)) facts.push('具备备份权限');
  return facts.join('，');
}
