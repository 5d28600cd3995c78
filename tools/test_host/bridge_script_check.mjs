// Runs the page's bridge script against a running test host, as the page would after loading
// from the host's address with the token in the fragment. Prints "ok" and exits 0 when every
// check holds; otherwise prints what failed and exits 1.
//
//   node bridge_script_check.mjs <bridge.js> <origin> <token>
import fs from 'node:fs';

const [, , scriptPath, origin, token] = process.argv;

// What a page at the host's address has: relative fetches, its address and session storage.
const realFetch = globalThis.fetch;
globalThis.fetch = (url, options) => realFetch(new URL(url, origin), options);
const storage = new Map();
let replacedWith = null;
globalThis.window = {
  location: { hash: '#token=' + token, pathname: '/', search: '' },
  history: {
    replaceState(_state, _title, url) {
      replacedWith = url;
      globalThis.window.location.hash = '';
    },
  },
  sessionStorage: {
    getItem: (k) => (storage.has(k) ? storage.get(k) : null),
    setItem: (k, v) => storage.set(k, v),
  },
  setTimeout: globalThis.setTimeout,
};
new Function(fs.readFileSync(scriptPath, 'utf8'))();
const { App, EventsOn, EventsOff } = globalThis.window;

const failures = [];
function check(what, cond) {
  if (!cond) failures.push(what);
}
async function rejection(promise) {
  try {
    await promise;
    return undefined;
  } catch (e) {
    return e;
  }
}

check('the token leaves the address', window.location.hash === '' && replacedWith === '/');
check('the token is kept for a reload', storage.get('brennix.token') === token);
check('App is not a thenable', App.then === undefined);

check('null before the first run', (await App.GetLastBackupRuns()) === null);
check('an unknown method rejects with its text',
      (await rejection(App.Nope())) === 'unknown method "Nope"');
check('bad arguments reject with their text',
      (await rejection(App.SetBackupCompress('yes'))) ===
          'argument 1 of SetBackupCompress: expected a boolean, got a text');
check('a method without a result resolves with null', (await App.SetBackupCompress(true)) === null);

const statuses = [];
const finished = new Promise((resolve) => {
  EventsOn('backup:status', (payload) => {
    statuses.push(payload);
    if (payload.runs) resolve(payload);
  });
});
const progress = [];
const offProgress = EventsOn('backup:progress', (payload) => progress.push(payload));
check('BackupNow answers at once', (await App.BackupNow()) === '全量备份已启动');
const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 60000));
const final = await Promise.race([finished, timeout]);
check('the final status arrives', final !== null);
if (final) {
  check('the run is done', final.status === 'done' && final.message === '全量备份完成');
  check('one run view', Array.isArray(final.runs) && final.runs.length === 1);
  check('the same runs from the poll',
        JSON.stringify(await App.GetLastBackupRuns()) === JSON.stringify(final.runs));
}
offProgress();
EventsOff('backup:status');

if (failures.length) {
  console.log('failed: ' + failures.join('; '));
  process.exit(1);
}
console.log('ok');
process.exit(0);
