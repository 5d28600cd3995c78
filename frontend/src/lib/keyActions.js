// Reading the answers of the encryption key's actions.

// Whether an answer stands for a dialog the person cancelled. An export answers with the path it
// wrote, empty when cancelled. An import answers with the key status, which carries no path
// either way: a cancelled import leaves an empty status, a successful one always leaves a key
// with a fingerprint.
export function keyActionCancelled(action, answer) {
  if (action === 'import') return !answer || typeof answer !== 'object' || !answer.fingerprint;
  return !!answer && typeof answer === 'object' && 'path' in answer && !answer.path;
}
