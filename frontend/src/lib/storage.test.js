import { describe, expect, test } from 'vitest';
import {
  editorFields,
  expiryDate,
  kindColour,
  kindLabel,
  presetIndexFor,
  priorityValue,
  storageQuota,
  storageRecord,
  targetLocation,
  targetRank,
  tiedAhead,
  WEBDAV_PRESETS,
} from './storage.js';

describe('target location', () => {
  test.each([
    [{ type: 'local', path: '/srv/backup', endpoint: 'ignored' }, '/srv/backup'],
    [{ type: 'smb', path: '\\\\nas\\share' }, '\\\\nas\\share'],
    [{ type: 'local', path: '' }, '-'],
    [{ type: 'webdav', endpoint: 'https://dav.example/dav', path: '/x' }, 'https://dav.example/dav'],
    [{ type: 'webdav', bucket: 'b' }, '-'],
    [{ type: 'cos', bucket: 'bk-1250000000', region: 'ap-guangzhou' }, 'bk-1250000000 (ap-guangzhou)'],
    [{ type: 's3', bucket: 'backups', region: '', endpoint: 'http://127.0.0.1:9000' }, 'backups'],
    [{ type: 'oss', bucket: '', region: 'oss-cn-hangzhou', endpoint: 'https://oss.example' }, 'https://oss.example'],
    [{ type: 'kodo' }, '-'],
    [{ type: 'ftp', bucket: 'b', region: 'r' }, 'b (r)'],
  ])('%j', (target, location) => {
    expect(targetLocation(target)).toBe(location);
  });
});

describe('WebDAV preset shown as chosen', () => {
  test.each([
    ['', 0],
    ['   ', 0],
    [undefined, 0],
    [WEBDAV_PRESETS[0].address, 0],
    ['http://192.168.1.10:5005/webdav', 3],
  ])('%j -> %d', (endpoint, index) => {
    expect(presetIndexFor(endpoint)).toBe(index);
    expect(WEBDAV_PRESETS[index].label).toBe(index === 3 ? '自定义' : '坚果云');
  });
});

describe('target badges', () => {
  test.each([
    ['local', '本地存储', 'green'],
    ['smb', 'SMB 网络共享', 'yellow'],
    ['webdav', 'WebDAV 网盘', 'purple'],
    ['kodo', '七牛云 Kodo', 'blue'],
    ['s3', 'AWS S3', 'blue'],
    ['ftp', 'ftp', 'blue'],
  ])('%s', (type, label, colour) => {
    expect(kindLabel(type)).toBe(label);
    expect(kindColour(type)).toBe(colour);
  });

  test('the primary shows 主存储, the others their priority', () => {
    expect(targetRank({ primary: true, priority: 3 })).toBe('主存储');
    expect(targetRank({ primary: false, priority: 0 })).toBe('备用 0');
    expect(targetRank({ primary: false, priority: 12 })).toBe('备用 12');
  });
});

describe('quota box', () => {
  test.each([
    // used, quota, usage line, free, level, nearly full
    [3000, 2048, '2.9 GB / 2.0 GB (100%)', '0.0 GB', 'danger', true],
    [0, 10240, '0.0 GB / 10.0 GB (0%)', '10.0 GB', 'normal', false],
    [8140, 10240, '7.9 GB / 10.0 GB (79%)', '2.1 GB', 'normal', false],
    [8192, 10240, '8.0 GB / 10.0 GB (80%)', '2.0 GB', 'warning', false],
    [9676, 10240, '9.4 GB / 10.0 GB (94%)', '0.6 GB', 'warning', false],
    [9728, 10240, '9.5 GB / 10.0 GB (95%)', '0.5 GB', 'danger', true],
    [1, 1048576, '0.0 GB / 1024.0 GB (0%)', '1024.0 GB', 'normal', false],
  ])('%d of %d MB', (used, quota, usage, free, level, nearlyFull) => {
    expect(storageQuota(used, quota)).toEqual({
      usage,
      percent: Math.min(100, Math.round((used / quota) * 100)),
      level,
      free,
      nearlyFull,
    });
  });

  test.each([0, -1, null, undefined, 'x'])('no quota (%j): nothing to figure', (quota) => {
    expect(storageQuota(100, quota)).toBeNull();
  });

  test.each([
    ['2027-06-30T00:00:00Z', '2027-06-30'],
    ['2027-06-30', '2027-06-30'],
    ['', ''],
    [null, ''],
  ])('expiry %j', (expires, date) => {
    expect(expiryDate(expires)).toBe(date);
  });
});

describe('editor record', () => {
  test.each([
    ['0', 0],
    ['99', 99],
    [' 7 ', 7],
    ['100', null],
    ['-1', null],
    ['1.5', null],
    ['', null],
    ['abc', null],
  ])('priority %j', (text, value) => {
    expect(priorityValue(text)).toBe(value);
  });

  test('a new target: local, priority 0, no object lock with 30 days', () => {
    expect(editorFields(null)).toEqual({
      type: 'local',
      path: '',
      bucket: '',
      region: '',
      endpoint: '',
      accessKey: '',
      secretKey: '',
      objectLock: false,
      lockDays: 30,
      priority: '0',
    });
  });

  test("an edited target keeps its object lock, and its masked secret goes back as the view gave it", () => {
    const view = {
      type: 's3',
      path: '',
      bucket: 'b',
      region: 'us-east-1',
      endpoint: '',
      accessKey: 'AKIA1',
      secretKey: '******',
      objectLock: true,
      lockDays: 90,
      priority: 4,
      primary: false,
    };
    const fields = editorFields(view);
    expect(fields.priority).toBe('4');
    expect(storageRecord(fields, 4)).toEqual({
      type: 's3',
      path: '',
      bucket: 'b',
      region: 'us-east-1',
      endpoint: '',
      accessKey: 'AKIA1',
      secretKey: '******',
      objectLock: true,
      lockDays: 90,
      priority: 4,
    });
  });

  test('fields of another kind typed before the kind changed stay in the record', () => {
    const fields = { ...editorFields(null), path: '/srv/b', bucket: 'typed', type: 'webdav', endpoint: 'http://h/dav' };
    const record = storageRecord(fields, 0);
    expect(record).toMatchObject({ type: 'webdav', path: '/srv/b', bucket: 'typed', endpoint: 'http://h/dav' });
    expect(Object.keys(record).sort()).toEqual(
      ['accessKey', 'bucket', 'endpoint', 'lockDays', 'objectLock', 'path', 'priority', 'region', 'secretKey', 'type'],
    );
  });
});

describe('tiedAhead', () => {
  const targets = [
    { path: '/a', priority: 0 },
    { path: '/b', priority: 3 },
    { path: '/c', priority: 0 },
  ];
  test.each([
    [-1, 0, '/a'], // a new target at 0 goes after /a
    [-1, 3, '/b'],
    [-1, 7, null],
    [0, 0, null], // the first of its priority leads
    [2, 0, '/a'],
    [2, 3, '/b'],
    [1, null, null],
  ])('index %d at %j', (index, priority, ahead) => {
    const t = tiedAhead(targets, index, priority);
    expect(t ? t.path : null).toBe(ahead);
  });
});
