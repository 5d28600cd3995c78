import builtInIcon from '../assets/icon.png';
import { MinimizeToTray, WindowClose, WindowToggleMaximize } from '../api/frame.js';

// The window's drag region (data-window-drag) with the logo, the product name and the three
// window buttons. Failures of the window calls are ignored: the window stays as it was.
export default function TitleBar({ productName, logo }) {
  const ignore = () => {};
  const buttonClass = 'h-8 w-11 text-gray-300 hover:bg-gray-700 hover:text-white';
  return (
    <header
      data-window-drag
      className="flex h-8 shrink-0 select-none items-center justify-between bg-gray-900 pl-3 text-sm text-gray-100"
    >
      <div className="flex items-center gap-2">
        <img src={logo || builtInIcon} alt="" width="16" height="16" className="h-4 w-4" />
        <span data-testid="product-name">{productName || 'Brennix'}</span>
      </div>
      <div className="flex">
        <button type="button" title="最小化到托盘" className={buttonClass} onClick={() => MinimizeToTray().catch(ignore)}>
          —
        </button>
        <button type="button" title="最大化" className={buttonClass} onClick={() => WindowToggleMaximize().catch(ignore)}>
          □
        </button>
        <button
          type="button"
          title="退出"
          className="h-8 w-11 text-gray-300 hover:bg-red-600 hover:text-white"
          onClick={() => WindowClose().catch(ignore)}
        >
          ✕
        </button>
      </div>
    </header>
  );
}
