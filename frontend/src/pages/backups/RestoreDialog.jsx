// "恢复备份": the preview with its risks, the target instance, the folder and the database name,
// and the acknowledgement that lets the restore start.
import { useEffect, useRef, useState } from 'react';
import { BrowseDirectory, PreviewRestoreBackup } from '../../api/backups.js';
import { errorText } from '../../api/bridge.js';
import Button from '../../components/Button.jsx';
import { inputClass } from '../../components/FormSection.jsx';
import Modal from '../../components/Modal.jsx';
import { lastPart, riskLevelLabel, targetLabel } from '../../lib/backups.js';
import { asList } from '../../lib/lists.js';

const RISK_BOX = {
  blocking: 'border-red-200 bg-red-50 text-red-700',
  confirm: 'border-amber-200 bg-amber-50 text-amber-800',
  fine: 'border-green-200 bg-green-50 text-green-700',
};

// Folder, target and the verification choice belong to the page: they are kept between dialogs.
export default function RestoreDialog({ row, initialMode, folder, setFolder, targets, targetId, setTargetId, verify, setVerify, onClose, onStart }) {
  const [mode, setMode] = useState(initialMode);
  const [dbName, setDbName] = useState('');
  const [preview, setPreview] = useState(null);
  const [error, setError] = useState('');
  const [previewing, setPreviewing] = useState(false);
  const [ack, setAck] = useState(false);
  const seq = useRef(0);

  // Only the latest preview's answer counts.
  const runPreview = async ({ m = mode, name = dbName, dir = folder, target = targetId, first = false } = {}) => {
    const mine = ++seq.current;
    setError('');
    setAck(false);
    setPreviewing(true);
    const db = m === 'database';
    try {
      const p = await PreviewRestoreBackup({
        key: row.key,
        destDir: dir,
        mode: m,
        dbName: db ? name : '',
        restoreTargetId: db ? target : '',
      });
      if (mine !== seq.current) return;
      setPreview(p);
      if (p && p.dbName && (first || name === '')) setDbName(p.dbName);
    } catch (err) {
      if (mine !== seq.current) return;
      setPreview(null);
      setError(errorText(err));
    } finally {
      if (mine === seq.current) setPreviewing(false);
    }
  };

  useEffect(() => {
    runPreview({ name: '', first: true });
  }, []);

  const blocking = !!(preview && preview.blocking);
  const needsAck = !!(preview && preview.requiresConfirmation && !preview.blocking);
  const database = mode === 'database';
  const risks = asList(preview && preview.riskMessages);
  const riskColour = blocking ? RISK_BOX.blocking : preview && preview.requiresConfirmation ? RISK_BOX.confirm : RISK_BOX.fine;

  const browse = async () => {
    try {
      const chosen = await BrowseDirectory();
      if (chosen) {
        setFolder(chosen);
        runPreview({ dir: chosen });
      }
    } catch {
      /* the folder stays */
    }
  };

  const footer = (
    <>
      <Button onClick={onClose}>取消</Button>
      <Button
        kind="primary"
        disabled={previewing || blocking || (needsAck && !ack)}
        onClick={() => onStart({ row, mode, dbName, targetId, folder, preview, ack, verify })}
      >
        开始恢复
      </Button>
    </>
  );

  return (
    <Modal title="恢复备份" width={560} onClose={onClose} footer={footer}>
      <div className="space-y-4 text-sm">
        <div className="break-all font-mono text-xs text-gray-700">{row.name}</div>
        <div>
          <div className="mb-1 text-gray-700">恢复方式</div>
          <div className="flex gap-4">
            <label className="flex items-center gap-1">
              <input
                type="radio"
                name="restore-mode"
                checked={mode === 'file'}
                onChange={() => {
                  setMode('file');
                  runPreview({ m: 'file', name: '' });
                }}
              />
              仅下载解密文件
            </label>
            <label className="flex items-center gap-1">
              <input
                type="radio"
                name="restore-mode"
                checked={database}
                onChange={() => {
                  setMode('database');
                  runPreview({ m: 'database' });
                }}
              />
              恢复到数据库
            </label>
          </div>
        </div>

        <div className="rounded border border-gray-200 bg-gray-50 p-3" data-testid="restore-preview">
          {previewing ? (
            <div className="text-gray-500">正在预检查备份链...</div>
          ) : error ? (
            <div className="text-red-600">{error}</div>
          ) : preview ? (
            <div className="space-y-1">
              <div>{`解包后文件: ${preview.restoredName || ''}`}</div>
              {preview.targetDisplay && <div>{`恢复目标实例: ${preview.targetDisplay}`}</div>}
              {preview.dbName && <div>{`目标数据库: ${preview.dbName}`}</div>}
              {preview.fullKey && <div>{`对应全量: ${lastPart(preview.fullKey)}`}</div>}
              <ol className="list-decimal pl-5">
                {asList(preview.steps).map((s, i) => (
                  <li key={i}>{s}</li>
                ))}
              </ol>
              {asList(preview.warnings).map((w, i) => (
                <div key={i} className="text-amber-600">
                  {w}
                </div>
              ))}
              {risks.length > 0 && (
                <div className={`mt-2 rounded border p-2 ${riskColour}`} data-testid="restore-risk">
                  <div className="font-medium">{`风险级别: ${riskLevelLabel(preview.riskLevel)}`}</div>
                  <ul className="list-disc pl-5">
                    {risks.map((m, i) => (
                      <li key={i}>{m}</li>
                    ))}
                  </ul>
                </div>
              )}
            </div>
          ) : null}
        </div>

        {database && (
          <label className="block">
            <span className="mb-1 block text-gray-700">恢复目标实例</span>
            {targets.length === 0 ? (
              <span className="text-gray-500">未配置 SQL Server 数据源</span>
            ) : (
              <select
                className={inputClass()}
                value={targetId}
                onChange={(e) => {
                  setTargetId(e.target.value);
                  runPreview({ target: e.target.value });
                }}
              >
                {targets.map((t) => (
                  <option key={t.id} value={t.id}>
                    {targetLabel(t)}
                  </option>
                ))}
              </select>
            )}
            <span className="mt-1 block text-xs text-gray-400">选择要恢复到的数据库实例。</span>
          </label>
        )}

        <div>
          <span className="mb-1 block text-gray-700">{database ? '临时目录' : '保存目录'}</span>
          <div className="flex gap-2">
            <input
              aria-label={database ? '临时目录' : '保存目录'}
              className={inputClass()}
              value={folder}
              onChange={(e) => setFolder(e.target.value)}
              onBlur={(e) => runPreview({ dir: e.target.value })}
            />
            <Button onClick={browse}>浏览</Button>
          </div>
        </div>

        {database ? (
          <>
            <label className="block">
              <span className="mb-1 block text-gray-700">目标数据库名（留空自动提取）</span>
              <input
                className={inputClass()}
                placeholder="如: MyDB_Restored"
                value={dbName}
                onChange={(e) => setDbName(e.target.value)}
                onBlur={(e) => runPreview({ name: e.target.value })}
              />
              <span className="mt-1 block text-xs text-gray-400">填新库名可恢复到新数据库；库名已存在时会提示覆盖风险。</span>
            </label>
            <label className="flex items-start gap-2">
              <input type="checkbox" className="mt-1" checked={verify} onChange={(e) => setVerify(e.target.checked)} />
              <span>
                恢复后自动验证
                <span className="block text-xs text-gray-400">用 DBCC 检查状态与一致性，大库耗时较长。</span>
              </span>
            </label>
          </>
        ) : (
          <div className="text-xs text-gray-500">
            将下载备份文件并自动解密、解压；文件目录备份会还原为目录内容，普通压缩文件会保留为原文件。
          </div>
        )}

        {needsAck && (
          <label className="flex items-center gap-2 text-amber-800">
            <input type="checkbox" checked={ack} onChange={(e) => setAck(e.target.checked)} />
            我已阅读并确认上述恢复风险，继续执行恢复。
          </label>
        )}
      </div>
    </Modal>
  );
}
