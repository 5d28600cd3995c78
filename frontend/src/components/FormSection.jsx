// A heading with a blue bar in front and indented content.
export function FormSection({ title, children }) {
  return (
    <section className="mb-5">
      <h4 className="mb-3 flex items-center text-sm font-semibold text-gray-800">
        <span className="mr-2 inline-block h-4 w-1 rounded bg-blue-500" aria-hidden="true" />
        {title}
      </h4>
      <div className="space-y-3 pl-3">{children}</div>
    </section>
  );
}

// A label above its input; the label names the input for assistive tools and tests.
export function FormField({ label, hint, children }) {
  return (
    <label className="block">
      <span className="mb-1 block text-sm text-gray-700">{label}</span>
      {children}
      {hint && <span className="mt-1 block text-xs text-gray-400">{hint}</span>}
    </label>
  );
}

// The class of a text input or choice, with its width given once: a second width class beside
// another loses or wins by the stylesheet's order, not by where it is written. A fixed width keeps
// its size in a row of fields rather than being squeezed.
export function inputClass(width = 'w-full') {
  const fixed = /^w-(?!full\b)/.test(width) ? ' shrink-0' : '';
  return `${width}${fixed} min-w-0 rounded border border-gray-300 px-2 py-1.5 text-sm focus:border-blue-500 focus:outline-none disabled:bg-gray-100`;
}
