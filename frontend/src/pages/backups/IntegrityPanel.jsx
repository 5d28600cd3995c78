// "数据库完整性检查": DBCC CHECKDB over the databases of one SQL Server source.
import { useState } from 'react';
import { CheckDatabaseIntegrity } from '../../api/backups.js';
import { errorText, failureText } from '../../api/bridge.js';
import Button from '../../components/Button.jsx';
import Card from '../../components/Card.jsx';
import { inputClass } from '../../components/FormSection.jsx';
import { asList } from '../../lib/lists.js';

const WORDS = { pass: '通过', fail: '失败' };

export default function IntegrityPanel({ notify }) {
  const [name, setName] = useState('');
  const [physicalOnly, setPhysicalOnly] = useState(true);
  const [checking, setChecking] = useState(false);
  const [summary, setSummary] = useState(null);

  const check = async () => {
    if (name.trim() === '') {
      notify('warning', '请先选择要检查的数据源');
      return;
    }
    setChecking(true);
    try {
      const s = await CheckDatabaseIntegrity(name.trim(), physicalOnly);
      setSummary(s);
      if (s && s.healthy) notify('success', `完整性检查通过：${s.passed} 个数据库正常`);
      else notify('error', `完整性检查发现 ${s ? s.failed : 0} 个数据库存在错误，请查看详情`);
    } catch (err) {
      notify('error', failureText('完整性检查失败: ', err));
    } finally {
      setChecking(false);
    }
  };

  return (
    <Card title="数据库完整性检查">
      <div className="mb-2 text-xs text-gray-500">用 DBCC CHECKDB 检查一致性；「仅物理检查」更快，适合日常巡检。</div>
      <div className="flex flex-wrap items-center gap-3 text-sm">
        <input
          className={inputClass('w-full max-w-md')}
          placeholder="SQL Server 数据源名称（与数据源管理中的名称一致）"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <label className="flex items-center gap-2">
          <input type="checkbox" checked={physicalOnly} onChange={(e) => setPhysicalOnly(e.target.checked)} />
          仅物理检查（PHYSICAL_ONLY）
        </label>
        <Button kind="primary" running={checking} runningLabel="检查中..." onClick={check}>
          开始检查
        </Button>
      </div>
      {summary && (
        <div
          className={`mt-3 rounded border p-2 text-sm ${summary.healthy ? 'border-green-200 bg-green-50 text-green-700' : 'border-red-200 bg-red-50 text-red-700'}`}
          data-testid="integrity-result"
        >
          <div className="font-medium">
            {`${summary.healthy ? '全部通过' : '存在一致性错误'}：通过 ${summary.passed}，失败 ${summary.failed}，跳过 ${summary.skipped}，耗时 ${summary.elapsed}`}
          </div>
          <ul className="mt-1 space-y-0.5">
            {asList(summary.results).map((r, i) => (
              <li key={i}>
                {`[${WORDS[r.status] || '跳过'}] ${r.database}：${r.detail || ''}（${r.duration}）`}
                {r.remedy && <div className="pl-4 text-xs">{`建议：${r.remedy}`}</div>}
              </li>
            ))}
          </ul>
        </div>
      )}
    </Card>
  );
}
