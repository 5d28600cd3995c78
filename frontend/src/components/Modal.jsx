import { useEffect } from 'react';

// A modal box over a darkened window: 680 px wide (at most 94 % of the window's width and 85 % of
// its height), a title bar that stays while the body scrolls. A click outside or Escape closes it
// through onClose; a box without onClose (a forced choice) stays.
export default function Modal({ title, onClose, footer, width = 680, z = 'z-40', children }) {
  useEffect(() => {
    if (!onClose) return undefined;
    const onKey = (e) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return (
    <div
      className={`fixed inset-0 ${z} flex items-center justify-center bg-black/40`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && onClose) onClose();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={typeof title === 'string' ? title : undefined}
        className="flex max-h-[85vh] max-w-[94vw] flex-col overflow-hidden rounded-lg bg-white shadow-xl"
        style={{ width }}
      >
        <div className="flex shrink-0 items-center justify-between border-b border-gray-200 px-5 py-3">
          <h2 className="text-base font-semibold text-gray-800">{title}</h2>
          {onClose && (
            <button
              type="button"
              aria-label="关闭"
              className="text-gray-400 hover:text-gray-600"
              onClick={onClose}
            >
              ✕
            </button>
          )}
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{children}</div>
        {footer && (
          <div className="flex shrink-0 justify-end gap-2 border-t border-gray-200 px-5 py-3">
            {footer}
          </div>
        )}
      </div>
    </div>
  );
}
