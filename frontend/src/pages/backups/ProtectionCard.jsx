// Delete protection: the switch, the days a deletion is held, and the pending deletions.
import { useEffect, useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import { CancelPendingDeletion, SetDeleteProtection } from '../../api/backups.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import { lastPart } from '../../lib/backups.js';
import { asList } from '../../lib/lists.js';
import { formatTime } from '../../lib/time.js';

export const retainDaysOf = (status) => (status && status.retainDays > 0 ? status.retainDays : 7);

export default function ProtectionCard({ status, notify, reloadStatus, reloadList }) {
  const [days, setDays] = useState(String(retainDaysOf(status)));
  const [cancelling, setCancelling] = useState('');
  useEffect(() => setDays(String(retainDaysOf(status))), [status]);

  const save = async (enabled, value) => {
    try {
      await SetDeleteProtection(enabled, value);
      // The page takes the new state before it says so: a deletion asked right after the
      // notice must be confirmed with the protection that will apply to it.
      // The days told are the days stored: the program keeps a value out of range to its limit.
      const stored = await reloadStatus();
      const kept = stored && stored.retainDays > 0 ? stored.retainDays : Number(value);
      if (enabled) notify('success', `删除保护已开启，删除请求保留 ${kept} 天`);
      else notify('warning', '删除保护已关闭，删除将立即生效');
    } catch (err) {
      notify('error', failureText('保存失败: ', err));
    }
  };

  const cancel = async (key) => {
    setCancelling(key);
    try {
      await CancelPendingDeletion(key);
      notify('success', '已撤销删除，备份继续保留');
      reloadStatus();
      reloadList();
    } catch (err) {
      notify('error', failureText('撤销失败: ', err));
    } finally {
      setCancelling('');
    }
  };

  const pending = asList(status.pending);
  return (
    <Card title="删除保护">
      <div className="flex flex-wrap items-center gap-4 text-sm">
        <label className="flex items-center gap-2">
          <input type="checkbox" checked={!!status.enabled} onChange={(e) => save(e.target.checked, days)} />
          删除保护
        </label>
        <label className="flex items-center gap-2">
          保留天数
          <input
            type="number"
            min={1}
            max={90}
            className="w-20 rounded border border-gray-300 px-2 py-1 text-sm"
            value={days}
            onChange={(e) => setDays(e.target.value)}
            onBlur={() => save(!!status.enabled, days)}
          />
        </label>
        {status.protectionMsg && (
          <span className={status.enabled ? 'text-green-600' : 'text-amber-600'}>{status.protectionMsg}</span>
        )}
      </div>
      {pending.length > 0 && (
        <div className="mt-3 text-sm">
          <div className="mb-1 font-medium text-gray-700">{`待删除清单（${pending.length}）`}</div>
          <ul className="space-y-1">
            {pending.map((p) => (
              <li key={p.key} className="flex items-center gap-2" data-testid="pending-deletion">
                <span className="min-w-0 truncate font-mono text-xs" title={p.key}>
                  {lastPart(p.key)}
                </span>
                <span className="text-gray-500">
                  {`将于 ${formatTime(p.deleteAfter)} 自动删除`}
                  {p.operator ? ` · 登记人 ${p.operator}` : ''}
                </span>
                <Button className="ml-auto px-2 py-0.5" running={cancelling === p.key} onClick={() => cancel(p.key)}>
                  撤销删除
                </Button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </Card>
  );
}
