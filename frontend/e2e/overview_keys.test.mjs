// The overview's encryption key panel end to end: generate, copy, export, import, rotate, check
// and forget, against the real backend through the test host.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answerNextDialog, eventually, openPage, scratchDir, screenshot, standardConfig, startHost, trayBackup } from './harness.mjs';

const main = (page) => page.getByRole('main');
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const modeOf = (file) => (fs.statSync(file).mode & 0o777).toString(8);

describe('the key panel with encryption on', () => {
  let host;
  before(async () => {
    const dir = scratchDir();
    host = await startHost({ dir, config: standardConfig(dir).replace('encrypt: false', 'encrypt: true') });
  });
  after(() => host.stop());

  test('generate, copy, export, import, rotate, check and forget', async () => {
    const { page, context, calls } = await openPage(host);
    await main(page).getByRole('heading', { name: '系统概览' }).waitFor();
    const settings = main(page).locator('section').filter({ has: page.getByRole('heading', { name: '备份配置' }) });
    const header = settings.getByRole('button', { name: /加密密钥 \(AES-256\)/ });
    await header.waitFor();
    // The backend fixes a key of its own when encryption starts without one.
    const initial = await host.call('GetEncryptionKey');
    assert.match(initial, /^[0-9a-f]{64}$/);
    assert.match(await header.textContent(), /已设置.*管理/);
    await header.click();
    const panel = settings.getByTestId('key-panel');
    const line = panel.getByTestId('key-line');
    const message = panel.getByRole('status');
    const failure = panel.getByRole('alert');
    assert.equal(await line.textContent(), '•'.repeat(32));
    await button(panel, '显示').click();
    assert.equal(await line.textContent(), initial);
    await button(panel, '隐藏').click();

    // "重新生成" asks first; declined, nothing changes.
    const declined = answerNextDialog(page, false);
    await button(panel, '重新生成').click();
    assert.equal(await declined, '重新生成将更换密钥，旧备份需用旧密钥恢复，确定？');
    await page.waitForTimeout(300);
    assert.equal(await host.call('GetEncryptionKey'), initial);

    // Generate: shown at once and saved.
    const configBefore = host.readConfig();
    const accepted = answerNextDialog(page, true);
    await button(panel, '重新生成').click();
    await accepted;
    await panel.getByText('已生成新密钥，请务必导出并离线保存！').waitFor();
    const key = await host.call('GetEncryptionKey');
    assert.match(key, /^[0-9a-f]{64}$/);
    assert.notEqual(key, initial);
    assert.equal(await line.textContent(), key);
    assert.notEqual(host.readConfig(), configBefore, 'the key was saved');
    const first = await host.call('GetEncryptionKeyStatus');
    assert.equal(first.configured, true);
    await button(panel, '隐藏').click();
    assert.equal(await line.textContent(), '•'.repeat(32));
    assert.match(await header.textContent(), /已设置.*收起/);

    await button(panel, '复制').click();
    await panel.getByText('已复制到剪贴板').waitFor();
    assert.equal(await host.clipboard(), key);

    // Export, then a cancelled export: no message and no reload.
    const bundle = path.join(host.dir, 'first.key');
    await host.queueDialog(bundle);
    await button(panel, '导出密钥').click();
    await panel.getByText(`密钥已导出，请离线妥善保管，文件：${bundle}`).waitFor();
    assert.equal(modeOf(bundle), '600');
    // A name chosen with another extension gets ".key": the message names the file written.
    const named = path.join(host.dir, 'key-export.txt');
    await host.queueDialog(named);
    await button(panel, '导出密钥').click();
    await panel.getByText(`密钥已导出，请离线妥善保管，文件：${named}.key`).waitFor();
    assert.ok(fs.existsSync(`${named}.key`));
    assert.match(fs.readFileSync(bundle, 'utf8'), new RegExp(first.fingerprint));
    let reads = calls.filter((c) => c === 'GetEncryptionKeyStatus').length;
    await button(panel, '导出密钥').click();
    await eventually(async () => (await button(panel, '导出密钥').isEnabled()) && calls.includes('ExportEncryptionKeyDialog'));
    await page.waitForTimeout(300);
    assert.equal(await message.count(), 0, 'a cancelled export says nothing');
    assert.equal(calls.filter((c) => c === 'GetEncryptionKeyStatus').length, reads, 'and reloads nothing');

    // A cancelled import: no message, the key unchanged.
    await button(panel, '导入密钥').click();
    await page.waitForTimeout(500);
    assert.equal(await message.count(), 0, 'a cancelled import says nothing');
    assert.equal((await host.call('GetEncryptionKeyStatus')).fingerprint, first.fingerprint);

    // A backup under the current key checks green.
    await trayBackup(host);
    assert.ok((await host.call('GetDashboardData')).totalCount > 0);
    await button(panel, '检查密钥可用性').click();
    await panel.getByText('密钥检查完成').waitFor();
    const availability = panel.getByTestId('key-availability');
    assert.equal(await availability.getAttribute('data-result'), 'green');

    // Rotate after its confirmation: the previous key's line with its fingerprint.
    const asked = answerNextDialog(page, true);
    await button(panel, '轮换密钥').click();
    assert.equal(await asked, '轮换后新备份使用新密钥，旧密钥会保留用于恢复历史备份。建议轮换后立即导出新密钥并离线保存。是否继续？');
    await panel.getByText('密钥已轮换，旧密钥仍可用于恢复历史备份').waitFor();
    const previous = panel.getByTestId('previous-key');
    await previous.waitFor();
    assert.match(await previous.textContent(), new RegExp(`已保留上一个密钥（指纹 ${first.fingerprint}），仅用于恢复轮换前的备份。`));
    assert.notEqual(await host.call('GetEncryptionKey'), key);

    // The newest backup was made with the previous key: amber.
    await button(panel, '检查密钥可用性').click();
    await eventually(async () => (await availability.getAttribute('data-result')) === 'amber', { what: 'the amber check' });

    // Forget after its confirmation: the line goes.
    const forgetAsked = answerNextDialog(page, true);
    await button(previous, '清除').click();
    assert.equal(await forgetAsked, '清除后，轮换前的历史加密备份将无法再解密，确定清除？');
    await panel.getByText('已清除上一个密钥').waitFor();
    await eventually(async () => (await previous.count()) === 0, { what: 'the previous key line gone' });

    // Import of the first bundle.
    await host.queueDialog(bundle);
    await button(panel, '导入密钥').click();
    await panel.getByText('密钥已导入，原密钥已保留用于恢复旧备份').waitFor();
    assert.equal(await host.call('GetEncryptionKey'), key);
    await previous.waitFor();
    // The whole page with the key panel and the drill settings open.
    const drills = main(page).locator('section').filter({ has: page.getByRole('heading', { name: '恢复演练' }) });
    await button(drills, '设置').click();
    await page.setViewportSize({ width: 1280, height: 2000 });
    await screenshot(page, 'overview');
    await page.setViewportSize({ width: 1280, height: 800 });

    // A failed save after generating fails the action.
    host.makeConfigUnwritable();
    try {
      const again = answerNextDialog(page, true);
      await button(panel, '重新生成').click();
      await again;
      await failure.waitFor();
      assert.match(await failure.textContent(), /^操作失败: .*operation not permitted/);
      assert.equal(await panel.getByText('已生成新密钥，请务必导出并离线保存！').count(), 0);
    } finally {
      host.makeConfigWritable();
    }
    await context.close();
  });
});
