// The backup management page: manual runs followed through the backup events, the stored backups
// of all targets by day, deletion under delete protection, and the restore road.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { errorText, failureText, on } from '../../api/bridge.js';
import {
  BackupIncremental,
  BackupNow,
  GetBackupDeleteImpact,
  GetBackupList,
  GetDefaultRestoreDir,
  GetDeleteProtectionStatus,
  GetSQLRestoreTargets,
  RequestDeleteBackup,
  RestoreBackupAdvanced,
  RestoreBackupAdvancedWithVerify,
  RestoreFileBackup,
} from '../../api/backups.js';
import Button from '../../components/Button.jsx';
import { confirmBox } from '../../components/dialogs.js';
import { useFrame } from '../../frame/FrameContext.js';
import { deleteConfirmText, readRow, readTarget, restoreModeOf, skippedSummary } from '../../lib/backups.js';
import { asList } from '../../lib/lists.js';
import { formatTime } from '../../lib/time.js';
import BackupList from './BackupList.jsx';
import IntegrityPanel from './IntegrityPanel.jsx';
import { InfoStrip, LastRuns, NoticeLine, ProgressBox, Spinner } from './parts.jsx';
import PitrPanel from './PitrPanel.jsx';
import ProtectionCard, { retainDaysOf } from './ProtectionCard.jsx';
import RestoreDialog from './RestoreDialog.jsx';
import VerifyBox from './VerifyBox.jsx';

const NOTICE_MS = 4000;

export default function BackupsPage() {
  const [rows, setRows] = useState([]);
  const [notice, setNotice] = useState(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState(null);
  const [lastRuns, setLastRuns] = useState(null);
  const [busyId, setBusyId] = useState('');
  const [search, setSearch] = useState('');
  const [typeFilter, setTypeFilter] = useState('all');
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(20);
  const [openGroups, setOpenGroups] = useState(() => new Set());
  const [protection, setProtection] = useState(null);
  // The restore dialog: its row, and the choices kept between dialogs while the page is shown.
  const [restoreRow, setRestoreRow] = useState(null);
  const [restoring, setRestoring] = useState(false);
  const [folder, setFolder] = useState('C:\\restore');
  const [targets, setTargets] = useState([]);
  const [targetId, setTargetId] = useState('');
  const [verify, setVerify] = useState(true);
  const [verifyResult, setVerifyResult] = useState(null);
  const { pinned } = useFrame();

  // The notice line: success, warning and error pass after 4 s unless lasting; info lasts.
  const timer = useRef(null);
  const notify = useCallback((kind, text, lasting = false) => {
    clearTimeout(timer.current);
    setNotice({ kind, text });
    if (kind !== 'info' && !lasting) timer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  }, []);
  const closeNotice = () => {
    clearTimeout(timer.current);
    setNotice(null);
  };
  useEffect(() => () => clearTimeout(timer.current), []);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadList = useCallback(async () => {
    try {
      const answer = (await GetBackupList()) || {};
      if (!alive.current) return;
      const items = asList(answer.items ?? answer.Items).map(readRow);
      setRows(items);
      const errors = asList(answer.errors ?? answer.Errors).filter((e) => e);
      if (errors.length) {
        const text = `部分存储列举失败：${errors.join('；')}`;
        if (items.length === 0) notify('error', `${text}。若刚完成备份，请检查存储权限/网络后点刷新。`, true);
        else notify('error', text);
      }
    } catch (err) {
      if (alive.current) notify('error', failureText('加载备份列表失败: ', err), true);
    }
  }, [notify]);

  const loadProtection = useCallback(async () => {
    try {
      const status = await GetDeleteProtectionStatus();
      if (alive.current && status) setProtection(status);
      return status;
    } catch {
      /* the card stays as it was */
      return null;
    }
  }, []);

  useEffect(() => {
    loadList();
    loadProtection();
    GetSQLRestoreTargets()
      .then((answer) => {
        if (!alive.current) return;
        const list = asList(answer).map(readTarget);
        setTargets(list);
        if (list.length) setTargetId(list[0].id);
      })
      .catch(() => {});
    // The program names a folder of this machine (a Windows path is no folder here).
    GetDefaultRestoreDir()
      .then((dir) => {
        if (alive.current && dir) setFolder((current) => (current === 'C:\\restore' ? dir : current));
      })
      .catch(() => {});
  }, [loadList, loadProtection]);

  // The run's events, while the page is shown.
  const loadRef = useRef(loadList);
  loadRef.current = loadList;
  useEffect(() => {
    const offStatus = on('backup:status', (event) => {
      const e = event || {};
      const runs = Array.isArray(e.runs) ? e.runs : null;
      switch (e.status) {
        case 'running':
          setRunning(true);
          notify('info', e.message || '备份中...');
          return;
        case 'done': {
          setRunning(false);
          setProgress(null);
          if (runs) {
            setLastRuns(runs);
            const summary = skippedSummary(runs);
            if (summary) notify('warning', `${e.message || '备份完成'}，${summary}`, true);
            else notify('success', e.message || '备份完成');
          } else {
            notify('success', e.message || '备份完成');
          }
          break;
        }
        case 'error':
          setRunning(false);
          setProgress(null);
          if (runs) setLastRuns(runs);
          notify('error', e.message || '备份失败');
          break;
        case 'skipped':
          setRunning(false);
          setProgress(null);
          if (runs) setLastRuns(runs);
          notify('warning', e.message || '备份已跳过');
          break;
        default:
          return;
      }
      loadRef.current();
    });
    const offProgress = on('backup:progress', (payload) => setProgress(payload || null));
    return () => {
      offStatus();
      offProgress();
    };
  }, [notify]);

  const startRun = async (method) => {
    setRunning(true);
    try {
      await method();
    } catch (err) {
      setRunning(false);
      notify('error', failureText('调用失败: ', err));
    }
  };

  const remove = async (row) => {
    let dependents = [];
    try {
      const impact = await GetBackupDeleteImpact(row.key);
      dependents = asList(impact && (impact.dependentDiffs ?? impact.DependentDiffs));
    } catch {
      /* asked without the dependency warning */
    }
    const prot = protection ? { enabled: !!protection.enabled, retainDays: retainDaysOf(protection) } : null;
    if (!confirmBox(deleteConfirmText(row, dependents, prot))) return;
    setBusyId(row.id);
    try {
      const entry = await RequestDeleteBackup(row.key);
      if (entry && entry.deleteAfter) notify('warning', `已登记延迟删除，将于 ${formatTime(entry.deleteAfter)} 自动删除`);
      else notify('success', '已删除');
      loadProtection();
      await loadList();
    } catch (err) {
      notify('error', failureText('删除失败: ', err));
    } finally {
      if (alive.current) setBusyId('');
    }
  };

  const startRestore = async ({ row, mode, dbName, targetId: target, folder: dir, preview, ack, verify: withVerify }) => {
    if (preview && preview.blocking) {
      notify('error', '恢复预检存在阻断风险，请处理后再恢复');
      return;
    }
    if (preview && preview.requiresConfirmation && !ack) {
      notify('warning', '请先确认恢复风险');
      return;
    }
    setRestoring(true);
    setRestoreRow(null);
    setVerifyResult(null);
    const database = mode === 'database';
    const request = {
      key: row.key,
      destDir: dir,
      mode,
      dbName: database ? dbName : '',
      restoreTargetId: database ? target : '',
    };
    try {
      if (database && withVerify) {
        notify('info', '正在恢复并验证数据（大库可能需要几分钟）...');
        const result = await RestoreBackupAdvancedWithVerify({
          ...request,
          verify: { physicalOnly: true, skipDbcc: false, keyTables: [] },
        });
        if (!alive.current) return;
        setVerifyResult(result);
        if (result && result.verify && result.verify.overall === 'fail') {
          notify('warning', '恢复已完成，但验证未通过，请查看验证结果');
        } else {
          notify('success', '数据库恢复成功');
        }
      } else {
        notify('info', '正在恢复备份...');
        if (database) {
          await RestoreBackupAdvanced(request);
          notify('success', '数据库恢复成功');
        } else {
          const result = (await RestoreFileBackup(row.key, dir)) || {};
          const count = Number(result.fileCount) || 0;
          if (count > 0) notify('success', `已恢复 ${count} 个文件到: ${result.dir || dir}`);
          else notify('success', `文件已恢复到: ${dir}`);
        }
      }
      loadList();
    } catch (err) {
      notify('error', failureText('恢复失败: ', err));
      loadList();
    } finally {
      if (alive.current) setRestoring(false);
    }
  };

  const rowsLocked = busyId !== '' || restoring;
  // The rows already waiting in the pending-deletion list, by key, with the time they go.
  const pending = useMemo(
    () => new Map(asList(protection && protection.pending).map((e) => [e.key, e.deleteAfter])),
    [protection],
  );

  // The notice and a running backup's progress stay in view wherever the run or the action was
  // started, however far down the page is scrolled or however small the window: pinned above the
  // page's scrolling area, where they cover none of its cards.
  const inView = (
    <>
      <NoticeLine notice={notice} onClose={closeNotice} />
      {running && progress && <ProgressBox progress={progress} />}
    </>
  );

  return (
    <div className="space-y-4">
      <div className="flex flex-wrap items-center gap-2">
        <h1 className="mr-auto text-xl font-semibold text-gray-800">备份管理</h1>
        <Button kind="primary" disabled={running} onClick={() => startRun(BackupNow)}>
          {running && <Spinner className="mr-1" />}全量备份
        </Button>
        <Button kind="primary" disabled={running} onClick={() => startRun(BackupIncremental)}>
          {running && <Spinner className="mr-1" />}增量备份
        </Button>
        <Button
          onClick={() => {
            loadList();
            loadProtection();
          }}
        >
          刷新
        </Button>
      </div>

      <LastRuns runs={lastRuns} />
      {pinned ? createPortal(inView, pinned) : inView}
      {protection && (
        <ProtectionCard status={protection} notify={notify} reloadStatus={loadProtection} reloadList={loadList} />
      )}
      <PitrPanel notify={notify} />
      <IntegrityPanel notify={notify} />
      {verifyResult && <VerifyBox result={verifyResult} onClose={() => setVerifyResult(null)} />}
      <InfoStrip />
      <BackupList
        rows={rows}
        notice={notice}
        search={search}
        setSearch={setSearch}
        typeFilter={typeFilter}
        setTypeFilter={setTypeFilter}
        pageSize={pageSize}
        setPageSize={setPageSize}
        page={page}
        setPage={setPage}
        openGroups={openGroups}
        setOpenGroups={setOpenGroups}
        onRefresh={loadList}
        busyId={busyId}
        rowsLocked={rowsLocked}
        onRestore={setRestoreRow}
        onDelete={remove}
        pending={pending}
      />
      {restoreRow && (
        <RestoreDialog
          key={restoreRow.id}
          row={restoreRow}
          initialMode={restoreModeOf(restoreRow.name)}
          folder={folder}
          setFolder={setFolder}
          targets={targets}
          targetId={targetId}
          setTargetId={setTargetId}
          verify={verify}
          setVerify={setVerify}
          onClose={() => setRestoreRow(null)}
          onStart={startRestore}
        />
      )}
    </div>
  );
}
