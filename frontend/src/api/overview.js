// The calls the overview page makes.
import { integerArg } from './args.js';
import { call } from './bridge.js';

export const GetDashboardData = () => call('GetDashboardData');
export const GetBackupQueueSnapshot = () => call('GetBackupQueueSnapshot');
export const GetAutoStartEnabled = () => call('GetAutoStartEnabled');
export const SetAutoStart = (enabled) => call('SetAutoStart', !!enabled);
export const CheckUpdate = () => call('CheckUpdate');
export const InstallUpdate = () => call('InstallUpdate');
export const IsBackupPaused = () => call('IsBackupPaused');
export const SetBackupCompress = (enabled) => call('SetBackupCompress', !!enabled);
export const SetBackupEncrypt = (enabled) => call('SetBackupEncrypt', !!enabled);
export const SetSkipIfUnchanged = (enabled) => call('SetSkipIfUnchanged', !!enabled);
export const SaveConfig = () => call('SaveConfig');
export const SyncPlatformConfigNow = () => call('SyncPlatformConfigNow');

export const GetEncryptionKey = () => call('GetEncryptionKey');
export const GetEncryptionKeyStatus = () => call('GetEncryptionKeyStatus');
export const CopyEncryptionKeyToClipboard = () => call('CopyEncryptionKeyToClipboard');
export const GenerateEncryptionKey = () => call('GenerateEncryptionKey');
export const ExportEncryptionKeyDialog = () => call('ExportEncryptionKeyDialog');
export const ImportEncryptionKeyDialog = () => call('ImportEncryptionKeyDialog');
export const RotateEncryptionKey = () => call('RotateEncryptionKey');
export const VerifyEncryptionKey = () => call('VerifyEncryptionKey');
export const ForgetPreviousEncryptionKey = () => call('ForgetPreviousEncryptionKey');

export const GetRestoreDrillSummary = () => call('GetRestoreDrillSummary');
export const SetRestoreDrillConfig = (enabled, schedule, sampleSize) =>
  call('SetRestoreDrillConfig', !!enabled, String(schedule ?? ''), integerArg(sampleSize, '样本数'));
export const RunRestoreDrillNow = () => call('RunRestoreDrillNow');
export const RunDeepRestoreDrillNow = () => call('RunDeepRestoreDrillNow');
export const ExportRestoreDrillReportDialog = (format) => call('ExportRestoreDrillReportDialog', format);

export const GetTransferPolicy = () => call('GetTransferPolicy');
export const SetTransferPolicy = (limitMbps, start, end, enforced) =>
  call('SetTransferPolicy', integerArg(limitMbps, '带宽上限'), String(start ?? ''), String(end ?? ''), !!enforced);
export const GetHealthOverview = () => call('GetHealthOverview');
export const GetHealthReport = (period) => call('GetHealthReport', period);
export const ExportHealthReportDialog = (period) => call('ExportHealthReportDialog', period);
export const GetPolicyReview = () => call('GetPolicyReview');
export const ApplyPolicyReview = () => call('ApplyPolicyReview');
export const DismissPolicyReview = () => call('DismissPolicyReview');
