// The one door to the program: bound methods through window.App and events through
// window.EventsOn, both provided by the bridge script the program serves beside the page.

// The text of a rejected call: the bridge rejects with the error's text; anything else (a
// thrown Error, a missing bridge) is turned into text here so that pages can show it.
export function errorText(err) {
  if (err === null || err === undefined) return '未知错误';
  if (typeof err === 'string') return err;
  if (typeof err.message === 'string' && err.message) return err.message;
  return String(err);
}

// The page's prefix and the error's text, the prefix said once: an error whose text already
// begins with the prefix's words ("连接失败: …" under "✗ 连接失败: ", "删除失败，请查看日志" under
// "删除失败: ") is shown after the prefix's leading mark alone.
export function failureText(prefix, err) {
  const text = errorText(err);
  const words = prefix.replace(/^[^\p{L}\p{N}]+/u, '').replace(/[:：\s]+$/u, '');
  if (words && text.startsWith(words)) return prefix.slice(0, prefix.indexOf(words)) + text;
  return prefix + text;
}

// Calls a bound method with its arguments by position; resolves with its result (null when it
// has none) and rejects with the error's text.
export function call(method, ...args) {
  const app = typeof window !== 'undefined' ? window.App : undefined;
  if (!app) return Promise.reject('bridge unavailable');
  try {
    return Promise.resolve(app[method](...args)).catch((err) => {
      throw errorText(err);
    });
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

// Subscribes to a pushed event; returns the function that removes this one listener. (The
// bridge's EventsOff(name) would drop every listener of the name, the frame's own with them.)
export function on(name, callback) {
  const events = typeof window !== 'undefined' ? window.EventsOn : undefined;
  if (!events) return () => {};
  const off = events(name, callback);
  return typeof off === 'function' ? off : () => {};
}
