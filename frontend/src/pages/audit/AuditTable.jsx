// The latest audit records in a table of fixed column widths. Times arrive readable from the
// program (year-month-day hours:minutes:seconds).
import { auditDetailText, auditTargetLabel, detailParts } from '../../lib/audit.js';

// A run that was skipped or cut short is no success: the record says what happened.
const RESULTS = {
  failed: ['失败', 'text-red-600'],
  skipped: ['已跳过', 'text-amber-600'],
  stopped: ['已中止', 'text-amber-600'],
};
const SUCCESS = ['成功', 'text-green-600'];

export default function AuditTable({ rows, loading }) {
  if (loading) return <p className="py-8 text-center text-sm text-gray-400">加载中...</p>;
  if (!rows.length) return <p className="py-8 text-center text-sm text-gray-400">暂无操作记录</p>;
  return (
    <table className="w-full table-fixed text-left text-sm" data-testid="audit-table">
      <colgroup>
        {/* Below 1280 px every column but the details gives way (to the widths its words need),
            so that the details keep two readable lines in the desktop window's 960 px. */}
        <col className="w-[124px] xl:w-[136px]" />
        <col className="w-[72px] xl:w-[92px]" />
        <col className="w-[112px] xl:w-[200px]" />
        <col />
        <col className="w-[56px] xl:w-[64px]" />
        <col className="w-[80px] xl:w-[140px]" />
      </colgroup>
      <thead className="border-b border-gray-200 text-xs text-gray-500">
        <tr>
          <th className="px-1.5 py-2 xl:px-2 font-medium">时间</th>
          <th className="px-1.5 py-2 xl:px-2 font-medium">操作类型</th>
          <th className="px-1.5 py-2 xl:px-2 font-medium">对象</th>
          <th className="px-1.5 py-2 xl:px-2 font-medium">详情</th>
          <th className="px-1.5 py-2 xl:px-2 font-medium">结果</th>
          <th className="px-1.5 py-2 xl:px-2 font-medium">操作人</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i} className="border-b border-gray-100 align-top last:border-0">
            <td className="whitespace-nowrap px-1.5 py-2 xl:px-2 text-xs tabular-nums text-gray-600">{r.time || '-'}</td>
            <td className="px-1.5 py-2 xl:px-2 text-gray-800">{r.label || r.action}</td>
            <td className="truncate px-1.5 py-2 xl:px-2 text-gray-700" title={auditTargetLabel(r.action, r.target, r.detail)}>
              {auditTargetLabel(r.action, r.target, r.detail)}
            </td>
            <td className="px-1.5 py-2 xl:px-2 text-gray-600" title={auditDetailText(r.action, r.detail)}>
              <span className="line-clamp-2 [overflow-wrap:anywhere]">
                {detailParts(auditDetailText(r.action, r.detail)).map((p, j) =>
                  p.date ? (
                    <span key={j} className="whitespace-nowrap">
                      {p.text}
                    </span>
                  ) : (
                    p.text
                  ),
                )}
              </span>
            </td>
            <td className="whitespace-nowrap px-1.5 py-2 xl:px-2">
              <span className={(RESULTS[r.result] || SUCCESS)[1]}>{(RESULTS[r.result] || SUCCESS)[0]}</span>
            </td>
            <td className="truncate px-1.5 py-2 xl:px-2 text-gray-600" title={r.operator || ''}>
              {r.operator}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
