import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, failureText } from '../api/bridge.js';
import { failure } from './MessageLine.jsx';

// Runs one operation at a time for a button: `running` while it runs, and a failure shown as the
// page's prefix followed by the error's text in `message` (the message line's record).
//
//   const save = useAction('保存失败: ');
//   <Button running={save.running} runningLabel="保存中..." onClick={() => save.run(async () => {
//     await SaveSomething(); return success('已保存');
//   })}>保存</Button>
//   <MessageLine message={save.message} />
//
// The operation may return a message record to show on success. `run` resolves with true when
// the operation succeeded.
export default function useAction(prefix) {
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = useCallback(
    async (operation) => {
      setRunning(true);
      setMessage(null);
      try {
        const shown = await operation();
        if (mounted.current) setMessage(shown && shown.text ? shown : null);
        return true;
      } catch (err) {
        if (mounted.current) setMessage(failure(failureText(prefix, err)));
        return false;
      } finally {
        if (mounted.current) setRunning(false);
      }
    },
    [prefix],
  );

  return { running, message, setMessage, run };
}
