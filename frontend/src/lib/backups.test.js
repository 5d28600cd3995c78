import { describe, expect, test } from 'vitest';
import {
  dateSummary,
  deleteConfirmText,
  filterRows,
  groupByDate,
  pageOf,
  readRow,
  readTarget,
  restoreModeOf,
  riskLevelLabel,
  rowWarnings,
  runKindLabel,
  skippedSummary,
  storagePlace,
  targetLabel,
} from './backups.js';

const row = (name, type, time, sourceName = '本地存储 #1 · /t') =>
  readRow({ name, type, time, sourceName, storageType: 'local', key: `p/${name}` }, 0);

describe('readRow', () => {
  test.each([
    ['camel-case keys', { name: 'a.zip', sourceName: 'S', storageType: 'local', storageIndex: 2, key: 'k' }, 5,
      { name: 'a.zip', sourceName: 'S', storageType: 'local', storageIndex: 2, id: '2:k' }],
    ['capitalised keys', { Name: 'a.zip', SourceName: 'S', StorageType: 'smb', StorageIndex: 1, Key: 'k' }, 5,
      { name: 'a.zip', sourceName: 'S', storageType: 'smb', storageIndex: 1, id: '1:k' }],
    ['missing label, index and type', { name: 'a', storageType: 'cos', key: 'k' }, 3,
      { sourceName: 'cos', storageType: 'cos', storageIndex: 3, id: '3:k' }],
    ['missing type', { name: 'a', sourceName: 'X', key: 'k' }, 0, { storageType: 'X' }],
  ])('%s', (_, item, position, expected) => {
    expect(readRow(item, position)).toMatchObject(expected);
  });
});

describe('row warnings', () => {
  test.each([
    ['none', { name: 'a', key: 'k', sidecarMissing: false, notLocked: '' }, []],
    ['digest missing', { name: 'a', key: 'k', sidecarMissing: true }, ['校验文件缺失']],
    ['not locked, capitalised', { Name: 'a', Key: 'k', NotLocked: 'cos 对象锁设置失败: 400' }, ['未锁定']],
    ['both', { name: 'a', key: 'k', sidecarMissing: true, notLocked: 'x' }, ['校验文件缺失', '未锁定']],
  ])('%s', (_, item, labels) => {
    expect(rowWarnings(readRow(item, 0)).map((w) => w.label)).toEqual(labels);
  });

  test('the reason of a missing lock is in its tooltip', () => {
    const [w] = rowWarnings(readRow({ name: 'a', key: 'k', notLocked: 'oss 对象锁设置失败: 403' }, 0));
    expect(w.title).toContain('oss 对象锁设置失败: 403');
  });
});

describe('filtering, paging and grouping', () => {
  const rows = [
    row('db_full_1.bak.zip', 'SQL 全量 / 压缩', '2026-12-16 10:00:00'),
    row('db_diff_1.bak.zip', 'SQL 差异 / 压缩', '2026-12-16 09:00:00'),
    row('docs_filecopy_1.zip', '文件副本 / 压缩', '2026-12-15 10:00:00', 'WebDAV 网盘 #2'),
    row('docs_1.zip', '文件备份 / 压缩', '2026-12-15 09:00:00'),
    row('other.zip', '文件目录 / 完整 / 压缩', ''),
  ];
  test.each([
    ['all', '', 'all', 5],
    ['SQL 差异 keeps exactly the 差异 rows', '', 'diff', ['db_diff_1.bak.zip']],
    ['全量 keeps all others, file copies included', '', 'full', 4],
    ['search in the name, any case', 'DOCS', 'all', ['docs_filecopy_1.zip', 'docs_1.zip']],
    ['search in the storage label', 'webdav', 'all', ['docs_filecopy_1.zip']],
    ['search and type together', 'db_', 'full', ['db_full_1.bak.zip']],
  ])('%s', (_, search, type, expected) => {
    const got = filterRows(rows, search, type);
    if (typeof expected === 'number') expect(got).toHaveLength(expected);
    else expect(got.map((r) => r.name)).toEqual(expected);
  });

  test.each([
    [45, 20, 3, 3, 5],
    [45, 20, 9, 3, 5],
    [45, 50, 1, 1, 45],
    [0, 20, 1, 1, 0],
    [40, 20, 2, 2, 20],
  ])('%i rows at %i per page, page %i: clamped to %i of its pages, %i rows', (n, size, page, want, k) => {
    const list = Array.from({ length: n }, (_, i) => i);
    const got = pageOf(list, page, size);
    expect(got.page).toBe(want);
    expect(got.rows).toHaveLength(k);
    expect(got.pages).toBe(Math.max(1, Math.ceil(n / size)));
  });

  test('groups by date in order of first appearance; a row without a time is of an unknown date', () => {
    const groups = groupByDate(rows);
    expect(groups.map((g) => [g.date, g.rows.length])).toEqual([
      ['2026-12-16', 2],
      ['2026-12-15', 2],
      ['未知日期', 1],
    ]);
  });

  test.each([
    ['full and differential on one storage', rows.slice(0, 2), '全量 1 · 差异 1 · 1 个存储位置'],
    ['others on two storages', rows.slice(2, 4), '其他 2 · 2 个存储位置'],
    ['完整 counts as full', rows.slice(4), '全量 1 · 1 个存储位置'],
  ])('date summary: %s', (_, list, expected) => {
    expect(dateSummary(list)).toBe(expected);
  });
});

describe('skippedSummary', () => {
  test.each([
    ['nothing skipped', [{ skippedFiles: 0 }, {}], ''],
    ['no runs', null, ''],
    [
      'one reason over two sources listed once, three samples at most',
      [
        { skippedFiles: 2, skippedReason: '文件被占用', skippedSamples: ['a.txt', 'b.txt'] },
        { skippedFiles: 3, skippedReason: '文件被占用', skippedSamples: ['c.txt', 'd.txt'] },
      ],
      '有 5 个文件未纳入备份：文件被占用，例如 a.txt、b.txt、c.txt。请查看日志确认是否需要处理。',
    ],
    [
      'two reasons, no samples',
      [
        { skippedFiles: 1, skippedReason: '权限不足' },
        { skippedFiles: 1, skippedReason: '文件被占用' },
      ],
      '有 2 个文件未纳入备份：权限不足；文件被占用。请查看日志确认是否需要处理。',
    ],
    ['no reason', [{ skippedFiles: 4, skippedSamples: ['x'] }], '有 4 个文件未纳入备份，例如 x。请查看日志确认是否需要处理。'],
  ])('%s', (_, runs, expected) => {
    expect(skippedSummary(runs)).toBe(expected);
  });
});

describe('deleteConfirmText', () => {
  const full = { sourceName: '本地存储 #1 · /t', name: 'Sales_full_1.bak' };
  const diffs = (n) => Array.from({ length: n }, (_, i) => `p/20261216/Sales_diff_${i + 1}.bak`);
  test.each([
    [
      'no dependents, protection off',
      [],
      { enabled: false },
      '确定删除此备份？\n\n存储位置：本地存储 #1 · /t\n文件：Sales_full_1.bak\n\n⚠ 删除保护未开启，删除后无法恢复。',
    ],
    [
      'protection on',
      null,
      { enabled: true, retainDays: 7 },
      '确定删除此备份？\n\n存储位置：本地存储 #1 · /t\n文件：Sales_full_1.bak\n\n' +
        '删除保护已开启：本次删除会保留 7 天，期间可以在“待删除清单”中撤销。',
    ],
    [
      'six dependents: five named and one more',
      diffs(6),
      { enabled: false },
      '确定删除此备份？\n\n存储位置：本地存储 #1 · /t\n文件：Sales_full_1.bak\n\n' +
        '⚠ 有 6 个差异备份以该全量备份为基线，删除后它们将无法恢复：\n' +
        '· Sales_diff_1.bak\n· Sales_diff_2.bak\n· Sales_diff_3.bak\n· Sales_diff_4.bak\n· Sales_diff_5.bak\n' +
        '… 以及另外 1 个\n\n⚠ 删除保护未开启，删除后无法恢复。',
    ],
  ])('%s', (_, deps, protection, expected) => {
    expect(deleteConfirmText(full, deps, protection)).toBe(expected);
  });
  test('five dependents: no "more" line', () => {
    expect(deleteConfirmText(full, diffs(5), null)).not.toContain('以及另外');
  });
});

describe('restoreModeOf and targets', () => {
  test.each([
    ['Sales_full_1.bak.zip.enc', 'database'],
    ['SALES_FULL_1.BAK.ZIP.ENC', 'database'],
    ['Sales_full_1.bak', 'database'],
    ['Sales_full_1.bak.enc', 'database'],
    ['docs_1.zip', 'file'],
    ['docs_1.zip.enc', 'file'],
    ['Sales.bak.zip.zip', 'file'],
    ['Sales.bak.enc.zip', 'file'],
  ])('%s is restored as %s', (name, mode) => {
    expect(restoreModeOf(name)).toBe(mode);
  });

  test.each([
    [{ ID: 'a', Name: 'Prod', Server: 'db01', Instance: 'SQL2019' }, 'Prod (db01\\SQL2019)'],
    [{ id: 'a', name: 'Prod', server: 'db01', instance: 'mssqlserver' }, 'Prod (db01)'],
    [{ ID: 'x1' }, 'x1 (.)'],
  ])('target %j shows as %s', (t, label) => {
    expect(targetLabel(readTarget(t))).toBe(label);
  });
});

describe('runKindLabel', () => {
  test.each([
    ['full', '全量'],
    ['incremental', '增量'],
    ['Incremental', '增量'],
    ['diff', '差异'],
    ['log', 'log'],
    ['', ''],
    [undefined, ''],
  ])('%j -> %j', (kind, label) => {
    expect(runKindLabel(kind)).toBe(label);
  });
});

describe('riskLevelLabel', () => {
  test.each([
    ['low', '低'],
    ['medium', '中'],
    ['high', '高'],
    ['critical', '严重'],
    ['', '低'],
    [undefined, '低'],
    ['extreme', 'extreme'],
  ])('%j -> %j', (level, label) => {
    expect(riskLevelLabel(level)).toBe(label);
  });
});

describe('storagePlace', () => {
  test.each([
    ['本地存储 #1 · /srv/backup', { name: '本地存储 #1', where: '/srv/backup' }],
    // Only the first separator splits: a folder may hold one.
    ['SMB 共享 #2 · \\\\nas\\a · b', { name: 'SMB 共享 #2', where: '\\\\nas\\a · b' }],
    ['本地存储 #3', { name: '本地存储 #3', where: '' }],
    [undefined, { name: '', where: '' }],
  ])('%j', (label, want) => {
    expect(storagePlace(label)).toEqual(want);
  });
});
