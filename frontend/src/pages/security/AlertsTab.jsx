import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import { AcknowledgeAlert, AcknowledgeAllAlerts, GetAlertCenter } from '../../api/security.js';
import Button from '../../components/Button.jsx';
import { confirmBox } from '../../components/dialogs.js';
import MessageLine, { failure } from '../../components/MessageLine.jsx';
import { useFrame } from '../../frame/FrameContext.js';
import useAction from '../../components/useAction.js';
import { asList } from '../../lib/lists.js';
import { alertTime, alertTone, occurrencesText } from '../../lib/security.js';

const LIMIT = 300;

const CHIPS = [
  { filter: '', label: '全部' },
  { filter: 'critical', label: '严重' },
  { filter: 'warning', label: '警告' },
  { filter: 'info', label: '提示' },
];

const TILES = [
  { key: 'unacknowledged', label: '未处理', colour: 'text-gray-800' },
  { key: 'critical', label: '严重', colour: 'text-red-600' },
  { key: 'warning', label: '警告', colour: 'text-amber-600' },
  { key: 'info', label: '提示', colour: 'text-blue-600' },
];

const TONES = {
  red: 'border-red-200 bg-red-50',
  amber: 'border-amber-200 bg-amber-50',
  blue: 'border-blue-200 bg-blue-50',
  grey: 'border-gray-200 bg-gray-50 text-gray-500',
};
const BADGES = {
  red: 'bg-red-600 text-white',
  amber: 'bg-amber-500 text-white',
  blue: 'bg-blue-600 text-white',
  grey: 'bg-gray-400 text-white',
};

const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function AlertItem({ alert, onAcknowledge, busy }) {
  const tone = alertTone(alert);
  const occurrences = occurrencesText(alert.occurrences);
  return (
    <li data-alert-id={alert.id} data-tone={tone} className={`rounded-lg border p-3 ${TONES[tone]}`}>
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <span className={`rounded px-1.5 text-xs leading-5 ${BADGES[tone]}`}>{alert.severityText}</span>
        <span className="rounded bg-white px-1.5 text-xs leading-5 text-gray-600 ring-1 ring-gray-200">
          {alert.categoryText}
        </span>
        <span className="min-w-0 font-medium text-gray-800 [overflow-wrap:anywhere]">{alert.title}</span>
        {occurrences && <span className="text-xs text-gray-500">{occurrences}</span>}
        <span className="flex-1" />
        <span className="text-xs text-gray-500">{alertTime(alert)}</span>
        {alert.acknowledged ? (
          <span className="text-xs text-gray-500">已处理</span>
        ) : (
          <Button className="py-0.5 text-xs" disabled={busy} onClick={() => onAcknowledge(alert.id)}>
            标记已处理
          </Button>
        )}
      </div>
      {alert.message && (
        <div className="mt-1 whitespace-pre-wrap text-sm text-gray-700 [overflow-wrap:anywhere]">{alert.message}</div>
      )}
      {alert.source && <div className="mt-1 text-xs text-gray-500 [overflow-wrap:anywhere]">来源: {alert.source}</div>}
    </li>
  );
}

export default function AlertsTab() {
  const [filter, setFilter] = useState('');
  const [view, setView] = useState(null);
  const [loading, setLoading] = useState(false);
  const action = useAction('操作失败: ');
  const { setMessage } = action;
  // The sidebar's badge counts what this tab acknowledges: it is asked again at once.
  const { refreshAlertCount } = useFrame();
  const requested = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Only the latest request's answer is shown: a chip chosen while another load runs wins.
  const load = useCallback(async () => {
    const n = ++requested.current;
    const current = () => mounted.current && n === requested.current;
    setLoading(true);
    try {
      const answer = await GetAlertCenter(filter, LIMIT);
      if (current()) setView(answer && typeof answer === 'object' ? answer : {});
    } catch (err) {
      if (current()) {
        setView({});
        setMessage(failure(failureText('操作失败: ', err)));
      }
    } finally {
      if (current()) setLoading(false);
    }
  }, [filter, setMessage]);

  useEffect(() => {
    load();
  }, [load]);

  const acknowledge = (id) =>
    action.run(async () => {
      try {
        await AcknowledgeAlert(id);
      } finally {
        refreshAlertCount();
        await load();
      }
    });

  const acknowledgeAll = () => {
    if (!confirmBox('确定把全部告警标记为已处理？')) return;
    action.run(async () => {
      try {
        await AcknowledgeAllAlerts();
      } finally {
        refreshAlertCount();
        await load();
      }
    });
  };

  const v = view || {};
  const alerts = asList(v.alerts);

  return (
    <div className="space-y-4">
      <div className="grid grid-cols-4 gap-4">
        {TILES.map(({ key, label, colour }) => (
          <div key={key} data-testid={`tile-${key}`} className="rounded-lg border border-gray-200 bg-white p-4">
            <div className="text-sm text-gray-500">{label}</div>
            <div className={`mt-1 text-2xl font-semibold ${colour}`}>{count(v[key])}</div>
          </div>
        ))}
      </div>
      {/* The severity tiles count every listed alert, handled ones too (the overview's health
          reads the same counts): said under them, beside the tile of what is still open. */}
      {view && (
        <p data-testid="tile-note" className="-mt-2 text-xs text-gray-500">
          {`严重、警告、提示按全部 ${count(v.total)} 条告警统计（含已处理），未处理的见“未处理”`}
        </p>
      )}

      <div className="flex flex-wrap items-center gap-2">
        {CHIPS.map((chip) => (
          <button
            key={chip.label}
            type="button"
            aria-pressed={filter === chip.filter}
            onClick={() => setFilter(chip.filter)}
            className={`rounded-full px-3 py-1 text-sm ${
              filter === chip.filter ? 'bg-blue-600 text-white' : 'border border-gray-300 bg-white text-gray-600 hover:bg-gray-50'
            }`}
          >
            {chip.label}
          </button>
        ))}
        <span className="flex-1" />
        {loading && view && <span className="text-sm text-gray-500">加载中...</span>}
        <Button onClick={load} disabled={loading}>
          刷新
        </Button>
        <Button onClick={acknowledgeAll} disabled={action.running}>
          全部标记已处理
        </Button>
      </div>

      {v.topIssue && (
        <div className="rounded border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">
          <span className="[overflow-wrap:anywhere]">当前重点：{v.topIssue}</span>
        </div>
      )}
      <MessageLine message={action.message} />

      {!view ? (
        <div className="text-sm text-gray-500">加载中...</div>
      ) : alerts.length === 0 ? (
        <div className="rounded-lg border border-gray-200 bg-white p-6 text-center text-sm text-gray-500">
          暂无告警，备份与恢复演练运行正常。
        </div>
      ) : (
        <ul aria-label="告警记录" className="space-y-2">
          {alerts.map((alert) => (
            <AlertItem key={alert.id} alert={alert} busy={action.running} onAcknowledge={acknowledge} />
          ))}
        </ul>
      )}
    </div>
  );
}
