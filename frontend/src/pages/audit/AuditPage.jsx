// The operation audit page: the latest audit records by category, their export, and under the last
// chip the program's run log, refreshed every 3 seconds while it is chosen.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ExportOperationAuditDialog, GetLogs, GetOperationAudit } from '../../api/audit.js';
import { errorText, failureText } from '../../api/bridge.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import MessageLine, { failure, success } from '../../components/MessageLine.jsx';
import { asList } from '../../lib/lists.js';
import AuditTable from './AuditTable.jsx';
import RunLogView from './RunLogView.jsx';

const CHIPS = [
  ['', '全部'],
  ['backup', '备份执行'],
  ['restore', '数据恢复'],
  ['delete', '删除备份'],
  ['config', '配置修改'],
  ['key', '密钥操作'],
  ['platform_sync', '平台同步'],
  ['guard', '勒索防护'],
  ['drill', '恢复演练'],
  ['log', '运行日志'],
];
const LOG = 'log';
const LIMIT = 300;
const LOG_REFRESH_MS = 3000;

export default function AuditPage() {
  const [chip, setChip] = useState('');
  const [rows, setRows] = useState([]);
  const [loading, setLoading] = useState(true);
  const [message, setMessage] = useState(null);
  const [exporting, setExporting] = useState('');
  const [logText, setLogText] = useState('');
  const [logLoaded, setLogLoaded] = useState(false);
  const [showInfo, setShowInfo] = useState(false);
  const [autoScroll, setAutoScroll] = useState(true);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Each load is numbered so that the answer of a chip left meanwhile never replaces the rows or
  // the log of the chip chosen now.
  const seq = useRef(0);

  const loadAudit = useCallback(async (key) => {
    const mine = ++seq.current;
    setLoading(true);
    let list = [];
    try {
      list = asList(await GetOperationAudit(key, LIMIT));
    } catch {
      list = [];
    }
    if (!alive.current || mine !== seq.current) return;
    setRows(list);
    setLoading(false);
  }, []);

  // One request at a time: a tick that finds the previous answer still outstanding is skipped.
  // The number of the load in flight, null when none is.
  const logInFlight = useRef(null);
  const loadLog = useCallback(async () => {
    const mine = seq.current;
    if (logInFlight.current === mine) return;
    logInFlight.current = mine;
    let text = '';
    try {
      const answer = await GetLogs();
      text = typeof answer === 'string' ? answer : '';
    } catch {
      text = '';
    } finally {
      if (logInFlight.current === mine) logInFlight.current = null;
    }
    if (!alive.current || mine !== seq.current) return;
    setLogText(text);
    setLogLoaded(true);
  }, []);

  useEffect(() => {
    if (chip !== LOG) {
      loadAudit(chip);
      return undefined;
    }
    seq.current += 1;
    setLogLoaded(false);
    loadLog();
    const timer = setInterval(loadLog, LOG_REFRESH_MS);
    return () => {
      clearInterval(timer);
      // An answer still on its way belongs to the chip being left.
      seq.current += 1;
    };
  }, [chip, loadAudit, loadLog]);

  const refresh = () => (chip === LOG ? loadLog() : loadAudit(chip));

  const exportAudit = async (format) => {
    setExporting(format);
    try {
      const answer = await ExportOperationAuditDialog(format);
      const path = answer && typeof answer.path === 'string' ? answer.path : '';
      if (path && alive.current) setMessage(success(`${answer.message || ''}，文件：${path}`));
    } catch (err) {
      if (alive.current) setMessage(failure(failureText('导出失败: ', err)));
    } finally {
      if (alive.current) setExporting('');
    }
  };

  return (
    <div className="space-y-4">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div>
          <h1 className="text-xl font-semibold text-gray-800">操作审计</h1>
          <p className="mt-1 text-sm text-gray-500">关键操作留痕；查技术细节时切到“运行日志”</p>
        </div>
        <div className="flex gap-2">
          <Button onClick={refresh}>刷新</Button>
          {chip !== LOG && (
            <>
              <Button
                running={exporting === 'csv'}
                runningLabel="导出中..."
                disabled={!!exporting}
                onClick={() => exportAudit('csv')}
              >
                导出 CSV
              </Button>
              <Button
                running={exporting === 'json'}
                runningLabel="导出中..."
                disabled={!!exporting}
                onClick={() => exportAudit('json')}
              >
                导出 JSON
              </Button>
            </>
          )}
        </div>
      </div>

      <div className="flex flex-wrap gap-2" role="group" aria-label="操作类型">
        {CHIPS.map(([key, label]) => (
          <button
            key={label}
            type="button"
            aria-pressed={chip === key}
            onClick={() => setChip(key)}
            className={`rounded-full px-3 py-1 text-sm ring-1 ${
              chip === key
                ? 'bg-blue-600 text-white ring-blue-600'
                : 'bg-white text-gray-600 ring-gray-300 hover:bg-gray-50'
            }`}
          >
            {label}
          </button>
        ))}
      </div>

      {chip === LOG ? (
        <Card>
          <MessageLine message={message} className="mb-3" />
          <RunLogView
            text={logText}
            loading={!logLoaded}
            showInfo={showInfo}
            onShowInfo={setShowInfo}
            autoScroll={autoScroll}
            onAutoScroll={setAutoScroll}
          />
        </Card>
      ) : (
        <Card>
          <div className="mb-3 flex items-baseline gap-2">
            <h3 className="text-sm font-medium text-gray-500">操作记录</h3>
            <span className="text-xs text-gray-400">最近 300 条，日常运行详情见“运行日志”</span>
          </div>
          <MessageLine message={message} className="mb-3" />
          <AuditTable rows={rows} loading={loading} />
        </Card>
      )}
    </div>
  );
}
