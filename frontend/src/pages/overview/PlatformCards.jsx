import { SyncPlatformConfigNow } from '../../api/overview.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import { planLabel, quotaFigures, quotaLevel, quotaPercent, quotaWarning } from '../../lib/quota.js';

const BAR = { danger: 'bg-red-500', warning: 'bg-yellow-400', normal: 'bg-blue-500' };
const LINE = { danger: 'text-red-600', warning: 'text-yellow-700', normal: '' };

export function PlatformStorageCard({ dashboard }) {
  const p = quotaPercent(dashboard.storageUsedMB, dashboard.storageQuotaMB);
  const level = quotaLevel(p);
  const warning = quotaWarning(p);
  return (
    <Card
      title="平台存储"
      actions={<span className="rounded bg-blue-100 px-2 py-0.5 text-xs text-blue-700">{planLabel(dashboard.storagePlan)}</span>}
    >
      <div className="text-lg font-semibold text-gray-800">{quotaFigures(dashboard.storageUsedMB, dashboard.storageQuotaMB)}</div>
      <div className="text-sm text-gray-500">
        {p}% 已用{dashboard.storageExpires ? ` · 到期 ${dashboard.storageExpires.slice(0, 10)}` : ''}
      </div>
      <div className="mt-2 h-2 w-full rounded bg-gray-200" role="progressbar" aria-valuenow={p} aria-valuemin={0} aria-valuemax={100}>
        <div data-level={level} className={`h-2 rounded ${BAR[level]}`} style={{ width: `${p}%` }} />
      </div>
      {warning && <div className={`mt-2 text-sm ${LINE[level]}`}>{warning}</div>}
    </Card>
  );
}

export function PlatformSyncCard({ sync, syncing, setSyncing, reload }) {
  const failed = !syncing && sync && sync.status === 'error';
  const retry = async () => {
    setSyncing(true);
    try {
      await SyncPlatformConfigNow();
    } catch (err) {
      // The reload brings the sync's state with its error.
      console.error('SyncPlatformConfigNow:', err);
    }
    await reload();
    setSyncing(false);
  };
  return (
    <div
      data-testid="platform-sync"
      className={`flex items-center gap-3 rounded-lg border p-4 ${
        failed ? 'border-red-300 bg-red-50 text-red-700' : 'border-blue-200 bg-blue-50 text-blue-700'
      }`}
    >
      <div className="min-w-0 flex-1">
        <div className="font-medium">{failed ? '平台配置同步失败' : '正在同步平台配置'}</div>
        <div className="text-sm">
          {failed ? sync.lastError || '暂时无法获取存储配置，请检查网络后重试。' : '正在获取最新存储配置。'}
        </div>
      </div>
      <Button running={syncing} runningLabel="同步中..." onClick={retry}>
        重试同步
      </Button>
    </div>
  );
}
