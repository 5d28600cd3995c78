// The filter bar, the day groups of the current page with their rows, and the pager.
import { useEffect, useMemo } from 'react';
import Button from '../../components/Button.jsx';
import { inputClass } from '../../components/FormSection.jsx';
import {
  clockOf,
  dateOf,
  dateSummary,
  filterRows,
  groupByDate,
  isDiff,
  pageOf,
  rowWarnings,
  storagePlace,
} from '../../lib/backups.js';
import { formatTime } from '../../lib/time.js';
import { Spinner } from './parts.jsx';

const PILL = {
  local: 'bg-gray-100 text-gray-700 ring-gray-300',
  smb: 'bg-teal-50 text-teal-700 ring-teal-200',
  cos: 'bg-sky-50 text-sky-700 ring-sky-200',
  oss: 'bg-orange-50 text-orange-700 ring-orange-200',
  kodo: 'bg-cyan-50 text-cyan-700 ring-cyan-200',
  s3: 'bg-yellow-50 text-yellow-800 ring-yellow-200',
  webdav: 'bg-purple-50 text-purple-700 ring-purple-200',
};
const OTHER_PILL = 'bg-slate-100 text-slate-600 ring-slate-200';
const SOURCES = { manual: '手动', auto: '自动' };
// Column widths after the name's, which takes the rest: the wide set from 1280 px, a narrower one
// below it, so that a row shows its name, time and actions in the desktop window's 960 px without
// scrolling sideways. The time column holds "23:59:59" whole at either size; the kind and the
// storage place wrap inside theirs rather than being cut.
const COLUMNS = [
  ['类型', 'w-[88px] xl:w-[156px]'],
  ['来源', 'w-[52px] xl:w-[60px]'],
  ['存储位置', 'w-[136px] xl:w-[200px]'],
  ['大小', 'w-[76px] xl:w-[90px]'],
  ['时间', 'w-[80px] xl:w-[84px]'],
];
const ACTIONS_WIDTH = 'w-[120px] xl:w-[130px]';

// The storage's name as a pill and its folder, bucket or address under it, both whole.
function StoragePlace({ label, type }) {
  const { name, where } = storagePlace(label);
  return (
    <>
      <span className={`inline-block max-w-full rounded-full px-2 py-0.5 text-xs ring-1 [overflow-wrap:anywhere] ${PILL[type] || OTHER_PILL}`}>
        {name}
      </span>
      {where && <div className="mt-0.5 text-xs text-gray-500 [overflow-wrap:anywhere]">{where}</div>}
    </>
  );
}

export default function BackupList({
  rows,
  notice,
  search,
  setSearch,
  typeFilter,
  setTypeFilter,
  pageSize,
  setPageSize,
  page,
  setPage,
  openGroups,
  setOpenGroups,
  onRefresh,
  busyId,
  rowsLocked,
  onRestore,
  onDelete,
  pending = new Map(),
}) {
  const filtered = useMemo(() => filterRows(rows, search, typeFilter), [rows, search, typeFilter]);
  const current = pageOf(filtered, page, pageSize);
  const groups = groupByDate(current.rows);
  const filtering = search !== '' || typeFilter !== 'all';

  // Clamp a page number left beyond the last page (rows gone after a deletion).
  useEffect(() => {
    if (page !== current.page) setPage(current.page);
  }, [page, current.page, setPage]);

  // A search or type filter shows every date it matched.
  useEffect(() => {
    if (filtering) setOpenGroups(new Set(filtered.map(dateOf)));
  }, [filtering, filtered, setOpenGroups]);

  const byDate = useMemo(() => {
    const m = new Map();
    for (const g of groupByDate(filtered)) m.set(g.date, g.rows);
    return m;
  }, [filtered]);

  const toggle = (date) => {
    const next = new Set(openGroups);
    if (next.has(date)) next.delete(date);
    else next.add(date);
    setOpenGroups(next);
  };

  const emptyText = notice && notice.kind === 'error' ? notice.text : '暂无备份';

  return (
    <div className="space-y-3">
      <div className="flex flex-wrap items-center gap-2">
        <input
          className={inputClass('w-full max-w-xs')}
          placeholder="搜索文件名、存储位置..."
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setPage(1);
          }}
        />
        <select
          aria-label="类型"
          className={inputClass('w-auto')}
          value={typeFilter}
          onChange={(e) => {
            setTypeFilter(e.target.value);
            setPage(1);
          }}
        >
          <option value="all">全部类型</option>
          <option value="full">全量</option>
          <option value="diff">SQL 差异</option>
        </select>
        <select
          aria-label="每页条数"
          title="每页条数"
          className={inputClass('w-auto')}
          value={pageSize}
          onChange={(e) => {
            setPageSize(Number(e.target.value));
            setPage(1);
          }}
        >
          {[20, 50, 100].map((n) => (
            <option key={n} value={n}>{`每页 ${n} 条`}</option>
          ))}
        </select>
        <Button onClick={onRefresh}>刷新列表</Button>
        <span className="text-sm text-gray-500">{`共 ${filtered.length} 条`}</span>
      </div>

      {current.rows.length === 0 ? (
        <div className="whitespace-pre-wrap rounded-lg border border-dashed border-gray-300 bg-white p-8 text-center text-sm text-gray-500 [overflow-wrap:anywhere]">
          {emptyText}
        </div>
      ) : (
        <div className="space-y-2">
          <div className="flex gap-2">
            <Button kind="link" className="px-0" onClick={() => setOpenGroups(new Set(groups.map((g) => g.date)))}>
              展开本页
            </Button>
            <Button kind="link" className="px-0" onClick={() => setOpenGroups(new Set())}>
              全部收起
            </Button>
          </div>
          {groups.map((g) => {
            const all = byDate.get(g.date) || g.rows;
            const open = openGroups.has(g.date);
            return (
              <div key={g.date} className="rounded-lg border border-gray-200 bg-white">
                <button
                  type="button"
                  aria-expanded={open}
                  data-testid="day-group"
                  className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-gray-50"
                  onClick={() => toggle(g.date)}
                >
                  <span className={`inline-block text-xs text-gray-400 transition-transform ${open ? 'rotate-90' : ''}`}>▶</span>
                  <span className="font-medium text-gray-800">{g.date}</span>
                  <span className="text-gray-500">
                    {`共 ${all.length} 条`}
                    {g.rows.length < all.length ? `（本页 ${g.rows.length} 条）` : ''}
                  </span>
                  <span className="ml-auto hidden text-xs text-gray-400 lg:inline">{dateSummary(all)}</span>
                </button>
                {open && (
                  <div className="overflow-x-auto border-t border-gray-100">
                    <table className="w-full min-w-[640px] table-fixed text-left text-sm">
                      <colgroup>
                        <col />
                        {COLUMNS.map(([h, w]) => (
                          <col key={h} className={w} />
                        ))}
                        <col className={ACTIONS_WIDTH} />
                      </colgroup>
                      <thead className="text-xs text-gray-500">
                        <tr>
                          {['文件名', ...COLUMNS.map(([h]) => h)].map((h) => (
                            <th key={h} className="truncate px-2 py-1 font-medium">
                              {h}
                            </th>
                          ))}
                          <th className="sticky right-0 bg-white px-2 py-1 font-medium">操作</th>
                        </tr>
                      </thead>
                      <tbody>
                        {g.rows.map((r) => (
                          <tr
                            key={r.id}
                            className={`border-t border-gray-100 ${pending.has(r.key) ? 'bg-amber-50' : ''}`}
                            data-testid="backup-row"
                            data-pending={pending.has(r.key) ? 'true' : undefined}
                          >
                            <td className="px-2 py-1" title={r.name}>
                              <div className="flex min-w-0 items-center gap-1">
                                {pending.has(r.key) && (
                                  <span
                                    className="shrink-0 rounded bg-amber-100 px-1.5 py-0.5 text-xs text-amber-800"
                                    title={`将于 ${formatTime(pending.get(r.key))} 自动删除`}
                                  >
                                    待删除
                                  </span>
                                )}
                                {rowWarnings(r).map((w) => (
                                  <span
                                    key={w.label}
                                    className="shrink-0 rounded bg-amber-100 px-1.5 py-0.5 text-xs text-amber-800"
                                    title={w.title}
                                    data-testid="backup-row-warning"
                                  >
                                    {w.label}
                                  </span>
                                ))}
                                <span className="truncate font-mono text-xs">{r.name}</span>
                              </div>
                            </td>
                            <td className="px-2 py-1">
                              <span
                                data-testid="backup-kind"
                                className={`inline-block max-w-full rounded px-1.5 py-0.5 text-xs [overflow-wrap:anywhere] ${
                                  isDiff(r) ? 'bg-indigo-100 text-indigo-700' : 'bg-gray-100 text-gray-700'
                                }`}
                              >
                                {r.type}
                              </span>
                            </td>
                            <td className="truncate px-2 py-1">{SOURCES[r.backupSource] || '-'}</td>
                            <td className="px-2 py-1" data-testid="backup-place">
                              <StoragePlace label={r.sourceName} type={r.storageType} />
                            </td>
                            <td className="truncate px-2 py-1" title={r.size}>
                              {r.size}
                            </td>
                            <td className="whitespace-nowrap px-2 py-1 tabular-nums">{clockOf(r)}</td>
                            <td className="sticky right-0 bg-white px-2 py-1">
                              <div className="flex gap-1">
                                <Button className="px-2 py-0.5" disabled={rowsLocked} onClick={() => onRestore(r)}>
                                  恢复
                                </Button>
                                <Button
                                  kind="danger"
                                  className="px-2 py-0.5"
                                  disabled={rowsLocked || pending.has(r.key)}
                                  title={pending.has(r.key) ? '已在待删除清单中，可在上方撤销删除' : undefined}
                                  aria-label="删除"
                                  onClick={() => onDelete(r)}
                                >
                                  {busyId === r.id ? <Spinner /> : '删除'}
                                </Button>
                              </div>
                            </td>
                          </tr>
                        ))}
                      </tbody>
                    </table>
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}

      {filtered.length > 0 && (
        <div className="flex flex-wrap items-center gap-2 text-sm text-gray-600" data-testid="pager">
          <span>
            {`共 ${filtered.length} 条，第 ${current.page} / ${current.pages} 页`}
            {filtered.length > pageSize ? `（本页 ${current.rows.length} 条）` : ''}
          </span>
          <span className="flex-1" />
          <Button disabled={current.page <= 1} onClick={() => setPage(1)}>
            首页
          </Button>
          <Button disabled={current.page <= 1} onClick={() => setPage(current.page - 1)}>
            上一页
          </Button>
          <Button disabled={current.page >= current.pages} onClick={() => setPage(current.page + 1)}>
            下一页
          </Button>
          <Button disabled={current.page >= current.pages} onClick={() => setPage(current.pages)}>
            末页
          </Button>
        </div>
      )}
    </div>
  );
}
