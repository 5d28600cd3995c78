// The verification result of the last restore with verification.
import Button from '../../components/Button.jsx';
import { asList } from '../../lib/lists.js';

const OVERALL = { pass: '通过', warning: '通过，但有告警', fail: '未通过' };
const COLOURS = {
  fail: 'border-red-200 bg-red-50 text-red-700',
  warning: 'border-amber-200 bg-amber-50 text-amber-800',
  other: 'border-green-200 bg-green-50 text-green-700',
};

export default function VerifyBox({ result, onClose }) {
  const report = (result && result.verify) || {};
  const overall = report.overall || '';
  const word = overall === '' ? '未知' : OVERALL[overall] || overall;
  const blocking = asList(report.blocking);
  return (
    <div className={`rounded-lg border p-3 text-sm ${COLOURS[overall] || COLOURS.other}`} data-testid="verify-box">
      <div className="flex items-start gap-2">
        <div className="flex-1 font-medium">
          {`恢复后验证：${word}（${result.database || report.database || ''}，耗时 ${report.elapsed || ''}）`}
        </div>
        <Button className="px-2 py-0.5" onClick={onClose}>
          关闭
        </Button>
      </div>
      <ul className="mt-1 space-y-0.5">
        {asList(report.checks).map((c, i) => (
          <li key={i}>{`${c.name}：${c.detail}`}</li>
        ))}
      </ul>
      {blocking.length > 0 && <div className="mt-1">{`未通过项：${blocking.join('；')}`}</div>}
      {!report.usable && (
        <div className="mt-1 font-medium">验证未完全通过，在确认上面的检查项之前不要把它当作可用的生产库。</div>
      )}
    </div>
  );
}
