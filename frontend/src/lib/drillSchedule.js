// The restore drill's schedule: a five-field cron text read into the card's choices (daily,
// weekly, monthly at a time) and built back from them. Anything else is kept as custom text.

export const WEEKDAYS = [
  { value: 1, label: '周一' },
  { value: 2, label: '周二' },
  { value: 3, label: '周三' },
  { value: 4, label: '周四' },
  { value: 5, label: '周五' },
  { value: 6, label: '周六' },
  { value: 0, label: '周日' },
];

export const weekdayLabel = (value) => {
  const found = WEEKDAYS.find((w) => w.value === Number(value));
  return found ? found.label : '';
};

const pad2 = (n) => String(n).padStart(2, '0');

// {mode, time, weekday, day} for a text the choices can show, or null (shown as custom).
export function parseDrillSchedule(text) {
  const fields = String(text ?? '').trim().split(/\s+/);
  if (fields.length !== 5) return null;
  const [minute, hour, dom, month, dow] = fields;
  if (!/^\d{1,2}$/.test(minute) || !/^\d{1,2}$/.test(hour)) return null;
  if (dom !== '*' && !/^\d{1,2}$/.test(dom)) return null;
  if (month !== '*') return null;
  if (dow !== '*' && !/^[0-6]$/.test(dow)) return null;
  const m = Number(minute);
  const h = Number(hour);
  if (m > 59 || h > 23) return null;
  const time = `${pad2(h)}:${pad2(m)}`;
  if (dom === '*' && dow === '*') return { mode: 'daily', time };
  if (dom === '*') return { mode: 'weekly', time, weekday: Number(dow) };
  if (dow === '*') {
    // The day choice offers 1 to 31; another day is shown as the text it is.
    const day = Number(dom);
    if (day < 1 || day > 31) return null;
    return { mode: 'monthly', time, day };
  }
  return null;
}

function part(text, max, fallback) {
  const t = String(text ?? '').trim();
  if (!/^\d+$/.test(t)) return fallback;
  const n = Number(t);
  return n > max ? fallback : n;
}

// The cron text of a daily, weekly or monthly choice; an hour that is not 0 to 23 becomes 3, a
// minute that is not 0 to 59 becomes 0.
export function buildDrillSchedule({ mode, time, weekday = 1, day = 1 }) {
  const [hourText, minuteText] = String(time ?? '').split(':');
  const hour = part(hourText, 23, 3);
  const minute = part(minuteText, 59, 0);
  switch (mode) {
    case 'weekly':
      return `${minute} ${hour} * * ${Number(weekday)}`;
    case 'monthly':
      return `${minute} ${hour} ${Number(day)} * *`;
    default:
      return `${minute} ${hour} * * *`;
  }
}

// The line beside the settings.
export function drillScheduleSummary({ mode, time, weekday, day, schedule }) {
  switch (mode) {
    case 'daily':
      return `每天 ${time}`;
    case 'weekly':
      return `每${weekdayLabel(weekday)} ${time}`;
    case 'monthly':
      return `每月 ${day} 日 ${time}`;
    default:
      return `自定义：${schedule ? schedule : '未设置'}`;
  }
}
