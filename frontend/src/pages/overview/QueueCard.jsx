import Card from '../../components/Card.jsx';
import { runKindLabel } from '../../lib/backups.js';
import { asList } from '../../lib/lists.js';
import { formatTime } from '../../lib/time.js';

const STATUS = { queued: '排队', running: '运行', retrying: '重试', succeeded: '成功', failed: '失败', canceled: '取消' };

const count = (summary, name) => (summary && Number.isFinite(summary[name]) ? summary[name] : 0);

// The card shows while there are tasks or the summary counts any that wait, run or failed.
export function queueApplies(snapshot) {
  if (!snapshot) return false;
  const summary = snapshot.summary;
  return (
    asList(snapshot.tasks).length > 0 ||
    ['queued', 'running', 'retrying', 'failed'].some((name) => count(summary, name) > 0)
  );
}

export default function QueueCard({ snapshot }) {
  const tasks = asList(snapshot.tasks).slice(0, 5);
  const summary = snapshot.summary;
  const tiles = [
    ['排队', 'queued'],
    ['运行', 'running'],
    ['重试', 'retrying'],
    ['失败', 'failed'],
    ['总数', 'total'],
  ];
  return (
    <Card title="任务队列" actions={<span className="text-xs text-gray-500">生成: {formatTime(snapshot.generatedAt)}</span>}>
      <div className="grid grid-cols-5 gap-2">
        {tiles.map(([label, name]) => (
          <div key={name} className="rounded border border-gray-100 bg-gray-50 p-2 text-center">
            <div className="text-xs text-gray-500">{label}</div>
            <div className="text-base font-semibold text-gray-800" data-testid={`queue-${name}`}>
              {count(summary, name)}
            </div>
          </div>
        ))}
      </div>
      {tasks.length > 0 ? (
        <table className="mt-3 w-full text-left text-sm">
          <thead className="text-xs text-gray-500">
            <tr>
              <th className="py-1">位置</th>
              <th className="py-1">数据源</th>
              <th className="py-1">类型</th>
              <th className="py-1">状态</th>
              <th className="py-1">下次运行</th>
            </tr>
          </thead>
          <tbody>
            {tasks.map((t, i) => (
              <tr key={t.id || i} className="border-t border-gray-100">
                <td className="py-1">{t.queuePosition ?? '-'}</td>
                <td className="py-1">{t.sourceName}</td>
                <td className="py-1">{runKindLabel(t.backupType)}</td>
                <td className="py-1">{STATUS[t.status] || t.status}</td>
                <td className="py-1">{formatTime(t.nextRunAt)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <div className="mt-3 text-sm text-gray-500">当前没有排队任务。</div>
      )}
    </Card>
  );
}
