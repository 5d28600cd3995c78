// The overview page in Chromium against the real backend through the test host: a directory
// source and a local target.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answerNextDialog, eventually, goTo, NARROW, openPage, screenshot, startHost, trayBackup } from './harness.mjs';

const main = (page) => page.getByRole('main');
const tile = (page, label) => page.getByTestId(`tile-${label}`);
const switchOf = (page, label) => main(page).getByRole('switch', { name: label });
const card = (page, title) => main(page).locator('section').filter({ has: page.getByRole('heading', { name: title }) });
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
// A value of the backup section in config.yaml.
const backupSetting = (host, key) => {
  const m = new RegExp(`^\\s+${key}: (.*)$`, 'm').exec(host.readConfig());
  return m ? m[1].trim().replace(/^"|"$/g, '') : undefined;
};
const modeOf = (file) => (fs.statSync(file).mode & 0o777).toString(8);

async function showOverview(host, options) {
  const opened = await openPage(host, options);
  await main(opened.page).getByRole('heading', { name: '系统概览' }).waitFor();
  return opened;
}

describe('the overview on a standard host', () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host.stop());

  test('before any backup: "无", 0 and "1 个"; after one the tiles show the count, size and time', async () => {
    const { page, context, errors } = await showOverview(host);
    assert.equal(await tile(page, '最后备份').textContent(), '无');
    assert.equal(await tile(page, '备份数量').textContent(), '0');
    assert.equal(await tile(page, '数据源').textContent(), '1 个');
    assert.equal(await page.getByText('任务队列').count(), 0, 'no queue card without tasks');

    await host.tray('backup');
    await eventually(
      async () => {
        await button(main(page), '刷新').first().click();
        const n = await tile(page, '备份数量').textContent();
        return n !== '0';
      },
      { what: 'the backup counted' },
    );
    assert.match(await tile(page, '备份数量').textContent(), /^[1-9]\d*$/);
    assert.match(await tile(page, '备份总大小').textContent(), /^\d+(\.\d+)? (B|KB|MB)$/);
    assert.match(await tile(page, '最后备份').textContent(), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a directory-only installation gets no policy suggestion from its full backup', async () => {
    // A full backup of its own, ended with its report (where a suggestion would be made).
    await trayBackup(host);
    assert.equal((await host.call('GetPolicyReview')).pending, false);
    assert.doesNotMatch(host.readConfig(), /policy_review/);
    const { page, context } = await showOverview(host);
    await card(page, '数据保护健康评分').waitFor();
    await card(page, '恢复演练').waitFor();
    assert.equal(await card(page, '备份策略建议').count(), 0);
    await context.close();
  });

  test('"压缩" off is saved; with the file unwritable "加密" shows "保存失败: …" until a save succeeds', async () => {
    const { page, context } = await showOverview(host);
    const settings = card(page, '备份配置');
    // On by default: the start-up leaves a file that needs no change as it is, so the key may be
    // absent until the first save.
    assert.notEqual(backupSetting(host, 'compress'), 'false');
    await switchOf(page, '压缩').click();
    await eventually(async () => backupSetting(host, 'compress') === 'false', { what: 'compress: false on disk' });
    await eventually(async () => (await switchOf(page, '压缩').getAttribute('aria-checked')) === 'false');

    await switchOf(page, '加密').click();
    await eventually(async () => backupSetting(host, 'encrypt') === 'true', { what: 'encrypt: true on disk' });
    await settings.getByText('加密密钥 (AES-256)').waitFor();

    host.makeConfigUnwritable();
    try {
      await switchOf(page, '加密').click();
      const failure = settings.getByRole('alert');
      await failure.waitFor();
      assert.match(await failure.textContent(), /^保存失败: .*operation not permitted/);
      assert.equal(backupSetting(host, 'encrypt'), 'true', 'the file keeps the old value');
      // The timed reload keeps the failure in view.
      await button(main(page), '刷新').first().click();
      await page.waitForTimeout(500);
      assert.equal(await failure.count(), 1);
    } finally {
      host.makeConfigWritable();
    }
    await page.getByRole('button', { name: '保存配置' }).click();
    await eventually(async () => backupSetting(host, 'encrypt') === 'false', { what: '保存配置 commits encrypt: false' });
    await eventually(async () => (await settings.getByRole('alert').count()) === 0, { what: 'the failure cleared by the good save' });

    await switchOf(page, '加密').click();
    await eventually(async () => backupSetting(host, 'encrypt') === 'true');
    await switchOf(page, '压缩').click();
    await eventually(async () => backupSetting(host, 'compress') === 'true');
    await context.close();
  });

  test('"开机自启" on creates the autostart entry under HOME, off removes it', async () => {
    const { page, context } = await showOverview(host);
    const dir = path.join(host.dir, '.config', 'autostart');
    const entries = () => (fs.existsSync(dir) ? fs.readdirSync(dir) : []);
    assert.deepEqual(entries(), []);
    await switchOf(page, '开机自启').click();
    await eventually(async () => entries().length === 1, { what: 'the autostart entry' });
    await eventually(async () => (await switchOf(page, '开机自启').getAttribute('aria-checked')) === 'true');
    await switchOf(page, '开机自启').click();
    await eventually(async () => entries().length === 0, { what: 'the autostart entry removed' });
    await eventually(async () => (await switchOf(page, '开机自启').getAttribute('aria-checked')) === 'false');
    await context.close();
  });

  test('health: score, grade and details; daily and weekly previews; the daily export and a cancelled one', async () => {
    const { page, context } = await showOverview(host);
    const health = card(page, '数据保护健康评分');
    await health.getByTestId('health-score').waitFor();
    const overview = await host.call('GetHealthOverview');
    assert.equal(await health.getByTestId('health-score').textContent(), `${overview.score}/100`);
    await health.getByText(overview.grade, { exact: true }).waitFor();
    await button(health, '评分明细').click();
    const factors = health.getByTestId('health-factors');
    await factors.getByText(overview.factors[0].name).waitFor();
    await button(health, '收起明细').click();
    assert.equal(await factors.count(), 0);

    for (const [label, period] of [
      ['预览日报', 'daily'],
      ['预览周报', 'weekly'],
    ]) {
      await button(health, label).click();
      const report = await host.call('GetHealthReport', period);
      const shown = health.getByTestId('health-report');
      await shown.getByText(report.title, { exact: true }).waitFor();
      assert.match(await shown.locator('pre').textContent(), new RegExp(report.content.split('\n')[0].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      await button(health, '关闭预览').click();
      assert.equal(await shown.count(), 0);
    }

    const file = path.join(host.dir, 'health-daily.md');
    await host.queueDialog(file);
    await button(health, '导出日报').click();
    const done = health.getByRole('status');
    await done.waitFor();
    assert.match(await done.textContent(), new RegExp(`，文件：${file}$`));
    assert.equal(modeOf(file), '600');
    assert.match(fs.readFileSync(file, 'utf8'), /^#/);

    await button(health, '导出周报').click();
    await page.waitForTimeout(500);
    assert.equal(await health.getByRole('status').count(), 0, 'a cancelled export says nothing');
    await context.close();
  });

  test('bandwidth and window: saved on leaving the input with the summary and "已保存"; refusals shown in view, bad numbers not sent', async () => {
    // The desktop window's smallest size, where the section sits low on the page.
    const { page, context } = await showOverview(host, { viewport: NARROW });
    const settings = card(page, '备份配置');
    await settings.getByText('备份带宽与时间窗口').waitFor();
    await button(settings, '设置').click();
    const limit = settings.getByRole('spinbutton');
    await limit.fill('50');
    await limit.blur();
    await settings.getByText('已保存', { exact: true }).waitFor();
    assert.equal(backupSetting(host, 'bandwidth_limit_mbps'), '50');
    const summary = settings.getByTestId('transfer-summary');
    assert.match(await summary.textContent(), /50/);

    await settings.getByPlaceholder('22:00').fill('23:00');
    await settings.getByPlaceholder('06:00').fill('05:00');
    await settings.getByPlaceholder('06:00').blur();
    await settings.getByText('已保存', { exact: true }).waitFor();
    assert.equal(backupSetting(host, 'backup_window_end'), '05:00');
    assert.equal(backupSetting(host, 'backup_window_start'), '23:00');
    await eventually(async () => /23:00/.test(await summary.textContent()), { what: 'the summary with the window' });

    await settings.getByRole('checkbox', { name: '窗口外直接跳过（不补跑）' }).check();
    await settings.getByText('已保存', { exact: true }).waitFor();
    assert.equal(backupSetting(host, 'backup_window_enforced'), 'true');

    // A person scrolls just far enough to see the field at the window's foot, types a time that
    // does not exist and presses "保存配置": the refusal shows there, not below the window's edge.
    const start = settings.getByPlaceholder('22:00');
    await start.evaluate((el) => el.scrollIntoView({ block: 'end' }));
    await start.focus();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('25:00');
    await page.getByRole('button', { name: '保存配置' }).click();
    const refused = settings.getByRole('alert').filter({ hasText: '保存失败: ' });
    await refused.waitFor();
    await eventually(
      async () => {
        const box = await refused.boundingBox();
        return box && box.y >= 0 && box.y + box.height <= NARROW.height;
      },
      { what: 'the refusal in view at 960×640' },
    );
    await screenshot(page, 'overview-transfer', { show: refused });
    assert.equal(backupSetting(host, 'backup_window_start'), '23:00');

    for (const typed of ['20000', '-1', '1.5', '']) {
      await limit.fill(typed);
      await limit.blur();
      await settings.getByRole('alert').filter({ hasText: '保存失败: 带宽上限必须是 0 到 10000 之间的整数' }).waitFor();
      assert.equal(backupSetting(host, 'bandwidth_limit_mbps'), '50');
    }
    await context.close();
  });

  test('the page load repeats every 10 seconds of page clock and stops when the page goes', async () => {
    const { page, context, calls } = await openPage(host, { clock: true });
    await main(page).getByRole('heading', { name: '系统概览' }).waitFor();
    const LOAD = ['GetDashboardData', 'GetAutoStartEnabled', 'IsBackupPaused', 'GetEncryptionKey', 'GetEncryptionKeyStatus', 'GetBackupQueueSnapshot'];
    const count = (m) => calls.filter((c) => c === m).length;
    const before = Object.fromEntries(LOAD.map((m) => [m, count(m)]));
    await page.clock.runFor(10000);
    await eventually(async () => LOAD.every((m) => count(m) === before[m] + 1), { what: 'one more round of the six calls' });
    // The cards that load once when shown do not repeat.
    for (const once of ['GetHealthOverview', 'GetPolicyReview', 'GetRestoreDrillSummary', 'GetTransferPolicy']) {
      assert.equal(count(once), 1, once);
    }

    await goTo(page, '数据源');
    await page.waitForTimeout(300);
    const left = count('GetBackupQueueSnapshot');
    await page.clock.runFor(30000);
    await page.waitForTimeout(500);
    assert.equal(count('GetBackupQueueSnapshot'), left, 'no reload once the page is gone');
    await context.close();
  });
  test('drills: schedule choices saved only while enabled, custom text on leaving it, light and deep runs, the CSV report', async () => {
    const { page, context } = await showOverview(host);
    const drills = card(page, '恢复演练');
    await button(drills, '设置').click();
    const settings = drills.getByTestId('drill-settings');
    const summary = settings.getByTestId('drill-schedule-summary');
    const stored = async () => (await host.call('GetRestoreDrillSummary')).schedule;
    const before = await stored();

    // Drills off: the choices change only the page.
    await settings.getByLabel('计划').selectOption({ label: '每周' });
    await settings.getByLabel('星期').selectOption({ label: '周三' });
    await settings.getByLabel('时间').fill('04:30');
    assert.equal(await summary.textContent(), '每周三 04:30');
    await page.waitForTimeout(300);
    assert.equal(await stored(), before);
    assert.equal(backupSetting(host, 'drill_enabled'), 'false');

    await settings.getByRole('checkbox', { name: '定时自动演练' }).check();
    await drills.getByText('恢复演练设置已保存').waitFor();
    assert.equal(backupSetting(host, 'drill_enabled'), 'true');
    assert.equal(backupSetting(host, 'drill_schedule'), '30 4 * * 3');
    await drills.getByText('定时已开启').waitFor();

    // Drills on: each choice is saved at once.
    await settings.getByLabel('星期').selectOption({ label: '周一' });
    await eventually(async () => backupSetting(host, 'drill_schedule') === '30 4 * * 1', { what: 'Monday saved' });
    await settings.getByLabel('时间').fill('03:00');
    await eventually(async () => backupSetting(host, 'drill_schedule') === '0 3 * * 1', { what: '"0 3 * * 1" saved' });
    await eventually(async () => (await summary.textContent()) === '每周一 03:00');

    await settings.getByLabel('计划').selectOption({ label: '自定义' });
    const custom = settings.getByPlaceholder('0 3 * * 1');
    await custom.fill('15 1 * * 1-5');
    assert.equal(backupSetting(host, 'drill_schedule'), '0 3 * * 1', 'not saved while typing');
    await custom.blur();
    await eventually(async () => backupSetting(host, 'drill_schedule') === '15 1 * * 1-5', { what: 'the custom text saved' });
    await eventually(async () => (await summary.textContent()) === '自定义：15 1 * * 1-5');

    const sample = settings.getByLabel('样本数');
    await sample.fill('11');
    await sample.blur();
    await drills.getByText('保存失败: 样本数必须是 1 到 10 之间的整数').waitFor();
    assert.equal((await host.call('GetRestoreDrillSummary')).sampleSize, 1);
    await sample.fill('2');
    await sample.blur();
    await eventually(async () => (await host.call('GetRestoreDrillSummary')).sampleSize === 2, { what: 'the sample size saved' });
    await screenshot(page, 'overview-drill-settings');

    // The advice before the first run names the button as it reads.
    await drills.getByText('已开启恢复演练，尚未执行过，可点击“立即抽检”先验证一次。').waitFor();
    // The outcome line never stands beside the run before (here: none yet).
    await drills.evaluate((card) => {
      window.__drillStale = false;
      new MutationObserver(() => {
        const line = card.querySelector('[role="status"], [role="alert"]');
        if (line && !card.querySelector('[data-testid="drill-last-run"]')) window.__drillStale = true;
      }).observe(card, { subtree: true, childList: true, characterData: true });
    });
    await button(drills, '立即抽检').click();
    const lastRun = drills.getByTestId('drill-last-run');
    await lastRun.waitFor({ timeout: 60000 });
    const outcome = drills.locator('[role="status"], [role="alert"]');
    await outcome.waitFor();
    assert.equal(await page.evaluate(() => window.__drillStale), false, 'the outcome shown with the earlier last run');
    const light = (await host.call('GetRestoreDrillSummary')).lastRun;
    // The drill's own sentence shows once: in the last-run line, the outcome line saying it is done.
    if (light.message) {
      assert.equal((await drills.textContent()).split(light.message).length - 1, 1, await drills.textContent());
      assert.equal(await outcome.textContent(), '轻量抽检已完成');
    }
    assert.equal(light.mode, 'light');
    const text = await lastRun.textContent();
    assert.match(text, light.status === 'passed' ? /通过/ : /未通过|已跳过/);
    assert.match(text, new RegExp(`样本 ${light.passedCount}/${light.sampleCount} 通过`));
    assert.match(text, /手动触发/);
    assert.match(text, /轻量抽检/);

    const asked = answerNextDialog(page, true);
    await button(drills, '深度恢复').click();
    assert.equal(
      await asked,
      '深度恢复会临时恢复一份备份到测试库或临时目录，完成后自动清理，不会覆盖生产数据。\n\n该操作可能耗时较长，确定继续？',
    );
    await eventually(async () => /深度恢复/.test(await lastRun.textContent()), { timeoutMs: 60000, what: 'the deep run shown' });
    assert.equal((await host.call('GetRestoreDrillSummary')).lastRun.mode, 'deep');

    const file = path.join(host.dir, 'drills.csv');
    await host.queueDialog(file);
    await button(drills, '导出报告').click();
    await drills.getByText(new RegExp(`，文件：${file}$`)).waitFor();
    const csv = fs.readFileSync(file, 'utf8');
    assert.equal(csv.split('\r\n').filter(Boolean).length, 3, 'a header and the two runs');
    await context.close();
  });
  test('the paused banner while backups are paused', async () => {
    const { page, context } = await showOverview(host);
    const banner = main(page).getByRole('alert').filter({ hasText: '备份已暂停' });
    assert.equal(await banner.count(), 0);
    await host.tray('pause');
    try {
      await eventually(
        async () => {
          await button(main(page), '刷新').first().click();
          return (await banner.count()) === 1;
        },
        { what: 'the paused banner' },
      );
      await banner.getByText('检测到安全威胁，请到「安全告警」页面确认并恢复').waitFor();
    } finally {
      await host.tray('resume');
    }
    await eventually(
      async () => {
        await button(main(page), '刷新').first().click();
        return (await banner.count()) === 0;
      },
      { what: 'the banner gone after resuming' },
    );
    await context.close();
  });
});
