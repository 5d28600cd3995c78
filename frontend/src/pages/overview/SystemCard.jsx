import { useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import { CheckUpdate } from '../../api/overview.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';

function messageColour(text) {
  if (text.includes('失败')) return 'text-red-600';
  if (text.includes('新版本')) return 'text-green-600';
  return 'text-gray-600';
}

export default function SystemCard({ dashboard, message, setMessage, reload }) {
  const [checking, setChecking] = useState(false);

  const check = async () => {
    setChecking(true);
    setMessage('');
    try {
      const result = (await CheckUpdate()) || {};
      if (result.error) {
        setMessage(failureText('检查失败: ', result.error));
      } else if (result.hasUpdate) {
        setMessage('发现新版本 v' + result.newVersion);
        reload();
      } else {
        setMessage('当前已是最新版本');
      }
    } catch (err) {
      setMessage(failureText('检查失败: ', err));
    } finally {
      setChecking(false);
    }
  };

  return (
    <Card title="系统信息">
      <table className="w-full text-sm">
        <tbody>
          <tr>
            <td className="py-1.5 text-gray-500">版本</td>
            <td className="py-1.5 text-gray-800">v{dashboard.version}</td>
            <td className="py-1.5 text-right">
              <Button running={checking} runningLabel="检查中..." onClick={check}>
                检查新版本
              </Button>
            </td>
          </tr>
          <tr>
            <td className="py-1.5 text-gray-500">存储后端</td>
            <td className="py-1.5 text-gray-800" colSpan={2}>
              {dashboard.storageCount} 个
            </td>
          </tr>
        </tbody>
      </table>
      {message && (
        <div role="status" data-testid="update-message" className={`mt-2 whitespace-pre-wrap text-sm [overflow-wrap:anywhere] ${messageColour(message)}`}>
          {message}
        </div>
      )}
    </Card>
  );
}
