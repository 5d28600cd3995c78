import { useEffect, useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import { ApplyPolicyReview, DismissPolicyReview, GetPolicyReview } from '../../api/overview.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import MessageLine, { failure, success } from '../../components/MessageLine.jsx';
import { confirmBox } from '../../components/dialogs.js';
import { asList } from '../../lib/lists.js';

const joined = (list) => (asList(list).length ? asList(list).join('、') : '-');

function Plan({ label, full, diffs }) {
  return (
    <div>
      <div className="font-medium text-gray-700">{label}</div>
      <div>全量 {full || '-'}</div>
      <div>差异 {joined(diffs)}</div>
    </div>
  );
}

export default function PolicyCard() {
  const [view, setView] = useState(null);
  const [running, setRunning] = useState('');
  const [message, setMessage] = useState(null);

  useEffect(() => {
    let live = true;
    GetPolicyReview().then(
      (v) => live && setView(v),
      (err) => console.error('GetPolicyReview:', err),
    );
    return () => {
      live = false;
    };
  }, []);

  const act = async (which, call, done, prefix) => {
    setRunning(which);
    setMessage(null);
    try {
      setView(await call());
      setMessage(success(done));
    } catch (err) {
      setMessage(failure(failureText(prefix, err)));
    } finally {
      setRunning('');
    }
  };

  const apply = () => {
    if (!confirmBox('将按建议替换数据库数据源现有的全量/差异计划，确定应用？')) return;
    act('apply', ApplyPolicyReview, '已按建议更新备份计划', '应用失败: ');
  };
  const dismiss = () => act('dismiss', DismissPolicyReview, '已忽略本次建议，现有计划保持不变', '操作失败: ');

  // The outcome stays in view after the card has gone.
  if (!view || !view.pending) return message ? <MessageLine message={message} /> : null;

  return (
    <Card
      title={
        <span>
          备份策略建议 <span className="ml-1 rounded bg-amber-100 px-2 py-0.5 text-xs text-amber-700">待确认</span>
        </span>
      }
    >
      <div className="text-sm text-gray-700">{view.summary}</div>
      <div className="mt-2 grid grid-cols-1 gap-1 text-sm text-gray-600 sm:grid-cols-3">
        <div>全量包大小：{view.sizeText}</div>
        <div>全量耗时：{view.fullDurationText}</div>
        <div>其中传输：{view.uploadDurationText}</div>
      </div>
      <div className="mt-2 grid grid-cols-1 gap-2 text-sm text-gray-600 sm:grid-cols-2">
        <Plan label="当前计划" full={view.currentFullSchedule} diffs={view.currentIncrSchedules} />
        <Plan label="建议计划" full={view.suggestedFullSchedule} diffs={view.suggestedIncrSchedules} />
      </div>
      <div className="mt-3 flex flex-wrap items-center gap-2">
        <Button kind="primary" running={running === 'apply'} disabled={!!running} onClick={apply}>
          应用建议
        </Button>
        <Button running={running === 'dismiss'} disabled={!!running} onClick={dismiss}>
          保留现有计划
        </Button>
        <span className="text-xs text-gray-500">应用后可继续在「数据源管理」调整。</span>
      </div>
      <MessageLine message={message} className="mt-3" />
    </Card>
  );
}
