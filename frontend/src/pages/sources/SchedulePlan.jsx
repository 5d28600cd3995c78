import Button from '../../components/Button.jsx';
import { FormSection, inputClass } from '../../components/FormSection.jsx';
import { addPoint, scheduleLines, WEEKDAY_NAMES } from '../../lib/cron.js';

const FREQUENCIES = [
  ['daily', '每天'],
  ['weekly', '每周'],
  ['monthly', '每月'],
];

const TYPES = [
  ['full', '全量备份', '生成完整备份'],
  ['incremental', '差异备份', '只备份自上次全量以来变化的数据'],
  ['log', '事务日志备份', '备份事务日志，用于按时间点恢复'],
];
const describeType = (type) => (TYPES.find((t) => t[0] === type) || TYPES[0])[2];

const HOURS = Array.from({ length: 24 }, (_, i) => String(i).padStart(2, '0'));
const MINUTES = Array.from({ length: 60 }, (_, i) => String(i).padStart(2, '0'));
const MONTH_DAYS = Array.from({ length: 31 }, (_, i) => i + 1);

const toggled = (list, value) =>
  (list.includes(value) ? list.filter((v) => v !== value) : [...list, value]).sort((a, b) => a - b);

function DayChoice({ label, checked, onChange }) {
  return (
    <label
      className={`flex h-8 min-w-[2rem] cursor-pointer items-center justify-center rounded border px-1 text-sm ${
        checked ? 'border-blue-500 bg-blue-50 text-blue-700' : 'border-gray-300 text-gray-600'
      }`}
    >
      <input type="checkbox" className="sr-only" checked={checked} onChange={onChange} aria-label={label} />
      {label}
    </label>
  );
}

// The "备份计划" section: frequency and its days, and the time points with their types. `plan`
// holds frequency, weekdays, monthDays, points and the add row's hour, minute and type. `stored` is
// the edited source when its schedules do not fit the editor's one frequency: they are listed, and
// kept unless the plan below is changed.
export default function SchedulePlan({ plan, setPlan, sqlServer, stored = null, changed = false }) {
  const set = (changes) => setPlan((p) => ({ ...p, ...changes }));
  const { frequency, weekdays, monthDays, points } = plan;
  const noDay = (frequency === 'weekly' && !weekdays.length) || (frequency === 'monthly' && !monthDays.length);

  const add = () => {
    const point = { time: `${plan.hour}:${plan.minute}`, type: sqlServer ? plan.type : 'full' };
    setPlan((p) => ({ ...p, points: addPoint(p.points, point) }));
  };
  const setType = (time, type) =>
    setPlan((p) => ({ ...p, points: p.points.map((pt) => (pt.time === time ? { ...pt, type } : pt)) }));
  const remove = (time) => setPlan((p) => ({ ...p, points: p.points.filter((pt) => pt.time !== time) }));

  return (
    <FormSection title="备份计划">
      {stored && (
        <div role="note" data-testid="stored-plan" className="rounded border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">
          <div>现有计划无法在下面按一种频率完整显示：</div>
          <ul className="my-1 list-inside list-disc">
            {scheduleLines(stored).map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
          <div>
            {changed
              ? '已修改计划：保存后将按下面的频率和时间点替换全部计划。'
              : '不修改下面的计划时，保存会保留现有计划不变。'}
          </div>
        </div>
      )}
      <div>
        <div className="mb-1 text-sm text-gray-700">备份频率</div>
        <div className="flex gap-2">
          {FREQUENCIES.map(([key, label]) => (
            <button
              key={key}
              type="button"
              aria-pressed={frequency === key}
              onClick={() => set({ frequency: key })}
              className={`rounded border px-3 py-1 text-sm ${
                frequency === key ? 'border-blue-600 bg-blue-600 text-white' : 'border-gray-300 text-gray-700'
              }`}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {frequency === 'weekly' && (
        <div>
          <div className="mb-1 text-sm text-gray-700">选择星期 (可多选)</div>
          <div className="flex flex-wrap gap-1">
            {WEEKDAY_NAMES.map((label, day) => (
              <DayChoice
                key={day}
                label={label}
                checked={weekdays.includes(day)}
                onChange={() => set({ weekdays: toggled(weekdays, day) })}
              />
            ))}
          </div>
        </div>
      )}
      {frequency === 'monthly' && (
        <div>
          <div className="mb-1 text-sm text-gray-700">选择日期 (可多选)</div>
          <div className="flex flex-wrap gap-1">
            {MONTH_DAYS.map((day) => (
              <DayChoice
                key={day}
                label={String(day)}
                checked={monthDays.includes(day)}
                onChange={() => set({ monthDays: toggled(monthDays, day) })}
              />
            ))}
          </div>
        </div>
      )}
      {noDay && <div className="text-sm text-red-600">请至少选择一天</div>}

      <div>
        <div className="mb-1 text-sm text-gray-700">备份时间与类型（每个时间点可选全量/差异/事务日志）</div>
        <div className="space-y-1">
          {points.length === 0 && <div className="text-sm text-red-600">请添加至少一个时间</div>}
          {points.map((p) => (
            <div key={p.time} className="flex items-center gap-3 rounded border border-gray-200 px-2 py-1" data-point={p.time}>
              <span className="w-12 shrink-0 font-mono text-sm text-gray-800">{p.time}</span>
              <select
                aria-label={`${p.time} 备份类型`}
                className={inputClass('w-36')}
                value={sqlServer ? p.type : 'full'}
                disabled={!sqlServer}
                onChange={(e) => setType(p.time, e.target.value)}
              >
                {(sqlServer ? TYPES : TYPES.slice(0, 1)).map(([key, label]) => (
                  <option key={key} value={key}>
                    {label}
                  </option>
                ))}
              </select>
              <span className="flex-1 text-xs text-gray-500">{describeType(sqlServer ? p.type : 'full')}</span>
              <Button kind="link" className="text-red-600" aria-label={`删除 ${p.time}`} onClick={() => remove(p.time)}>
                删除
              </Button>
            </div>
          ))}
        </div>
        <div className="mt-2 flex items-center gap-2">
          <select aria-label="小时" className={inputClass('w-20')} value={plan.hour} onChange={(e) => set({ hour: e.target.value })}>
            {HOURS.map((h) => (
              <option key={h}>{h}</option>
            ))}
          </select>
          <span>:</span>
          <select aria-label="分钟" className={inputClass('w-20')} value={plan.minute} onChange={(e) => set({ minute: e.target.value })}>
            {MINUTES.map((m) => (
              <option key={m}>{m}</option>
            ))}
          </select>
          {sqlServer && (
            <select aria-label="新时间点类型" className={inputClass('w-36')} value={plan.type} onChange={(e) => set({ type: e.target.value })}>
              {TYPES.map(([key, label]) => (
                <option key={key} value={key}>
                  {label}
                </option>
              ))}
            </select>
          )}
          <Button onClick={add}>添加</Button>
        </div>
        <div className="mt-2 text-xs text-gray-500">
          {sqlServer
            ? '每个时间点可单独选全量或增量，例如 02:00 全量、12:00 和 18:00 增量。'
            : '文件目录每次生成完整目录包，只提供全量备份；临时文件会自动跳过。'}
        </div>
      </div>
    </FormSection>
  );
}
