import { useEffect, useRef, useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import { GetTransferPolicy, SetTransferPolicy } from '../../api/overview.js';
import Button from '../../components/Button.jsx';
import { inputClass } from '../../components/FormSection.jsx';
import MessageLine, { failure, success } from '../../components/MessageLine.jsx';
import { toInteger } from '../../lib/numbers.js';

const MAX_MBPS = 10000;

export default function TransferSection() {
  const [policy, setPolicy] = useState(null);
  const [open, setOpen] = useState(false);
  const [limit, setLimit] = useState('0');
  const [start, setStart] = useState('');
  const [end, setEnd] = useState('');
  const [enforced, setEnforced] = useState(false);
  const [message, setMessage] = useState(null);
  // Saves run one after another, so that the last edit's outcome is the one shown.
  const saving = useRef(Promise.resolve());

  const show = (p) => {
    setPolicy(p);
    setLimit(String(p.bandwidthLimitMbps ?? 0));
    setStart(p.windowStart || '');
    setEnd(p.windowEnd || '');
    setEnforced(!!p.windowEnforced);
  };

  useEffect(() => {
    let live = true;
    GetTransferPolicy().then(
      (p) => live && p && show(p),
      (err) => console.error('GetTransferPolicy:', err),
    );
    return () => {
      live = false;
    };
  }, []);

  if (!policy) return null;

  const save = (next = {}) => {
    const values = { limit, start, end, enforced, ...next };
    saving.current = saving.current.then(() => saveValues(values));
  };

  const saveValues = async (values) => {
    setMessage(null);
    const mbps = toInteger(values.limit);
    if (mbps === null || mbps < 0 || mbps > MAX_MBPS) {
      setMessage(failure(`保存失败: 带宽上限必须是 0 到 ${MAX_MBPS} 之间的整数`));
      return;
    }
    try {
      await SetTransferPolicy(mbps, values.start.trim(), values.end.trim(), values.enforced);
    } catch (err) {
      setMessage(failure(failureText('保存失败: ', err)));
      return;
    }
    try {
      show(await GetTransferPolicy());
    } catch (err) {
      console.error('GetTransferPolicy:', err);
    }
    setMessage(success('已保存'));
  };

  return (
    <div className="mt-4 border-t border-gray-100 pt-3 text-sm">
      <div className="flex items-center justify-between">
        <div className="font-medium text-gray-800">备份带宽与时间窗口</div>
        <Button kind="link" onClick={() => setOpen(!open)}>
          {open ? '收起' : '设置'}
        </Button>
      </div>
      <div className="text-xs text-gray-500" data-testid="transfer-summary">
        {policy.summary}
      </div>
      {open && (
        <div className="mt-2 space-y-2">
          <label className="flex items-center gap-2">
            <span className="w-16 shrink-0 text-gray-700">带宽上限</span>
            <input
              type="number"
              min={0}
              max={MAX_MBPS}
              className={inputClass('w-28')}
              value={limit}
              onChange={(e) => setLimit(e.target.value)}
              onBlur={() => save()}
            />
            <span className="text-gray-500">Mbps（0 表示不限速）</span>
          </label>
          <div className="flex items-center gap-2">
            <span className="w-16 shrink-0 text-gray-700">时间窗口</span>
            <input
              aria-label="窗口开始"
              className={inputClass('w-24')}
              placeholder="22:00"
              value={start}
              onChange={(e) => setStart(e.target.value)}
              onBlur={() => save()}
            />
            <span>至</span>
            <input
              aria-label="窗口结束"
              className={inputClass('w-24')}
              placeholder="06:00"
              value={end}
              onChange={(e) => setEnd(e.target.value)}
              onBlur={() => save()}
            />
          </div>
          <label className="flex items-center gap-2">
            <input
              type="checkbox"
              checked={enforced}
              onChange={(e) => {
                setEnforced(e.target.checked);
                save({ enforced: e.target.checked });
              }}
            />
            窗口外直接跳过（不补跑）
          </label>
        </div>
      )}
      <MessageLine message={message} className="mt-2" reveal />
    </div>
  );
}
