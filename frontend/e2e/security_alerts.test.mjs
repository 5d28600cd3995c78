// The security page's alert centre and its pause banner in Chromium against the real backend
// through the test host: alerts raised through the backend's alert centre (and one real backup
// failure), the tiles, the severity chips, repeats, acknowledgements and the frame's badge, and
// the resume of paused backups.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answerNextDialog, eventually, goTo, openPage, screenshot, sleep, startHost } from './harness.mjs';

const main = (page) => page.getByRole('main');
const tile = (page, key) => page.getByTestId(`tile-${key}`).locator('div').nth(1);
const items = (page) => main(page).getByRole('list', { name: '告警记录' }).getByRole('listitem');
const item = (page, title) => items(page).filter({ hasText: title });
const chip = (page, label) => main(page).getByRole('button', { name: label, exact: true });
const badge = (page) => page.getByTestId('alert-badge');
const RESUME_CONFIRM =
  '确认文件安全后恢复备份？\n\n请确保勒索软件已被清除，否则恢复备份可能将加密文件上传覆盖正常备份。';

async function tiles(page) {
  const out = {};
  for (const key of ['unacknowledged', 'critical', 'warning', 'info']) out[key] = await tile(page, key).textContent();
  return out;
}

async function showAlerts(host, options) {
  const opened = await openPage(host, options);
  await goTo(opened.page, '安全告警');
  await main(opened.page).getByRole('heading', { name: '安全告警' }).waitFor();
  return opened;
}

describe('the alert centre', () => {
  let host;
  let repeated;
  before(async () => {
    host = await startHost();
    await host.raiseAlerts(2, 'critical');
    await host.route('/api/test/alerts', { count: 3, level: 'warning', title: '空间不足' });
    await host.route('/api/test/alerts', { count: 1, level: 'info', title: '提示信息', category: 'update' });
    // One alert seen five times, the last time a second or more after the first.
    await host.route('/api/test/alerts', { count: 1, title: '上传变慢', message: '第一行\n第二行', source: 'repeat-src' });
    await sleep(1100);
    await host.route('/api/test/alerts', { count: 4, title: '上传变慢', message: '第一行\n第二行', source: 'repeat-src' });
    repeated = (await host.call('GetAlertCenter', '', 300)).alerts.find((a) => a.title === '上传变慢');
  });
  after(() => host.stop());

  test('the tiles count the answer; "严重" lists only critical alerts while the tiles stay; a repeat shows its count and last-seen time', async () => {
    const { page, context, errors } = await showAlerts(host);
    assert.equal(await page.getByRole('tab', { name: '告警记录' }).getAttribute('aria-selected'), 'true');
    await items(page).first().waitFor();
    const counts = { unacknowledged: '7', critical: '2', warning: '4', info: '1' };
    assert.deepEqual(await tiles(page), counts);
    // The severity tiles count handled alerts too, and say so beside the count of open ones.
    assert.equal(await page.getByTestId('tile-note').textContent(), '严重、警告、提示按全部 7 条告警统计（含已处理），未处理的见“未处理”');
    assert.equal(await items(page).count(), 7);
    assert.match(await main(page).getByText('当前重点：').textContent(), /^当前重点：测试告警，请优先处理$/);

    // The repeat: its count, its last-seen time (not its first), its message lines and source.
    assert.equal(repeated.occurrences, 5);
    assert.notEqual(repeated.lastSeenAt, repeated.time);
    const row = item(page, '上传变慢');
    assert.equal(await row.getAttribute('data-tone'), 'amber');
    assert.equal(await row.getByText('已出现 5 次').count(), 1);
    assert.equal(await row.getByText(repeated.lastSeenAt, { exact: true }).count(), 1);
    assert.equal(await row.getByText(repeated.time, { exact: true }).count(), 0);
    assert.match(repeated.lastSeenAt, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    assert.equal(await row.getByText('第一行\n第二行').innerText(), '第一行\n第二行');
    assert.equal(await row.getByText('来源: repeat-src').count(), 1);
    // A single alert shows no count.
    assert.equal(await item(page, '提示信息').getByText(/已出现/).count(), 0);
    assert.equal(await item(page, '提示信息').getAttribute('data-tone'), 'blue');
    assert.match(await item(page, '提示信息').textContent(), /^提示更新提示信息/);
    await screenshot(page, 'security-alerts');

    const listed = async (label, n) => {
      await chip(page, label).click();
      await eventually(async () => (await items(page).count()) === n, { what: `${n} alerts under ${label}` });
      assert.equal(await chip(page, label).getAttribute('aria-pressed'), 'true');
      assert.deepEqual(await tiles(page), counts, `the tiles under ${label}`);
    };
    await listed('严重', 2);
    for (const row of await items(page).all()) {
      assert.match(await row.textContent(), /^严重备份测试告警/);
      assert.equal(await row.getAttribute('data-tone'), 'red');
    }
    await listed('提示', 1);
    await listed('警告', 4);
    await listed('全部', 7);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('"标记已处理" and the confirmed "全部标记已处理" show in the list, the tiles and, at its next poll, the frame\'s badge', async () => {
    const { page, context } = await showAlerts(host, { clock: true });
    await items(page).first().waitFor();
    assert.equal(await badge(page).textContent(), '7');

    const info = item(page, '提示信息');
    await info.getByRole('button', { name: '标记已处理' }).click();
    await info.getByText('已处理', { exact: true }).waitFor();
    assert.equal(await info.getAttribute('data-tone'), 'grey');
    assert.equal(await tile(page, 'unacknowledged').textContent(), '6');
    await page.clock.runFor(30 * 1000);
    await eventually(async () => (await badge(page).textContent()) === '6', { what: 'the badge at 6' });

    const all = main(page).getByRole('button', { name: '全部标记已处理' });
    let asked = answerNextDialog(page, false);
    await all.click();
    assert.equal(await asked, '确定把全部告警标记为已处理？');
    assert.equal(await host.call('GetUnacknowledgedAlertCount'), 6, 'a declined confirmation changes nothing');

    asked = answerNextDialog(page, true);
    await all.click();
    await asked;
    await eventually(async () => (await tile(page, 'unacknowledged').textContent()) === '0', { what: 'nothing unacknowledged' });
    assert.equal(await main(page).getByRole('button', { name: '标记已处理', exact: true }).count(), 0);
    assert.equal(await main(page).getByText('已处理', { exact: true }).count(), 7);
    assert.equal(await tile(page, 'critical').textContent(), '2', 'acknowledged alerts are still counted by severity');
    await page.clock.runFor(30 * 1000);
    await eventually(async () => (await badge(page).count()) === 0, { what: 'the badge gone' });
    await context.close();
  });

  test('an acknowledgement that cannot be saved shows "操作失败: " and the alert stays open; "刷新" brings new alerts', async () => {
    const { page, context } = await showAlerts(host);
    await items(page).first().waitFor();
    await host.route('/api/test/alerts', { count: 1, title: '新的告警' });
    assert.equal(await item(page, '新的告警').count(), 0, 'the tab does not refresh on its own');
    await main(page).getByRole('button', { name: '刷新' }).click();
    const row = item(page, '新的告警');
    await row.waitFor();

    const file = path.join(host.dir, 'data', 'alert-center.json');
    execFileSync('chattr', ['+i', file]);
    try {
      await row.getByRole('button', { name: '标记已处理' }).click();
      const shown = main(page).getByRole('alert').filter({ hasText: '操作失败: ' });
      await shown.waitFor();
      assert.match(await shown.textContent(), /^操作失败: .*operation not permitted/);
      assert.equal(await row.getByRole('button', { name: '标记已处理' }).count(), 1);
    } finally {
      execFileSync('chattr', ['-i', file]);
    }
    await row.getByRole('button', { name: '标记已处理' }).click();
    await row.getByText('已处理', { exact: true }).waitFor();
    assert.equal(await main(page).getByRole('alert').filter({ hasText: '操作失败' }).count(), 0);
    await context.close();
  });

  test('a tray backup of a removed folder files a critical "备份失败" with its source once the retries are spent', async () => {
    const { page, context } = await showAlerts(host);
    await items(page).first().waitFor();
    fs.rmSync(path.join(host.dir, 'docs'), { recursive: true, force: true });
    await host.tray('backup');
    const row = item(page, '备份失败');
    await eventually(
      async () => {
        await main(page).getByRole('button', { name: '刷新' }).click();
        return (await row.count()) === 1;
      },
      { timeoutMs: 180 * 1000, what: 'the backup failure alert' },
    );
    assert.match(await row.textContent(), /^严重备份备份失败/);
    assert.equal(await row.getAttribute('data-tone'), 'red');
    assert.equal(await row.getByText('来源: docs').count(), 1);
    assert.match(await row.innerText(), /数据源: docs\n备份类型: .+\n错误: 备份目录不存在，请检查数据源中的路径是否正确、所在磁盘或共享是否可用/);
    assert.doesNotMatch(await row.innerText(), /no such file|stat /);
    await context.close();
  });

  test('a pause shows the red banner within one 5-second tick; "恢复备份", confirmed, resumes, removes it and is audited', async () => {
    const { page, context } = await showAlerts(host, { clock: true });
    const banner = main(page).getByRole('alert').filter({ hasText: '备份已暂停' });
    await host.tray('pause');
    await page.clock.runFor(5000);
    await banner.waitFor();
    assert.match(await banner.textContent(), /检测到安全威胁后已自动暂停备份，避免加密文件覆盖正常备份。确认文件安全后再恢复。/);
    await screenshot(page, 'security-paused');

    const resume = banner.getByRole('button', { name: '恢复备份' });
    let asked = answerNextDialog(page, false);
    await resume.click();
    assert.equal(await asked, RESUME_CONFIRM);
    await page.clock.runFor(5000);
    assert.equal(await banner.count(), 1, 'a declined confirmation keeps the pause');
    assert.equal(await host.call('IsBackupPaused'), true);

    asked = answerNextDialog(page, true);
    await resume.click();
    await asked;
    await eventually(async () => (await host.call('IsBackupPaused')) === false, { what: 'backups resumed' });
    await page.clock.runFor(5000);
    await eventually(async () => (await banner.count()) === 0, { what: 'the banner gone' });
    const audit = await host.call('GetOperationAudit', 'guard', 10);
    assert.ok(
      audit.some((e) => e.target === 'resume' && e.detail === '手动恢复因安全告警暂停的备份' && e.result === 'success'),
      JSON.stringify(audit),
    );
    await context.close();
  });
});

// An alert whose title, message and source hold long unbroken words (an address, a path) breaks
// them inside its card: the page does not scroll sideways at either window size.
describe('long words in an alert', () => {
  test('break inside the card', async () => {
    const host = await startHost();
    try {
      const long = `https://backup.example.com/${'a'.repeat(180)}`;
      await host.route('/api/test/alerts', {
        count: 1,
        level: 'critical',
        title: `上传失败${'x'.repeat(120)}`,
        message: `无法连接 ${long}`,
        source: `/srv/data/${'deep/'.repeat(40)}file.bin`,
      });
      const { page, context } = await showAlerts(host);
      await items(page).first().waitFor();
      await screenshot(page, 'security-alerts-long-words');
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
