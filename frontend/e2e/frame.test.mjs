// The frame every page sits in, driven in Chromium against the real backend through the test host.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  answerNextDialog,
  eventually,
  goTo,
  openPage,
  scratchDir,
  screenshot,
  sourceDir,
  startFakePlatform,
  startHost,
  webDir,
} from './harness.mjs';

const LABELS = ['概览', '数据源', '备份管理', '存储设置', '安全告警', '操作审计'];
const KEYS = ['dashboard', 'sources', 'backups', 'storage', 'security', 'audit'];
// A page whose heading is not its item's label.
const HEADINGS = { dashboard: '系统概览', sources: '数据源管理' };

const statusText = (page) => page.getByTestId('status-text');
const statusState = (page) => page.getByTestId('status-dot').getAttribute('data-state');

describe('the frame on a standard host', () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host.stop());

  test('serves the built page byte for byte', async () => {
    const files = {
      '/': path.join(webDir(), 'index.html'),
      '/assets/index.js': path.join(webDir(), 'assets/index.js'),
      '/assets/index.css': path.join(webDir(), 'assets/index.css'),
      '/assets/bridge.js': path.join(sourceDir(), 'internal/shell/web/assets/bridge.js'),
    };
    for (const [route, file] of Object.entries(files)) {
      const res = await fetch(host.address + route);
      assert.equal(res.status, 200, route);
      const served = Buffer.from(await res.arrayBuffer());
      assert.ok(served.equals(fs.readFileSync(file)), `${route} differs from ${file}`);
    }
  });

  test('a tour of the six items: each page shown and highlighted, no request off this machine, no console error', async () => {
    const { page, requests, errors, context } = await openPage(host);
    assert.equal(await page.title(), 'Brennix');
    await assert.doesNotReject(page.getByRole('navigation').getByText('v1.0.61').waitFor());
    for (const [i, label] of LABELS.entries()) {
      await goTo(page, label);
      const item = page.getByRole('navigation').getByRole('button', { name: label });
      assert.equal(await item.getAttribute('aria-current'), 'page');
      await page.getByRole('main').getByRole('heading', { name: HEADINGS[KEYS[i]] || label, exact: true }).first().waitFor();
      for (const other of LABELS.filter((l) => l !== label)) {
        assert.equal(await page.getByRole('navigation').getByRole('button', { name: other }).getAttribute('aria-current'), null);
      }
      await screenshot(page, `frame-${KEYS[i]}`);
    }
    const origin = new URL(host.address).origin;
    const foreign = requests.filter((u) => !u.startsWith(origin) && !u.startsWith('data:'));
    assert.deepEqual(foreign, []);
    assert.ok(requests.every((u) => !u.endsWith('/favicon.ico')), 'no favicon request');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('without a brand file: "Brennix" and the built-in icon', async () => {
    const { page, context } = await openPage(host);
    const bar = page.locator('[data-window-drag]');
    await assert.doesNotReject(bar.getByText('Brennix', { exact: true }).waitFor());
    // The window's title, the title bar and the sidebar spell the name alike, as shown (after any
    // letter-case styling).
    assert.equal(await page.title(), 'Brennix');
    assert.equal(await page.getByTestId('product-name').innerText(), 'Brennix');
    assert.equal(await page.getByTestId('sidebar-brand').innerText(), 'Brennix');
    assert.match(await bar.locator('img').getAttribute('src'), /^data:image\/png;base64,/);
    await context.close();
  });

  test('"保存配置" shows "已保存" for 0.8 s; an unwritable configuration shows the error and re-enables at once', async () => {
    const { page, context } = await openPage(host, { clock: true });
    const save = page.getByRole('button', { name: '保存配置' });
    await save.click();
    const saved = page.getByRole('button', { name: '已保存' });
    await saved.waitFor();
    assert.equal(await saved.isDisabled(), true);
    await page.clock.runFor(700);
    assert.equal(await saved.isDisabled(), true, 'still disabled before 0.8 s');
    await page.clock.runFor(200);
    await save.waitFor();
    assert.equal(await save.isEnabled(), true);

    host.makeConfigUnwritable();
    try {
      await save.click();
      const failure = page.getByRole('alert').filter({ hasText: '保存失败: ' });
      await failure.waitFor();
      assert.match(await failure.textContent(), /^保存失败: .*operation not permitted/);
      assert.equal(await save.isEnabled(), true);
    } finally {
      host.makeConfigWritable();
    }
    await save.click();
    await page.getByRole('button', { name: '已保存' }).waitFor();
    assert.equal(await page.getByRole('alert').filter({ hasText: '保存失败' }).count(), 0, 'the next save clears the failure');
    await context.close();
  });

  test('the window buttons hide, minimise to tray and toggle maximise; the tray shows the window again', async () => {
    const { page, context } = await openPage(host);
    const bar = page.locator('[data-window-drag]');
    await host.tray('open');
    assert.equal((await host.window()).visible, true);
    await bar.getByTitle('退出').click();
    await eventually(async () => (await host.window()).visible === false, { what: 'the window hidden by ✕' });
    await host.tray('open');
    await eventually(async () => (await host.window()).visible === true, { what: 'the window shown by the tray' });
    await bar.getByTitle('最小化到托盘').click();
    await eventually(async () => (await host.window()).visible === false, { what: 'the window hidden by —' });
    await host.tray('open');
    const before = (await host.window()).maximised;
    await bar.getByTitle('最大化').click();
    await eventually(async () => (await host.window()).maximised === !before, { what: 'maximise toggled' });
    await bar.getByTitle('最大化').click();
    await eventually(async () => (await host.window()).maximised === before, { what: 'maximise toggled back' });
    await context.close();
  });

  test('backups turn the status blue then green; a failed manual backup turns it red', async () => {
    const { page, context } = await openPage(host);
    await host.tray('backup');
    // The running state may be brief: the event's text is what stays until the next one.
    await eventually(async () => (await statusText(page).textContent()) === 'docs 备份完成（1 个文件）', {
      what: 'the tray backup done',
    });
    assert.equal(await statusState(page), 'idle');

    await page.evaluate(() => window.App.BackupNow());
    await eventually(async () => (await statusText(page).textContent()) === '全量备份完成', { what: 'BackupNow done' });
    assert.equal(await statusState(page), 'idle');

    fs.rmSync(path.join(host.dir, 'docs'), { recursive: true, force: true });
    await page.evaluate(() => window.App.BackupNow());
    await eventually(async () => (await statusState(page)) === 'error', { what: 'the failed backup' });
    // The cause in the page's words, not the chain of what failed.
    assert.equal(await statusText(page).textContent(), '备份失败: 备份目录不存在，请检查数据源中的路径是否正确、所在磁盘或共享是否可用');
    await screenshot(page, 'frame-status-error');
    fs.mkdirSync(path.join(host.dir, 'docs'));
    fs.writeFileSync(path.join(host.dir, 'docs', 'a.txt'), 'some contents\n');
    await context.close();
  });

  test('a running backup shows blue with a pulsing dot and the event\'s message', async () => {
    const { page, context } = await openPage(host);
    // The running state may be brief and the done event can follow in the same task burst: record
    // every state the dot and the text take, as the page renders them, and look for the running one.
    await page.evaluate(() => {
      const dot = document.querySelector('[data-testid="status-dot"]');
      const text = document.querySelector('[data-testid="status-text"]');
      const record = () => {
        if (window.__running || dot.dataset.state !== 'running') return;
        window.__running = {
          state: dot.dataset.state,
          pulse: dot.className.includes('animate-pulse'),
          colour: dot.className,
          text: text.textContent,
        };
      };
      new MutationObserver(record).observe(dot.parentElement, {
        subtree: true, attributes: true, childList: true, characterData: true,
      });
    });
    // Enough data that the run lasts well beyond one render of the page.
    const big = path.join(host.dir, 'docs', 'big.bin');
    fs.writeFileSync(big, crypto.randomBytes(24 << 20));
    await host.tray('backup');
    const seen = eventually(() => page.evaluate(() => window.__running), { what: 'the running status' });
    const running = await seen;
    assert.equal(running.state, 'running');
    assert.equal(running.pulse, true);
    assert.match(running.colour, /bg-blue-500/);
    assert.equal(running.text, 'docs 全量备份进行中...');
    await eventually(async () => (await statusState(page)) === 'idle', { what: 'the backup done' });
    fs.rmSync(big);
    await context.close();
  });

  test('a pause and a resume show at once wherever they are made; a run skipped while paused stays yellow until "恢复备份"', async () => {
    // The page's timers stand still: only the events and the page's own calls move what it shows.
    const { page, context } = await openPage(host, { clock: true });
    const main = page.getByRole('main');
    await main.getByRole('heading', { name: '系统概览' }).waitFor();
    await page.evaluate(() => window.App.BackupNow());
    await eventually(async () => (await statusText(page).textContent()) === '全量备份完成', { what: 'the backup done' });

    await host.tray('pause');
    await eventually(async () => (await statusState(page)) === 'paused', { what: 'the tray pause shown' });
    assert.equal(await statusText(page).textContent(), '备份已暂停');
    await main.getByRole('alert').filter({ hasText: '备份已暂停' }).waitFor();
    await host.tray('resume');
    await eventually(async () => (await statusState(page)) === 'idle', { what: 'the tray resume shown' });
    assert.equal(await statusText(page).textContent(), '备份已恢复');
    await eventually(async () => (await main.getByRole('alert').count()) === 0, { what: 'the paused banner gone' });

    await host.tray('pause');
    await eventually(async () => (await statusState(page)) === 'paused', { what: 'the second pause shown' });
    await page.evaluate(() => window.App.BackupNow());
    await eventually(async () => (await statusText(page).textContent()).startsWith('检测到安全风险，备份已暂停'), {
      what: 'the skipped run',
    });
    assert.equal(await statusState(page), 'paused');
    await screenshot(page, 'frame-status-paused');

    await goTo(page, '安全告警');
    const resume = main.getByRole('button', { name: '恢复备份' });
    await resume.waitFor();
    const confirmed = answerNextDialog(page, true);
    await resume.click();
    await confirmed;
    await eventually(async () => (await statusState(page)) === 'idle', { what: 'the page\'s resume shown' });
    assert.equal(await statusText(page).textContent(), '备份已恢复');
    await eventually(async () => (await resume.count()) === 0, { what: 'the banner gone' });
    assert.equal(await host.call('IsBackupPaused'), false);
    await context.close();
  });

  test('after a tray "pause" a reload shows yellow "已暂停"', async () => {
    const { page, context } = await openPage(host);
    await host.tray('pause');
    await page.reload();
    await eventually(async () => (await statusText(page).textContent()) === '已暂停', { what: 'the paused status' });
    assert.equal(await statusState(page), 'paused');
    await host.tray('resume');
    await context.close();
  });
});

describe('a brand folder', () => {
  test('its product name and logo show in the title bar', async () => {
    const brandDir = scratchDir('brennix-brand-');
    const logo = fs.readFileSync(path.join(sourceDir(), 'frontend/src/assets/icon.png'));
    fs.writeFileSync(path.join(brandDir, 'mark.png'), logo);
    fs.writeFileSync(path.join(brandDir, 'brand.json'), JSON.stringify({ product_name: '备份卫士', logo_file: 'mark.png' }));
    const host = await startHost({ brandDir });
    try {
      const { page, context } = await openPage(host);
      const bar = page.locator('[data-window-drag]');
      await bar.getByText('备份卫士').waitFor();
      assert.equal(await bar.locator('img').getAttribute('src'), `data:image/png;base64,${logo.toString('base64')}`);
      await screenshot(page, 'frame-brand');
      await context.close();
    } finally {
      await host.stop();
    }
  });
});

describe('a configuration that start-up moved aside', () => {
  test('the status bar names the moved file in red, and the alert badge counts its alert', async () => {
    const host = await startHost({ config: 'app: [unclosed\n' });
    try {
      const { page, context } = await openPage(host);
      const text = await eventually(async () => {
        const shown = await statusText(page).textContent();
        return shown.startsWith('原配置已隔离到 ') ? shown : '';
      }, { what: 'the notice of the moved configuration' });
      const moved = fs.readdirSync(host.dir).find((name) => name.startsWith('config.yaml.broken-'));
      assert.ok(moved, 'the unreadable file is kept aside');
      assert.ok(text.includes(moved), text);
      assert.equal(await statusState(page), 'error');
      await page.getByTestId('alert-badge').waitFor();
      await screenshot(page, 'frame-config-moved');
      await context.close();
    } finally {
      await host.stop();
    }
  });
});

describe('the alert badge', () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host.stop());

  test('none shows no badge; 150 show "99+"; an acknowledgement shows within 30 s of page clock, at once from the page or on a status event', async () => {
    const { page, context } = await openPage(host, { clock: true });
    const badge = page.getByTestId('alert-badge');
    await page.getByRole('navigation').getByText('v1.0.61').waitFor();
    assert.equal(await badge.count(), 0);

    await host.raiseAlerts(150);
    await page.clock.runFor(30000);
    await badge.waitFor();
    assert.equal(await badge.textContent(), '99+');
    await screenshot(page, 'frame-badge');

    const center = await host.call('GetAlertCenter', '', 300);
    const ids = center.alerts.filter((a) => !a.acknowledged).map((a) => a.id);
    for (const id of ids.slice(0, 60)) await host.call('AcknowledgeAlert', id);
    await page.clock.runFor(30000);
    await eventually(async () => (await badge.textContent()) === '90', { what: 'the badge after the poll' });

    // "全部标记已处理" on the page: the badge follows at once, without the poll.
    await goTo(page, '安全告警');
    const confirmed = answerNextDialog(page, true);
    await page.getByRole('main').getByRole('button', { name: '全部标记已处理' }).click();
    await confirmed;
    await eventually(async () => (await badge.count()) === 0, { what: 'the badge gone after the acknowledgement' });

    await host.raiseAlerts(5);
    await host.tray('backup');
    await eventually(async () => (await badge.count()) === 1 && (await badge.textContent()) === '5', {
      what: 'the badge on the status event',
    });
    await context.close();
  });
});

describe('the update dialog and banner', () => {
  // The backend announces a newer release ("update:available") from its background check, 10 s
  // after it starts: each case starts a host of its own with the release it needs already offered.
  let platform;
  let exe;
  before(async () => {
    platform = await startFakePlatform();
    exe = path.join(platform.dir, 'brennix');
    fs.writeFileSync(exe, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    fs.mkdirSync(path.join(platform.dir, 'tmp'));
    await platform.setUpdate({ payload: `#!/bin/sh\necho started > '${path.join(platform.dir, 'started')}'\n` });
  });
  after(() => platform.stop());
  // The host's first check is held at the fake platform until the page is open: an event sent
  // before the page listens would be lost, and on a slow machine the page may take longer to open
  // than the host takes to check.
  const announcing = async () => {
    await platform.control('/control/fault', { path: '/v1/updates/check', kind: 'delay', delayMs: 40000 });
    return startHost({ platform, updateExe: exe, updateTemp: path.join(platform.dir, 'tmp'), configOptions: { autoCheck: true } });
  };
  const openListening = async (host, options) => {
    const opened = await openPage(host, options);
    await platform.control('/control/clear-faults');
    return opened;
  };

  test('forced: no "稍后处理", neither a click outside nor Escape closes it', async () => {
    await platform.setUpdate({ version: '1.0.62', forceUpdate: true, changelog: '修复问题\n提升速度' });
    const host = await announcing();
    try {
      const { page, context } = await openListening(host);
      const dialog = page.getByRole('dialog', { name: '需要更新客户端' });
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByText('v1.0.62').waitFor();
      assert.equal(await dialog.getByRole('button', { name: '稍后处理' }).count(), 0);
      await page.mouse.click(5, 400);
      await page.keyboard.press('Escape');
      assert.equal(await dialog.isVisible(), true);
      await screenshot(page, 'frame-update-forced');
      await context.close();
    } finally {
      await host.stop();
    }
  });

  test('not forced: "稍后处理" closes it and the banner stays on every page but the overview; no newer release: "当前已是最新版本" until the next poll', async () => {
    await platform.setUpdate({ version: '1.0.63', forceUpdate: false, changelog: '' });
    const host = await announcing();
    try {
      const { page, context } = await openListening(host, { clock: true });
      const dialog = page.getByRole('dialog', { name: '发现新版本' });
      // The page clock stands still: the event arrives on its own.
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByText('已有新版本，建议尽快完成升级。').waitFor();
      await screenshot(page, 'frame-update-dialog');
      await dialog.getByRole('button', { name: '稍后处理' }).click();
      await dialog.waitFor({ state: 'detached' });

      const banner = page.getByText('发现新版本 v1.0.63');
      assert.equal(await banner.count(), 0, 'no banner on the overview');
      for (const label of LABELS.slice(1)) {
        await goTo(page, label);
        await banner.waitFor();
      }
      await screenshot(page, 'frame-update-banner');

      await platform.setUpdate({ version: '1.0.61' });
      await page.getByRole('button', { name: '立即更新' }).click();
      await page.getByText('当前已是最新版本').waitFor();
      assert.equal(await banner.count(), 0, 'the banner goes');
      await page.clock.runFor(15000);
      await banner.waitFor();
      assert.equal(await page.getByText('当前已是最新版本').count(), 0, 'the poll brought the notice back');
      await context.close();
    } finally {
      await host.stop();
    }
  });

  test('an installation whose new file cannot start says so in one sentence and the host keeps running', async () => {
    await platform.setUpdate({ version: '1.0.65', forceUpdate: false, changelog: '新版本', payload: 'not a program\n' });
    const host = await announcing();
    try {
      const { page, context } = await openListening(host);
      const dialog = page.getByRole('dialog', { name: '发现新版本' });
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByRole('button', { name: '立即更新' }).click();
      const failed = '更新失败: 程序无法启动，文件可能已损坏或不适用于本系统';
      await dialog.getByText(failed, { exact: true }).waitFor();
      await screenshot(page, 'frame-update-failed');
      await dialog.getByRole('button', { name: '稍后处理' }).click();
      await goTo(page, '数据源');
      await page.getByText(failed, { exact: true }).waitFor();
      assert.equal(await page.getByText(/fork\/exec|apply:/).count(), 0, 'no chain on the page');
      assert.equal(fs.readFileSync(exe, 'utf8'), '#!/bin/sh\nexit 0\n', 'the old program is back');
      await screenshot(page, 'frame-update-failed-banner');
      await context.close();
    } finally {
      await platform.setUpdate({ payload: `#!/bin/sh\necho started > '${path.join(platform.dir, 'started')}'\n` });
      await host.stop();
    }
  });

  test("an installation starts the new version's installer and the host ends by itself", async () => {
    await platform.setUpdate({ version: '1.0.64', forceUpdate: false, changelog: '新版本' });
    const host = await announcing();
    try {
      const { page } = await openListening(host);
      const dialog = page.getByRole('dialog', { name: '发现新版本' });
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByRole('button', { name: '立即更新' }).click();
      await dialog.waitFor({ state: 'detached' });
      // The overview shows the outcome in a banner of its own; the frame's is on the other pages.
      await goTo(page, '数据源');
      await page.getByText('正在启动 v1.0.64 安装程序，请按提示完成更新').waitFor();
      assert.deepEqual(await host.waitExit(30000), { code: 0, signal: null });
      await eventually(() => fs.existsSync(path.join(platform.dir, 'started')), { what: 'the installer started' });
    } finally {
      await host.stop();
    }
  });
});

describe('onboarding at start', () => {
  test('"pending" opens the overlay over the overview; skipping closes it and settles the state', async () => {
    const host = await startHost({ configOptions: { onboarding: 'pending' } });
    try {
      const { page, context } = await openPage(host);
      const overlay = page.getByRole('dialog', { name: '首次保护配置' });
      await overlay.waitFor();
      assert.equal(await page.getByRole('navigation').getByRole('button', { name: '概览' }).getAttribute('aria-current'), 'page');
      await screenshot(page, 'frame-onboarding');
      await overlay.getByRole('button', { name: '暂时跳过' }).click();
      await overlay.waitFor({ state: 'detached' });
      await page.getByRole('main').getByRole('heading', { name: '概览' }).first().waitFor();
      assert.match(host.readConfig(), /status: "?skipped"?/);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
