import { useCallback, useEffect, useRef, useState } from 'react';
import { on } from '../../api/bridge.js';
import {
  GetAutoStartEnabled,
  GetBackupQueueSnapshot,
  GetDashboardData,
  GetEncryptionKey,
  GetEncryptionKeyStatus,
  IsBackupPaused,
} from '../../api/overview.js';
import Button from '../../components/Button.jsx';
import { pauseFromEvent } from '../../lib/status.js';
import DrillCard from './DrillCard.jsx';
import FigureTiles from './FigureTiles.jsx';
import HealthCard from './HealthCard.jsx';
import { PlatformStorageCard, PlatformSyncCard } from './PlatformCards.jsx';
import PolicyCard from './PolicyCard.jsx';
import QueueCard, { queueApplies } from './QueueCard.jsx';
import SettingsCard from './SettingsCard.jsx';
import SystemCard from './SystemCard.jsx';
import UpdateCard from './UpdateCard.jsx';

const RELOAD_MS = 10 * 1000;

// One of the page load's calls: its answer replaces the old value, a failure leaves it.
function loadInto(name, fetch, set) {
  return fetch().then(set, (err) => {
    console.error(`${name}:`, err);
  });
}

export default function OverviewPage() {
  const [dashboard, setDashboard] = useState(null);
  const [autoStart, setAutoStart] = useState(false);
  const [paused, setPaused] = useState(false);
  const [key, setKey] = useState('');
  const [keyStatus, setKeyStatus] = useState(null);
  const [queue, setQueue] = useState(null);
  const [updateMessage, setUpdateMessage] = useState('');
  const [syncing, setSyncing] = useState(false);
  const mounted = useRef(true);

  // Setters that do nothing once the page has gone.
  const guard = (set) => (value) => {
    if (mounted.current) set(value);
  };

  const loadKey = useCallback(
    () =>
      Promise.all([
        loadInto('GetEncryptionKey', GetEncryptionKey, guard((k) => setKey(typeof k === 'string' ? k : ''))),
        loadInto('GetEncryptionKeyStatus', GetEncryptionKeyStatus, guard(setKeyStatus)),
      ]),
    [],
  );

  const load = useCallback(
    () =>
      Promise.all([
        loadInto('GetDashboardData', GetDashboardData, guard((d) => d && setDashboard(d))),
        loadInto('GetAutoStartEnabled', GetAutoStartEnabled, guard((v) => setAutoStart(v === true))),
        loadInto('IsBackupPaused', IsBackupPaused, guard((v) => setPaused(v === true))),
        loadInto('GetBackupQueueSnapshot', GetBackupQueueSnapshot, guard(setQueue)),
        loadKey(),
      ]),
    [loadKey],
  );

  useEffect(() => {
    mounted.current = true;
    load();
    const timer = setInterval(load, RELOAD_MS);
    // The paused banner follows a pause or resume at once, wherever it was made.
    const off = on('backup:status', (payload) => {
      const value = pauseFromEvent(payload);
      if (value !== null && mounted.current) setPaused(value);
    });
    return () => {
      mounted.current = false;
      clearInterval(timer);
      off();
    };
  }, [load]);

  if (!dashboard) return <div className="text-sm text-gray-500">加载中...</div>;

  const platform = dashboard.storageMode === 'platform';
  const syncStatus = dashboard.platformSync && dashboard.platformSync.status;
  const update = dashboard.update && dashboard.update.hasUpdate ? dashboard.update : null;

  return (
    <div className="space-y-4">
      <div className="flex items-center justify-between">
        <h1 className="text-xl font-semibold text-gray-800">系统概览</h1>
        <Button onClick={load}>刷新</Button>
      </div>

      {paused && (
        <div role="alert" className="flex items-center gap-3 rounded-lg border border-red-300 bg-red-50 p-3 text-red-700">
          <span className="text-xl" aria-hidden="true">
            ⚠
          </span>
          <div>
            <div className="font-medium">备份已暂停</div>
            <div className="text-sm">检测到安全威胁，请到「安全告警」页面确认并恢复</div>
          </div>
        </div>
      )}

      {update && <UpdateCard notice={update} message={updateMessage} setMessage={setUpdateMessage} />}

      <FigureTiles dashboard={dashboard} />

      {platform && dashboard.storageQuotaMB > 0 && <PlatformStorageCard dashboard={dashboard} />}
      {platform && (syncing || syncStatus === 'error' || syncStatus === 'running') && (
        <PlatformSyncCard sync={dashboard.platformSync} syncing={syncing} setSyncing={setSyncing} reload={load} />
      )}

      {queueApplies(queue) && <QueueCard snapshot={queue} />}

      <HealthCard />
      <PolicyCard />
      <DrillCard />

      <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
        <SettingsCard
          dashboard={dashboard}
          autoStart={autoStart}
          encryptionKey={key}
          keyStatus={keyStatus}
          reload={load}
          reloadKey={loadKey}
        />
        <SystemCard dashboard={dashboard} message={updateMessage} setMessage={setUpdateMessage} reload={load} />
      </div>
    </div>
  );
}
