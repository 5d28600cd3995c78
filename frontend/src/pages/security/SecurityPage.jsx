import { useCallback, useEffect, useRef, useState } from 'react';
import { on } from '../../api/bridge.js';
import { IsBackupPaused, ResumeBackup } from '../../api/security.js';
import Button from '../../components/Button.jsx';
import { confirmBox } from '../../components/dialogs.js';
import MessageLine from '../../components/MessageLine.jsx';
import useAction from '../../components/useAction.js';
import { pauseFromEvent } from '../../lib/status.js';
import AlertsTab from './AlertsTab.jsx';
import GuardTab from './GuardTab.jsx';

const PAUSE_POLL_MS = 5 * 1000;
const RESUME_CONFIRM =
  '确认文件安全后恢复备份？\n\n请确保勒索软件已被清除，否则恢复备份可能将加密文件上传覆盖正常备份。';

const TABS = [
  { key: 'alerts', label: '告警记录' },
  { key: 'guard', label: '防护设置' },
];

// Asks whether backups are paused now, every 5 seconds while the page is shown and whenever the
// pause is told to have changed; only the answer of the latest question counts, so a slow answer
// from before a resume cannot bring the banner back.
function usePaused() {
  const [paused, setPaused] = useState(false);
  const asked = useRef(0);
  const mounted = useRef(true);

  const check = useCallback(() => {
    const n = ++asked.current;
    return IsBackupPaused().then(
      (value) => {
        if (mounted.current && n === asked.current) setPaused(value === true);
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    mounted.current = true;
    check();
    const timer = setInterval(check, PAUSE_POLL_MS);
    const off = on('backup:status', (payload) => {
      if (pauseFromEvent(payload) !== null) check();
    });
    return () => {
      mounted.current = false;
      clearInterval(timer);
      off();
    };
  }, [check]);

  return { paused, check };
}

function PausedBanner({ onResumed }) {
  const resume = useAction('操作失败: ');
  const onResume = () => {
    if (!confirmBox(RESUME_CONFIRM)) return;
    resume.run(async () => {
      await ResumeBackup();
      await onResumed();
    });
  };
  return (
    <div role="alert" className="rounded-lg border border-red-300 bg-red-50 p-4 text-red-700">
      <div className="flex items-center gap-3">
        <span className="text-xl" aria-hidden="true">
          ⚠
        </span>
        <div className="flex-1">
          <div className="font-medium">备份已暂停</div>
          <div className="text-sm">
            检测到安全威胁后已自动暂停备份，避免加密文件覆盖正常备份。确认文件安全后再恢复。
          </div>
        </div>
        <Button kind="danger" running={resume.running} onClick={onResume}>
          恢复备份
        </Button>
      </div>
      <MessageLine message={resume.message} className="mt-2" />
    </div>
  );
}

export default function SecurityPage() {
  const [tab, setTab] = useState('alerts');
  const { paused, check } = usePaused();

  return (
    <div className="space-y-4">
      <div className="flex items-center justify-between gap-4">
        <div>
          <h1 className="text-xl font-semibold text-gray-800">安全告警</h1>
          <p className="text-sm text-gray-500">备份异常、恢复演练和安全风险都在这里处理</p>
        </div>
        <div role="tablist" className="flex shrink-0 rounded-lg border border-gray-200 bg-white p-1">
          {TABS.map(({ key, label }) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={tab === key}
              onClick={() => setTab(key)}
              className={`rounded px-4 py-1.5 text-sm ${
                tab === key ? 'bg-blue-600 text-white' : 'text-gray-600 hover:bg-gray-100'
              }`}
            >
              {label}
            </button>
          ))}
        </div>
      </div>

      {paused && <PausedBanner onResumed={check} />}

      {tab === 'alerts' ? <AlertsTab /> : <GuardTab onShowAlerts={() => setTab('alerts')} />}
    </div>
  );
}
