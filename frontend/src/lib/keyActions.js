// Reading the answers of the encryption key's actions.

// Whether an answer stands for a dialog the person cancelled. An export answers with the path it
// wrote, empty when cancelled. An import answers with the key status, which carries no path
// either way: a cancelled import leaves an empty status, a successful one always leaves a key
// with a fingerprint.
export function keyActionCancelled(action, answer) {
  if (action === 'import') return !answer || typeof answer !== 'object' || !answer.fingerprint;
  return !!answer && typeof answer === 'object' && 'path' in answer && !answer.path;
}

// The message of a finished export: where the file went, since the program may add ".key" to the
// name the person chose.
export function keyExportMessage(answer) {
  const path = answer && typeof answer === 'object' ? String(answer.path || '') : '';
  return path ? `密钥已导出，请离线妥善保管，文件：${path}` : '密钥已导出，请离线妥善保管';
}
