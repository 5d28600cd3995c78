import { badgeText } from '../lib/status.js';
import { NAV_ITEMS } from './nav.js';

export default function Sidebar({ current, onSelect, alertCount, version }) {
  const badge = badgeText(alertCount);
  return (
    <nav className="flex w-48 shrink-0 flex-col bg-gray-800 text-gray-300">
      <div data-testid="sidebar-brand" className="px-5 py-4 text-lg font-semibold text-white">
        Brennix
      </div>
      <ul className="flex-1 space-y-1 px-2">
        {NAV_ITEMS.map(({ key, label, Icon }) => {
          const active = key === current;
          return (
            <li key={key}>
              <button
                type="button"
                aria-current={active ? 'page' : undefined}
                onClick={() => onSelect(key)}
                className={`flex w-full items-center gap-3 rounded px-3 py-2 text-left text-sm ${
                  active ? 'bg-blue-600 text-white' : 'hover:bg-gray-700 hover:text-white'
                }`}
              >
                <Icon />
                <span className="flex-1">{label}</span>
                {key === 'security' && badge && (
                  <span
                    data-testid="alert-badge"
                    className="rounded-full bg-red-500 px-1.5 text-xs leading-5 text-white"
                  >
                    {badge}
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
      <div className="px-5 py-3 text-xs text-gray-500">v{version}</div>
    </nav>
  );
}
