// "按时间点恢复": the databases that can be restored to a moment, and the dialog that previews,
// diagnoses and runs such a restore.
import { useCallback, useEffect, useState } from 'react';
import {
  DiagnoseRestoreTarget,
  ExecutePointInTimeRestore,
  GetPointInTimeCandidates,
  PreviewPointInTimeRestore,
} from '../../api/backups.js';
import { errorText, failureText } from '../../api/bridge.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import { confirmBox } from '../../components/dialogs.js';
import { inputClass } from '../../components/FormSection.jsx';
import Modal from '../../components/Modal.jsx';
import { asList } from '../../lib/lists.js';
import { formatTime } from '../../lib/time.js';

const CHECK_WORDS = { pass: '通过', fail: '失败', warning: '注意' };

function Diagnosis({ diagnosis }) {
  return (
    <div
      className={`rounded border p-2 text-sm ${diagnosis.ready ? 'border-green-200 bg-green-50 text-green-700' : 'border-red-200 bg-red-50 text-red-700'}`}
      data-testid="pitr-diagnosis"
    >
      <div className="font-medium">
        {diagnosis.ready ? '权限与路径检查通过' : `存在阻断项：${diagnosis.blockingText || ''}`}
      </div>
      <ul className="mt-1 space-y-0.5">
        {asList(diagnosis.checks).map((c, i) => (
          <li key={i}>
            {`[${CHECK_WORDS[c.status] || '跳过'}] ${c.name}：${c.detail || ''}`}
            {c.remedy && <div className="pl-4 text-xs">{`建议：${c.remedy}`}</div>}
          </li>
        ))}
      </ul>
    </div>
  );
}

function PitrDialog({ database, settings, setSettings, diagnosis, setDiagnosis, notify, onClose }) {
  const [stopAt, setStopAt] = useState(database.stopAt);
  const [relocations, setRelocations] = useState([]);
  // The preview and the exact request it checked: only that request is ever executed, and any
  // change of the form afterwards drops both, so the restore cannot run to a moment never shown.
  const [checked, setChecked] = useState(null);
  const [result, setResult] = useState(null);
  const [busy, setBusy] = useState(false);
  const preview = checked && checked.preview;
  const edited = () => setChecked(null);
  const set = (k) => (e) => {
    edited();
    setSettings({ ...settings, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });
  };

  const requestOf = (s, relocs, confirm) => ({
    database: database.name,
    stopAt,
    restoreTargetId: '',
    replace: s.replace,
    confirm,
    stagingDir: s.stagingDir,
    dataDir: s.dataDir,
    logDir: s.logDir,
    relocations: relocs.map((r) => ({ logicalName: r.logicalName, physicalPath: r.physicalPath })),
    keepStaging: s.keepStaging,
  });

  const runPreview = async () => {
    setBusy(true);
    setChecked(null);
    setDiagnosis(null);
    try {
      const p = await PreviewPointInTimeRestore(requestOf(settings, relocations, false));
      if (!p) return;
      // What the preview fills in is part of what it showed, and so of what is confirmed.
      const filled = { ...settings, dataDir: settings.dataDir || p.dataDir || '', logDir: settings.logDir || p.logDir || '' };
      const relocs = asList(p.relocations).length ? asList(p.relocations) : relocations;
      setSettings(filled);
      setRelocations(relocs);
      setChecked({ preview: p, request: requestOf(filled, relocs, true) });
    } catch (err) {
      notify('error', failureText('预检失败: ', err));
    } finally {
      setBusy(false);
    }
  };

  const diagnose = async () => {
    setBusy(true);
    setDiagnosis(null);
    try {
      setDiagnosis(await DiagnoseRestoreTarget(requestOf(settings, relocations, false)));
    } catch (err) {
      notify('error', failureText('诊断失败: ', err));
    } finally {
      setBusy(false);
    }
  };

  const execute = async () => {
    if (!preview || preview.blocking) {
      notify('warning', '请先通过预检');
      return;
    }
    const { request } = checked;
    if (!confirmBox(`恢复会覆盖目标实例上的数据库 ${database.name}，并停止在 ${preview.stopAt}。确定继续？`)) return;
    setBusy(true);
    try {
      const r = await ExecutePointInTimeRestore(request);
      setResult(r);
      notify('success', `按时间点恢复完成：${r.database} → ${r.stopAt}`);
    } catch (err) {
      notify('error', failureText('恢复失败: ', err));
    } finally {
      setBusy(false);
    }
  };

  const footer = (
    <>
      <Button running={busy} runningLabel="处理中..." onClick={runPreview}>
        预检
      </Button>
      <Button disabled={busy} onClick={diagnose}>
        权限诊断
      </Button>
      <Button kind="primary" disabled={busy || !preview || preview.blocking} onClick={execute}>
        开始恢复
      </Button>
      <Button onClick={onClose}>关闭</Button>
    </>
  );

  return (
    <Modal title="按时间点恢复" width={600} onClose={onClose} footer={footer}>
      <div className="space-y-3 text-sm">
        <div>{`数据库：${database.name}`}</div>
        {/* No edits while a call runs: its answer is about what was sent. */}
        <fieldset disabled={busy} className="space-y-3">
          <label className="block">
            <span className="mb-1 block text-gray-700">恢复到时间点（本地时间）</span>
            <input
              className={inputClass()}
              placeholder="2026-01-01 10:30:00"
              value={stopAt}
              onChange={(e) => {
                edited();
                setStopAt(e.target.value);
              }}
            />
          </label>
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={settings.replace} onChange={set('replace')} />
            目标数据库已存在时覆盖（REPLACE）
          </label>
          <fieldset className="space-y-2 rounded border border-gray-200 p-3">
            <legend className="px-1 text-gray-700">恢复文件路径（MDF/LDF）</legend>
            <label className="block">
              <span className="mb-1 block text-gray-600">数据目录</span>
              <input className={inputClass()} placeholder="留空则沿用备份内路径" value={settings.dataDir} onChange={set('dataDir')} />
            </label>
            <label className="block">
              <span className="mb-1 block text-gray-600">日志目录</span>
              <input className={inputClass()} placeholder="留空则沿用备份内路径" value={settings.logDir} onChange={set('logDir')} />
            </label>
            {relocations.map((r, i) => (
              <label key={r.logicalName} className="flex items-center gap-2">
                <span className="w-32 shrink-0 truncate font-mono text-xs" title={r.logicalName}>
                  {r.logicalName}
                </span>
                <input
                  aria-label={r.logicalName}
                  className={inputClass()}
                  value={r.physicalPath}
                  onChange={(e) => {
                    edited();
                    setRelocations(relocations.map((x, j) => (j === i ? { ...x, physicalPath: e.target.value } : x)));
                  }}
                />
              </label>
            ))}
            <div className="text-xs text-gray-400">留空沿用备份文件原路径；目标实例路径不同会失败，建议先填目录再预检。</div>
          </fieldset>
          <fieldset className="space-y-2 rounded border border-gray-200 p-3">
            <legend className="px-1 text-gray-700">远程实例暂存目录</legend>
            <input
              aria-label="远程实例暂存目录"
              className={inputClass()}
              placeholder="仅远程 SQL Server 需要，例如 \\dbserver\BrennixStaging"
              value={settings.stagingDir}
              onChange={set('stagingDir')}
            />
            <div className="text-xs text-gray-400">目标实例不在本机时先复制到该目录，需要 SQL Server 服务账号可读（通常是 UNC 共享）。</div>
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={settings.keepStaging} onChange={set('keepStaging')} />
              恢复后保留暂存文件（排障用）
            </label>
          </fieldset>
        </fieldset>

        {diagnosis && <Diagnosis diagnosis={diagnosis} />}

        {preview &&
          (preview.blocking ? (
            <div className="whitespace-pre-wrap text-red-600 [overflow-wrap:anywhere]" data-testid="pitr-preview">
              {preview.blockingReason}
            </div>
          ) : (
            <div className="space-y-1 rounded border border-gray-200 bg-gray-50 p-3" data-testid="pitr-preview">
              <div>
                {`目标实例：${preview.targetDisplay || '-'}`}
                {preview.remote ? '（远程）' : ''}
              </div>
              <div>{`全量备份：${preview.fullBackup || ''}`}</div>
              {preview.diffBackup && <div>{`差异备份：${preview.diffBackup}`}</div>}
              <div>{`事务日志：${asList(preview.logBackups).length} 个`}</div>
              {preview.stagingDir && <div>{`暂存目录：${preview.stagingDir}`}</div>}
              <div>执行步骤：</div>
              <ol className="list-decimal pl-5">
                {asList(preview.steps).map((s, i) => (
                  <li key={i}>{s}</li>
                ))}
              </ol>
              {asList(preview.warnings).map((w, i) => (
                <div key={i} className="text-amber-600">{`⚠ ${w}`}</div>
              ))}
            </div>
          ))}

        {result && (
          <div className="text-green-700" data-testid="pitr-result">
            {`恢复完成：${result.database} 停在 ${result.stopAt}，共 ${result.executedSteps}/${result.totalSteps} 步，耗时 ${result.elapsed}`}
          </div>
        )}
      </div>
    </Modal>
  );
}

export default function PitrPanel({ notify }) {
  const [candidates, setCandidates] = useState([]);
  const [open, setOpen] = useState(null);
  const [settings, setSettings] = useState({ replace: true, dataDir: '', logDir: '', stagingDir: '', keepStaging: false });
  const [diagnosis, setDiagnosis] = useState(null);

  const load = useCallback(async () => {
    try {
      setCandidates(asList(await GetPointInTimeCandidates()));
    } catch {
      setCandidates([]);
    }
  }, []);
  useEffect(() => {
    load();
  }, [load]);

  return (
    <Card title="按时间点恢复" actions={<Button onClick={load}>刷新</Button>}>
      <div className="mb-2 text-xs text-gray-500">用全量 + 差异 + 事务日志恢复到指定时刻。</div>
      {candidates.length === 0 ? (
        <div className="text-sm text-gray-500">
          暂无可用于按时间点恢复的数据库。需要该数据库同时存在全量备份和事务日志备份，且数据库处于完整恢复模式。
        </div>
      ) : (
        <ul className="space-y-1 text-sm">
          {candidates.map((c) => (
            <li key={c.database} className="flex flex-wrap items-center gap-3" data-testid="pitr-candidate">
              <span className="font-medium">{c.database}</span>
              <span className="text-gray-500">{`事务日志 ${c.logCount} 个`}</span>
              <span className="text-gray-500">{`可恢复到 ${formatTime(c.latestStopAt)}`}</span>
              <Button
                className="ml-auto px-2 py-0.5"
                onClick={() => setOpen({ name: c.database, stopAt: formatTime(c.latestStopAt) })}
              >
                按时间点恢复
              </Button>
            </li>
          ))}
        </ul>
      )}
      {open && (
        <PitrDialog
          database={open}
          settings={settings}
          setSettings={setSettings}
          diagnosis={diagnosis}
          setDiagnosis={setDiagnosis}
          notify={notify}
          onClose={() => setOpen(null)}
        />
      )}
    </Card>
  );
}
