// The calls of the backup management page.
import { integerArg } from './args.js';
import { call } from './bridge.js';

export const BackupNow = () => call('BackupNow');
export const BackupIncremental = () => call('BackupIncremental');
export const GetBackupList = () => call('GetBackupList');

export const GetBackupDeleteImpact = (key) => call('GetBackupDeleteImpact', key);
export const RequestDeleteBackup = (key) => call('RequestDeleteBackup', key);
export const CancelPendingDeletion = (key) => call('CancelPendingDeletion', key);
export const GetDeleteProtectionStatus = () => call('GetDeleteProtectionStatus');
export const SetDeleteProtection = (enabled, days) =>
  call('SetDeleteProtection', !!enabled, integerArg(days, '保留天数'));

export const GetSQLRestoreTargets = () => call('GetSQLRestoreTargets');
export const GetDefaultRestoreDir = () => call('GetDefaultRestoreDir');
export const PreviewRestoreBackup = (opts) => call('PreviewRestoreBackup', opts);
export const RestoreFileBackup = (key, dir) => call('RestoreFileBackup', key, dir);
export const RestoreBackupAdvanced = (opts) => call('RestoreBackupAdvanced', opts);
export const RestoreBackupAdvancedWithVerify = (opts) => call('RestoreBackupAdvancedWithVerify', opts);
export const BrowseDirectory = () => call('BrowseDirectory');

export const GetPointInTimeCandidates = () => call('GetPointInTimeCandidates');
export const PreviewPointInTimeRestore = (req) => call('PreviewPointInTimeRestore', req);
export const DiagnoseRestoreTarget = (req) => call('DiagnoseRestoreTarget', req);
export const ExecutePointInTimeRestore = (req) => call('ExecutePointInTimeRestore', req);
export const CheckDatabaseIntegrity = (name, physicalOnly) =>
  call('CheckDatabaseIntegrity', name, !!physicalOnly);
