// The tail of the program's log with warnings and errors picked out.
import { useEffect, useMemo, useRef } from 'react';
import { runLogView } from '../../lib/runLog.js';

const LINE_COLOURS = {
  ERROR: 'bg-red-50 text-red-700',
  WARN: 'text-yellow-700',
  INFO: 'text-gray-500',
};

export default function RunLogView({ text, loading, showInfo, onShowInfo, autoScroll, onAutoScroll }) {
  const view = useMemo(() => runLogView(text, showInfo), [text, showInfo]);
  const box = useRef(null);

  useEffect(() => {
    if (autoScroll && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [text, showInfo, autoScroll]);

  let empty = '';
  if (!view.shown.length) {
    if (loading) empty = '加载中...';
    else if (view.total > 0) empty = '没有警告或错误记录，可勾选“显示普通信息”查看全部';
    else empty = '暂无日志';
  }

  return (
    <div>
      <div className="mb-2 flex flex-wrap items-center gap-4 text-sm text-gray-600">
        <label className="flex items-center gap-1.5">
          <input type="checkbox" checked={showInfo} onChange={(e) => onShowInfo(e.target.checked)} />
          显示普通信息
        </label>
        <label className="flex items-center gap-1.5">
          <input type="checkbox" checked={autoScroll} onChange={(e) => onAutoScroll(e.target.checked)} />
          自动滚动
        </label>
        <span data-testid="log-total">共 {view.total} 行</span>
        {!showInfo && view.hidden > 0 && <span data-testid="log-hidden">已隐藏 {view.hidden} 行普通信息</span>}
        <span className="ml-auto text-xs text-gray-400">每 3 秒自动刷新</span>
      </div>
      <div
        ref={box}
        data-testid="run-log"
        className="overflow-y-auto rounded border border-gray-200 bg-gray-50 p-2 font-mono text-xs leading-5"
        style={{ height: 460 }}
      >
        {empty ? (
          <p className="py-8 text-center font-sans text-sm text-gray-400">{empty}</p>
        ) : (
          view.shown.map((line, i) => (
            <div
              key={i}
              data-level={line.level}
              className={`whitespace-pre-wrap px-1 [overflow-wrap:anywhere] ${LINE_COLOURS[line.level]}`}
            >
              {line.text}
            </div>
          ))
        )}
      </div>
    </div>
  );
}
