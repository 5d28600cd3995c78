import { useEffect, useRef, useState } from 'react';
import { errorText, failureText } from '../api/bridge.js';
import { SaveConfig } from '../api/frame.js';

const DOT = {
  running: 'bg-blue-500 animate-pulse',
  error: 'bg-red-500',
  paused: 'bg-yellow-400',
  idle: 'bg-green-500',
};
const TEXT = {
  running: 'text-blue-600',
  error: 'text-red-600',
  paused: 'text-yellow-600',
  idle: 'text-gray-600',
};

// The run status and the manual commit of the editable configuration. A failed save stays shown
// beside the button until the next save: a person who saw nothing would believe the edits kept.
export default function StatusBar({ runState, statusText, onSaved }) {
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [failure, setFailure] = useState('');
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);

  const save = async () => {
    setSaving(true);
    setFailure('');
    try {
      await SaveConfig();
      setSaved(true);
      if (onSaved) onSaved();
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setSaved(false), 800);
    } catch (err) {
      setFailure(failureText('保存失败: ', err));
    } finally {
      setSaving(false);
    }
  };

  const state = DOT[runState] ? runState : 'idle';
  return (
    // A long status (a moved configuration's path) wraps and the bar grows with it; the button
    // keeps its one line.
    <div className="flex min-h-10 shrink-0 items-center gap-2 border-b border-gray-200 bg-white px-5 py-1.5">
      <span data-testid="status-dot" data-state={state} className={`h-2.5 w-2.5 shrink-0 rounded-full ${DOT[state]}`} />
      <span data-testid="status-text" className={`min-w-0 break-words text-sm ${TEXT[state]}`}>
        {statusText}
      </span>
      <span className="flex-1" />
      {failure && (
        <span role="alert" className="max-w-md truncate text-sm text-red-600" title={failure}>
          {failure}
        </span>
      )}
      <button
        type="button"
        onClick={save}
        disabled={saving || saved}
        className="shrink-0 whitespace-nowrap rounded bg-blue-600 px-3 py-1 text-sm text-white hover:bg-blue-700 disabled:opacity-60"
      >
        {saved ? '已保存' : '保存配置'}
      </button>
    </div>
  );
}
