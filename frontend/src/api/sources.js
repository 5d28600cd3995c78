// The calls of the data-sources page and its editor.
import { call } from './bridge.js';

export const GetSources = () => call('GetSources');
// input: {name, server, instance, auth, user, password, databases, schedule, incrSchedules,
// scheduleItems, retain}; retain an integer.
export const PreviewSQLServerSource = (input) => call('PreviewSQLServerSource', input);
export const AddSQLServerSource = (input) => call('AddSQLServerSource', input);
export const PreviewFileSource = (path) => call('PreviewFileSource', path);
// input: {name, path, schedule, retain}
export const AddFileSource = (input) => call('AddFileSource', input);
// input: {index, schedule, incrSchedule, incrSchedules, scheduleItems, retain}
export const UpdateSource = (input) => call('UpdateSource', input);
export const DeleteSource = (index) => call('DeleteSource', index);
export const BrowseDirectory = () => call('BrowseDirectory');
export const SaveConfig = () => call('SaveConfig');
