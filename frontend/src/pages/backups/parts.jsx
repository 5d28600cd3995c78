// Small pieces of the backup page: the notice line, the spinner, the last runs, the progress box
// and the information strip.
import { useEffect, useRef, useState } from 'react';
import { runKindLabel } from '../../lib/backups.js';
import { elapsedText, progressView } from '../../lib/progress.js';
import { kindLabel } from '../../lib/storage.js';

const NOTICE_COLOURS = {
  info: 'border-blue-200 bg-blue-50 text-blue-700',
  success: 'border-green-200 bg-green-50 text-green-700',
  warning: 'border-amber-200 bg-amber-50 text-amber-700',
  error: 'border-red-200 bg-red-50 text-red-700',
};

export function Spinner({ className = '' }) {
  return (
    <span
      aria-hidden="true"
      data-testid="spinner"
      className={`inline-block h-3.5 w-3.5 animate-spin rounded-full border-2 border-current border-t-transparent align-[-2px] ${className}`}
    />
  );
}

// Held at the top of the scrolling page (the page's sticky head): the outcome of a row's 删除 or
// 恢复 far down the list shows where the user is, not above three panels off screen.
export function NoticeLine({ notice, onClose }) {
  if (!notice || !notice.text) return null;
  const urgent = notice.kind === 'error' || notice.kind === 'warning';
  return (
    <div
      role={urgent ? 'alert' : 'status'}
      data-testid="backup-notice"
      data-kind={notice.kind}
      className={`flex items-start gap-2 rounded border px-3 py-2 text-sm shadow-sm ${NOTICE_COLOURS[notice.kind] || NOTICE_COLOURS.info}`}
    >
      <span className="min-w-0 flex-1 whitespace-pre-wrap [overflow-wrap:anywhere]">{notice.text}</span>
      <button type="button" aria-label="关闭提示" className="shrink-0 opacity-70 hover:opacity-100" onClick={onClose}>
        ×
      </button>
    </div>
  );
}

const RUN_STATUS = { success: '成功', skipped: '跳过' };

export function LastRuns({ runs }) {
  if (!runs || runs.length === 0) return null;
  return (
    <div className="rounded-lg border border-gray-200 bg-white p-4">
      <h3 className="mb-2 text-sm font-medium text-gray-700">最近一次备份任务</h3>
      <div className="overflow-x-auto">
        <table className="w-full text-left text-sm" data-testid="last-runs">
          <thead className="text-xs text-gray-500">
            <tr>
              {['数据源', '类型', '状态', '耗时', '文件副本', '跳过文件', '上传目标', '说明'].map((h) => (
                <th key={h} className="whitespace-nowrap px-2 py-1 font-medium">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {runs.map((r, i) => {
              const skipped = Number(r.skippedFiles) || 0;
              const samples = Array.isArray(r.skippedSamples) ? r.skippedSamples : [];
              const tip = `${r.skippedReason || ''}${samples.length ? ` 例如：${samples.join('、')}` : ''}`;
              const storages = Array.isArray(r.storageTypes) ? r.storageTypes : [];
              return (
                <tr key={i} className="border-t border-gray-100">
                  <td className="px-2 py-1">{r.sourceName || '-'}</td>
                  <td className="px-2 py-1">{runKindLabel(r.backupType)}</td>
                  <td className="px-2 py-1">{RUN_STATUS[r.status] || '失败'}</td>
                  <td className="px-2 py-1">{r.duration}</td>
                  <td className="px-2 py-1">{`${r.fileCopies ?? 0} 个 · ${r.totalSize ?? ''}`}</td>
                  <td className="px-2 py-1">
                    {skipped > 0 ? (
                      <span className="text-amber-600" title={tip}>
                        {skipped} 个
                      </span>
                    ) : (
                      '0 个'
                    )}
                  </td>
                  <td className="px-2 py-1">{storages.length ? storages.map(kindLabel).join(', ') : '-'}</td>
                  <td className="px-2 py-1">{r.error || r.skipReason || '-'}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </div>
  );
}

// The run's figures where it gives them; else a moving bar and the time since the box appeared
// (the run's first report), so that a long directory backup visibly goes on.
export function ProgressBox({ progress }) {
  const started = useRef(Date.now());
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const { label, figures, percent } = progressView(progress);
  return (
    <div className="rounded-lg border border-blue-200 bg-blue-50 p-3 text-sm" data-testid="backup-progress">
      <div className="mb-2 flex justify-between gap-3 text-blue-800">
        <span className="truncate">{label}</span>
        <span className="shrink-0" data-testid="progress-figures">
          {percent === null
            ? `${figures ? `${figures} · ` : ''}已用时 ${elapsedText(now - started.current)}`
            : figures}
        </span>
      </div>
      <div
        role="progressbar"
        aria-label="备份进度"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
        className="h-2 overflow-hidden rounded bg-blue-100"
      >
        {percent === null ? (
          <div data-testid="progress-indeterminate" className="h-full w-full animate-pulse bg-blue-300" />
        ) : (
          <div className="h-full bg-blue-500 transition-all" style={{ width: `${percent}%` }} />
        )}
      </div>
    </div>
  );
}

export function InfoStrip() {
  const lines = [
    ['全量备份：', 'SQL 执行全量备份，文件目录生成完整目录包'],
    ['增量备份：', '仅 SQL Server 执行差异备份，文件目录暂不参与'],
    ['手动触发：', '点击上方按钮可随时执行'],
  ];
  return (
    <div className="rounded-lg border border-gray-200 bg-gray-50 px-4 py-2 text-xs text-gray-600">
      {lines.map(([head, body]) => (
        <div key={head}>
          <span className="font-medium text-gray-700">{head}</span>
          {body}
        </div>
      ))}
    </div>
  );
}
