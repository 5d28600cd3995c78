import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, failureText, on } from '../api/bridge.js';
import {
  GetAppVersion,
  GetBrandInfo,
  GetConfigNotice,
  GetDashboardData,
  GetOnboardingState,
  GetUnacknowledgedAlertCount,
  InstallUpdate,
  IsBackupPaused,
} from '../api/frame.js';
import { pauseFromEvent, statusFromEvent } from '../lib/status.js';
import AuditPage from '../pages/audit/AuditPage.jsx';
import BackupsPage from '../pages/backups/BackupsPage.jsx';
import OverviewPage from '../pages/overview/OverviewPage.jsx';
import SecurityPage from '../pages/security/SecurityPage.jsx';
import SourcesPage from '../pages/sources/SourcesPage.jsx';
import StoragePage from '../pages/storage/StoragePage.jsx';
import { FrameContext } from './FrameContext.js';
import { pageKey } from './nav.js';
import OnboardingOverlay from './onboarding/OnboardingOverlay.jsx';
import Sidebar from './Sidebar.jsx';
import StatusBar from './StatusBar.jsx';
import TitleBar from './TitleBar.jsx';
import UpdateBanner from './UpdateBanner.jsx';
import UpdateDialog from './UpdateDialog.jsx';

const PAGES = {
  dashboard: OverviewPage,
  sources: SourcesPage,
  backups: BackupsPage,
  storage: StoragePage,
  security: SecurityPage,
  audit: AuditPage,
};

const ALERT_POLL_MS = 30 * 1000;
const UPDATE_POLL_MS = 15 * 1000;

const ignore = () => {};
const hasUpdate = (notice) => !!(notice && typeof notice === 'object' && notice.hasUpdate);

export default function Frame() {
  const [current, setCurrent] = useState('dashboard');
  const [runState, setRunState] = useState('idle');
  const [statusText, setStatusText] = useState('就绪');
  const [version, setVersion] = useState('1.0.0');
  const [updateNotice, setUpdateNotice] = useState(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [updateMessage, setUpdateMessage] = useState('');
  const [onboardingOpen, setOnboardingOpen] = useState(false);
  const [alertCount, setAlertCount] = useState(0);
  const [productName, setProductName] = useState('');
  const [logo, setLogo] = useState('');
  // The strip above the page's scrolling area where a page pins what must stay in view (a run's
  // notice and progress): shown there, it covers nothing of the page.
  const [pinned, setPinned] = useState(null);
  // Counts the successful saves of "保存配置", so that a page can drop a save failure it shows.
  const [configSaves, setConfigSaves] = useState(0);
  // Bumped when the onboarding ends with its verified backup: the page under it is shown anew,
  // so that it shows the backup it has not seen.
  const [pageRound, setPageRound] = useState(0);
  // Whether backups are paused, as last told: a run that ends while they are leaves the bar on
  // the pause.
  const pausedRef = useRef(false);
  const noticeRef = useRef(null);
  noticeRef.current = updateNotice;

  const refreshAlertCount = useCallback(() => {
    GetUnacknowledgedAlertCount()
      .then((n) => setAlertCount(typeof n === 'number' && Number.isFinite(n) ? n : 0))
      .catch(ignore);
  }, []);

  // A notice the poll brings back ends the "当前已是最新版本" of an earlier installation attempt.
  const pollUpdate = useCallback(() => {
    GetDashboardData()
      .then((data) => {
        const notice = data && hasUpdate(data.update) ? data.update : null;
        if (notice && !noticeRef.current) setUpdateMessage('');
        setUpdateNotice(notice);
      })
      .catch(ignore);
  }, []);

  // Start-up: each step on its own, failures leave the defaults.
  useEffect(() => {
    GetBrandInfo()
      .then((brand) => {
        if (!brand) return;
        if (typeof brand.product_name === 'string' && brand.product_name) setProductName(brand.product_name);
        if (typeof brand.logo_data_url === 'string' && brand.logo_data_url) setLogo(brand.logo_data_url);
      })
      .catch(ignore);

    refreshAlertCount();
    const alertTimer = setInterval(refreshAlertCount, ALERT_POLL_MS);
    const offBadge = on('backup:status', refreshAlertCount);

    IsBackupPaused()
      .then((answer) => {
        if (answer === true) {
          pausedRef.current = true;
          setRunState('paused');
          setStatusText('已暂停');
        }
      })
      .catch(ignore);
    GetAppVersion()
      .then((v) => {
        if (typeof v === 'string' && v) setVersion(v);
      })
      .catch(ignore);
    // A configuration that start-up had to move aside: said where a person looks first.
    GetConfigNotice()
      .then((text) => {
        if (typeof text !== 'string' || !text) return;
        setRunState('error');
        setStatusText(text);
      })
      .catch(ignore);

    const offStatus = on('backup:status', (payload) => {
      const next = statusFromEvent(payload, pausedRef.current);
      const pause = pauseFromEvent(payload);
      if (pause !== null) pausedRef.current = pause;
      if (!next) return;
      setRunState(next.runState);
      setStatusText(next.text);
    });
    const offUpdate = on('update:available', (payload) => {
      if (!hasUpdate(payload)) return;
      setUpdateNotice(payload);
      setDialogOpen(true);
    });

    GetOnboardingState()
      .then((state) => {
        if (state && state.status === 'pending') setOnboardingOpen(true);
      })
      .catch(ignore);

    pollUpdate();
    const updateTimer = setInterval(pollUpdate, UPDATE_POLL_MS);

    return () => {
      clearInterval(alertTimer);
      clearInterval(updateTimer);
      offBadge();
      offStatus();
      offUpdate();
    };
  }, [refreshAlertCount, pollUpdate]);

  const installUpdate = useCallback(async () => {
    setUpdating(true);
    setUpdateMessage('');
    try {
      const result = (await InstallUpdate()) || {};
      if (result.error) {
        setUpdateMessage(failureText('更新失败: ', result.error));
      } else if (result.hasUpdate) {
        setUpdateMessage('正在启动 v' + result.newVersion + ' 安装程序，请按提示完成更新');
        setDialogOpen(false);
      } else {
        setUpdateMessage('当前已是最新版本');
        setUpdateNotice(null);
        setDialogOpen(false);
      }
    } catch (err) {
      setUpdateMessage(failureText('更新失败: ', err));
    } finally {
      setUpdating(false);
    }
  }, []);

  const closeOnboarding = useCallback((done) => {
    setOnboardingOpen(false);
    if (done) {
      setCurrent('dashboard');
      setPageRound((n) => n + 1);
    }
  }, []);

  const page = pageKey(current);
  const Page = PAGES[page];
  const frame = useMemo(
    () => ({
      runState,
      statusText,
      version,
      productName,
      updateNotice,
      updating,
      updateMessage,
      installUpdate,
      navigate: setCurrent,
      openOnboarding: () => setOnboardingOpen(true),
      configSaves,
      refreshAlertCount,
      pinned,
    }),
    [
      runState,
      statusText,
      version,
      productName,
      updateNotice,
      updating,
      updateMessage,
      installUpdate,
      configSaves,
      refreshAlertCount,
      pinned,
    ],
  );

  return (
    <FrameContext.Provider value={frame}>
      <div className="flex h-full flex-col">
        <TitleBar productName={productName} logo={logo} />
        <div className="flex min-h-0 flex-1">
          <Sidebar current={page} onSelect={setCurrent} alertCount={alertCount} version={version} />
          <main className="flex min-w-0 flex-1 flex-col">
            <StatusBar runState={runState} statusText={statusText} onSaved={() => setConfigSaves((n) => n + 1)} />
            {page !== 'dashboard' && updateNotice && (
              <UpdateBanner notice={updateNotice} updating={updating} message={updateMessage} onInstall={installUpdate} />
            )}
            {page !== 'dashboard' && !updateNotice && updateMessage && (
              <div role="status" className="mx-5 mt-4 rounded border border-gray-200 bg-white px-3 py-2 text-sm text-gray-700">
                {updateMessage}
              </div>
            )}
            <div ref={setPinned} data-testid="page-pinned" className="shrink-0 space-y-2 border-b border-gray-200 px-5 py-3 empty:hidden" />
            <div className="min-h-0 flex-1 overflow-y-auto p-5">
              <Page key={`${page}:${pageRound}`} />
            </div>
          </main>
        </div>
        {dialogOpen && updateNotice && (
          <UpdateDialog
            notice={updateNotice}
            updating={updating}
            message={updateMessage}
            onInstall={installUpdate}
            onLater={() => setDialogOpen(false)}
          />
        )}
        {onboardingOpen && <OnboardingOverlay onClose={closeOnboarding} />}
      </div>
    </FrameContext.Provider>
  );
}
