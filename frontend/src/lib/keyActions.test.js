import { describe, expect, test } from 'vitest';
import { keyActionCancelled, keyExportMessage } from './keyActions.js';

describe('keyActionCancelled', () => {
  test.each([
    ['export', { path: '', fingerprint: '' }, true],
    ['export', { path: '/home/a/Brennix.key', fingerprint: 'ab12' }, false],
    ['import', { encryptEnabled: false, configured: false, fingerprint: '' }, true],
    ['import', null, true],
    ['import', { encryptEnabled: true, configured: true, fingerprint: 'ab12' }, false],
    ['rotate', { configured: true, fingerprint: 'cd34' }, false],
    ['verify', { configured: true, fingerprint: 'cd34', availability: { checked: true } }, false],
    ['copy', null, false],
    ['generate', 'a1b2c3', false],
  ])('%s %j', (action, answer, cancelled) => {
    expect(keyActionCancelled(action, answer)).toBe(cancelled);
  });
});

describe('keyExportMessage', () => {
  test.each([
    [{ path: '/home/a/key-export.txt.key', fingerprint: 'ab12' }, '密钥已导出，请离线妥善保管，文件：/home/a/key-export.txt.key'],
    [{ path: '' }, '密钥已导出，请离线妥善保管'],
    [null, '密钥已导出，请离线妥善保管'],
  ])('%j', (answer, want) => {
    expect(keyExportMessage(answer)).toBe(want);
  });
});
