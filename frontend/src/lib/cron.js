// The schedules of a source as the editor shows them and as the configuration stores them: time
// points ("HH:MM" and a type) with a frequency and its days on one side, five-field cron
// expressions (minute, hour, day of month, month, day of week) on the other.

export const WEEKDAY_NAMES = ['日', '一', '二', '三', '四', '五', '六'];

export const DEFAULT_SQL_TIME = '02:00';
export const DEFAULT_FILE_TIME = '03:00';

const pad2 = (text) => String(text).padStart(2, '0');

const fields = (part) => part.trim().split(/\s+/).filter(Boolean);

// The frequency, days and times a schedule text describes. Parts with fewer than five fields are
// skipped; a part whose day of week is not "*" makes the schedule weekly, one whose day of month
// is not "*" monthly (the last such part decides, monthly winning within one part). Times are
// "HH:MM", each listed once, sorted.
export function parseSchedule(text) {
  const parsed = { frequency: 'daily', weekdays: [], monthDays: [], times: [] };
  if (typeof text !== 'string' || !text.trim()) return parsed;
  const times = new Set();
  for (const part of text.split(';')) {
    const f = fields(part);
    if (f.length < 5) continue;
    for (const hour of f[1].split(',')) {
      if (hour) times.add(`${pad2(hour)}:${pad2(f[0])}`);
    }
    if (f[4] !== '*') {
      parsed.frequency = 'weekly';
      parsed.weekdays = f[4].split(',').filter(Boolean);
    }
    if (f[2] !== '*') {
      parsed.frequency = 'monthly';
      parsed.monthDays = f[2].split(',').filter(Boolean);
    }
  }
  parsed.times = [...times].sort();
  return parsed;
}

// A day of week as its character; a value the editor never writes (a range, a step) as it stands.
function weekdayName(value) {
  const n = /^\d+$/.test(value) ? Number(value) % 7 : -1;
  return n >= 0 ? WEEKDAY_NAMES[n] : value;
}

// A schedule text in words for the source list: "未设置", "每天 02:00", "周一、周五 18:00",
// "每月 1号、15号 02:00".
export function describeSchedule(text) {
  if (typeof text !== 'string' || !text.trim()) return '未设置';
  const { frequency, weekdays, monthDays, times } = parseSchedule(text);
  const shown = (times.length ? times : [DEFAULT_SQL_TIME]).join(', ');
  if (frequency === 'weekly') return `${weekdays.map((d) => '周' + weekdayName(d)).join('、')} ${shown}`;
  if (frequency === 'monthly') return `每月 ${monthDays.map((d) => d + '号').join('、')} ${shown}`;
  return `每天 ${shown}`;
}

const ITEM_LABELS = { incremental: '差异', log: '事务日志' };

// A source's schedules in words, one line each, as the source list shows them.
export function scheduleLines(source) {
  const items = Array.isArray(source.scheduleItems) ? source.scheduleItems : [];
  const file = source.type !== 'sqlserver';
  const lines = items.length
    ? items.map((item) => `${ITEM_LABELS[item.type] || '全量'}: ${describeSchedule(item.time)}`)
    : [
        `全量: ${describeSchedule(source.schedule)}`,
        ...(file ? [] : [source.incrSchedule ? `增量: ${describeSchedule(source.incrSchedule)}` : '增量: 未启用']),
      ];
  return lines;
}

// One expression for a time point: minute and hour without leading zeros, the chosen days of
// month (monthly) or of week (weekly), "*" where none is chosen.
export function buildExpression(time, frequency, weekdays = [], monthDays = []) {
  const [hh, mm] = String(time).split(':');
  const dom = frequency === 'monthly' && monthDays.length ? monthDays.join(',') : '*';
  const dow = frequency === 'weekly' && weekdays.length ? weekdays.join(',') : '*';
  return `${Number(mm)} ${Number(hh)} ${dom} * ${dow}`;
}

// What the editor sends for its time points: the schedule items in order, the full schedule
// (full expressions joined by ";"), the differential schedules (SQL Server only) and the first of
// them. Log points go only into the items.
export function buildSchedules(points, { frequency, weekdays, monthDays, sqlServer }) {
  const scheduleItems = points.map((p) => ({
    time: buildExpression(p.time, frequency, weekdays, monthDays),
    type: sqlServer ? p.type : 'full',
  }));
  const of = (type) => scheduleItems.filter((i) => i.type === type).map((i) => i.time);
  const incrSchedules = sqlServer ? of('incremental') : [];
  return {
    scheduleItems,
    schedule: of('full').join(';'),
    incrSchedules,
    incrSchedule: incrSchedules[0] || '',
  };
}

const byTime = (a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0);
const POINT_TYPES = ['full', 'incremental', 'log'];

// Adds a point unless its time is listed; the list stays sorted by time.
export function addPoint(points, point) {
  if (points.some((p) => p.time === point.time)) return points;
  return [...points, point].sort(byTime);
}

// A source's time points for the editor: the times of its schedule items (other types counting as
// full; "02:00" for an item without one), else
// the full times and then the differential times not listed yet; one full point at the default
// time when nothing results.
export function loadPoints(source, defaultTime = DEFAULT_SQL_TIME) {
  let points = [];
  const items = Array.isArray(source.scheduleItems) ? source.scheduleItems : [];
  if (items.length) {
    // Every time of an item: a directory's full times arrive as one item joined by ";".
    for (const item of items) {
      const type = POINT_TYPES.includes(item.type) ? item.type : 'full';
      const times = parseSchedule(item.time || '').times;
      for (const time of times.length ? times : [DEFAULT_SQL_TIME]) points = addPoint(points, { time, type });
    }
  } else {
    for (const time of parseSchedule(source.schedule || '').times) {
      points = addPoint(points, { time, type: 'full' });
    }
    const incr = Array.isArray(source.incrSchedules) && source.incrSchedules.length
      ? source.incrSchedules
      : source.incrSchedule
        ? [source.incrSchedule]
        : [];
    for (const expr of incr) {
      for (const time of parseSchedule(expr).times) {
        points = addPoint(points, { time, type: 'incremental' });
      }
    }
  }
  if (!points.length) points = [{ time: defaultTime, type: 'full' }];
  return points;
}

// The editor's plan of a source (none: a new one): the frequency and days of its full schedule and
// its time points.
export function editorPlan(source, defaultTime = DEFAULT_SQL_TIME) {
  if (!source) return { frequency: 'daily', weekdays: [], monthDays: [], points: [{ time: defaultTime, type: 'full' }] };
  const parsed = parseSchedule(source.schedule || '');
  const numbers = (list) => list.map(Number).filter((n) => Number.isInteger(n));
  return {
    frequency: parsed.frequency,
    weekdays: numbers(parsed.weekdays),
    monthDays: numbers(parsed.monthDays),
    points: loadPoints(source, defaultTime),
  };
}

// The editor's plan as it compares: the frequency, the days that frequency writes and the points.
function planKey({ frequency, weekdays = [], monthDays = [], points = [] }) {
  return JSON.stringify({
    frequency,
    days: frequency === 'weekly' ? weekdays : frequency === 'monthly' ? monthDays : [],
    points: points.map((p) => [p.time, p.type]),
  });
}

// Whether the plan is the one the editor opened with (after any round of changes back).
export const samePlan = (a, b) => planKey(a) === planKey(b);

const itemKey = (item) => `${String(item.time || '').trim()}|${item.type}`;

// Whether the plan the editor loaded writes the source's stored schedule items again (in any
// order). A source whose items differ in frequency or days (the wizard's weekly full and daily
// differentials), or that uses ranges, steps or several hours in one expression, does not fit
// the editor's one frequency.
export function planFitsSource(source, plan, sqlServer) {
  const stored = Array.isArray(source.scheduleItems) ? source.scheduleItems : [];
  if (!stored.length) return true;
  const built = buildSchedules(plan.points, { ...plan, sqlServer }).scheduleItems.map(itemKey).sort();
  const types = ['full', 'incremental', 'log'];
  const kept = stored
    .flatMap((i) => String(i.time || '').split(';').map((time) => ({ time, type: types.includes(i.type) ? i.type : 'full' })))
    .filter((i) => i.time.trim())
    .map(itemKey)
    .sort();
  return JSON.stringify(built) === JSON.stringify(kept);
}

// What the editor sends for a source it edits: with the plan as it was opened, the source's own
// schedules unchanged (no items, so that the stored items stay as they are); otherwise the plan
// built from the editor's points.
export function scheduleUpdate(source, initialPlan, plan, sqlServer) {
  if (samePlan(initialPlan, plan)) {
    const incrSchedules = Array.isArray(source.incrSchedules) ? source.incrSchedules : [];
    return {
      scheduleItems: [],
      schedule: source.schedule || '',
      incrSchedules: sqlServer ? incrSchedules : [],
      incrSchedule: sqlServer ? source.incrSchedule || incrSchedules[0] || '' : '',
    };
  }
  return buildSchedules(plan.points, { ...plan, sqlServer });
}

// The wizard's "HH:MM" of an expression: hour from the second field, minute from the first.
export function hhmmFromExpression(expression) {
  const f = fields(String(expression || '').split(';')[0]);
  const num = (text) => {
    const n = Number.parseInt(text, 10);
    return Number.isFinite(n) ? pad2(n) : '00';
  };
  return `${num(f[1])}:${num(f[0])}`;
}
