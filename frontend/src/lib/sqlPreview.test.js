import { describe, expect, test } from 'vitest';
import { accountFacts, modeLabel, permissionReason, readPermission, versionLine } from './sqlPreview.js';

describe('versionLine', () => {
  test.each([
    ['15.0.2000.5', '15.0.2000.5'],
    ['\n  \nMicrosoft SQL Server 2019 (RTM)\n\tCopyright', 'Microsoft SQL Server 2019 (RTM)'],
    ['x'.repeat(81), 'x'.repeat(80) + '...'],
    ['x'.repeat(80), 'x'.repeat(80)],
    ['', ''],
    [null, ''],
  ])('%j -> %j', (text, want) => expect(versionLine(text)).toBe(want));
});

describe('modeLabel', () => {
  test.each([
    ['legacy', 'SQL Server 2000/MSDE'],
    ['legacy-fallback', '旧版系统表回退'],
    ['modern', '标准模式'],
    ['other', 'other'],
  ])('%s -> %s', (mode, want) => expect(modeLabel(mode)).toBe(want));
});

describe('permissionReason', () => {
  test.each([
    [{ allowed: true, message: 'BACKUP DATABASE permission is available' }, '当前账号可执行数据库备份。'],
    [{ allowed: false, message: 'permission query failed: Msg 229' }, '权限检测执行失败，请确认账号可访问该数据库。'],
    [
      { allowed: false, message: 'legacy SQL Server requires sysadmin' },
      'SQL Server 2000/MSDE 旧版环境建议使用 sysadmin、db_owner 或 db_backupoperator 账号执行备份。',
    ],
    [
      { allowed: false, message: 'missing BACKUP DATABASE permission or role' },
      '缺少 BACKUP DATABASE 权限或 db_owner/db_backupoperator/sysadmin 角色。',
    ],
    [{ allowed: false, message: 'something else' }, 'something else'],
    [{ allowed: false, message: '' }, '缺少 BACKUP DATABASE 权限。'],
  ])('%j', (record, want) => expect(permissionReason(readPermission(record))).toBe(want));
});

describe('readPermission and accountFacts', () => {
  test.each([
    [
      'camel case',
      { database: 'Sales', allowed: true, loginName: 'backup', dbUser: 'dbo', isSysadmin: 0, isDBOwner: 1, isBackupOperator: 0, hasBackupPerm: 1 },
      'Sales',
      '登录账号：backup，数据库用户：dbo，具备库所有者权限，具备备份权限',
    ],
    [
      'capitalised',
      { Database: 'HR', Allowed: false, LoginName: 'sa', DBUser: 'guest', IsSysadmin: 1, IsDBOwner: 0, IsBackupOperator: 1, HasBackupPerm: 0 },
      'HR',
      '登录账号：sa，数据库用户：guest，具备系统管理员权限，具备备份操作员权限',
    ],
    ['nothing known', {}, '', ''],
  ])('%s', (_, record, database, facts) => {
    const p = readPermission(record);
    expect(p.database).toBe(database);
    expect(accountFacts(p)).toBe(facts);
  });
});
