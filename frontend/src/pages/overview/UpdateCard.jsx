import { useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import { InstallUpdate } from '../../api/overview.js';
import Button from '../../components/Button.jsx';

// The overview's own update banner: the installation's outcome goes to the page's update message
// and changes nothing else.
export default function UpdateCard({ notice, message, setMessage }) {
  const [installing, setInstalling] = useState(false);

  const install = async () => {
    setInstalling(true);
    setMessage('');
    try {
      const result = (await InstallUpdate()) || {};
      if (result.error) setMessage(failureText('更新失败: ', result.error));
      else if (result.hasUpdate) setMessage('正在启动 v' + result.newVersion + ' 安装程序，请按提示完成更新');
      else setMessage('当前已是最新版本');
    } catch (err) {
      setMessage(failureText('更新失败: ', err));
    } finally {
      setInstalling(false);
    }
  };

  return (
    <div className="flex items-start gap-3 rounded-lg border border-blue-200 bg-blue-50 p-4">
      <div className="min-w-0 flex-1">
        <div className="font-medium text-blue-800">发现新版本 v{notice.version}</div>
        {notice.changelog && <div className="mt-1 whitespace-pre-line text-sm text-blue-700">{notice.changelog}</div>}
        {message && <div className="mt-1 text-sm text-gray-700">{message}</div>}
      </div>
      <Button kind="primary" running={installing} runningLabel="正在启动..." onClick={install}>
        立即更新
      </Button>
    </div>
  );
}
