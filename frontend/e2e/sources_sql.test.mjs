// The source editor in SQL Server mode against the fake sqlcmd: database detection with its result
// box and permission table, the detection's failure and the manual list, the authentication
// check, and a full point with a transaction-log point stored and loaded back.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  answerNextDialog,
  eventually,
  fakeSqlcmdEnv,
  goTo,
  NARROW,
  openPage,
  screenshot,
  sourceDir,
  sqlcmdCalls,
  startHost,
  WIDE,
} from './harness.mjs';
import { linesOf, sourceNamed } from './sources_config.mjs';

const SCENARIO = path.join(sourceDir(), 'frontend', 'e2e', 'fixtures', 'sqlserver.json');

describe('SQL Server sources', () => {
  let host;
  let page;
  let sqlEnv;

  before(async () => {
    sqlEnv = fakeSqlcmdEnv(SCENARIO);
    host = await startHost({ env: sqlEnv });
    ({ page } = await openPage(host));
    await goTo(page, '数据源');
  });
  after(() => host.stop());

  const editor = () => page.getByRole('dialog');
  const row = (name) => page.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) });
  const openEditor = async () => {
    await page.getByRole('button', { name: '添加 SQL Server' }).click();
    await editor().getByRole('heading', { name: '添加 SQL Server 数据源' }).waitFor();
  };

  test('detection lists the databases, the result and the permission of each', async () => {
    await openEditor();
    await editor().getByRole('button', { name: '检测数据库' }).click();
    await editor().getByText('检测到的数据库（可多选）').waitFor();
    const boxes = ['HR', 'Ops', 'Sales'].map((db) => editor().getByRole('checkbox', { name: db, exact: true }));
    for (const box of boxes) assert.equal(await box.isChecked(), false);
    await editor().getByRole('button', { name: '全选' }).click();
    for (const box of boxes) assert.equal(await box.isChecked(), true);
    await editor().getByRole('button', { name: '清空' }).click();
    for (const box of boxes) assert.equal(await box.isChecked(), false);

    const result = editor().getByTestId('detect-result');
    assert.match(await result.textContent(), /连接成功，发现 3 个数据库/);
    assert.match(await result.textContent(), /版本: 15\.0\.2000\.5 \| 模式: 标准模式/);
    assert.match(await result.getAttribute('class'), /green/);
    await editor().getByText('可备份 2 个，权限不足 1 个').waitFor();
    const table = editor().getByRole('table', { name: '备份权限检查' });
    const hr = table.getByRole('row').filter({ hasText: 'HR' });
    assert.match(await hr.textContent(), /权限不足/);
    assert.match(await hr.textContent(), /缺少 BACKUP DATABASE 权限或 db_owner\/db_backupoperator\/sysadmin 角色。/);
    assert.match(await hr.textContent(), /登录账号：backup，数据库用户：guest/);
    const sales = table.getByRole('row').filter({ hasText: 'Sales' });
    assert.match(await sales.textContent(), /可备份当前账号可执行数据库备份。登录账号：backup，数据库用户：dbo，具备库所有者权限/);
    await editor().getByText(/^权限不足表示当前账号可以连接 SQL Server，但不能执行数据库备份。/).waitFor();
    assert.equal(await editor().getByLabel('名称', { exact: true }).inputValue(), 'localhost\\MSSQLSERVER - 数据库备份');
    await screenshot(page, 'sources-editor-sqlserver');
  });

  test('02:00 full and 12:00 log store one full schedule and two items', async () => {
    await editor().getByRole('checkbox', { name: 'Sales', exact: true }).check();
    await editor().getByLabel('名称', { exact: true }).fill('销售库');
    await editor().getByLabel('小时').selectOption('12');
    await editor().getByLabel('新时间点类型').selectOption('log');
    await editor().getByRole('button', { name: '添加', exact: true }).click();
    await editor().getByText('备份事务日志，用于按时间点恢复').waitFor();
    // The time points with their type choices and buttons, each on one line.
    await screenshot(page, 'sources-editor-sqlserver-plan', { show: editor().getByRole('button', { name: '添加', exact: true }) });
    await editor().getByRole('button', { name: '确定' }).click();
    await editor().waitFor({ state: 'detached' });

    const [saved] = sourceNamed(host.readConfig(), '销售库');
    assert.ok(saved, 'the source is in config.yaml');
    assert.equal(saved.value('schedule'), '0 2 * * *');
    assert.deepEqual(saved.list('databases'), ['Sales']);
    assert.ok(!saved.list('incr_schedules') || saved.list('incr_schedules').length === 0);
    assert.equal(saved.value('incr_schedule') ?? '""', '""');
    assert.deepEqual(saved.list('schedule_items'), [
      { time: '0 2 * * *', type: 'full' },
      { time: '0 12 * * *', type: 'log' },
    ]);
    await row('销售库').getByText('事务日志: 每天 12:00').waitFor();
    await row('销售库').getByText('全量: 每天 02:00').waitFor();
    // The kind's badge keeps one line in the small window.
    await page.setViewportSize(NARROW);
    assert.equal(await linesOf(row('销售库').getByText('SQL Server', { exact: true })), 1);
    await page.setViewportSize(WIDE);

    await row('销售库').getByRole('button', { name: '编辑' }).click();
    assert.equal(await editor().getByLabel('12:00 备份类型').inputValue(), 'log');
    assert.equal(await editor().getByLabel('02:00 备份类型').inputValue(), 'full');
    await editor().getByRole('button', { name: '取消' }).click();
    await editor().waitFor({ state: 'detached' });
  });

  test('SQL authentication without a password is refused before any call', async () => {
    await openEditor();
    await editor().getByRole('radio', { name: 'SQL 认证' }).check();
    await editor().getByLabel('用户名').fill('backup');
    const before = sqlcmdCalls(sqlEnv).length;
    const alert = answerNextDialog(page);
    await editor().getByRole('button', { name: '检测数据库' }).click();
    assert.equal(await alert, 'SQL 认证必须输入用户名和密码');
    assert.equal(sqlcmdCalls(sqlEnv).length, before);
  });

  test('a failed detection asks for the names by hand; the hint alone is no database', async () => {
    await editor().getByLabel('密码').fill('wrong');
    let alert = answerNextDialog(page);
    await editor().getByRole('button', { name: '检测数据库' }).click();
    const text = await alert;
    assert.match(text, /^自动检测失败，请在手动输入栏填入数据库名称\n\nSQL Server 连接或列库失败: /);
    const manual = editor().getByLabel('或手动输入数据库 (每行一个)');
    // The hint goes in once the alert box is answered.
    await eventually(async () => (await manual.inputValue()) === '-- 请输入数据库名称，每行一个 --\n', {
      what: 'the hint in the manual list',
    });

    await editor().getByLabel('名称', { exact: true }).fill('手工');
    await editor().getByLabel('密码').fill('secret');
    alert = answerNextDialog(page);
    await editor().getByRole('button', { name: '确定' }).click();
    assert.equal(await alert, '请选择或输入至少一个数据库');

    await manual.fill('-- 请输入数据库名称，每行一个 --\n  Ops  \n\n');
    await editor().getByRole('button', { name: '确定' }).click();
    await editor().waitFor({ state: 'detached' });
    const [saved] = sourceNamed(host.readConfig(), '手工');
    assert.deepEqual(saved.list('databases'), ['Ops']);
    assert.equal(saved.value('auth'), 'sql');
    // The password is stored protected, never as typed.
    assert.notEqual(saved.value('password'), 'secret');
    assert.ok(saved.value('password'));
  });
});
