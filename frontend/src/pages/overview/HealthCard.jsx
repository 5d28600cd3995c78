import { useEffect, useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import { ExportHealthReportDialog, GetHealthOverview, GetHealthReport } from '../../api/overview.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import MessageLine, { failure, success } from '../../components/MessageLine.jsx';
import { asList } from '../../lib/lists.js';

function scoreColour(score) {
  if (score >= 90) return 'text-green-600';
  if (score >= 75) return 'text-blue-600';
  if (score >= 60) return 'text-amber-600';
  return 'text-red-600';
}

const FACTOR = { risk: 'text-red-600', warning: 'text-amber-600' };

export default function HealthCard() {
  const [health, setHealth] = useState(null);
  const [details, setDetails] = useState(false);
  const [report, setReport] = useState(null);
  const [busy, setBusy] = useState('');
  const [message, setMessage] = useState(null);

  const load = () =>
    GetHealthOverview().then(setHealth, (err) => setMessage(failure(failureText('加载失败: ', err))));

  useEffect(() => {
    let live = true;
    GetHealthOverview().then(
      (h) => live && setHealth(h),
      (err) => console.error('GetHealthOverview:', err),
    );
    return () => {
      live = false;
    };
  }, []);

  if (!health) return null;

  const preview = async (period) => {
    setBusy(period);
    setMessage(null);
    try {
      setReport(await GetHealthReport(period));
    } catch (err) {
      setMessage(failure(failureText('生成报告失败: ', err)));
    } finally {
      setBusy('');
    }
  };

  const exportReport = async (period) => {
    setBusy('export-' + period);
    setMessage(null);
    try {
      const result = await ExportHealthReportDialog(period);
      if (result && result.path) setMessage(success(`${result.message}，文件：${result.path}`));
    } catch (err) {
      setMessage(failure(failureText('导出失败: ', err)));
    } finally {
      setBusy('');
    }
  };

  const risks = asList(health.risks);
  return (
    <Card title="数据保护健康评分" actions={<Button onClick={load}>刷新</Button>}>
      <div className="flex items-start gap-6">
        <div className="text-center">
          <div className={`text-4xl font-bold ${scoreColour(health.score)}`} data-testid="health-score">
            {health.score}
            <span className="text-base font-normal text-gray-400">/100</span>
          </div>
          <div className="text-sm text-gray-600">{health.grade}</div>
        </div>
        <div className="min-w-0 flex-1 text-sm text-gray-700">
          <div>{health.summary}</div>
          <div className="mt-1 text-gray-500">
            {health.successRate >= 0 ? `近 7 天备份成功率 ${health.successRate}%` : '近 7 天暂无备份记录'}
          </div>
        </div>
      </div>
      <div className="mt-3 flex flex-wrap gap-2">
        <Button onClick={() => setDetails(!details)}>{details ? '收起明细' : '评分明细'}</Button>
        <Button running={busy === 'daily'} disabled={!!busy} onClick={() => preview('daily')}>
          预览日报
        </Button>
        <Button running={busy === 'weekly'} disabled={!!busy} onClick={() => preview('weekly')}>
          预览周报
        </Button>
        <Button disabled={!!busy} onClick={() => exportReport('daily')}>
          导出日报
        </Button>
        <Button disabled={!!busy} onClick={() => exportReport('weekly')}>
          导出周报
        </Button>
      </div>
      {details && (
        <ul className="mt-3 space-y-2 text-sm" data-testid="health-factors">
          {asList(health.factors).map((f, i) => (
            <li key={i} className={FACTOR[f.status] || 'text-green-700'}>
              <span className="font-medium">{f.name}</span> {f.score}/{f.max}
              <div className="text-gray-600">{f.detail}</div>
              {f.advice && <div className="text-gray-600">建议: {f.advice}</div>}
            </li>
          ))}
        </ul>
      )}
      {report && (
        <div className="mt-3 rounded border border-gray-200 bg-gray-50 p-3" data-testid="health-report">
          <div className="mb-2 flex items-center justify-between">
            <div className="text-sm font-medium text-gray-800">{report.title}</div>
            <Button onClick={() => setReport(null)}>关闭预览</Button>
          </div>
          <pre className="max-h-80 overflow-auto whitespace-pre-wrap text-xs text-gray-700 [overflow-wrap:anywhere]">{report.content}</pre>
        </div>
      )}
      <MessageLine message={message} className="mt-3" />
      {risks.length > 0 && (
        <div className="mt-3 text-sm">
          <div className="font-medium text-gray-800">需要处理的风险项</div>
          <ul className="ml-5 list-disc text-red-600">
            {risks.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
        </div>
      )}
    </Card>
  );
}
