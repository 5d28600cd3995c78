import { Fragment, useCallback, useEffect, useState } from 'react';
import { DeleteSource, GetSources, SaveConfig } from '../../api/sources.js';
import Button from '../../components/Button.jsx';
import { confirmBox } from '../../components/dialogs.js';
import MessageLine from '../../components/MessageLine.jsx';
import useAction from '../../components/useAction.js';
import { useFrame } from '../../frame/FrameContext.js';
import { scheduleLines } from '../../lib/cron.js';
import { asList } from '../../lib/lists.js';
import { keepTimeWithDay, pathPieces } from '../../lib/paths.js';
import SourceEditor from './SourceEditor.jsx';

function ScheduleCell({ source }) {
  const file = source.type !== 'sqlserver';
  const lines = scheduleLines({ ...source, scheduleItems: asList(source.scheduleItems) });
  // A directory is always packed whole; the program lists its schedule as items too.
  if (file) lines.push('目录完整包');
  return (
    // Chinese words kept whole: a line breaks at its blanks and commas, never inside "周日".
    <div className="space-y-0.5 [word-break:keep-all]">
      {lines.map((line, i) => (
        <div key={i} className={i === lines.length - 1 && file ? 'text-gray-400' : ''}>
          {keepTimeWithDay(line)}
        </div>
      ))}
    </div>
  );
}

export default function SourcesPage() {
  const { openOnboarding } = useFrame();
  const [sources, setSources] = useState([]);
  // {mode: "sqlserver" | "file", index?, source?} while the editor is open.
  const [editor, setEditor] = useState(null);
  const remove = useAction('删除失败: ');

  const load = useCallback(() => {
    GetSources()
      .then((list) => setSources(asList(list)))
      .catch((err) => console.error('GetSources', err));
  }, []);
  useEffect(load, [load]);

  const closeEditor = () => {
    setEditor(null);
    load();
  };

  const removeAt = (index) => {
    if (!confirmBox('确定删除此数据源?')) return;
    remove
      .run(async () => {
        await DeleteSource(index);
        await SaveConfig();
      })
      .finally(load);
  };

  return (
    <div className="space-y-4">
      <div className="flex items-center justify-between">
        <h1 className="text-xl font-semibold text-gray-800">数据源管理</h1>
        <div className="flex gap-2">
          <Button onClick={openOnboarding}>首次配置向导</Button>
          <Button kind="primary" onClick={() => setEditor({ mode: 'sqlserver' })}>
            添加 SQL Server
          </Button>
          <Button kind="primary" onClick={() => setEditor({ mode: 'file' })}>
            添加文件目录
          </Button>
        </div>
      </div>
      <MessageLine message={remove.message} />
      <div className="overflow-hidden rounded-lg border border-gray-200 bg-white">
        <table className="w-full text-left text-sm">
          <thead className="bg-gray-50 text-gray-500">
            <tr>
              {['名称', '类型', '路径/数据库', '备份计划', '保留', '操作'].map((h) => (
                <th key={h} className="px-3 py-2 font-medium">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {sources.length === 0 && (
              <tr>
                <td colSpan={6} className="px-3 py-6 text-center text-gray-400">
                  暂无数据源
                </td>
              </tr>
            )}
            {sources.map((s, index) => (
              <tr key={`${index}:${s.name}`} className="border-t border-gray-100 align-top">
                <td className="px-3 py-2 text-gray-800 [overflow-wrap:anywhere]">{s.name}</td>
                <td className="px-3 py-2">
                  <span
                    className={`whitespace-nowrap rounded px-2 py-0.5 text-xs ${
                      s.type === 'sqlserver' ? 'bg-blue-50 text-blue-700' : 'bg-green-50 text-green-700'
                    }`}
                  >
                    {s.type === 'sqlserver' ? 'SQL Server' : '文件目录'}
                  </span>
                </td>
                <td className="max-w-[220px] px-3 py-2 text-gray-600 [overflow-wrap:break-word]">
                  {s.path
                    ? pathPieces(s.path).map((piece, i) => (
                        <Fragment key={i}>
                          {/* A box of its own: a folder's name wraps only when it alone is wider than the column. */}
                          <span className="inline-block max-w-full">{piece}</span>
                          <wbr />
                        </Fragment>
                      ))
                    : '-'}
                </td>
                <td className="px-3 py-2 text-gray-700">
                  <ScheduleCell source={s} />
                </td>
                <td className="whitespace-nowrap px-3 py-2">{`${typeof s.retain === 'number' ? s.retain : '-'} 份`}</td>
                <td className="whitespace-nowrap px-3 py-2">
                  <Button
                    kind="link"
                    onClick={() => setEditor({ mode: s.type === 'sqlserver' ? 'sqlserver' : 'file', index, source: s })}
                  >
                    编辑
                  </Button>
                  <Button kind="link" className="text-red-600" disabled={remove.running} onClick={() => removeAt(index)}>
                    删除
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {editor && <SourceEditor {...editor} onClose={closeEditor} />}
    </div>
  );
}
