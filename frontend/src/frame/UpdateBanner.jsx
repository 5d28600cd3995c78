// The update notice on every page but the overview.
export default function UpdateBanner({ notice, updating, message, onInstall }) {
  return (
    <div className="mx-5 mt-4 flex items-start gap-3 rounded-lg border border-blue-200 bg-blue-50 p-3">
      <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-blue-600 text-white" aria-hidden="true">
        ↑
      </span>
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium text-blue-800">发现新版本 v{notice.version}</div>
        {notice.changelog && (
          <div className="line-clamp-3 whitespace-pre-line text-xs text-blue-700">{notice.changelog}</div>
        )}
        {message && <div className="mt-1 text-xs text-gray-700">{message}</div>}
      </div>
      <button
        type="button"
        onClick={onInstall}
        disabled={updating}
        className="shrink-0 rounded bg-blue-600 px-3 py-1 text-sm text-white hover:bg-blue-700 disabled:opacity-60"
      >
        {updating ? '正在启动...' : '立即更新'}
      </button>
    </div>
  );
}
