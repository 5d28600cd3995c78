import { useState } from 'react';
import { errorText, failureText } from '../../api/bridge.js';
import {
  AddStorageTarget,
  BrowseDirectory,
  SaveConfig,
  TestStorageConnection,
  UpdateStorageTarget,
} from '../../api/storage.js';
import Button from '../../components/Button.jsx';
import { alertBox } from '../../components/dialogs.js';
import { FormField, FormSection, inputClass } from '../../components/FormSection.jsx';
import MessageLine, { failure } from '../../components/MessageLine.jsx';
import Modal from '../../components/Modal.jsx';
import useAddOnce from '../../components/useAddOnce.js';
import {
  editorFields,
  OBJECT_KINDS,
  presetIndexFor,
  priorityValue,
  REGION_PLACEHOLDERS,
  STORAGE_KINDS,
  storageRecord,
  targetLocation,
  tiedAhead,
  WEBDAV_PRESETS,
} from '../../lib/storage.js';

const SECRET_PLACEHOLDER_NEW = '••••••••';
const SECRET_PLACEHOLDER_KEPT = '留空则保持不变';

// The account and secret fields of the kinds that log in, which close their part of the form.
const LOGIN_LABELS = {
  webdav: { account: '用户名 / 账号', accountPlaceholder: '网盘账号或邮箱', secret: '密码 / 应用密码' },
  object: { account: 'AccessKey / SecretID', accountPlaceholder: 'AKIDxxxxxxxxxxxxxxxx', secret: 'SecretKey' },
};
const loginLabels = (type) => (OBJECT_KINDS.includes(type) ? LOGIN_LABELS.object : LOGIN_LABELS[type]);

// The editor of a self-managed target: adds one (index -1) or changes the one at index.
export default function StorageEditor({ index, target, targets = [], onClose }) {
  const editing = index >= 0 && !!target;
  const [fields, setFields] = useState(() => editorFields(editing ? target : null));
  const [preset, setPreset] = useState(() => presetIndexFor(fields.endpoint));
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState('');
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState('');
  const addOnce = useAddOnce();

  const set = (name) => (e) => setFields((f) => ({ ...f, [name]: e.target.value }));

  // A WebDAV target starts at the preset shown as chosen: with no address yet it takes the
  // preset's own, so what is marked is what the test and the save send.
  const chooseKind = (value) =>
    setFields((f) => {
      if (value !== 'webdav' || f.endpoint) return { ...f, type: value };
      return { ...f, type: value, endpoint: WEBDAV_PRESETS[preset].address };
    });

  // An address typed over a preset's own is no longer that preset.
  const setEndpoint = (e) => {
    const endpoint = e.target.value;
    setFields((f) => ({ ...f, endpoint }));
    if (fields.type === 'webdav' && WEBDAV_PRESETS[preset].address && endpoint !== WEBDAV_PRESETS[preset].address) {
      setPreset(presetIndexFor(endpoint));
    }
  };

  // The record to send, or null after an alert about the priority.
  const record = () => {
    const priority = priorityValue(fields.priority);
    if (priority === null) {
      alertBox('写入优先级必须是 0 到 99 之间的整数');
      return null;
    }
    return storageRecord(fields, priority);
  };

  const browse = async () => {
    try {
      const chosen = await BrowseDirectory();
      if (chosen) setFields((f) => ({ ...f, path: chosen }));
    } catch {
      // A closed or failed folder dialog leaves the path as it was.
    }
  };

  const choosePreset = (i) => {
    setPreset(i);
    setFields((f) => ({ ...f, endpoint: WEBDAV_PRESETS[i].address }));
  };

  const test = async () => {
    const r = record();
    if (!r) return;
    setTesting(true);
    setTestResult('');
    try {
      await TestStorageConnection(r, editing ? index : -1);
      setTestResult('✓ 连接成功');
    } catch (err) {
      setTestResult(failureText('✗ 连接失败: ', err));
    } finally {
      setTesting(false);
    }
  };

  const submit = async () => {
    const r = record();
    if (!r) return;
    setSaving(true);
    setSaveError('');
    try {
      if (editing) await UpdateStorageTarget(index, r);
      else await addOnce(() => AddStorageTarget(r));
      await SaveConfig();
      onClose();
    } catch (err) {
      setSaveError(errorText(err));
      setSaving(false);
    }
  };

  const type = fields.type;
  // "0 为主存储" holds for the first target at 0 only: say so when this one would follow another.
  const ahead = tiedAhead(targets, editing ? index : -1, priorityValue(fields.priority));
  const presetEntry = WEBDAV_PRESETS[preset];
  const login = loginLabels(type);

  return (
    <Modal
      title={editing ? '编辑存储后端' : '添加存储后端'}
      width={640}
      onClose={onClose}
      footer={
        <div className="flex w-full items-center gap-2">
          {/* Beside its button: the result of a test shows where the click was. */}
          <div className="min-w-0 flex-1">
            {testResult && (
              <div
                role="status"
                data-testid="connection-test"
                className={`max-h-24 overflow-y-auto whitespace-pre-wrap rounded border px-3 py-1.5 text-sm [overflow-wrap:anywhere] ${
                  testResult.startsWith('✓')
                    ? 'border-green-200 bg-green-50 text-green-700'
                    : 'border-red-200 bg-red-50 text-red-700'
                }`}
              >
                {testResult}
              </div>
            )}
          </div>
          <Button onClick={onClose}>取消</Button>
          <Button running={testing} runningLabel="测试中..." onClick={test}>
            测试连接
          </Button>
          <Button kind="primary" running={saving} runningLabel="保存中..." onClick={submit}>
            确定
          </Button>
        </div>
      }
    >
      <MessageLine className="mb-4" message={saveError ? failure(saveError) : null} />
      <FormSection title="存储类型">
        <div className="grid grid-cols-3 gap-2" role="radiogroup" aria-label="存储类型">
          {STORAGE_KINDS.map((kind) => (
            <button
              key={kind.value}
              type="button"
              role="radio"
              aria-checked={type === kind.value}
              onClick={() => chooseKind(kind.value)}
              className={`rounded border px-3 py-2 text-left ${
                type === kind.value ? 'border-blue-500 bg-blue-50' : 'border-gray-200 hover:border-gray-300'
              }`}
            >
              <div className="text-sm font-medium text-gray-800">{kind.label}</div>
              <div className="text-xs text-gray-500">{kind.description}</div>
            </button>
          ))}
        </div>
      </FormSection>

      <div className="space-y-3">
        {(type === 'local' || type === 'smb') && (
          <div className="flex items-end gap-2">
            <div className="flex-1">
              <FormField label={type === 'local' ? '本地目录路径' : 'SMB 网络路径'}>
                <input
                  className={inputClass()}
                  value={fields.path}
                  placeholder={type === 'local' ? './backup' : '\\\\server\\share'}
                  onChange={set('path')}
                />
              </FormField>
            </div>
            {type === 'local' && <Button onClick={browse}>浏览...</Button>}
          </div>
        )}

        {type === 'webdav' && (
          <>
            <div>
              <div className="mb-1 text-sm text-gray-700">网盘类型</div>
              <div className="flex flex-wrap gap-2">
                {WEBDAV_PRESETS.map((p, i) => (
                  <button
                    key={p.label}
                    type="button"
                    aria-pressed={preset === i}
                    onClick={() => choosePreset(i)}
                    className={`rounded border px-3 py-1 text-sm ${
                      preset === i ? 'border-blue-500 bg-blue-50 text-blue-700' : 'border-gray-300 text-gray-700'
                    }`}
                  >
                    {p.label}
                  </button>
                ))}
              </div>
            </div>
            <FormField label="WebDAV 地址" hint={presetEntry.hint}>
              <input
                className={inputClass()}
                value={fields.endpoint}
                placeholder={presetEntry.address || 'https://...'}
                onChange={setEndpoint}
              />
            </FormField>
          </>
        )}

        {OBJECT_KINDS.includes(type) && (
          <>
            <FormField label="存储桶名称 (Bucket)">
              <input className={inputClass()} value={fields.bucket} placeholder="my-backup-bucket" onChange={set('bucket')} />
            </FormField>
            <FormField label="区域 (Region)">
              <input
                className={inputClass()}
                value={fields.region}
                placeholder={REGION_PLACEHOLDERS[type]}
                onChange={set('region')}
              />
            </FormField>
            <FormField label="Endpoint (可选)">
              <input className={inputClass()} value={fields.endpoint} placeholder="自定义端点" onChange={set('endpoint')} />
            </FormField>
          </>
        )}

        {login && (
          <>
            <FormField label={login.account}>
              <input
                className={inputClass()}
                value={fields.accessKey}
                placeholder={login.accountPlaceholder}
                onChange={set('accessKey')}
              />
            </FormField>
            <FormField label={login.secret}>
              <input
                type="password"
                autoComplete="new-password"
                className={inputClass()}
                value={fields.secretKey}
                placeholder={editing ? SECRET_PLACEHOLDER_KEPT : SECRET_PLACEHOLDER_NEW}
                onChange={set('secretKey')}
              />
            </FormField>
          </>
        )}
      </div>

      <div className="mt-4">
        <FormField
          label="写入优先级"
          hint="0 为主存储；数值越大越靠后。主存储写入失败时备份会自动切换到其他目标并提示。"
        >
          <input
            type="number"
            min={0}
            max={99}
            step={1}
            className={inputClass('w-28')}
            value={fields.priority}
            onChange={set('priority')}
          />
        </FormField>
        {ahead && (
          <div className="mt-1 text-xs text-amber-700" data-testid="priority-tie">
            {`已有存储后端使用优先级 ${ahead.priority}（${targetLocation(ahead)}），同优先级时列表中靠前者为主存储，此目标将作为备用。`}
          </div>
        )}
      </div>

    </Modal>
  );
}
