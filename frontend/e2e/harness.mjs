// The browser suites' harness: a test host on a scratch folder, Debian's Chromium driven by
// playwright-core, the fake platform and update server, and helpers over the host's test routes.
//
//   import { test, after } from 'node:test';
//   import { startHost, openPage, screenshot } from './harness.mjs';
//   const host = await startHost();            // the standard configuration, onboarding settled
//   const { page } = await openPage(host);     // the page loaded, console and requests recorded
//   await page.getByRole('button', { name: '备份管理' }).click();
//   await screenshot(page, 'backups');
//   await host.stop();
//
// Every process started here is stopped by its id when the suite ends (also on failure), and no
// page or program is pointed at any address off this machine.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.BRENNIX_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// A port nothing listens on: addresses that must never be reached point here.
export const CLOSED_ADDRESS = 'http://127.0.0.1:9';
// How long a stopped host may take to end before it is killed.
const STOP_GRACE_MS = 15000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser suites through ctest`);
  return value;
}

export const buildDir = () => required('BRENNIX_BUILD_DIR');
export const webDir = () => required('BRENNIX_WEB_DIR');
export const sourceDir = () => path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');

// ---- processes ----

// What the suite leaves when it ends. Registered once, at the top level: a hook registered inside a
// test would run when that test ends.
const started = new Set();
const scratchDirs = [];
let browserPromise = null;
after(async () => {
  for (const proc of started) await stopProcess(proc, 'left running by the suite');
  if (browserPromise) await (await browserPromise).close();
  for (const dir of scratchDirs) {
    try {
      execFileSync('chattr', ['-R', '-i', dir], { stdio: 'ignore' });
    } catch {
      /* no flags to clear */
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Starts a program in a process group of its own, with its output kept in files of dir; resolves
// once its standard output has printed every key of `keys` ("key=value" lines; other lines, such
// as the host's log, may come first).
async function startProgram(name, argv, { dir, env, keys, timeoutMs = 60000 }) {
  const out = fs.openSync(path.join(dir, `${name}.out`), 'w');
  const err = fs.openSync(path.join(dir, `${name}.err`), 'w');
  const proc = spawn(argv[0], argv.slice(1), {
    cwd: dir,
    env,
    stdio: ['ignore', out, err],
    detached: true,
  });
  fs.closeSync(out);
  fs.closeSync(err);
  proc.label = name;
  proc.dir = dir;
  proc.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  proc.exitStatus = null;
  proc.exited.then((status) => {
    proc.exitStatus = status;
    started.delete(proc);
  });
  started.add(proc);

  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const values = parseKeys(fs.readFileSync(path.join(dir, `${name}.out`), 'utf8'));
    if (keys.every((k) => k in values)) return { proc, values };
    if (proc.exitStatus) {
      throw new Error(`${name} ended before it was ready (${JSON.stringify(proc.exitStatus)}):\n` +
        fs.readFileSync(path.join(dir, `${name}.err`), 'utf8'));
    }
    if (Date.now() > deadline) {
      await stopProcess(proc, 'not ready in time');
      throw new Error(`${name} printed no ${keys.join(', ')} within ${timeoutMs} ms`);
    }
    await sleep(50);
  }
}

function parseKeys(text) {
  const values = {};
  for (const line of text.split('\n')) {
    const m = /^([a-z_]+)=(.*)$/.exec(line);
    if (m) values[m[1]] = m[2];
  }
  return values;
}

// SIGTERM, a bounded wait, then SIGKILL of the whole group; says so in the suite's output when
// the program had to be killed. Resolves with the exit status.
async function stopProcess(proc, why = '') {
  if (proc.exitStatus) return proc.exitStatus;
  try {
    process.kill(proc.pid, 'SIGTERM');
  } catch {
    /* already gone */
  }
  const ended = await Promise.race([proc.exited, sleep(STOP_GRACE_MS).then(() => null)]);
  if (ended) return ended;
  console.log(`# ${proc.label} (pid ${proc.pid}) did not end within ${STOP_GRACE_MS / 1000} s of SIGTERM` +
    `${why ? ` (${why})` : ''}: killed`);
  try {
    process.kill(-proc.pid, 'SIGKILL');
  } catch {
    /* already gone */
  }
  return proc.exited;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fresh scratch folder, removed when the suite ends (an immutable file is freed first).
export function scratchDir(prefix = 'brennix-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  scratchDirs.push(dir);
  return dir;
}

// ---- configuration ----

const q = (text) => JSON.stringify(String(text));

// The standard configuration of a suite, as YAML: data and cache inside dir, one local target
// (dir/target), one folder source "docs" (dir/docs with a file), encryption off, no retries,
// onboarding settled, and every platform and update address on this machine (the fake's, or a
// closed port). Options:
//   sources: [{name, paths}] folder sources (default: docs)
//   onboarding: "skipped" (default), "pending", ...
//   platform: the fake platform (its address and update address are used)
//   autoCheck: the background update check (first 10 s after the start, then every 6 hours),
//     which announces a newer release with the "update:available" event
//   extra: YAML text appended as is (top-level sections the options do not cover)
export function standardConfig(dir, options = {}) {
  const { onboarding = 'skipped', platform, autoCheck = false, extra = '' } = options;
  const sources = options.sources || [{ name: 'docs', paths: [path.join(dir, 'docs')] }];
  fs.mkdirSync(path.join(dir, 'target'), { recursive: true });
  for (const s of sources) {
    for (const p of s.paths) {
      if (!fs.existsSync(p)) {
        fs.mkdirSync(p, { recursive: true });
        fs.writeFileSync(path.join(p, 'a.txt'), 'some contents\n');
      }
    }
  }
  const serverURL = platform ? platform.address : CLOSED_ADDRESS;
  const updateURL = platform ? platform.updateURL : `${CLOSED_ADDRESS}/v1/updates/check`;
  const lines = [
    'app:',
    '  data_dir: data',
    'onboarding:',
    `  status: ${q(onboarding)}`,
    'backup:',
    '  cache_dir: cache',
    '  encrypt: false',
    '  retry_count: 0',
    'storage:',
    '  mode: self',
    '  targets:',
    `    - {type: local, path: ${q(path.join(dir, 'target'))}}`,
    'source:',
    '  items:',
    ...sources.map((s) => `    - {type: file, name: ${q(s.name)}, paths: [${s.paths.map(q).join(', ')}]}`),
    'license:',
    `  server_url: ${q(serverURL)}`,
    'updater:',
    `  update_url: ${q(updateURL)}`,
    `  auto_check: ${autoCheck ? 'true' : 'false'}`,
  ];
  return lines.join('\n') + '\n' + extra;
}

// ---- the test host ----

// Starts the test host on a scratch folder. Options: config (YAML text, else the standard
// configuration with `configOptions`), configOptions, platform (the fake platform: the host gets
// its update key), updateExe / updateTemp, brandDir, setup(dir) run before the start, env (entries
// added to the host's environment, such as fakeSqlcmdEnv's), sqlInstances (a JSON file of the
// SQL Server instances the wizard's discovery finds: [{name, server, serviceName, error}]), args
// (more command-line options of the host, such as ['--guard-cycle-ms', '200']).
export async function startHost(options = {}) {
  const dir = options.dir || scratchDir();
  const configPath = path.join(dir, 'config.yaml');
  if (options.setup) await options.setup(dir);
  const configOptions = { platform: options.platform, ...(options.configOptions || {}) };
  fs.writeFileSync(configPath, options.config ?? standardConfig(dir, configOptions));

  const argv = [required('BRENNIX_TEST_HOST'), '--config', configPath];
  if (options.platform) argv.push('--update-key', options.platform.keyPath);
  if (options.updateExe) argv.push('--update-exe', options.updateExe);
  if (options.updateTemp) argv.push('--update-temp', options.updateTemp);
  if (options.brandDir) argv.push('--brand-dir', options.brandDir);
  if (options.sqlInstances) argv.push('--sql-instances', options.sqlInstances);
  if (options.args) argv.push(...options.args);
  const env = {
    ...process.env,
    HOME: dir,
    BRENNIX_MACHINE_KEY: path.join(dir, 'machine.key'),
    TZ: process.env.TZ || 'UTC',
    ...(options.env || {}),
  };
  const { proc, values } = await startProgram('host', argv, {
    dir,
    env,
    keys: ['address', 'token', 'url'],
  });
  return new Host(proc, dir, configPath, values);
}

export class Host {
  constructor(proc, dir, configPath, values) {
    this.proc = proc;
    this.dir = dir;
    this.configPath = configPath;
    this.address = values.address;
    this.token = values.token;
    this.url = values.url;
  }

  // POSTs JSON to one of the host's routes with the token; resolves with the parsed answer.
  async post(route, body = {}) {
    const res = await fetch(this.address + route, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Brennix-Token': this.token },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw new Error(`${route}: HTTP ${res.status}: ${text}`);
    }
    return json;
  }

  // Calls a bound method as the page would; resolves with its result, rejects with its error.
  async call(method, ...args) {
    const answer = await this.post('/api/call', { method, args });
    if (!answer.ok) throw new Error(answer.error);
    return answer.result ?? null;
  }

  async route(route, body) {
    const answer = await this.post(route, body);
    if (answer && answer.ok === false) throw new Error(`${route}: ${answer.error}`);
    return answer && 'result' in answer ? answer.result : answer;
  }

  // Answers the next file dialog with a path (or a message box with a button), or an error.
  queueDialog(value, error = '') {
    return this.route('/api/test/dialog', { value, error });
  }
  async clipboard() {
    return (await this.route('/api/test/clipboard')).text;
  }
  window() {
    return this.route('/api/test/window');
  }
  // A click on the tray menu's entry: "open", "update", "backup", "pause", "resume", "quit".
  tray(entry) {
    const actions = { open: 1, update: 2, backup: 3, pause: 4, resume: 5, quit: 6 };
    if (!(entry in actions)) throw new Error(`no tray entry ${entry}`);
    return this.route('/api/test/tray', { action: actions[entry] });
  }
  // Raises count distinct alerts through the backend's alert centre.
  raiseAlerts(count, level = 'warning') {
    return this.route('/api/test/alerts', { count, level });
  }

  readConfig() {
    return fs.readFileSync(this.configPath, 'utf8');
  }
  // Makes every save of the configuration fail ("rename ...: operation not permitted") until
  // restored: the file is made immutable, which holds also for root.
  makeConfigUnwritable() {
    try {
      execFileSync('chattr', ['+i', this.configPath], { stdio: 'pipe' });
    } catch (err) {
      throw new Error(`chattr +i ${this.configPath} failed (does this file system keep the immutable flag?): ${err.stderr || err}`);
    }
  }
  makeConfigWritable() {
    execFileSync('chattr', ['-i', this.configPath]);
  }

  log() {
    const file = path.join(this.dir, 'data', 'logs', 'brennix.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  }

  // SIGTERM and a bounded wait; resolves with the exit status ({code, signal}).
  stop() {
    return stopProcess(this.proc);
  }
  // Resolves with the exit status once the host ends by itself, or null after timeoutMs.
  async waitExit(timeoutMs) {
    return Promise.race([this.proc.exited, sleep(timeoutMs).then(() => null)]);
  }
}

// ---- the test servers ----

// The KEY=VALUE record of a test server that a CTest fixture started
// (scripts/testservers/<name>.sh), such as apache's URL, USER and PASSWORD. The suite's test in
// frontend/CMakeLists.txt requires the fixture and passes BRENNIX_TESTSERVERS_DIR.
export function testServer(name) {
  const file = path.join(required('BRENNIX_TESTSERVERS_DIR'), `${name}.info`);
  const info = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) info[line.slice(0, at)] = line.slice(at + 1);
  }
  return info;
}

// ---- the fake sqlcmd ----

// The environment that puts the fake sqlcmd (and osql) first on the PATH, playing the scenario
// file (see tools/fake_sqlcmd); each call is appended to `transcript` as one JSON line.
export function fakeSqlcmdEnv(scenarioPath, dir = scratchDir('brennix-sqlcmd-')) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(buildDir(), 'tools', 'fake_sqlcmd', 'fake_sqlcmd');
  for (const name of ['sqlcmd', 'osql']) fs.symlinkSync(program, path.join(bin, name));
  const transcript = path.join(dir, 'transcript.jsonl');
  return {
    PATH: `${bin}:${process.env.PATH}`,
    FAKE_SQLCMD_SCENARIO: path.resolve(scenarioPath),
    FAKE_SQLCMD_TRANSCRIPT: transcript,
  };
}

// The calls the fake sqlcmd recorded under env (fakeSqlcmdEnv's), oldest first.
export function sqlcmdCalls(env) {
  if (!fs.existsSync(env.FAKE_SQLCMD_TRANSCRIPT)) return [];
  return fs
    .readFileSync(env.FAKE_SQLCMD_TRANSCRIPT, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// The fake sqlcmd with a scenario file of its own that a suite rewrites between steps:
// { env, use(scenario), transcript() }; the fake reads the file on every call.
export function fakeSqlcmd() {
  const dir = scratchDir('brennix-sqlcmd-');
  const scenario = path.join(dir, 'scenario.json');
  fs.writeFileSync(scenario, '{"rules": []}');
  const env = fakeSqlcmdEnv(scenario, dir);
  return {
    env,
    use: (value) => fs.writeFileSync(scenario, JSON.stringify(value)),
    transcript: () => sqlcmdCalls(env),
  };
}

// ---- the fake platform and update server ----

// Starts the fake platform (also the update server) offering release `version`.
export async function startFakePlatform({ version = '1.0.62' } = {}) {
  const dir = scratchDir('brennix-platform-');
  const keyPath = path.join(dir, 'update.pem');
  const { proc, values } = await startProgram(
    'platform',
    [required('BRENNIX_FAKE_PLATFORM'), '--version', version, '--key-out', keyPath],
    { dir, env: process.env, keys: ['address', 'update_url'] },
  );
  const control = async (route, body, method = 'POST') => {
    const res = await fetch(values.address + route, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: method === 'GET' ? undefined : JSON.stringify(body ?? {}),
    });
    if (!res.ok) throw new Error(`${route}: HTTP ${res.status}: ${await res.text()}`);
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  };
  return {
    dir,
    keyPath,
    address: values.address,
    updateURL: values.update_url,
    control,
    setData: (route, data) => control('/control/platform-data', { path: route, data }),
    setUpdate: (fields) => control('/control/update', fields),
    requests: (route) => control(`/control/requests${route ? `?path=${encodeURIComponent(route)}` : ''}`, null, 'GET'),
    stop: () => stopProcess(proc),
  };
}

// ---- the browser ----

// Chromium on Linux takes the format of its time inputs from the language of its environment (and
// only where its locale file, Debian's chromium-l10n, is installed), not from the context's locale:
// started in a Chinese system's environment, as the desktop program's web view runs on the servers
// it is made for, it shows a 24-hour "20:30" rather than "08:30 PM".
const CHROMIUM_ENV = (() => {
  const env = { ...process.env, LANG: 'zh_CN.UTF-8', LANGUAGE: 'zh_CN' };
  delete env.LC_ALL;
  delete env.LC_MESSAGES;
  return env;
})();

// One Chromium per suite (Debian's, headless, a fresh profile made by playwright), closed when the
// suite ends.
export function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      args: CHROMIUM_FLAGS,
      env: CHROMIUM_ENV,
      headless: true,
    });
  }
  return browserPromise;
}

// Opens the host's page in a new browser context. Records every request (requests), the bound
// methods the page called, in order (calls), console errors and uncaught exceptions (errors).
// Options: clock (install playwright's page clock before the page loads and pause it once loaded,
// so that its timers move only when the suite runs them forward with page.clock.runFor), viewport.
export async function openPage(host, { clock = false, viewport = { width: 1280, height: 800 } } = {}) {
  const context = await (await browser()).newContext({ viewport, locale: 'zh-CN' });
  const page = await context.newPage();
  const requests = [];
  const calls = [];
  const errors = [];
  page.on('request', (r) => {
    requests.push(r.url());
    if (r.url().endsWith('/api/call')) {
      try {
        calls.push(JSON.parse(r.postData() || '{}').method);
      } catch {
        /* not a call */
      }
    }
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  if (clock) await page.clock.install();
  // The page hears the program's events only once its event stream is open (the program registers
  // the stream before it answers): an action taken before then can send an event the page misses.
  const eventsOpen = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/events');
  eventsOpen.catch(() => {}); // awaited below; a failed navigation reports first
  await page.goto(host.url);
  await page.getByRole('navigation').waitFor();
  await eventsOpen;
  // The installed clock runs on by itself until paused: pause it just after the page's own time,
  // so that only runFor/fastForward move the page's timers from here on.
  if (clock) {
    for (let tries = 1; ; tries++) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        break;
      } catch (err) {
        // The page's time ran past the mark while the call travelled (a loaded machine).
        if (tries >= 5) throw err;
      }
    }
  }
  return { context, page, requests, calls, errors };
}

// The two window sizes every screenshot is taken at: the usual one and the desktop window's
// smallest.
export const WIDE = { width: 1280, height: 800 };
export const NARROW = { width: 960, height: 640 };

// What a person would see as broken in the page as it stands: the page or a box scrolling
// sideways (but for boxes marked data-scroll-x, which the page makes scroll on purpose), and words
// broken one character per line (a label, button or cell narrower than two characters and three
// lines or more high). Each as a short text naming the element.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const name = (el) => {
      const text = (el.innerText || el.value || '').trim().replace(/\s+/g, ' ').slice(0, 40);
      const id = el.getAttribute('data-testid') || el.getAttribute('aria-label') || '';
      return `<${el.tagName.toLowerCase()}${id ? ` ${id}` : ''}> "${text}"`;
    };
    const doc = document.documentElement;
    if (doc.scrollWidth > window.innerWidth) {
      problems.push(`the page scrolls sideways (${doc.scrollWidth} px in ${window.innerWidth})`);
    }
    for (const el of document.querySelectorAll('body *')) {
      const style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      const scrolls = ['auto', 'scroll'].includes(style.overflowX);
      if (scrolls && el.scrollWidth > el.clientWidth + 1 && !el.closest('[data-scroll-x]')) {
        problems.push(`${name(el)} scrolls sideways (${el.scrollWidth} px in ${el.clientWidth})`);
      }
      // A leaf of text squeezed to a column of single characters.
      if (el.children.length === 0 && ['BUTTON', 'LABEL', 'SPAN', 'TD', 'TH', 'A', 'DIV'].includes(el.tagName)) {
        const text = (el.textContent || '').trim();
        const rect = el.getBoundingClientRect();
        const fontSize = parseFloat(style.fontSize) || 14;
        const lineHeight = parseFloat(style.lineHeight) || fontSize * 1.4;
        if (text.length >= 3 && rect.width > 0 && rect.width < fontSize * 2 && rect.height >= lineHeight * 2.5) {
          problems.push(`${name(el)} is broken one character per line (${Math.round(rect.width)} px wide)`);
        }
      }
    }
    return problems;
  });
}

// Saves a PNG of the page into the build folder's web-screenshots at both window sizes (name.png
// at 1280×800, name-960.png at 960×640), and fails when the page at either size scrolls sideways or
// breaks a word one character per line. The page is left at the size it had. `show`, a locator,
// is scrolled into view at each size (a resized page keeps its scroll offset, not what it showed).
export async function screenshot(page, name, { show } = {}) {
  const dir = process.env.BRENNIX_SCREENSHOTS || path.join(buildDir(), 'web-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const before = page.viewportSize();
  const problems = [];
  try {
    // A suite that made the window taller for a whole page keeps that height at both widths.
    const tall = before && before.height > WIDE.height ? before.height : 0;
    for (const [size, file] of [
      [tall ? { ...WIDE, height: tall } : WIDE, `${name}.png`],
      [tall ? { ...NARROW, height: tall } : NARROW, `${name}-960.png`],
    ]) {
      const now = page.viewportSize();
      if (!now || now.width !== size.width || now.height !== size.height) await page.setViewportSize(size);
      if (show) await show.scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(dir, file) });
      for (const p of await layoutProblems(page)) problems.push(`${size.width}×${size.height}: ${p}`);
    }
  } finally {
    if (before) await page.setViewportSize(before);
  }
  if (problems.length) throw new Error(`the layout of ${name} is broken:\n${problems.join('\n')}`);
}

// Shows the sidebar item's page.
export async function goTo(page, label) {
  await page.getByRole('navigation').getByRole('button', { name: label }).click();
}

// Waits until fn() gives a truthy value (retried every 100 ms); its value, or an error after
// timeoutMs naming what was awaited.
export async function eventually(fn, { timeoutMs = 30000, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ''}`);
    await sleep(100);
  }
}

// A full backup of every source through the page's method (BackupNow), resolved with the run
// views once the run has ended, its retention pass included: files a suite places beside the
// backup after that cannot be pruned by it, however slow the machine. (A run is told from the one
// before it by its views, whose times have seconds: one suite's runs are seconds apart.)
export async function backupNow(host, { timeoutMs = 120000 } = {}) {
  const before = JSON.stringify(await host.call('GetLastBackupRuns'));
  await host.call('BackupNow');
  return eventually(
    async () => {
      const runs = await host.call('GetLastBackupRuns');
      return runs && JSON.stringify(runs) !== before ? runs : null;
    },
    { timeoutMs, what: 'the end of the backup run' },
  );
}

// The tray's "立即备份" (a queued run of every source), resolved once the queue is idle again: the
// runs have ended with their retention, report and history, not only stored their objects.
export async function trayBackup(host, { timeoutMs = 120000 } = {}) {
  await host.tray('backup');
  await eventually(
    async () => {
      const q = await host.call('GetBackupQueueSnapshot');
      return q && q.summary && q.summary.running === 0 && q.summary.queued === 0;
    },
    { timeoutMs, what: 'the backup queue idle' },
  );
}

// Answers the page's next confirm or alert box (accept or dismiss) and resolves with its text.
export function answerNextDialog(page, accept = true) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const text = dialog.message();
      if (accept) await dialog.accept();
      else await dialog.dismiss();
      resolve(text);
    });
  });
}
