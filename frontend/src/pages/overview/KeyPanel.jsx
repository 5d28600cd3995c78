import { useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import {
  CopyEncryptionKeyToClipboard,
  ExportEncryptionKeyDialog,
  ForgetPreviousEncryptionKey,
  GenerateEncryptionKey,
  ImportEncryptionKeyDialog,
  RotateEncryptionKey,
  SaveConfig,
  VerifyEncryptionKey,
} from '../../api/overview.js';
import Button from '../../components/Button.jsx';
import MessageLine, { failure, success } from '../../components/MessageLine.jsx';
import { confirmBox } from '../../components/dialogs.js';
import { keyActionCancelled, keyExportMessage } from '../../lib/keyActions.js';

function Availability({ availability }) {
  if (!availability || !availability.checked) return null;
  let colour = 'text-red-600';
  if (availability.available) colour = availability.usedKey === 'previous' ? 'text-amber-600' : 'text-green-600';
  return (
    <div className={`text-sm ${colour}`} data-testid="key-availability" data-result={colour.split('-')[1]}>
      {availability.message}
    </div>
  );
}

export default function KeyPanel({ encryptionKey, status, reloadKey }) {
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState(false);
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState(null);
  // The outcome of the last check: the key status read on every reload carries none.
  const [checked, setChecked] = useState(null);
  const hasKey = !!encryptionKey;

  // Every key action: buttons off, message cleared, the call; a cancelled dialog ends silently,
  // otherwise the key and its status are read again and the action's message shown.
  const act = async (action, operation, done) => {
    setRunning(true);
    setMessage(null);
    try {
      const answer = await operation();
      if (keyActionCancelled(action, answer)) return;
      // Any other action may change the keys the check was about.
      setChecked(action === 'verify' && answer ? answer.availability : null);
      await reloadKey();
      setMessage(success(typeof done === 'function' ? done(answer) : done));
    } catch (err) {
      setMessage(failure(failureText('操作失败: ', err)));
      // A key generated before a failed save is still the editable configuration's.
      await reloadKey();
    } finally {
      setRunning(false);
    }
  };

  const generate = () => {
    if (hasKey && !confirmBox('重新生成将更换密钥，旧备份需用旧密钥恢复，确定？')) return;
    act(
      'generate',
      async () => {
        await GenerateEncryptionKey();
        setShown(true);
        // The new key lives in the editable configuration until it is saved.
        await SaveConfig();
      },
      '已生成新密钥，请务必导出并离线保存！',
    );
  };
  const rotate = () => {
    if (!confirmBox('轮换后新备份使用新密钥，旧密钥会保留用于恢复历史备份。建议轮换后立即导出新密钥并离线保存。是否继续？')) return;
    act('rotate', RotateEncryptionKey, '密钥已轮换，旧密钥仍可用于恢复历史备份');
  };
  const forget = () => {
    if (!confirmBox('清除后，轮换前的历史加密备份将无法再解密，确定清除？')) return;
    act('forget', ForgetPreviousEncryptionKey, '已清除上一个密钥');
  };

  const previous = status && status.previous && status.previous.configured ? status.previous : null;
  return (
    <div className="mt-4 border-t border-gray-100 pt-3 text-sm">
      <button type="button" className="flex w-full items-center gap-2 text-left" onClick={() => setOpen(!open)}>
        <span className="font-medium text-gray-800">加密密钥 (AES-256)</span>
        {hasKey ? <span className="text-xs text-green-600">已设置</span> : <span className="text-xs text-red-600">未设置</span>}
        <span className="flex-1" />
        <span className="text-blue-600">{open ? '收起' : '管理'}</span>
      </button>
      {!hasKey && <div className="mt-1 text-xs text-amber-600">⚠ 未固定密钥，建议生成并保存，否则重启后可能无法解密旧备份</div>}
      {open && (
        <div className="mt-2 space-y-2" data-testid="key-panel">
          <div className="flex flex-wrap gap-2">
            <Button disabled={running} onClick={() => setShown(!shown)}>
              {shown ? '隐藏' : '显示'}
            </Button>
            <Button disabled={running || !hasKey} onClick={() => act('copy', CopyEncryptionKeyToClipboard, '已复制到剪贴板')}>
              复制
            </Button>
            <Button disabled={running} onClick={generate}>
              {hasKey ? '重新生成' : '生成密钥'}
            </Button>
          </div>
          <div className="break-all rounded bg-gray-50 px-2 py-1 font-mono text-xs text-gray-700" data-testid="key-line">
            {hasKey ? (shown ? encryptionKey : '•'.repeat(32)) : '未设置 — 将使用随机密钥（重启后可能变化）'}
          </div>
          <div className="flex flex-wrap gap-2">
            <Button disabled={running || !hasKey} onClick={() => act('export', ExportEncryptionKeyDialog, keyExportMessage)}>
              导出密钥
            </Button>
            <Button disabled={running} onClick={() => act('import', ImportEncryptionKeyDialog, '密钥已导入，原密钥已保留用于恢复旧备份')}>
              导入密钥
            </Button>
            <Button disabled={running || !hasKey} onClick={rotate}>
              轮换密钥
            </Button>
            <Button disabled={running} onClick={() => act('verify', VerifyEncryptionKey, '密钥检查完成')}>
              检查密钥可用性
            </Button>
          </div>
          {previous && (
            <div className="flex items-center gap-2 text-gray-600" data-testid="previous-key">
              <span>已保留上一个密钥（指纹 {previous.fingerprint}），仅用于恢复轮换前的备份。</span>
              <Button className="shrink-0" disabled={running} onClick={forget}>
                清除
              </Button>
            </div>
          )}
          <Availability availability={checked || (status && status.availability)} />
          <MessageLine message={message} />
          <div className="text-xs text-gray-500">密钥丢失将无法恢复加密备份，请导出后离线保存。</div>
        </div>
      )}
    </div>
  );
}
