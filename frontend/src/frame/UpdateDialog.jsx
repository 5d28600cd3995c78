import Modal from '../components/Modal.jsx';

// The update dialog. A forced update offers no way to close it: no "稍后处理", no click outside,
// no Escape.
export default function UpdateDialog({ notice, updating, message, onInstall, onLater }) {
  const forced = !!notice.forceUpdate;
  return (
    <Modal
      title={forced ? '需要更新客户端' : '发现新版本'}
      onClose={forced ? undefined : onLater}
      width={480}
      z="z-50"
      footer={
        <>
          {!forced && (
            <button type="button" onClick={onLater} className="rounded border border-gray-300 px-3 py-1.5 text-sm text-gray-700 hover:bg-gray-50">
              稍后处理
            </button>
          )}
          <button
            type="button"
            onClick={onInstall}
            disabled={updating}
            className="rounded bg-blue-600 px-3 py-1.5 text-sm text-white hover:bg-blue-700 disabled:opacity-60"
          >
            {updating ? '正在启动...' : '立即更新'}
          </button>
        </>
      }
    >
      <div className="mb-2 text-sm text-gray-500">v{notice.version}</div>
      <div className="whitespace-pre-line text-sm text-gray-800">
        {notice.changelog || '已有新版本，建议尽快完成升级。'}
      </div>
      {message && <div className="mt-3 text-sm text-gray-700">{message}</div>}
    </Modal>
  );
}
