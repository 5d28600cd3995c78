import { SkipOnboarding } from '../api/frame.js';

// The onboarding overlay's frame: above everything, the update dialog included. "暂时跳过" closes
// it with the flag unset, also when the call fails.
export default function OnboardingOverlay({ onClose }) {
  const skip = () => {
    SkipOnboarding()
      .catch(() => {})
      .finally(() => onClose(false));
  };
  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-black/50">
      <div role="dialog" aria-modal="true" aria-label="首次保护配置" className="w-[720px] max-w-[94vw] rounded-lg bg-white shadow-xl">
        <div className="border-b border-gray-200 px-5 py-3 text-base font-semibold text-gray-800">首次保护配置</div>
        <div className="px-5 py-6" />
        <div className="flex justify-between border-t border-gray-200 px-5 py-3">
          <button type="button" onClick={skip} className="text-sm text-gray-500 hover:text-gray-700">
            暂时跳过
          </button>
        </div>
      </div>
    </div>
  );
}
