// The security page's guard tab in Chromium against the real backend through the test host: the
// status card, the switch saved to config.yaml (and a save that fails), the exception rules, and a
// real threat raised by the guard over the source folder.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, goTo, openPage, screenshot, standardConfig, startHost } from './harness.mjs';

const main = (page) => page.getByRole('main');
const statusCard = (page) => page.getByTestId('guard-status');
const guardSwitch = (page) => main(page).getByRole('switch');
const rules = (page) => main(page).getByRole('list', { name: '监控例外' }).getByRole('listitem');
const ruleInput = (page) => main(page).getByPlaceholder('例如 .custom 或 D:\\业务数据\\临时');
const saveFailure = (page) => main(page).getByRole('alert').filter({ hasText: '保存失败: ' });

// The guard section of config.yaml: its switch and its exception rules.
function guardSection(host) {
  const m = /^guard:\n((?:[ -].*\n)*)/m.exec(host.readConfig());
  const text = m ? m[1] : '';
  const enable = /^\s+enable: (\w+)/m.exec(text);
  return { enable: enable ? enable[1] : undefined, text };
}

async function showGuard(host, options) {
  const opened = await openPage(host, options);
  await goTo(opened.page, '安全告警');
  await opened.page.getByRole('tab', { name: '防护设置' }).click();
  await statusCard(opened.page).waitFor();
  return opened;
}

const names = Array.from({ length: 8 }, (_, i) => `report-${i}.txt`);

describe('the guard tab', () => {
  let host;
  before(async () => {
    host = await startHost({
      // The files the threat test overwrites, there before the guard watches.
      setup: (dir) => {
        fs.mkdirSync(path.join(dir, 'docs'));
        for (const name of names) fs.writeFileSync(path.join(dir, 'docs', name), 'quarterly figures\n');
      },
      // A short analysis cycle, and a rename threshold a small burst reaches.
      args: ['--guard-cycle-ms', '200'],
      configOptions: { extra: 'guard:\n  enable: true\n  rules: {rename_threshold: 5}\n' },
    });
  });
  after(() => host.stop());

  test('the status card, the checks with "查看告警记录", and the status asked every 5 s only while the tab is shown', async () => {
    const { page, context, calls, errors } = await showGuard(host, { clock: true });
    const card = statusCard(page);
    await card.getByText('安全', { exact: true }).waitFor();
    assert.equal(await card.getAttribute('data-tone'), 'green');
    assert.match(await card.textContent(), /^监控状态安全文件系统正常，未检测到异常活动已启用$/);
    assert.equal(await guardSwitch(page).getAttribute('aria-checked'), 'true');
    assert.equal(await guardSwitch(page).getAttribute('title'), '关闭防护');
    for (const line of [
      '· 文件被批量加密、删除或重命名',
      '· 文档、图片和备份文件的内容与扩展名不符',
      '· 发现可疑活动会立即暂停备份，避免覆盖正常备份',
      '· 正常的批量整理文件不会触发（判定阈值已放宽）',
    ]) {
      assert.equal(await main(page).getByText(line, { exact: true }).count(), 1, line);
    }
    assert.equal(await main(page).getByText('暂无例外规则。').count(), 1);

    const asked = () => calls.filter((m) => m === 'GetGuardStatus').length;
    const before = asked();
    await page.clock.runFor(10 * 1000);
    await eventually(() => asked() >= before + 2, { what: 'two more status requests' });
    await main(page).getByRole('button', { name: '查看告警记录' }).click();
    assert.equal(await page.getByRole('tab', { name: '告警记录' }).getAttribute('aria-selected'), 'true');
    const left = asked();
    await page.clock.runFor(15 * 1000);
    assert.equal(asked(), left, 'no status requests once the tab is gone');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the switch off and on is saved to config.yaml; a failed save shows "保存失败: " until "保存配置" succeeds', async () => {
    const { page, context } = await showGuard(host);
    const card = statusCard(page);
    await guardSwitch(page).click();
    await card.getByText('未启用').first().waitFor();
    assert.equal(await card.getAttribute('data-tone'), 'grey');
    assert.equal(await guardSwitch(page).getAttribute('title'), '开启防护');
    assert.match(await card.textContent(), /开启后会监控文件异常加密和批量破坏/);
    assert.equal(guardSection(host).enable, 'false');

    await guardSwitch(page).click();
    await card.getByText('安全', { exact: true }).waitFor();
    assert.equal(guardSection(host).enable, 'true');

    // The monitor stops at once while the file keeps the guard on: the page says so.
    host.makeConfigUnwritable();
    try {
      await guardSwitch(page).click();
      await saveFailure(page).waitFor();
      assert.match(await saveFailure(page).textContent(), /^保存失败: .*operation not permitted/);
      assert.equal(guardSection(host).enable, 'true');
      await eventually(async () => (await guardSwitch(page).getAttribute('aria-checked')) === 'false', {
        what: 'the switch showing the edited setting',
      });
    } finally {
      host.makeConfigWritable();
    }
    await page.getByRole('button', { name: '保存配置' }).click();
    await eventually(async () => (await saveFailure(page).count()) === 0, { what: 'the failure cleared by "保存配置"' });
    assert.equal(guardSection(host).enable, 'false');

    await guardSwitch(page).click();
    await card.getByText('安全', { exact: true }).waitFor();
    assert.equal(guardSection(host).enable, 'true');
    await context.close();
  });

  test('a rule ".custom" added and removed; refused rules keep the input and show the reason', async () => {
    const { page, context } = await showGuard(host);
    const add = main(page).getByRole('button', { name: '添加' });
    await ruleInput(page).fill('.custom');
    await add.click();
    await rules(page).filter({ hasText: '.custom' }).waitFor();
    assert.equal(await ruleInput(page).inputValue(), '');
    assert.match(guardSection(host).text, /\.custom/);

    for (const [typed, reason] of [
      ['*', '例外规则不支持通配符或非法字符，请填写扩展名（如 .custom）或目录路径'],
      ['*.tmp', '例外规则不支持通配符或非法字符，请填写扩展名（如 .custom）或目录路径'],
      ['   ', '例外规则不能为空'],
    ]) {
      await ruleInput(page).fill(typed);
      await add.click();
      const shown = main(page).getByRole('alert').filter({ hasText: reason });
      await shown.waitFor();
      assert.equal(await shown.textContent(), reason);
      assert.equal(await ruleInput(page).inputValue(), typed, `"${typed}" kept`);
      assert.equal(await rules(page).count(), 1);
    }

    // A rule the file cannot take stays typed too, with the save error; the retry saves it once.
    host.makeConfigUnwritable();
    try {
      await ruleInput(page).fill('.work');
      await add.click();
      await main(page).getByRole('alert').filter({ hasText: 'operation not permitted' }).waitFor();
      assert.equal(await ruleInput(page).inputValue(), '.work');
      assert.doesNotMatch(guardSection(host).text, /\.work/);
    } finally {
      host.makeConfigWritable();
    }
    await add.click();
    await eventually(async () => (await ruleInput(page).inputValue()) === '', { what: 'the retried rule taken' });
    assert.equal(await main(page).getByRole('alert').count(), 0);
    assert.equal(guardSection(host).text.match(/\.work/g).length, 1);

    for (const rule of ['.custom', '.work']) {
      await rules(page).filter({ hasText: rule }).getByRole('button', { name: '×' }).click();
      await eventually(async () => (await rules(page).filter({ hasText: rule }).count()) === 0, { what: `${rule} removed` });
    }
    await main(page).getByText('暂无例外规则。').waitFor();
    assert.doesNotMatch(guardSection(host).text, /\.custom|\.work/);
    await context.close();
  });

  test('files overwritten with random bytes and renamed in a burst turn the card red with "发现威胁" and show the banner', async () => {
    const docs = path.join(host.dir, 'docs');
    const { page, context } = await showGuard(host);
    await statusCard(page).getByText('安全', { exact: true }).waitFor();

    for (const name of names) {
      const file = path.join(docs, name);
      fs.writeFileSync(file, crypto.randomBytes(4096));
      fs.renameSync(file, `${file}.locked`);
    }
    await eventually(async () => (await statusCard(page).getAttribute('data-tone')) === 'red', {
      timeoutMs: 60 * 1000,
      what: 'the threat on the card',
    });
    assert.match(await statusCard(page).textContent(), /^监控状态发现威胁检测到可疑活动，已自动暂停备份已启用$/);
    const banner = main(page).getByRole('alert').filter({ hasText: '备份已暂停' });
    await banner.waitFor({ timeout: 30 * 1000 });
    assert.equal(await host.call('IsBackupPaused'), true);
    await screenshot(page, 'security-guard');
    const threat = (await host.call('GetAlertCenter', 'critical', 300)).alerts.find((a) => a.title === '勒索软件威胁检测');
    assert.ok(threat, 'the threat is in the alert centre');
    assert.equal(threat.categoryText, '勒索防护');
    await context.close();
  });
});
