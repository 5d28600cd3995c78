import { useEffect, useRef } from 'react';

// An outcome line inside a page or card. Kinds: "info" (blue), "success" (green), "error" (red),
// "warning" (amber).
const COLOURS = {
  info: 'border-blue-200 bg-blue-50 text-blue-700',
  success: 'border-green-200 bg-green-50 text-green-700',
  error: 'border-red-200 bg-red-50 text-red-700',
  warning: 'border-amber-200 bg-amber-50 text-amber-700',
};

// reveal: scroll the line into view whenever it changes (a save made on leaving a field low on
// the page reports where the person looks).
export default function MessageLine({ message, className = '', reveal = false }) {
  const line = useRef(null);
  useEffect(() => {
    if (reveal && line.current) line.current.scrollIntoView({ block: 'nearest' });
  }, [reveal, message]);
  if (!message || !message.text) return null;
  const colour = COLOURS[message.kind] || COLOURS.info;
  return (
    <div
      ref={line}
      role={message.kind === 'error' || message.kind === 'warning' ? 'alert' : 'status'}
      className={`min-w-0 whitespace-pre-wrap rounded border px-3 py-2 text-sm [overflow-wrap:anywhere] ${colour} ${className}`}
    >
      {message.text}
    </div>
  );
}

export const info = (text) => ({ kind: 'info', text });
export const success = (text) => ({ kind: 'success', text });
export const failure = (text) => ({ kind: 'error', text });
export const warning = (text) => ({ kind: 'warning', text });
