import { describe, expect, test } from 'vitest';
import { keyActionCancelled } from './keyActions.js';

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
