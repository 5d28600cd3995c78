// The calls of the onboarding wizard.
import { call } from './bridge.js';

export const DiscoverSQLInstances = () => call('DiscoverSQLInstances');
export const RunOnboardingPreflight = () => call('RunOnboardingPreflight');
// Sizes in bytes and the quota in MB; -1 where unknown.
export const RecommendBackupPolicy = (sizeBytes, fullDurationMs, remainingQuotaMB) =>
  call('RecommendBackupPolicy', sizeBytes, fullDurationMs, remainingQuotaMB);
export const BuildBackupSchedule = (fullMode, fullTime, diffTimes) =>
  call('BuildBackupSchedule', fullMode, fullTime, diffTimes);
export const RunFirstBackupVerification = () => call('RunFirstBackupVerification');
export const SkipOnboarding = () => call('SkipOnboarding');
export const GetDashboardData = () => call('GetDashboardData');
export const SetBackupCompress = (on) => call('SetBackupCompress', on);
export const SetBackupEncrypt = (on) => call('SetBackupEncrypt', on);
export const SetSkipIfUnchanged = (on) => call('SetSkipIfUnchanged', on);
export const SaveConfig = () => call('SaveConfig');
export { AddSQLServerSource, PreviewSQLServerSource } from './sources.js';
