// The four figures: one column, two on a small window, four on a wide one.
function Tile({ label, value }) {
  return (
    <div className="rounded-lg border border-gray-200 bg-white p-4">
      <div className="text-xs text-gray-500">{label}</div>
      <div className="mt-1 truncate text-lg font-semibold text-gray-800" data-testid={`tile-${label}`}>
        {value}
      </div>
    </div>
  );
}

export default function FigureTiles({ dashboard }) {
  return (
    <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 xl:grid-cols-4">
      <Tile label="最后备份" value={dashboard.lastBackupTime} />
      <Tile label="备份数量" value={dashboard.totalCount} />
      <Tile label="备份总大小" value={dashboard.totalSize} />
      <Tile label="数据源" value={`${dashboard.sourceCount} 个`} />
    </div>
  );
}
