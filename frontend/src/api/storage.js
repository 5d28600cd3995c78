// The calls of the storage page and its target editor.
import { call } from './bridge.js';

export const GetStorageConfig = () => call('GetStorageConfig');
// mode: "platform" or "self"
export const SetStorageMode = (mode) => call('SetStorageMode', mode);
// record: {type, path, bucket, region, endpoint, accessKey, secretKey, objectLock, lockDays,
// priority}; priority and lockDays integers.
export const AddStorageTarget = (record) => call('AddStorageTarget', record);
export const UpdateStorageTarget = (index, record) => call('UpdateStorageTarget', index, record);
export const DeleteTarget = (index) => call('DeleteTarget', index);
// The record with `index`: the edited target's position, -1 for a new one.
export const TestStorageConnection = (record, index) => call('TestStorageConnection', { ...record, index });
export const BrowseDirectory = () => call('BrowseDirectory');
export const SaveConfig = () => call('SaveConfig');
