// A button that shows its running label and is disabled while its operation runs.
const KINDS = {
  primary: 'bg-blue-600 text-white hover:bg-blue-700',
  secondary: 'border border-gray-300 bg-white text-gray-700 hover:bg-gray-50',
  danger: 'bg-red-600 text-white hover:bg-red-700',
  link: 'text-blue-600 hover:underline',
};

export default function Button({
  kind = 'secondary',
  running = false,
  runningLabel,
  disabled = false,
  className = '',
  children,
  ...rest
}) {
  // A padding or text size the caller gives replaces the default rather than sitting beside it,
  // where the stylesheet's order, not the caller, would decide which one holds.
  const own = (re) => re.test(className);
  const defaults = [
    own(/(^|\s)px-/) ? '' : 'px-3',
    own(/(^|\s)py-/) ? '' : 'py-1.5',
    own(/(^|\s)text-(xs|sm|base|lg|xl)\b/) ? '' : 'text-sm',
  ].join(' ');
  return (
    <button
      type="button"
      disabled={disabled || running}
      className={`shrink-0 whitespace-nowrap rounded ${defaults} disabled:cursor-not-allowed disabled:opacity-50 ${
        KINDS[kind] || KINDS.secondary
      } ${className}`}
      {...rest}
    >
      {running && runningLabel ? runningLabel : children}
    </button>
  );
}
