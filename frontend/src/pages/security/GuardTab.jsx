import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import {
  AddGuardWhitelistRule,
  GetGuardStatus,
  RemoveGuardWhitelistRule,
  SaveConfig,
  SetGuardEnabled,
} from '../../api/security.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import { inputClass } from '../../components/FormSection.jsx';
import MessageLine, { failure } from '../../components/MessageLine.jsx';
import Switch from '../../components/Switch.jsx';
import useSaveError from '../../components/useSaveError.js';
import { asList } from '../../lib/lists.js';
import { guardStatusView } from '../../lib/security.js';

const POLL_MS = 5 * 1000;

const CARD_TONES = {
  green: 'border-green-300 bg-green-50 text-green-800',
  red: 'border-red-300 bg-red-50 text-red-800',
  grey: 'border-gray-200 bg-gray-50 text-gray-600',
};

const CHECKS = [
  '· 文件被批量加密、删除或重命名',
  '· 文档、图片和备份文件的内容与扩展名不符',
  '· 发现可疑活动会立即暂停备份，避免覆盖正常备份',
  '· 正常的批量整理文件不会触发（判定阈值已放宽）',
];

function StatusCard({ guard, switching, onToggle }) {
  const view = guardStatusView(guard.status);
  const on = guard.enabled === true;
  const tip = on ? '关闭防护' : '开启防护';
  return (
    <section
      data-testid="guard-status"
      data-tone={view.tone}
      className={`flex items-center justify-between gap-4 rounded-lg border p-5 ${CARD_TONES[view.tone]}`}
    >
      <div>
        <div className="text-sm opacity-80">监控状态</div>
        <div className="mt-1 text-2xl font-semibold">{view.label}</div>
        <div className="mt-1 text-sm">{view.description}</div>
      </div>
      <div className="flex shrink-0 items-center gap-3">
        <span className="text-sm">{on ? '已启用' : '未启用'}</span>
        <Switch checked={on} onChange={onToggle} label={tip} title={tip} disabled={switching} />
      </div>
    </section>
  );
}

function WhitelistCard({ rules, reload }) {
  const [input, setInput] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);

  // A refused rule stays in the input with the reason beside it, so it can be corrected.
  const add = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await AddGuardWhitelistRule(input);
      setInput('');
    } catch (err) {
      setError(failure(errorText(err)));
    } finally {
      setBusy(false);
    }
    reload();
  };

  const remove = async (rule) => {
    setBusy(true);
    setError(null);
    try {
      await RemoveGuardWhitelistRule(rule);
    } catch (err) {
      setError(failure(errorText(err)));
    } finally {
      setBusy(false);
    }
    reload();
  };

  return (
    <Card title="监控例外">
      <p className="mb-3 text-sm text-gray-600">填扩展名（如 .custom）或目录，可减少对应的提示。</p>
      <form className="flex items-center gap-2" onSubmit={add}>
        <input
          className={inputClass()}
          value={input}
          placeholder="例如 .custom 或 D:\业务数据\临时"
          onChange={(e) => setInput(e.target.value)}
        />
        <Button type="submit" kind="primary" className="shrink-0 whitespace-nowrap" disabled={busy}>
          添加
        </Button>
      </form>
      <MessageLine message={error} className="mt-2" />
      {rules.length === 0 ? (
        <div className="mt-3 text-sm text-gray-500">暂无例外规则。</div>
      ) : (
        <ul aria-label="监控例外" className="mt-3 flex flex-wrap gap-2">
          {rules.map((rule) => (
            <li
              key={rule}
              className="flex items-center gap-1 rounded-full border border-gray-300 bg-gray-50 py-0.5 pl-3 pr-1 text-sm text-gray-700"
            >
              <span>{rule}</span>
              <button
                type="button"
                disabled={busy}
                className="rounded-full px-1.5 text-gray-400 hover:bg-gray-200 hover:text-gray-700 disabled:opacity-50"
                onClick={() => remove(rule)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export default function GuardTab({ onShowAlerts }) {
  const [guard, setGuard] = useState(null);
  const [switching, setSwitching] = useState(false);
  // A failed save stays shown until a later one succeeds: the monitor already follows the switch
  // while the file still holds the old setting.
  const [saveError, setSaveError] = useSaveError();
  const mounted = useRef(true);

  const load = useCallback(
    () =>
      GetGuardStatus().then(
        (view) => {
          if (mounted.current && view && typeof view === 'object') setGuard(view);
        },
        (err) => console.error('GetGuardStatus:', err),
      ),
    [],
  );

  useEffect(() => {
    mounted.current = true;
    load();
    const timer = setInterval(load, POLL_MS);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, [load]);

  const toggle = async () => {
    setSwitching(true);
    try {
      await SetGuardEnabled(!(guard && guard.enabled === true));
      await SaveConfig();
      if (mounted.current) setSaveError(null);
    } catch (err) {
      if (mounted.current) setSaveError(failure(failureText('保存失败: ', err)));
    } finally {
      if (mounted.current) setSwitching(false);
    }
    await load();
  };

  if (!guard) return <div className="text-sm text-gray-500">加载中...</div>;

  return (
    <div className="space-y-4">
      <StatusCard guard={guard} switching={switching} onToggle={toggle} />
      <MessageLine message={saveError} />

      <Card
        title="检测内容"
        actions={
          <Button kind="link" className="px-0 py-0" onClick={onShowAlerts}>
            查看告警记录
          </Button>
        }
      >
        <ul className="space-y-1 text-sm text-gray-700">
          {CHECKS.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      </Card>

      <WhitelistCard rules={asList(guard.whitelist)} reload={load} />
    </div>
  );
}
