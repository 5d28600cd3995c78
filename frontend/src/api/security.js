// The calls the security page makes.
import { integerArg } from './args.js';
import { call } from './bridge.js';

export const IsBackupPaused = () => call('IsBackupPaused');
export const ResumeBackup = () => call('ResumeBackup');
export const GetGuardStatus = () => call('GetGuardStatus');
export const SetGuardEnabled = (enabled) => call('SetGuardEnabled', !!enabled);
export const AddGuardWhitelistRule = (rule) => call('AddGuardWhitelistRule', String(rule ?? ''));
export const RemoveGuardWhitelistRule = (rule) => call('RemoveGuardWhitelistRule', String(rule ?? ''));
export const GetAlertCenter = (severity, limit) =>
  call('GetAlertCenter', String(severity ?? ''), integerArg(limit, '条数'));
export const AcknowledgeAlert = (id) => call('AcknowledgeAlert', String(id ?? ''));
export const AcknowledgeAllAlerts = () => call('AcknowledgeAllAlerts');
export const SaveConfig = () => call('SaveConfig');
