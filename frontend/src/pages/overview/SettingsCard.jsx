import { useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import { SaveConfig, SetAutoStart, SetBackupCompress, SetBackupEncrypt, SetSkipIfUnchanged } from '../../api/overview.js';
import Card from '../../components/Card.jsx';
import MessageLine, { failure } from '../../components/MessageLine.jsx';
import ToggleRow from '../../components/ToggleRow.jsx';
import useSaveError from '../../components/useSaveError.js';
import KeyPanel from './KeyPanel.jsx';
import TransferSection from './TransferSection.jsx';

export default function SettingsCard({ dashboard, autoStart, encryptionKey, keyStatus, reload, reloadKey }) {
  // A failed save stays shown until a later one succeeds: the switch shows the edited value
  // while the running backend keeps the file's.
  const [saveError, setSaveError] = useSaveError();
  const [running, setRunning] = useState(false);

  const toggle = async (edit) => {
    setRunning(true);
    try {
      await edit();
      setSaveError(null);
    } catch (err) {
      setSaveError(failure(failureText('保存失败: ', err)));
    } finally {
      setRunning(false);
    }
    reload();
  };
  const saved = (set) => (value) =>
    toggle(async () => {
      await set(value);
      await SaveConfig();
    });

  return (
    <Card title="备份配置">
      <div className="divide-y divide-gray-100">
        <ToggleRow label="压缩" description="节省存储空间" checked={dashboard.compress} disabled={running} onChange={saved(SetBackupCompress)} />
        <ToggleRow label="加密" description="AES-GCM 加密备份数据" checked={dashboard.encrypt} disabled={running} onChange={saved(SetBackupEncrypt)} />
        <ToggleRow
          label="无变化跳过"
          description="数据无变化时跳过全量"
          checked={dashboard.skipIfUnchanged}
          disabled={running}
          onChange={saved(SetSkipIfUnchanged)}
        />
        <ToggleRow
          label="开机自启"
          description="Windows 启动时自动运行"
          checked={autoStart}
          disabled={running}
          onChange={(value) => toggle(() => SetAutoStart(value))}
        />
      </div>
      <MessageLine message={saveError} className="mt-2" />
      <div className="mt-2 text-xs text-gray-500">备份计划在「数据源管理」中按数据源设置。</div>
      <TransferSection />
      {dashboard.encrypt && <KeyPanel encryptionKey={encryptionKey} status={keyStatus} reloadKey={reloadKey} />}
    </Card>
  );
}
