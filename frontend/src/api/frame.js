// The calls the frame makes.
import { call } from './bridge.js';

export const GetBrandInfo = () => call('GetBrandInfo');
export const GetUnacknowledgedAlertCount = () => call('GetUnacknowledgedAlertCount');
export const IsBackupPaused = () => call('IsBackupPaused');
export const GetAppVersion = () => call('GetAppVersion');
export const GetConfigNotice = () => call('GetConfigNotice');
export const InstallUpdate = () => call('InstallUpdate');
export const GetOnboardingState = () => call('GetOnboardingState');
export const GetDashboardData = () => call('GetDashboardData');
export const SaveConfig = () => call('SaveConfig');
export const SkipOnboarding = () => call('SkipOnboarding');
export const MinimizeToTray = () => call('MinimizeToTray');
export const WindowToggleMaximize = () => call('WindowToggleMaximize');
export const WindowClose = () => call('WindowClose');
