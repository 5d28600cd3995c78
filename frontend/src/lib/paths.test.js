import { describe, expect, test } from 'vitest';
import { keepTimeWithDay, pathPieces } from './paths.js';

describe('pathPieces', () => {
  test.each([
    ['/srv/backup/docs', ['/', 'srv/', 'backup/', 'docs']],
    ['C:\\Data\\财务 报表\\', ['C:\\', 'Data\\', '财务 报表\\']],
    ['\\\\nas\\share', ['\\\\', 'nas\\', 'share']],
    ['docs', ['docs']],
    ['', []],
    [undefined, []],
  ])('%j', (path, pieces) => {
    expect(pathPieces(path)).toEqual(pieces);
    expect(pathPieces(path).join('')).toBe(path ?? '');
  });
});

describe('keepTimeWithDay', () => {
  test.each([
    ['全量: 每周日 19:00', '全量: 每周日\u00a019:00'],
    ['增量: 每天 2:30、 14:05', '增量: 每天\u00a02:30、\u00a014:05'],
    ['增量: 未启用', '增量: 未启用'],
  ])('%j', (line, want) => {
    expect(keepTimeWithDay(line)).toBe(want);
  });
});
