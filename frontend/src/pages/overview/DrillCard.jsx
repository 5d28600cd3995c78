import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import {
  ExportRestoreDrillReportDialog,
  GetRestoreDrillSummary,
  RunDeepRestoreDrillNow,
  RunRestoreDrillNow,
  SetRestoreDrillConfig,
} from '../../api/overview.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import { inputClass } from '../../components/FormSection.jsx';
import MessageLine, { failure, success, warning } from '../../components/MessageLine.jsx';
import { confirmBox } from '../../components/dialogs.js';
import { toInteger } from '../../lib/numbers.js';
import {
  WEEKDAYS,
  buildDrillSchedule,
  drillScheduleSummary,
  parseDrillSchedule,
} from '../../lib/drillSchedule.js';
import { kindLabel } from '../../lib/storage.js';
import { formatTime } from '../../lib/time.js';

const MODES = [
  ['daily', '每天'],
  ['weekly', '每周'],
  ['monthly', '每月'],
  ['custom', '自定义'],
];
const DAYS = Array.from({ length: 31 }, (_, i) => i + 1);

function LastRun({ run }) {
  const badge =
    run.status === 'failed'
      ? ['未通过', 'bg-red-100 text-red-700']
      : run.status === 'skipped'
        ? ['已跳过', 'bg-gray-100 text-gray-600']
        : ['通过', 'bg-green-100 text-green-700'];
  return (
    <div className="text-sm text-gray-700" data-testid="drill-last-run">
      <div className="flex flex-wrap items-center gap-x-3 gap-y-1">
        <span className={`rounded px-2 py-0.5 text-xs ${badge[1]}`}>{badge[0]}</span>
        <span>{run.mode === 'deep' ? '深度恢复' : '轻量抽检'}</span>
        <span>{formatTime(run.completedAt)}</span>
        <span>存储 {run.storageType ? kindLabel(run.storageType) : '-'}</span>
        <span>
          样本 {run.passedCount}/{run.sampleCount} 通过
        </span>
        <span>{run.trigger === 'manual' ? '手动触发' : '定时触发'}</span>
      </div>
      {run.message && <div className={`mt-1 ${run.status === 'failed' ? 'text-red-600' : 'text-gray-600'}`}>{run.message}</div>}
    </div>
  );
}

export default function DrillCard() {
  const [summary, setSummary] = useState(null);
  const [enabled, setEnabled] = useState(false);
  const [schedule, setSchedule] = useState('');
  const [mode, setMode] = useState('daily');
  const [time, setTime] = useState('03:00');
  const [weekday, setWeekday] = useState(1);
  const [day, setDay] = useState(1);
  const [sampleSize, setSampleSize] = useState('1');
  const [runningKind, setRunningKind] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState(null);
  const [open, setOpen] = useState(false);
  const mounted = useRef(true);

  // Resolves with the summary shown, or null when it was not loaded.
  const load = useCallback(async () => {
    let s;
    try {
      s = await GetRestoreDrillSummary();
    } catch (err) {
      console.error('GetRestoreDrillSummary:', err);
      return null;
    }
    if (!mounted.current || !s) return null;
    setSummary(s);
    setEnabled(!!s.enabled);
    const text = typeof s.schedule === 'string' ? s.schedule : '';
    setSchedule(text);
    const parsed = parseDrillSchedule(text);
    if (parsed) {
      setMode(parsed.mode);
      setTime(parsed.time);
      if (parsed.weekday !== undefined) setWeekday(parsed.weekday);
      if (parsed.day !== undefined) setDay(parsed.day);
    } else {
      setMode('custom');
    }
    setSampleSize(String(s.sampleSize || 1));
    return s;
  }, []);

  useEffect(() => {
    mounted.current = true;
    load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  // Runs one operation of the card at a time.
  const run = async (operation) => {
    setBusy(true);
    setMessage(null);
    try {
      await operation();
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const save = (nextEnabled, nextSchedule, nextSample = sampleSize) =>
    run(async () => {
      const n = toInteger(nextSample);
      if (n === null || n < 1 || n > 10) {
        setMessage(failure('保存失败: 样本数必须是 1 到 10 之间的整数'));
        return;
      }
      try {
        await SetRestoreDrillConfig(nextEnabled, nextSchedule, n);
        setMessage(success('恢复演练设置已保存'));
      } catch (err) {
        setMessage(failure(failureText('保存失败: ', err)));
      }
      await load();
    });

  // A new choice rebuilds the schedule; it is saved at once only while drills are on.
  const choose = (next) => {
    const choice = { mode, time, weekday, day, ...next };
    if (next.mode !== undefined) setMode(next.mode);
    if (next.time !== undefined) setTime(next.time);
    if (next.weekday !== undefined) setWeekday(next.weekday);
    if (next.day !== undefined) setDay(next.day);
    if (choice.mode === 'custom') return;
    const text = buildDrillSchedule(choice);
    setSchedule(text);
    if (enabled) save(enabled, text);
  };

  // The outcome is shown with the reloaded last run, never beside the run before it; when the
  // last-run line already carries the drill's own message, the card's line does not repeat it.
  const drill = (kind, call, done, prefix) =>
    run(async () => {
      setRunningKind(kind);
      let message;
      try {
        const entry = await call();
        const said = (entry && entry.message) || '';
        const kindOf = entry && entry.status === 'failed' ? warning : success;
        const shown = await load();
        const repeated = said !== '' && !!shown && !!shown.lastRun && shown.lastRun.message === said;
        message = kindOf(repeated || !said ? done : said);
      } catch (err) {
        message = failure(failureText(prefix, err));
        await load();
      }
      if (!mounted.current) return;
      setRunningKind('');
      setMessage(message);
    });

  const deep = () => {
    if (
      !confirmBox(
        '深度恢复会临时恢复一份备份到测试库或临时目录，完成后自动清理，不会覆盖生产数据。\n\n该操作可能耗时较长，确定继续？',
      )
    )
      return;
    drill('deep', RunDeepRestoreDrillNow, '深度恢复已完成', '深度恢复失败: ');
  };

  const exportReport = () =>
    run(async () => {
      try {
        const result = await ExportRestoreDrillReportDialog('csv');
        if (result && result.path) setMessage(success(`${result.message}，文件：${result.path}`));
      } catch (err) {
        setMessage(failure(failureText('导出失败: ', err)));
      }
    });

  if (!summary) return null;
  const lastRun = summary.lastRun;
  return (
    <Card
      title={
        <span>
          恢复演练 <span className="ml-1 text-xs text-gray-400">{enabled ? '定时已开启' : '仅手动'}</span>
        </span>
      }
      actions={
        <>
          <Button onClick={() => setOpen(!open)}>{open ? '收起设置' : '设置'}</Button>
          <Button
            title="只下载并校验备份文件，不实际恢复"
            running={runningKind === 'light'}
            runningLabel="抽检中..."
            disabled={busy}
            onClick={() => drill('light', RunRestoreDrillNow, '轻量抽检已完成', '抽检失败: ')}
          >
            立即抽检
          </Button>
          <Button
            title="临时恢复到测试库/临时目录并校验，完成后自动清理"
            running={runningKind === 'deep'}
            runningLabel="深度恢复中..."
            disabled={busy}
            onClick={deep}
          >
            深度恢复
          </Button>
          <Button disabled={busy} onClick={exportReport}>
            导出报告
          </Button>
        </>
      }
    >
      {open && (
        <div className="mb-3 space-y-3 rounded border border-gray-100 bg-gray-50 p-3 text-sm" data-testid="drill-settings">
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={enabled} disabled={busy} onChange={(e) => {
                setEnabled(e.target.checked);
                save(e.target.checked, schedule);
              }}
            />
            定时自动演练
          </label>
          <div className="flex flex-wrap items-end gap-3">
            <label className="block">
              <span className="mb-1 block text-gray-700">计划</span>
              <select className={inputClass('w-28')} value={mode} disabled={busy} onChange={(e) => choose({ mode: e.target.value })}>
                {MODES.map(([value, label]) => (
                  <option key={value} value={value}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            {mode === 'weekly' && (
              <label className="block">
                <span className="mb-1 block text-gray-700">星期</span>
                <select
                  className={inputClass('w-24')}
                  value={weekday}
                  disabled={busy}
                  onChange={(e) => choose({ weekday: Number(e.target.value) })}
                >
                  {WEEKDAYS.map((w) => (
                    <option key={w.value} value={w.value}>
                      {w.label}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {mode === 'monthly' && (
              <label className="block">
                <span className="mb-1 block text-gray-700">日期</span>
                <select className={inputClass('w-24')} value={day} disabled={busy} onChange={(e) => choose({ day: Number(e.target.value) })}>
                  {DAYS.map((d) => (
                    <option key={d} value={d}>
                      {d} 日
                    </option>
                  ))}
                </select>
              </label>
            )}
            {mode === 'custom' ? (
              <label className="block">
                <span className="mb-1 block text-gray-700">表达式</span>
                <input
                  className={inputClass('w-40')}
                  placeholder="0 3 * * 1"
                  value={schedule}
                  disabled={busy}
                  onChange={(e) => setSchedule(e.target.value)}
                  onBlur={() => save(enabled, schedule.trim())}
                />
              </label>
            ) : (
              <label className="block">
                <span className="mb-1 block text-gray-700">时间</span>
                <input
                  type="time"
                  className={inputClass('w-32')}
                  value={time}
                  disabled={busy}
                  onChange={(e) => {
                    if (e.target.value) choose({ time: e.target.value });
                    else setTime('');
                  }}
                />
              </label>
            )}
            <label className="block">
              <span className="mb-1 block text-gray-700">样本数</span>
              <input
                type="number"
                min={1}
                max={10}
                className={inputClass('w-20')}
                value={sampleSize}
                disabled={busy}
                onChange={(e) => setSampleSize(e.target.value)}
                onBlur={() => save(enabled, schedule, sampleSize)}
              />
            </label>
            <span className="pb-2 text-gray-600" data-testid="drill-schedule-summary">
              {drillScheduleSummary({ mode, time, weekday, day, schedule })}
            </span>
          </div>
          <div className="text-xs text-gray-500">
            定时任务只执行轻量抽检；深度恢复需手动点击，使用最新全量数据库备份和最新文件备份。
          </div>
        </div>
      )}
      {lastRun ? (
        <>
          <LastRun run={lastRun} />
          {summary.recommendedMsg && <div className="mt-1 text-sm text-gray-500">{summary.recommendedMsg}</div>}
        </>
      ) : (
        <div className="text-sm text-gray-500">{summary.recommendedMsg || '尚未执行过恢复演练'}</div>
      )}
      <MessageLine message={message} className="mt-3" />
    </Card>
  );
}
