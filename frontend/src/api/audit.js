// The calls of the operation audit and run log page.
import { integerArg } from './args.js';
import { call } from './bridge.js';

export const GetOperationAudit = (action, limit) =>
  call('GetOperationAudit', String(action ?? ''), integerArg(limit, '条数'));
export const ExportOperationAuditDialog = (format) => call('ExportOperationAuditDialog', String(format ?? ''));
export const GetLogs = () => call('GetLogs');
