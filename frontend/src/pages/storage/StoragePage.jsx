import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/bridge.js';
import { DeleteTarget, GetStorageConfig, SaveConfig, SetStorageMode } from '../../api/storage.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import { confirmBox } from '../../components/dialogs.js';
import MessageLine, { failure } from '../../components/MessageLine.jsx';
import { asList } from '../../lib/lists.js';
import { expiryDate, kindColour, kindLabel, storageQuota, targetLocation, targetRank } from '../../lib/storage.js';
import StorageEditor from './StorageEditor.jsx';

const BADGE = {
  green: 'bg-green-100 text-green-700',
  yellow: 'bg-yellow-100 text-yellow-800',
  purple: 'bg-purple-100 text-purple-700',
  blue: 'bg-blue-100 text-blue-700',
};
const BAR = { danger: 'bg-red-500', warning: 'bg-yellow-400', normal: 'bg-blue-500' };

const MODES = [
  ['platform', '平台存储'],
  ['self', '自建存储'],
];

const platformShown = (mode) => mode === 'platform' || mode === 'both';
const selfShown = (mode) => mode === 'self' || mode === 'both';

function QuotaBox({ view }) {
  const quota = storageQuota(view.storageUsedMB, view.storageQuotaMB);
  if (!quota) {
    return (
      <div data-testid="quota-box" className="mt-4 rounded border border-gray-200 bg-gray-50 p-3 text-sm">
        <div className="flex justify-between">
          <span className="text-gray-700">存储空间</span>
          <span className="text-gray-500">等待平台分配...</span>
        </div>
        <div className="mt-2 h-2 w-full rounded bg-gray-200" role="progressbar" aria-valuenow={0} />
        <div className="mt-2 text-xs text-gray-500">连接平台后将自动获取存储配额</div>
      </div>
    );
  }
  const expires = expiryDate(view.storageExpires);
  return (
    <div data-testid="quota-box" className="mt-4 rounded border border-gray-200 bg-gray-50 p-3 text-sm">
      <div className="flex justify-between">
        <span className="text-gray-700">{`存储用量 ${view.storagePlan || ''}`.trim()}</span>
        <span className="font-medium text-gray-800">{quota.usage}</span>
      </div>
      <div
        className="mt-2 h-2 w-full rounded bg-gray-200"
        role="progressbar"
        aria-valuenow={quota.percent}
        aria-valuemin={0}
        aria-valuemax={100}
      >
        <div data-level={quota.level} className={`h-2 rounded ${BAR[quota.level]}`} style={{ width: `${quota.percent}%` }} />
      </div>
      <div className="mt-2 flex justify-between text-xs text-gray-500">
        <span>{`空闲：${quota.free}`}</span>
        {expires && <span>{`到期：${expires}`}</span>}
      </div>
      {quota.nearlyFull && <div className="mt-2 text-sm text-red-600">存储空间即将用尽，请联系平台扩容</div>}
    </div>
  );
}

function TargetRow({ target, onEdit, onDelete, busy }) {
  return (
    <li className="flex items-center gap-3 border-t border-gray-100 py-2 first:border-t-0">
      <span className={`shrink-0 rounded px-2 py-0.5 text-xs ${BADGE[kindColour(target.type)]}`}>{kindLabel(target.type)}</span>
      <span className="min-w-0 flex-1 break-all text-sm text-gray-700">{targetLocation(target)}</span>
      <span
        className={`shrink-0 rounded px-2 py-0.5 text-xs ${
          target.primary ? 'bg-blue-600 text-white' : 'bg-gray-100 text-gray-600'
        }`}
      >
        {targetRank(target)}
      </span>
      <Button kind="link" onClick={onEdit}>
        编辑
      </Button>
      <Button kind="link" className="text-red-600" disabled={busy} onClick={onDelete}>
        删除
      </Button>
    </li>
  );
}

export default function StoragePage() {
  const [view, setView] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // {index, target} while the editor is open; index -1 and no target when adding.
  const [editor, setEditor] = useState(null);

  const load = useCallback(() => {
    GetStorageConfig()
      .then((answer) => setView(answer || {}))
      .catch((err) => setError(errorText(err)));
  }, []);
  useEffect(load, [load]);

  // One change of the configuration: the call, the save, then the reload either way.
  const change = async (operation) => {
    setBusy(true);
    setError('');
    try {
      await operation();
      await SaveConfig();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      load();
    }
  };

  const chooseMode = (mode) => change(() => SetStorageMode(mode));

  const removeAt = (index) => {
    if (!confirmBox('确定删除此存储后端?')) return;
    change(() => DeleteTarget(index));
  };

  const closeEditor = () => {
    setEditor(null);
    load();
  };

  const mode = view ? view.mode : '';
  const targets = view ? asList(view.targets) : [];

  return (
    <div className="space-y-4">
      <h1 className="text-xl font-semibold text-gray-800">存储设置</h1>
      <MessageLine message={error ? failure(error) : null} />
      {!view ? (
        <div className="text-sm text-gray-500">加载中...</div>
      ) : (
        <>
          <Card title="存储模式">
            <div className="flex gap-3">
              {MODES.map(([value, label]) => {
                const marked = value === 'platform' ? platformShown(mode) : !platformShown(mode);
                return (
                  <button
                    key={value}
                    type="button"
                    aria-pressed={marked}
                    disabled={busy}
                    onClick={() => chooseMode(value)}
                    className={`rounded border px-4 py-2 text-sm disabled:opacity-50 ${
                      marked ? 'border-blue-500 bg-blue-50 font-medium text-blue-700' : 'border-gray-300 bg-white text-gray-700'
                    }`}
                  >
                    {label}
                  </button>
                );
              })}
            </div>
            {platformShown(mode) && <QuotaBox view={view} />}
          </Card>
          {selfShown(mode) && (
            <Card
              title="自建存储后端"
              actions={
                <Button kind="primary" onClick={() => setEditor({ index: -1 })}>
                  添加存储后端
                </Button>
              }
            >
              {targets.length === 0 ? (
                <div className="py-4 text-center text-sm text-gray-400">暂无存储后端</div>
              ) : (
                <ul>
                  {targets.map((t, index) => (
                    <TargetRow
                      key={`${index}:${t.type}:${targetLocation(t)}`}
                      target={t}
                      busy={busy}
                      onEdit={() => setEditor({ index, target: t })}
                      onDelete={() => removeAt(index)}
                    />
                  ))}
                </ul>
              )}
            </Card>
          )}
        </>
      )}
      {editor && <StorageEditor index={editor.index} target={editor.target} targets={targets} onClose={closeEditor} />}
    </div>
  );
}
