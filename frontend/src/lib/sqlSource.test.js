import { describe, expect, test } from 'vitest';
import { sqlAuthMissing, sqlServerSource } from './sqlSource.js';

const EMPTY = {
  name: '',
  server: '',
  instance: '',
  auth: 'windows',
  user: '',
  password: '',
  databases: [],
  schedule: '',
  incrSchedules: [],
  scheduleItems: [],
  retain: 30,
};

const CONNECTION = { server: 'db01', instance: 'SQLEXPRESS', auth: 'sql', user: 'sa', password: 'pw' };
const ITEMS = [{ time: '0 2 * * *', type: 'full' }];

describe('sqlServerSource', () => {
  test.each([
    ['a connection test', { name: 'preview', ...CONNECTION }, { ...EMPTY, name: 'preview', ...CONNECTION }],
    ['retention not a whole number yet', { retain: null }, EMPTY],
    ['a typed 0 kept for the program to refuse', { retain: 0 }, { ...EMPTY, retain: 0 }],
    ['null lists read as empty', { databases: ['ERP'], incrSchedules: null, scheduleItems: undefined }, { ...EMPTY, databases: ['ERP'] }],
    [
      'a built schedule spread in: its first differential is not sent',
      { schedule: '0 2 * * *', incrSchedules: ['0 12 * * *'], scheduleItems: ITEMS, incrSchedule: '0 12 * * *' },
      { ...EMPTY, schedule: '0 2 * * *', incrSchedules: ['0 12 * * *'], scheduleItems: ITEMS },
    ],
    ['nothing given', undefined, EMPTY],
  ])('%s', (_, fields, want) => expect(sqlServerSource(fields)).toStrictEqual(want));
});

describe('sqlAuthMissing', () => {
  test.each([
    ['windows', '', '', false],
    ['sql', 'sa', 'pw', false],
    ['sql', '', 'pw', true],
    ['sql', '   ', 'pw', true],
    ['sql', 'sa', '', true],
  ])('%s user %j password %j -> %s', (auth, user, password, want) => expect(sqlAuthMissing({ auth, user, password })).toBe(want));
});
