// The bodies of the wizard's five steps; the wizard (OnboardingOverlay.jsx) owns their state.
import { inputClass } from '../../components/FormSection.jsx';
import { asList } from '../../lib/lists.js';
import { fullModeWord } from '../../lib/onboarding.js';
import { modeLabel, permissionReason, readPermission } from '../../lib/sqlPreview.js';

const CHECK_STATUS = {
  pass: ['通过', 'text-green-700'],
  warning: ['提醒', 'text-amber-600'],
};

export function Environment({ preflight, checking, instances, chosen, setChosen, disabled }) {
  const checks = asList(preflight && preflight.checks);
  return (
    <div className="space-y-3">
      <p className="text-gray-600">将扫描本机注册表和 SQL Server Windows 服务。未运行或检测失败的实例仍会保留，并显示原因。</p>
      {checking && !preflight && (
        <div className="rounded border border-gray-200 bg-gray-50 px-3 py-2 text-gray-500">正在检查运行环境...</div>
      )}
      {checks.length > 0 && (
        <div className="grid grid-cols-2 gap-2" aria-label="环境检查">
          {checks.map((c, i) => {
            const [word, colour] = CHECK_STATUS[c.status] || ['失败', 'text-red-600'];
            return (
              <div key={c.code || i} className="rounded border border-gray-200 px-3 py-2" data-check={c.code}>
                <div className="flex items-center justify-between">
                  <span className="font-medium text-gray-800">{c.name}</span>
                  <span className={`text-xs ${colour}`}>{word}</span>
                </div>
                <div className="text-xs text-gray-600">{c.summary}</div>
                {c.action && <div className="text-xs text-gray-400">{c.action}</div>}
              </div>
            );
          })}
        </div>
      )}
      <div role="radiogroup" aria-label="SQL Server 实例" className="space-y-1">
        {instances.map((inst) => (
          <label key={inst.name} className="flex items-start gap-2 rounded border border-gray-200 px-3 py-2">
            <input
              type="radio"
              name="instance"
              className="mt-1"
              checked={chosen === inst.name}
              disabled={disabled}
              onChange={() => setChosen(inst.name)}
              aria-label={inst.name}
            />
            <span>
              <span className="block text-gray-800">{inst.name}</span>
              <span className="block text-xs text-gray-500">
                {(inst.serviceName || '注册表实例') + (inst.error ? ` · ${inst.error}` : '')}
              </span>
            </span>
          </label>
        ))}
        {!checking && instances.length === 0 && (
          <div className="text-gray-500">未发现本机实例，可稍后从数据源页面手工添加。</div>
        )}
      </div>
    </div>
  );
}

export function Connect({ instance, auth, setAuth, user, setUser, password, setPassword }) {
  return (
    <div className="space-y-3">
      <div className="text-gray-700">{`实例：${instance ? instance.name : ''}`}</div>
      <div className="flex gap-4">
        {[
          ['windows', 'Windows 集成认证'],
          ['sql', 'SQL 认证'],
        ].map(([key, label]) => (
          <label key={key} className="flex items-center gap-1">
            <input type="radio" name="wizard-auth" checked={auth === key} onChange={() => setAuth(key)} />
            {label}
          </label>
        ))}
      </div>
      {auth === 'sql' && (
        <div className="grid grid-cols-2 gap-3">
          <input className={inputClass()} placeholder="SQL 用户名" value={user} onChange={(e) => setUser(e.target.value)} />
          <input
            className={inputClass()}
            type="password"
            placeholder="SQL 密码"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
      )}
    </div>
  );
}

export function ChooseDatabases({ preview, databases, chosen, setChosen }) {
  const denied = new Map();
  for (const record of asList(preview.backupPermissions)) {
    const p = readPermission(record);
    // The reason in the page's words: the record's message is the checker's own English.
    if (!p.allowed) denied.set(p.database, p.message ? permissionReason(p) : '当前账号没有备份权限');
  }
  const mode = preview.compatibilityMode ? modeLabel(preview.compatibilityMode) : preview.legacyMode ? '兼容模式' : '标准模式';
  const toggle = (db) =>
    setChosen(chosen.includes(db) ? chosen.filter((d) => d !== db) : databases.filter((d) => d === db || chosen.includes(d)));
  return (
    <div className="space-y-3">
      <div className="space-y-1 rounded border border-gray-200 bg-gray-50 px-3 py-2">
        <div className="text-gray-700">{`SQL Server：${preview.serverVersion || '版本未知'} · ${mode}`}</div>
        {asList(preview.warnings).map((w, i) => (
          <div key={i} className="text-amber-600">
            {w}
          </div>
        ))}
        {[...denied].map(([db, reason]) => (
          <div key={db} className="text-red-600">{`${db}：${reason}`}</div>
        ))}
      </div>
      <p className="text-gray-600">只勾选需要保护的业务数据库，向导不会默认全选。</p>
      <div className="grid grid-cols-2 gap-1">
        {databases.map((db) => {
          const reason = denied.get(db);
          return (
            <label key={db} title={reason} className={`flex items-center gap-2 ${reason ? 'text-red-600' : 'text-gray-800'}`}>
              <input type="checkbox" disabled={!!reason} checked={chosen.includes(db)} onChange={() => toggle(db)} />
              {reason ? `${db} · 权限不足` : db}
            </label>
          );
        })}
      </div>
    </div>
  );
}

export function Policy({ summary, mode, note, fullTime, setFullTime, diffTimes, setDiffTimes, disabled }) {
  const setAt = (i, value) => setDiffTimes(diffTimes.map((t, j) => (j === i ? value : t)));
  return (
    <div className="space-y-3">
      <div className="rounded border border-blue-200 bg-blue-50 px-3 py-2 text-blue-800">
        <div data-testid="policy-summary">{summary}</div>
        {note && <div className="mt-1 text-xs">{note}</div>}
      </div>
      <div className="rounded border border-gray-200 px-3 py-2">
        <div className="mb-1 text-gray-700">{`全量时间 · ${fullModeWord(mode)}`}</div>
        <input
          type="time"
          aria-label="全量时间"
          className={inputClass('w-32')}
          value={fullTime}
          disabled={disabled}
          onChange={(e) => setFullTime(e.target.value)}
        />
      </div>
      <div className="rounded border border-gray-200 px-3 py-2">
        <div className="mb-1 text-gray-700">差异时间 · 每日</div>
        <div className="space-y-1">
          {diffTimes.map((t, i) => (
            <div key={i} className="flex items-center gap-2">
              <input
                type="time"
                aria-label={`差异时间 ${i + 1}`}
                className={inputClass('w-32')}
                value={t}
                disabled={disabled}
                onChange={(e) => setAt(i, e.target.value)}
              />
              <button
                type="button"
                title="删除该时间"
                aria-label={`删除差异时间 ${i + 1}`}
                disabled={disabled || diffTimes.length <= 1}
                onClick={() => setDiffTimes(diffTimes.filter((_, j) => j !== i))}
                className="h-7 w-7 rounded border border-gray-300 text-gray-600 disabled:opacity-40"
              >
                −
              </button>
            </div>
          ))}
        </div>
        <button
          type="button"
          disabled={disabled}
          className="mt-1 text-blue-600 hover:underline disabled:opacity-50"
          onClick={() => setDiffTimes([...diffTimes, '12:00'])}
        >
          + 添加差异时间
        </button>
      </div>
      <p className="text-xs text-gray-500">
        默认开启压缩、加密和无变化跳过。该建议是白天业务的三个保护点，不代表全天固定两小时 RPO。
      </p>
    </div>
  );
}

export function Verify({ saved, result }) {
  return (
    <div className="space-y-3">
      <p className="text-gray-700">
        配置已保存。执行一次真实全量备份，并验证非零文件、上传、对象可见性、SHA256 和服务端记录。
      </p>
      {saved && !result && (
        <div className="rounded border border-amber-200 bg-amber-50 px-3 py-2 text-amber-700">
          首次备份可能持续较长时间，请保持客户端和 SQL Server 正常运行。
        </div>
      )}
      {result && (
        <div
          role="status"
          className={`rounded border px-3 py-2 ${
            result.success ? 'border-green-200 bg-green-50 text-green-700' : 'border-red-200 bg-red-50 text-red-700'
          }`}
        >
          {result.message}
        </div>
      )}
    </div>
  );
}
