// The overview with the fake platform: the quota card, the sync card and the update check.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, openPage, scratchDir, screenshot, standardConfig, startFakePlatform, startHost } from './harness.mjs';

const main = (page) => page.getByRole('main');
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const card = (page, title) => main(page).locator('section').filter({ has: page.getByRole('heading', { name: title }) });

const QUOTA = {
  storage_mode: 'platform',
  storage_plan: 'pro',
  storage_quota_mb: 10240,
  storage_used_mb: 9000,
  storage_expires: '2027-06-30T00:00:00Z',
};

async function platformHost(platform, mode) {
  const dir = scratchDir();
  const config = standardConfig(dir, { platform }).replace('  mode: self', `  mode: ${mode}`);
  return startHost({ dir, platform, config });
}

async function showOverview(host) {
  const opened = await openPage(host);
  await main(opened.page).getByRole('heading', { name: '系统概览' }).waitFor();
  return opened;
}

describe('storage mode "platform"', () => {
  let platform;
  let host;
  before(async () => {
    platform = await startFakePlatform({ version: '1.0.62' });
    await platform.setData('/v1/config/storage', QUOTA);
    await platform.setData('/v1/heartbeat', QUOTA);
    host = await platformHost(platform, 'platform');
    await host.call('SyncPlatformConfigNow');
  });
  after(async () => {
    await host.stop();
    await platform.stop();
  });

  test('quota 10240 MB with 9000 MB used: "8.8 / 10 GB", "88% 已用", a yellow bar and the nearly-full line', async () => {
    const { page, context } = await showOverview(host);
    const quota = card(page, '平台存储');
    await quota.waitFor();
    await quota.getByText('8.8 / 10 GB', { exact: true }).waitFor();
    assert.equal(await quota.getByText(/% 已用/).textContent(), '88% 已用 · 到期 2027-06-30');
    assert.equal(await quota.getByText('专业版', { exact: true }).count(), 1);
    assert.equal(await quota.locator('[data-level]').getAttribute('data-level'), 'warning');
    assert.match(await quota.locator('[data-level]').getAttribute('class'), /bg-yellow-400/);
    await quota.getByText('存储空间即将用满，建议升级套餐或调整保留策略').waitFor();
    assert.equal(await page.getByTestId('platform-sync').count(), 0, 'no sync card after a good sync');
    await context.close();
  });

  test('a refused sync shows the red card with its error; "重试同步" with the fake answering again removes it', async () => {
    const { page, context } = await showOverview(host);
    await platform.control('/control/fault', { path: '/v1/config/sync', status: 502, body: 'bad gateway', times: -1 });
    await assert.rejects(host.call('SyncPlatformConfigNow'));
    const sync = page.getByTestId('platform-sync');
    await eventually(
      async () => {
        await button(main(page), '刷新').first().click();
        return (await sync.count()) === 1;
      },
      { what: 'the sync card' },
    );
    await sync.getByText('平台配置同步失败').waitFor();
    const { lastError } = (await host.call('GetDashboardData')).platformSync;
    assert.ok(lastError);
    await sync.getByText(lastError, { exact: true }).waitFor();
    assert.match(await sync.getAttribute('class'), /bg-red-50/);

    await platform.control('/control/clear-faults', {});
    await button(sync, '重试同步').click();
    await eventually(async () => (await sync.count()) === 0, { what: 'the sync card gone' });
    await context.close();
  });

  test('"检查新版本": a newer release shows "发现新版本 v…" and the banner; the same version "当前已是最新版本"', async () => {
    const { page, context } = await showOverview(host);
    const system = card(page, '系统信息');
    await button(system, '检查新版本').click();
    const message = system.getByTestId('update-message');
    await eventually(async () => (await message.textContent()) === '发现新版本 v1.0.62', { what: 'the newer release' });
    assert.match(await message.getAttribute('class'), /text-green-600/);
    await main(page).getByText('发现新版本 v1.0.62').first().waitFor();
    await button(main(page), '立即更新').waitFor();

    await platform.setUpdate({ version: '1.0.61' });
    await button(system, '检查新版本').click();
    await eventually(async () => (await message.textContent()) === '当前已是最新版本', { what: 'up to date' });
    await platform.setUpdate({ version: '1.0.62' });
    await context.close();
  });
});

describe('storage mode "both"', () => {
  let platform;
  let host;
  before(async () => {
    platform = await startFakePlatform();
    await platform.setData('/v1/config/storage', { ...QUOTA, storage_mode: 'both' });
    host = await platformHost(platform, 'both');
    await platform.control('/control/fault', { path: '/v1/config/sync', status: 502, times: -1 });
    await host.call('SyncPlatformConfigNow').catch(() => {});
  });
  after(async () => {
    await host.stop();
    await platform.stop();
  });

  test('neither the quota card nor the sync card', async () => {
    const { page, context } = await showOverview(host);
    assert.equal((await host.call('GetDashboardData')).platformSync.status, 'error');
    await card(page, '系统信息').waitFor();
    assert.equal(await card(page, '平台存储').count(), 0);
    assert.equal(await page.getByTestId('platform-sync').count(), 0);
    await context.close();
  });
});

describe('no update server reachable', () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host.stop());

  test('"检查新版本" shows "检查失败: …" in red', async () => {
    const { page, context } = await showOverview(host);
    const system = card(page, '系统信息');
    await button(system, '检查新版本').click();
    const message = system.getByTestId('update-message');
    await eventually(async () => /^检查失败: ./.test(await message.textContent()), { what: 'the failure' });
    assert.match(await message.getAttribute('class'), /text-red-600/);
    // One sentence with the cause, never the request, its address or the device's details.
    assert.equal(await message.textContent(), '检查失败: 服务器拒绝连接，请检查地址和端口是否正确、服务是否已启动');
    await screenshot(page, 'overview-update-failed', { show: message });
    await context.close();
  });
});
