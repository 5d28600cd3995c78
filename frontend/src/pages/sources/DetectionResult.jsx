import { asList } from '../../lib/lists.js';
import { accountFacts, modeLabel, permissionReason, readPermission, versionLine } from '../../lib/sqlPreview.js';

const DENIED_NOTE =
  '权限不足表示当前账号可以连接 SQL Server，但不能执行数据库备份。请为该账号授予 sysadmin、目标数据库 db_owner/db_backupoperator，或单独授予 BACKUP DATABASE 权限。';

// What "检测数据库" found: the databases to tick, the result box, the warnings and the backup
// permission of each database.
export default function DetectionResult({ preview, databases, selected, setSelected }) {
  const legacy = preview.legacyMode === true;
  const permissions = asList(preview.backupPermissions).map(readPermission);
  const allowed = permissions.filter((p) => p.allowed).length;
  const denied = permissions.length - allowed;
  const toggle = (db) =>
    setSelected(selected.includes(db) ? selected.filter((d) => d !== db) : databases.filter((d) => d === db || selected.includes(d)));

  return (
    <div className="space-y-3">
      {databases.length > 0 && (
        <div>
          <div className="mb-1 flex items-center gap-3 text-sm text-gray-700">
            <span>检测到的数据库（可多选）</span>
            <button type="button" className="text-blue-600 hover:underline" onClick={() => setSelected([...databases])}>
              全选
            </button>
            <button type="button" className="text-blue-600 hover:underline" onClick={() => setSelected([])}>
              清空
            </button>
          </div>
          <div className="grid grid-cols-3 gap-1 rounded border border-gray-200 p-2">
            {databases.map((db) => (
              <label key={db} className="flex items-center gap-2 text-sm text-gray-800">
                <input type="checkbox" checked={selected.includes(db)} onChange={() => toggle(db)} />
                {db}
              </label>
            ))}
          </div>
        </div>
      )}
      <div
        data-testid="detect-result"
        className={`rounded border px-3 py-2 text-sm ${
          legacy ? 'border-amber-200 bg-amber-50 text-amber-800' : 'border-green-200 bg-green-50 text-green-800'
        }`}
      >
        <div>{preview.message || `连接成功，发现 ${databases.length} 个数据库`}</div>
        <div className="mt-1 text-xs">
          {`版本: ${versionLine(preview.serverVersion)} | 模式: ${modeLabel(preview.compatibilityMode)}`}
        </div>
        {legacy && <div className="mt-1 text-xs">已启用旧版兼容检测，建议使用 sa / sysadmin / db_owner 账号。</div>}
      </div>
      {asList(preview.warnings).map((w, i) => (
        <div key={i} className="rounded border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">
          {w}
        </div>
      ))}
      {permissions.length > 0 && (
        <div className="rounded border border-gray-200">
          <div className="flex items-center justify-between border-b border-gray-200 bg-gray-50 px-3 py-2 text-sm">
            <span className="font-medium text-gray-700">备份权限检查</span>
            <span className="text-gray-500">{`可备份 ${allowed} 个，权限不足 ${denied} 个`}</span>
          </div>
          <table className="w-full text-sm" aria-label="备份权限检查">
            <tbody>
              {permissions.map((p, i) => {
                const facts = accountFacts(p);
                return (
                  <tr key={i} className="border-t border-gray-100 align-top first:border-t-0">
                    <td className="px-3 py-1.5 text-gray-800">{p.database}</td>
                    <td className={`whitespace-nowrap px-3 py-1.5 ${p.allowed ? 'text-green-700' : 'text-red-600'}`}>
                      {p.allowed ? '可备份' : '权限不足'}
                    </td>
                    <td className="px-3 py-1.5 text-gray-600">
                      <div>{permissionReason(p)}</div>
                      {facts && <div className="text-xs text-gray-400">{facts}</div>}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          {denied > 0 && (
            <div className="border-t border-gray-200 px-3 py-2 text-xs text-gray-500">
              {DENIED_NOTE}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
