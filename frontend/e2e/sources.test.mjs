// The data-sources page with directory sources: the list, the editor's browse and pre-check, the
// weekly schedule and its time points, retention, a save that fails and is retried, and deletion.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answerNextDialog, eventually, goTo, NARROW, openPage, screenshot, startHost, WIDE } from './harness.mjs';
import { linesOf, sourceNamed, textLines } from './sources_config.mjs';

describe('directory sources', () => {
  let host;
  let page;
  let projects;

  before(async () => {
    host = await startHost({
      setup: (dir) => {
        // Deep enough to take three lines of the list's path column in the small window.
        projects = path.join(dir, 'finance-department', 'quarterly-reports');
        fs.mkdirSync(projects, { recursive: true });
        fs.writeFileSync(path.join(projects, 'a.txt'), 'x'.repeat(1000));
        fs.writeFileSync(path.join(projects, 'b.txt'), 'y'.repeat(2000));
        fs.mkdirSync(path.join(projects, 'sub'));
      },
    });
    ({ page } = await openPage(host));
    await goTo(page, '数据源');
    await page.getByRole('heading', { name: '数据源管理' }).waitFor();
  });
  after(() => host.stop());

  const editor = () => page.getByRole('dialog');
  const row = (name) => page.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) });

  test('a directory added through browse and pre-check, weekly on Monday and Friday', async () => {
    await page.getByRole('button', { name: '添加文件目录' }).click();
    await editor().getByRole('heading', { name: '添加文件目录数据源' }).waitFor();

    // A missing folder: the pre-check's error in red.
    await editor().getByLabel('目录路径').fill(path.join(host.dir, 'missing'));
    await editor().getByRole('button', { name: '预检查' }).click();
    const missing = editor().getByRole('alert');
    await missing.waitFor();
    assert.match(await missing.textContent(), /目录不存在/);
    assert.match(await missing.getAttribute('class'), /text-red/);

    await host.queueDialog(projects);
    await editor().getByRole('button', { name: '浏览' }).click();
    await eventually(async () => (await editor().getByLabel('目录路径').inputValue()) === projects, {
      what: 'the chosen folder in the path',
    });
    assert.equal(await editor().getByLabel('名称', { exact: true }).inputValue(), '文件目录备份');
    assert.equal(await missing.count(), 0);

    await editor().getByRole('button', { name: '预检查' }).click();
    await editor().getByText('目录可读取，当前第一层包含 2 个文件，约 2.9 KB。').waitFor();

    await editor().getByLabel('名称', { exact: true }).fill('项目');
    await editor().getByRole('button', { name: '每周' }).click();
    await editor().getByText('请至少选择一天').waitFor();
    await editor().getByRole('checkbox', { name: '一', exact: true }).check({ force: true });
    await editor().getByRole('checkbox', { name: '五', exact: true }).check({ force: true });
    assert.equal(await editor().getByText('请至少选择一天').count(), 0);

    // The default point 03:00 replaced by 18:00; only full backups for a directory.
    await editor().getByLabel('小时').selectOption('18');
    await editor().getByRole('button', { name: '添加', exact: true }).click();
    await editor().getByRole('button', { name: '删除 03:00' }).click();
    assert.equal(await editor().getByLabel('新时间点类型').count(), 0);
    assert.equal(await editor().getByLabel('18:00 备份类型').isDisabled(), true);
    await screenshot(page, 'sources-editor-directory');

    await editor().getByRole('button', { name: '确定' }).click();
    await editor().waitFor({ state: 'detached' });

    const [saved] = sourceNamed(host.readConfig(), '项目');
    assert.ok(saved, 'the source is in config.yaml');
    assert.equal(saved.value('schedule'), '0 18 * * 1,5');
    assert.deepEqual(saved.list('paths'), [projects]);
    await row('项目').getByText('全量: 周一、周五 18:00').waitFor();
    await row('项目').getByText('目录完整包').waitFor();
    await row('项目').getByText('文件目录').waitFor();
    await row('项目').getByText('30 份').waitFor();
    await screenshot(page, 'sources-list');

    // In the small window the badge keeps one line, the time stays beside its day, and the path
    // breaks only after a separator.
    await page.setViewportSize(NARROW);
    try {
      const cells = row('项目').getByRole('cell');
      assert.equal(await linesOf(cells.nth(1)), 1);
      assert.equal(await linesOf(cells.nth(3).getByText('全量: 周一、周五 18:00'), '周五'), 1);
      const lines = await textLines(cells.nth(2));
      assert.equal(lines.join(''), projects);
      assert.ok(lines.slice(0, -1).every((line) => /[/\\]$/.test(line)), JSON.stringify(lines));
    } finally {
      await page.setViewportSize(WIDE);
    }
  });

  test('editing adds a time point and changes retention; no weekday ticked means every day', async () => {
    await row('项目').getByRole('button', { name: '编辑' }).click();
    await editor().getByRole('heading', { name: '编辑数据源: 项目' }).waitFor();
    assert.equal(await editor().getByLabel('路径/数据库').inputValue(), projects);
    assert.equal(await editor().getByRole('button', { name: '每周' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await editor().getByRole('checkbox', { name: '五', exact: true }).isChecked(), true);

    await editor().getByLabel('小时').selectOption('12');
    await editor().getByRole('button', { name: '添加', exact: true }).click();
    // The same time again is ignored.
    await editor().getByRole('button', { name: '添加', exact: true }).click();
    assert.equal(await editor().locator('[data-point]').count(), 2);
    await editor().getByLabel('最多保留备份份数').fill('10');
    await editor().getByRole('button', { name: '保存' }).click();
    await editor().waitFor({ state: 'detached' });

    let [saved] = sourceNamed(host.readConfig(), '项目');
    assert.equal(saved.value('retain'), '10');
    assert.deepEqual(
      saved.list('schedule_items').map((i) => i.time),
      ['0 12 * * 1,5', '0 18 * * 1,5'],
    );
    await row('项目').getByText('10 份').waitFor();

    await row('项目').getByRole('button', { name: '编辑' }).click();
    assert.deepEqual(await editor().locator('[data-point]').evaluateAll((els) => els.map((e) => e.dataset.point)), [
      '12:00',
      '18:00',
    ]);
    assert.equal(await editor().getByLabel('最多保留备份份数').inputValue(), '10');
    await editor().getByRole('checkbox', { name: '一', exact: true }).uncheck({ force: true });
    await editor().getByRole('checkbox', { name: '五', exact: true }).uncheck({ force: true });
    const hint = editor().getByText('请至少选择一天');
    await hint.waitFor();
    assert.match(await hint.getAttribute('class'), /text-red/);
    await editor().getByRole('button', { name: '保存' }).click();
    await editor().waitFor({ state: 'detached' });
    [saved] = sourceNamed(host.readConfig(), '项目');
    assert.deepEqual(
      saved.list('schedule_items').map((i) => i.time),
      ['0 12 * * *', '0 18 * * *'],
    );
  });

  test('input checks block the submit with their alerts', async () => {
    await page.getByRole('button', { name: '添加文件目录' }).click();
    let alert = answerNextDialog(page);
    await editor().getByRole('button', { name: '确定' }).click();
    assert.equal(await alert, '请输入名称');
    await editor().getByLabel('名称', { exact: true }).fill('无路径');
    alert = answerNextDialog(page);
    await editor().getByRole('button', { name: '确定' }).click();
    assert.equal(await alert, '请输入目录路径');
    await editor().getByRole('button', { name: '删除 03:00' }).click();
    await editor().getByText('请添加至少一个时间').waitFor();
    alert = answerNextDialog(page);
    await editor().getByRole('button', { name: '确定' }).click();
    assert.equal(await alert, '请至少添加一个备份时间');
    await editor().getByRole('button', { name: '取消' }).click();
    await editor().waitFor({ state: 'detached' });
    assert.equal(sourceNamed(host.readConfig(), '无路径').length, 0);
  });

  test('a failed save shows its error and a retry adds the source once', async () => {
    await page.getByRole('button', { name: '添加文件目录' }).click();
    await editor().getByLabel('名称', { exact: true }).fill('重试');
    await editor().getByLabel('目录路径').fill(projects);
    host.makeConfigUnwritable();
    try {
      await editor().getByRole('button', { name: '确定' }).click();
      const error = editor().getByRole('alert');
      await error.waitFor();
      assert.match(await error.textContent(), /^保存失败: /);
      assert.equal(await editor().isVisible(), true);
    } finally {
      host.makeConfigWritable();
    }
    await editor().getByRole('button', { name: '确定' }).click();
    await editor().waitFor({ state: 'detached' });
    assert.equal(sourceNamed(host.readConfig(), '重试').length, 1);
    // The list reloads after the save: wait for the row before counting.
    await row('重试').first().waitFor();
    assert.equal(await row('重试').count(), 1);
  });

  test('deletion after its confirmation', async () => {
    // Declined: nothing happens.
    let confirm = answerNextDialog(page, false);
    await row('重试').getByRole('button', { name: '删除' }).click();
    assert.equal(await confirm, '确定删除此数据源?');
    assert.equal(sourceNamed(host.readConfig(), '重试').length, 1);

    confirm = answerNextDialog(page, true);
    await row('重试').getByRole('button', { name: '删除' }).click();
    await confirm;
    await row('重试').waitFor({ state: 'detached' });
    await eventually(() => sourceNamed(host.readConfig(), '重试').length === 0, { what: 'the source gone from config.yaml' });
    assert.equal(sourceNamed(host.readConfig(), '项目').length, 1);
  });
});
