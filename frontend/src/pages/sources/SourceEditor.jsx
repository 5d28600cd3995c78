import { useState } from 'react';
import { ArgumentError, integerArg } from '../../api/args.js';
import { errorText, failureText } from '../../api/bridge.js';
import {
  AddFileSource,
  AddSQLServerSource,
  BrowseDirectory,
  PreviewFileSource,
  PreviewSQLServerSource,
  SaveConfig,
  UpdateSource,
} from '../../api/sources.js';
import Button from '../../components/Button.jsx';
import { alertBox } from '../../components/dialogs.js';
import { FormField, FormSection, inputClass } from '../../components/FormSection.jsx';
import MessageLine, { failure, success } from '../../components/MessageLine.jsx';
import Modal from '../../components/Modal.jsx';
import useAddOnce from '../../components/useAddOnce.js';
import useSqlConnection from '../../components/useSqlConnection.js';
import {
  buildSchedules,
  DEFAULT_FILE_TIME,
  DEFAULT_SQL_TIME,
  editorPlan,
  planFitsSource,
  samePlan,
  scheduleUpdate,
} from '../../lib/cron.js';
import { toInteger } from '../../lib/numbers.js';
import { sqlServerSource } from '../../lib/sqlSource.js';
import DetectionResult from './DetectionResult.jsx';
import SchedulePlan from './SchedulePlan.jsx';

const MANUAL_HINT = '-- 请输入数据库名称，每行一个 --';

function initialPlan(mode, source) {
  const defaultTime = mode === 'sqlserver' ? DEFAULT_SQL_TIME : DEFAULT_FILE_TIME;
  return { hour: '02', minute: '00', type: 'full', ...editorPlan(source, defaultTime) };
}

// The manual database list: lines trimmed, without empty lines and the "--" hint lines.
const manualDatabases = (text) =>
  text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('--'));

// The editor of a source: adds a SQL Server or directory source (mode "sqlserver" or "file"), or,
// given the source and its index, changes its schedule and retention.
export default function SourceEditor({ mode, index, source, onClose }) {
  const editing = !!source;
  const sqlServer = mode === 'sqlserver';

  const [name, setName] = useState('');
  const [server, setServer] = useState('localhost');
  const [instance, setInstance] = useState('MSSQLSERVER');
  const sql = useSqlConnection();
  const [manual, setManual] = useState('');
  const [detecting, setDetecting] = useState(false);

  const [path, setPath] = useState('');
  const [fileCheck, setFileCheck] = useState(null);
  const [checking, setChecking] = useState(false);

  // The plan as opened: saving it unchanged keeps the source's stored schedules as they are.
  const [openedPlan] = useState(() => initialPlan(mode, source));
  const [plan, setPlan] = useState(openedPlan);
  const [fits] = useState(() => !source || planFitsSource(source, openedPlan, sqlServer));
  const [retain, setRetain] = useState(source && source.retain ? String(source.retain) : '30');
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState(null);
  const addOnce = useAddOnce();

  const detect = async () => {
    if (sql.authMissing) {
      alertBox('SQL 认证必须输入用户名和密码');
      return;
    }
    sql.clearPreview();
    setDetecting(true);
    try {
      const answer = await PreviewSQLServerSource(
        sqlServerSource({ name: name || 'preview', server, instance, ...sql.account, retain: toInteger(retain) }),
      );
      const found = sql.showPreview(answer);
      if (!name.trim() && found.length) setName(`${server}\\${instance} - 数据库备份`);
    } catch (err) {
      alertBox('自动检测失败，请在手动输入栏填入数据库名称\n\n' + errorText(err));
      setManual(MANUAL_HINT + '\n');
    } finally {
      setDetecting(false);
    }
  };

  const browse = async () => {
    try {
      const chosen = await BrowseDirectory();
      if (chosen) {
        setPath(chosen);
        setFileCheck(null);
        if (!name.trim()) setName('文件目录备份');
      }
    } catch (err) {
      setFileCheck(failure(errorText(err)));
    }
  };

  const precheck = async () => {
    if (!path.trim()) {
      setFileCheck(failure('请输入目录路径'));
      return;
    }
    setChecking(true);
    setFileCheck(null);
    try {
      const r = (await PreviewFileSource(path)) || {};
      setFileCheck(success(`目录可读取，当前第一层包含 ${r.count} 个文件，约 ${r.size}。`));
    } catch (err) {
      setFileCheck(failure(errorText(err)));
    } finally {
      setChecking(false);
    }
  };

  // The call to make, or null after an alert; retention is checked last.
  const prepare = () => {
    if (!plan.points.length) {
      alertBox('请至少添加一个备份时间');
      return null;
    }
    const retainValue = () => integerArg(retain, '最多保留备份份数');
    if (editing) {
      const r = retainValue();
      const schedules = scheduleUpdate(source, openedPlan, plan, sqlServer);
      return () => UpdateSource({ index, ...schedules, retain: r });
    }
    const built = buildSchedules(plan.points, { ...plan, sqlServer });
    if (!name.trim()) {
      alertBox('请输入名称');
      return null;
    }
    if (sqlServer) {
      if (sql.authMissing) {
        alertBox('SQL 认证必须输入用户名和密码');
        return null;
      }
      let databases = sql.databases.filter((d) => sql.selected.includes(d));
      if (!databases.length && manual.trim()) databases = manualDatabases(manual);
      if (!databases.length) {
        alertBox('请选择或输入至少一个数据库');
        return null;
      }
      const r = retainValue();
      return () => AddSQLServerSource(sqlServerSource({ name, server, instance, ...sql.account, databases, ...built, retain: r }));
    }
    if (!path.trim()) {
      alertBox('请输入目录路径');
      return null;
    }
    const r = retainValue();
    return () => AddFileSource({ name, path, schedule: built.schedule, retain: r });
  };

  const submit = async () => {
    let change;
    try {
      change = prepare();
    } catch (err) {
      if (!(err instanceof ArgumentError)) throw err;
      alertBox(err.message);
      return;
    }
    if (!change) return;
    setSaving(true);
    setSaveError(null);
    try {
      if (editing) await change();
      else await addOnce(change);
      await SaveConfig();
      onClose();
    } catch (err) {
      setSaveError(failure(failureText('保存失败: ', err)));
      setSaving(false);
    }
  };

  const title = editing
    ? `编辑数据源: ${source.name}`
    : sqlServer
      ? '添加 SQL Server 数据源'
      : '添加文件目录数据源';

  return (
    <Modal
      title={title}
      onClose={onClose}
      footer={
        <div className="flex w-full items-center gap-2">
          <div className="min-w-0 flex-1">
            <MessageLine message={saveError} />
          </div>
          <Button onClick={onClose}>取消</Button>
          <Button kind="primary" running={saving} runningLabel="保存中..." onClick={submit}>
            {editing ? '保存' : '确定'}
          </Button>
        </div>
      }
    >
      <FormSection title="基本信息">
        {editing ? (
          <>
            <FormField label="类型">
              <input className={inputClass()} readOnly value={sqlServer ? 'SQL Server' : '文件目录'} />
            </FormField>
            <FormField label="路径/数据库">
              <input className={inputClass()} readOnly value={source.path || ''} />
            </FormField>
          </>
        ) : (
          <>
            <FormField label="名称">
              <input
                className={inputClass()}
                value={name}
                placeholder={sqlServer ? '我的数据库' : '项目文件'}
                onChange={(e) => setName(e.target.value)}
              />
            </FormField>
            {sqlServer ? (
              <>
                <div className="grid grid-cols-2 gap-3">
                  <FormField label="服务器">
                    <input className={inputClass()} value={server} onChange={(e) => setServer(e.target.value)} />
                  </FormField>
                  <FormField label="实例">
                    <input
                      className={inputClass()}
                      value={instance}
                      placeholder="默认实例留空"
                      onChange={(e) => setInstance(e.target.value)}
                    />
                  </FormField>
                </div>
                <div>
                  <div className="mb-1 text-sm text-gray-700">认证方式</div>
                  <div className="flex gap-4 text-sm">
                    {[
                      ['windows', 'Windows 认证'],
                      ['sql', 'SQL 认证'],
                    ].map(([key, label]) => (
                      <label key={key} className="flex items-center gap-1">
                        <input type="radio" name="auth" checked={sql.auth === key} onChange={() => sql.setAuth(key)} />
                        {label}
                      </label>
                    ))}
                  </div>
                </div>
                {sql.auth === 'sql' && (
                  <div className="grid grid-cols-2 gap-3">
                    <FormField label="用户名">
                      <input className={inputClass()} value={sql.user} onChange={(e) => sql.setUser(e.target.value)} />
                    </FormField>
                    <FormField label="密码">
                      <input
                        type="password"
                        className={inputClass()}
                        value={sql.password}
                        onChange={(e) => sql.setPassword(e.target.value)}
                      />
                    </FormField>
                  </div>
                )}
                <div>
                  <Button running={detecting} runningLabel="检测中..." onClick={detect}>
                    检测数据库
                  </Button>
                </div>
                {sql.preview && (
                  <DetectionResult preview={sql.preview} databases={sql.databases} selected={sql.selected} setSelected={sql.setSelected} />
                )}
                <FormField label="或手动输入数据库 (每行一个)">
                  <textarea
                    className={`${inputClass()} h-20 font-mono`}
                    value={manual}
                    placeholder={'ERP_DB\nHR_DB'}
                    onChange={(e) => setManual(e.target.value)}
                  />
                </FormField>
              </>
            ) : (
              <>
                <div className="flex items-end gap-2">
                  <div className="flex-1">
                    <FormField label="目录路径">
                      <input
                        className={inputClass()}
                        value={path}
                        placeholder="D:\重要数据"
                        onChange={(e) => {
                          setPath(e.target.value);
                          setFileCheck(null);
                        }}
                      />
                    </FormField>
                  </div>
                  <Button onClick={browse}>浏览</Button>
                  <Button running={checking} runningLabel="检查中..." onClick={precheck}>
                    预检查
                  </Button>
                </div>
                <MessageLine message={fileCheck} />
              </>
            )}
          </>
        )}
      </FormSection>
      <SchedulePlan
        plan={plan}
        setPlan={setPlan}
        sqlServer={sqlServer}
        stored={fits ? null : source}
        changed={!samePlan(openedPlan, plan)}
      />
      <FormSection title="保留策略">
        <div className="flex items-center gap-2">
          <label className="text-sm text-gray-700" htmlFor="retain">
            最多保留备份份数
          </label>
          <input
            id="retain"
            type="number"
            min={1}
            max={999}
            className={inputClass('w-24')}
            value={retain}
            onChange={(e) => setRetain(e.target.value)}
          />
          <span className="text-sm text-gray-700">份</span>
        </div>
        <div className="text-xs text-gray-500">每天全量一次时 30 份约等于 30 天；容量约为单份大小 × 保留份数。</div>
      </FormSection>
    </Modal>
  );
}
