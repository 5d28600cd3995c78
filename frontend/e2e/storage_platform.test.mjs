// The storage page with the fake platform in the mode "both": the quota box with and without a
// quota beside the self-managed targets, and the mode switch saved to config.yaml.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, goTo, openPage, scratchDir, screenshot, standardConfig, startFakePlatform, startHost } from './harness.mjs';

const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const savedMode = (host) => /^storage:\n +mode: (\S+)$/m.exec(host.readConfig())?.[1];

async function bothHost(platform) {
  const dir = scratchDir();
  const config = standardConfig(dir, { platform }).replace('  mode: self', '  mode: both');
  return startHost({ dir, platform, config });
}

async function showStorage(host) {
  const opened = await openPage(host);
  await goTo(opened.page, '存储设置');
  await opened.page.getByRole('heading', { name: '存储设置' }).waitFor();
  await opened.page.getByTestId('quota-box').waitFor();
  return opened;
}

describe('mode "both" with a quota of 2048 MB and 3000 MB used', () => {
  let platform;
  let host;
  before(async () => {
    platform = await startFakePlatform();
    // No storage mode from the platform: the local "both" stays.
    const quota = {
      storage_plan: 'pro',
      storage_quota_mb: 2048,
      storage_used_mb: 3000,
      storage_expires: '2027-06-30T00:00:00Z',
    };
    await platform.setData('/v1/config/storage', quota);
    await platform.setData('/v1/heartbeat', quota);
    host = await bothHost(platform);
    await host.call('SyncPlatformConfigNow');
    await eventually(async () => (await host.call('GetStorageConfig')).storageQuotaMB === 2048, { what: 'the quota' });
  });
  after(async () => {
    await host.stop();
    await platform.stop();
  });

  test('"平台存储" marked; the full quota in red beside the target list; "自建存储" is saved', async () => {
    const { page, context } = await showStorage(host);
    const box = page.getByTestId('quota-box');
    await box.getByText('2.9 GB / 2.0 GB (100%)', { exact: true }).waitFor();
    assert.equal(await box.getByText('存储用量 pro', { exact: true }).count(), 1);
    assert.equal(await box.getByText('空闲：0.0 GB', { exact: true }).count(), 1);
    assert.equal(await box.getByText('到期：2027-06-30', { exact: true }).count(), 1);
    const bar = box.locator('[data-level]');
    assert.equal(await bar.getAttribute('data-level'), 'danger');
    assert.match(await bar.getAttribute('class'), /bg-red-500/);
    await box.getByText('存储空间即将用尽，请联系平台扩容', { exact: true }).waitFor();

    assert.equal(await button(page, '平台存储').getAttribute('aria-pressed'), 'true');
    assert.equal(await button(page, '自建存储').getAttribute('aria-pressed'), 'false');
    await page.getByText('自建存储后端', { exact: true }).waitFor();
    await page.getByRole('listitem').getByText('主存储', { exact: true }).waitFor();
    await screenshot(page, 'storage');

    await button(page, '自建存储').click();
    await eventually(() => savedMode(host) === 'self', { what: 'mode self in config.yaml' });
    await box.waitFor({ state: 'detached' });
    assert.equal(await button(page, '自建存储').getAttribute('aria-pressed'), 'true');
    await page.getByText('自建存储后端', { exact: true }).waitFor();
    await context.close();
  });
});

describe('mode "both" before the platform assigns a quota', () => {
  let platform;
  let host;
  before(async () => {
    platform = await startFakePlatform();
    host = await bothHost(platform);
  });
  after(async () => {
    await host.stop();
    await platform.stop();
  });

  test('"等待平台分配..." with an empty bar; a failed mode change shows its error and a retry is saved', async () => {
    const { page, context } = await showStorage(host);
    const box = page.getByTestId('quota-box');
    await box.getByText('等待平台分配...', { exact: true }).waitFor();
    assert.equal(await box.getByText('存储空间', { exact: true }).count(), 1);
    assert.equal(await box.getByText('连接平台后将自动获取存储配额', { exact: true }).count(), 1);
    assert.equal(await box.locator('[data-level]').count(), 0);
    await page.getByText('自建存储后端', { exact: true }).waitFor();

    host.makeConfigUnwritable();
    try {
      await button(page, '平台存储').click();
      const error = page.getByRole('main').getByRole('alert');
      await error.waitFor();
      assert.match(await error.textContent(), /\S/);
      assert.match(await error.getAttribute('class'), /text-red/);
    } finally {
      host.makeConfigWritable();
    }
    assert.equal(savedMode(host), 'both');
    await button(page, '平台存储').click();
    await eventually(() => savedMode(host) === 'platform', { what: 'mode platform in config.yaml' });
    await page.getByRole('main').getByRole('alert').waitFor({ state: 'detached' });
    await page.getByText('自建存储后端', { exact: true }).waitFor({ state: 'detached' });
    await context.close();
  });
});
