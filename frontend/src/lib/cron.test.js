import { describe, expect, test } from 'vitest';
import {
  addPoint,
  buildExpression,
  buildSchedules,
  describeSchedule,
  editorPlan,
  hhmmFromExpression,
  loadPoints,
  parseSchedule,
  planFitsSource,
  scheduleUpdate,
} from './cron.js';

describe('buildExpression', () => {
  test.each([
    ['02:30', 'daily', [], [], '30 2 * * *'],
    ['18:00', 'weekly', [1, 5], [], '0 18 * * 1,5'],
    ['00:05', 'monthly', [], [1, 15], '5 0 1,15 * *'],
    ['23:59', 'weekly', [], [], '59 23 * * *'],
    ['02:00', 'monthly', [], [], '0 2 * * *'],
    // Days of the other frequency are not written.
    ['02:00', 'daily', [1], [3], '0 2 * * *'],
    ['02:00', 'weekly', [0, 6], [3], '0 2 * * 0,6'],
  ])('%s %s %j %j -> %s', (time, frequency, weekdays, monthDays, want) => {
    expect(buildExpression(time, frequency, weekdays, monthDays)).toBe(want);
  });
});

describe('buildSchedules', () => {
  const points = [
    { time: '02:00', type: 'full' },
    { time: '12:00', type: 'incremental' },
    { time: '14:00', type: 'log' },
    { time: '18:00', type: 'incremental' },
    { time: '20:00', type: 'full' },
  ];
  test.each([
    [
      'SQL Server, daily',
      points,
      { frequency: 'daily', weekdays: [], monthDays: [], sqlServer: true },
      {
        schedule: '0 2 * * *;0 20 * * *',
        incrSchedules: ['0 12 * * *', '0 18 * * *'],
        incrSchedule: '0 12 * * *',
        types: ['full', 'incremental', 'log', 'incremental', 'full'],
      },
    ],
    [
      'full and log only',
      [
        { time: '02:00', type: 'full' },
        { time: '12:00', type: 'log' },
      ],
      { frequency: 'daily', weekdays: [], monthDays: [], sqlServer: true },
      { schedule: '0 2 * * *', incrSchedules: [], incrSchedule: '', types: ['full', 'log'] },
    ],
    [
      'a directory: every point full, no differentials',
      points.slice(0, 2),
      { frequency: 'weekly', weekdays: [1, 5], monthDays: [], sqlServer: false },
      { schedule: '0 2 * * 1,5;0 12 * * 1,5', incrSchedules: [], incrSchedule: '', types: ['full', 'full'] },
    ],
  ])('%s', (_, given, options, want) => {
    const got = buildSchedules(given, options);
    expect(got.schedule).toBe(want.schedule);
    expect(got.incrSchedules).toEqual(want.incrSchedules);
    expect(got.incrSchedule).toBe(want.incrSchedule);
    expect(got.scheduleItems.map((i) => i.type)).toEqual(want.types);
    expect(got.scheduleItems).toHaveLength(given.length);
  });
});

describe('describeSchedule', () => {
  test.each([
    ['', '未设置'],
    ['   ', '未设置'],
    [null, '未设置'],
    ['0 2 * * *', '每天 02:00'],
    ['30 2 * * *', '每天 02:30'],
    ['0 18 * * 1,5', '周一、周五 18:00'],
    ['0 2 1,15 * *', '每月 1号、15号 02:00'],
    ['0 18,2 * * *', '每天 02:00, 18:00'],
    ['0 12 * * *;0 2 * * *', '每天 02:00, 12:00'],
    // Too few fields: skipped; nothing left gives the default time.
    ['0 2 *', '每天 02:00'],
    ['0 2 *;5 3 * * 0', '周日 03:05'],
    // The last weekly or monthly part decides; monthly wins within one part.
    ['0 2 * * 1;0 3 10 * *', '每月 10号 02:00, 03:00'],
    ['0 2 10 * *;0 3 * * 6', '周六 02:00, 03:00'],
    ['0 2 5 * 3', '每月 5号 02:00'],
    ['0 2 * * 7', '周日 02:00'],
    ['0 2 * * 1-5', '周1-5 02:00'],
  ])('%j -> %s', (text, want) => {
    expect(describeSchedule(text)).toBe(want);
  });
});

describe('parseSchedule', () => {
  test.each([
    ['', { frequency: 'daily', weekdays: [], monthDays: [], times: [] }],
    ['0 18 * * 1,5;0 12 * * 1,5', { frequency: 'weekly', weekdays: ['1', '5'], monthDays: [], times: ['12:00', '18:00'] }],
    ['0 2 1,15 * *', { frequency: 'monthly', weekdays: [], monthDays: ['1', '15'], times: ['02:00'] }],
  ])('%j', (text, want) => {
    expect(parseSchedule(text)).toEqual(want);
  });
});

describe('loadPoints', () => {
  test.each([
    [
      'schedule items, sorted, other types as full',
      {
        scheduleItems: [
          { time: '0 12 * * *', type: 'log' },
          { time: '0 2 * * *', type: 'full' },
          { time: '0 8 * * *', type: 'incremental' },
          { time: '0 9 * * *', type: 'weird' },
          { time: 'bad', type: 'full' },
        ],
        schedule: '0 23 * * *',
      },
      [
        { time: '02:00', type: 'full' },
        { time: '08:00', type: 'incremental' },
        { time: '09:00', type: 'full' },
        { time: '12:00', type: 'log' },
      ],
    ],
    [
      'a directory item joining several full times',
      { scheduleItems: [{ time: '0 18 * * 1,5;0 12 * * 1,5', type: 'full' }], schedule: '0 18 * * 1,5;0 12 * * 1,5' },
      [
        { time: '12:00', type: 'full' },
        { time: '18:00', type: 'full' },
      ],
    ],
    [
      'full schedule, then differentials not listed yet',
      { scheduleItems: [], schedule: '0 2 * * *;0 12 * * *', incrSchedules: ['0 12 * * *', '0 18 * * *'], incrSchedule: '0 12 * * *' },
      [
        { time: '02:00', type: 'full' },
        { time: '12:00', type: 'full' },
        { time: '18:00', type: 'incremental' },
      ],
    ],
    [
      'the single differential schedule when the list is missing',
      { scheduleItems: null, schedule: '0 2 * * *', incrSchedules: null, incrSchedule: '30 6 * * *' },
      [
        { time: '02:00', type: 'full' },
        { time: '06:30', type: 'incremental' },
      ],
    ],
    ['nothing: the default point', { schedule: '' }, [{ time: '02:00', type: 'full' }]],
  ])('%s', (_, source, want) => {
    expect(loadPoints(source)).toEqual(want);
  });

  test('a directory source defaults to its own time', () => {
    expect(loadPoints({ schedule: '' }, '03:00')).toEqual([{ time: '03:00', type: 'full' }]);
  });
});

describe('round trip from points to expressions and back', () => {
  test.each([
    ['daily', [], []],
    ['weekly', [1, 5], []],
    ['monthly', [], [1, 15, 31]],
  ])('%s', (frequency, weekdays, monthDays) => {
    const points = [
      { time: '02:00', type: 'full' },
      { time: '07:05', type: 'log' },
      { time: '12:30', type: 'incremental' },
      { time: '23:59', type: 'full' },
    ];
    const built = buildSchedules(points, { frequency, weekdays, monthDays, sqlServer: true });
    expect(loadPoints(built)).toEqual(points);
    const parsed = parseSchedule(built.schedule);
    expect(parsed.frequency).toBe(frequency);
    expect(parsed.weekdays.map(Number)).toEqual(weekdays);
    expect(parsed.monthDays.map(Number)).toEqual(monthDays);
    expect(parsed.times).toEqual(['02:00', '23:59']);
  });
});

describe('addPoint', () => {
  test('keeps one point per time, sorted', () => {
    let points = [{ time: '12:00', type: 'full' }];
    points = addPoint(points, { time: '02:00', type: 'log' });
    points = addPoint(points, { time: '12:00', type: 'incremental' });
    expect(points).toEqual([
      { time: '02:00', type: 'log' },
      { time: '12:00', type: 'full' },
    ]);
  });
});

describe('hhmmFromExpression', () => {
  test.each([
    ['0 2 * * *', '02:00'],
    ['30 14 * * *', '14:30'],
    ['5 9 */3 * *', '09:05'],
    ['00 07 * * 0', '07:00'],
    ['0 2 * * *;0 12 * * *', '02:00'],
    ['', '00:00'],
  ])('%j -> %s', (expr, want) => {
    expect(hhmmFromExpression(expr)).toBe(want);
  });
});

// What the editor sends when a source is saved: its stored schedules untouched unless the plan was
// changed. The wizard's source (a weekly full backup, daily differentials) is the case the editor's
// one frequency cannot show.
describe('scheduleUpdate', () => {
  const wizard = {
    type: 'sqlserver',
    schedule: '0 19 * * 0',
    incrSchedule: '30 10 * * *',
    incrSchedules: ['30 10 * * *', '0 12 * * *', '0 22 * * *'],
    scheduleItems: [
      { time: '0 19 * * 0', type: 'full' },
      { time: '30 10 * * *', type: 'incremental' },
      { time: '0 12 * * *', type: 'incremental' },
      { time: '0 22 * * *', type: 'incremental' },
    ],
  };
  const stored = {
    scheduleItems: [],
    schedule: '0 19 * * 0',
    incrSchedules: ['30 10 * * *', '0 12 * * *', '0 22 * * *'],
    incrSchedule: '30 10 * * *',
  };
  const editorMade = {
    type: 'sqlserver',
    schedule: '0 2 * * 1,5',
    incrSchedule: '0 12 * * 1,5',
    incrSchedules: ['0 12 * * 1,5'],
    scheduleItems: [
      { time: '0 2 * * 1,5', type: 'full' },
      { time: '0 12 * * 1,5', type: 'incremental' },
      { time: '30 14 * * 1,5', type: 'log' },
    ],
  };
  const directory = { type: 'file', schedule: '0 18 * * 1,5;0 12 * * 1,5', scheduleItems: [{ time: '0 18 * * 1,5;0 12 * * 1,5', type: 'full' }] };
  const weekly = (p) => ({ ...p, frequency: 'weekly', weekdays: [0] });
  const daily = (p) => ({ ...p, frequency: 'daily' });
  const addPointAt = (p) => ({ ...p, points: addPoint(p.points, { time: '15:00', type: 'log' }) });
  const removeLast = (p) => ({ ...p, points: p.points.slice(0, -1) });

  test.each([
    ['the wizard source opened and saved', wizard, true, (p) => p, stored],
    ['the wizard source changed and changed back', wizard, true, (p) => weekly(daily(p)), stored],
    [
      'the wizard source made daily: every point daily',
      wizard,
      true,
      daily,
      {
        scheduleItems: [
          { time: '30 10 * * *', type: 'incremental' },
          { time: '0 12 * * *', type: 'incremental' },
          { time: '0 19 * * *', type: 'full' },
          { time: '0 22 * * *', type: 'incremental' },
        ],
        schedule: '0 19 * * *',
        incrSchedules: ['30 10 * * *', '0 12 * * *', '0 22 * * *'],
        incrSchedule: '30 10 * * *',
      },
    ],
    [
      'the wizard source with a point removed: written with its one frequency',
      wizard,
      true,
      removeLast,
      {
        scheduleItems: [
          { time: '30 10 * * 0', type: 'incremental' },
          { time: '0 12 * * 0', type: 'incremental' },
          { time: '0 19 * * 0', type: 'full' },
        ],
        schedule: '0 19 * * 0',
        incrSchedules: ['30 10 * * 0', '0 12 * * 0'],
        incrSchedule: '30 10 * * 0',
      },
    ],
    [
      'an editor-made source opened and saved keeps its log item',
      editorMade,
      true,
      (p) => p,
      { scheduleItems: [], schedule: '0 2 * * 1,5', incrSchedules: ['0 12 * * 1,5'], incrSchedule: '0 12 * * 1,5' },
    ],
    [
      'an editor-made source with a point added',
      editorMade,
      true,
      addPointAt,
      {
        scheduleItems: [
          { time: '0 2 * * 1,5', type: 'full' },
          { time: '0 12 * * 1,5', type: 'incremental' },
          { time: '30 14 * * 1,5', type: 'log' },
          { time: '0 15 * * 1,5', type: 'log' },
        ],
        schedule: '0 2 * * 1,5',
        incrSchedules: ['0 12 * * 1,5'],
        incrSchedule: '0 12 * * 1,5',
      },
    ],
    [
      'a directory opened and saved: no differentials',
      directory,
      false,
      (p) => p,
      { scheduleItems: [], schedule: '0 18 * * 1,5;0 12 * * 1,5', incrSchedules: [], incrSchedule: '' },
    ],
  ])('%s', (_, source, sqlServer, edit, want) => {
    const opened = editorPlan(source);
    expect(scheduleUpdate(source, opened, edit(opened), sqlServer)).toEqual(want);
  });

  test.each([
    ['the wizard source: a weekly full and daily differentials', wizard, true, false],
    ['an editor-made source', editorMade, true, true],
    ['a directory with two full times in one item', directory, false, true],
    ['a source listed without items', { type: 'sqlserver', schedule: '0 2 * * *' }, true, true],
    ['two hours in one expression', { type: 'file', schedule: '0 2,14 * * *', scheduleItems: [{ time: '0 2,14 * * *', type: 'full' }] }, false, false],
    ['a step the editor never writes', { type: 'file', schedule: '*/30 2 * * *', scheduleItems: [{ time: '*/30 2 * * *', type: 'full' }] }, false, false],
  ])('fits the editor: %s', (_, source, sqlServer, want) => {
    expect(planFitsSource(source, editorPlan(source), sqlServer)).toBe(want);
  });
});
