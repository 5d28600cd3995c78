// The onboarding wizard against the real backend: instances from a fixture list handed to the test
// host, the fake sqlcmd for the connection, the databases and the first backup, and the fake
// platform for the first backup's report.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  eventually,
  fakeSqlcmdEnv,
  goTo,
  openPage,
  screenshot,
  scratchDir,
  sourceDir,
  standardConfig,
  startFakePlatform,
  sqlcmdCalls,
  startHost,
} from './harness.mjs';
import { sourceNamed } from './sources_config.mjs';

const SCENARIO = path.join(sourceDir(), 'frontend', 'e2e', 'fixtures', 'sqlserver.json');
const DEFAULT_INSTANCE = [{ name: 'MSSQLSERVER', server: 'localhost', serviceName: 'MSSQLSERVER' }];

// A scenario file of our own (the fake sqlcmd reads it at every call), the instance list and the
// environment for a host.
function fixtures() {
  const dir = scratchDir('brennix-wizard-');
  const scenarioPath = path.join(dir, 'scenario.json');
  const instancesPath = path.join(dir, 'instances.json');
  const base = JSON.parse(fs.readFileSync(SCENARIO, 'utf8'));
  const setScenario = (change = (s) => s) => fs.writeFileSync(scenarioPath, JSON.stringify(change(structuredClone(base))));
  const setInstances = (list) => fs.writeFileSync(instancesPath, JSON.stringify(list));
  setScenario();
  setInstances(DEFAULT_INSTANCE);
  return { setScenario, setInstances, instancesPath, env: fakeSqlcmdEnv(scenarioPath) };
}

// Ops's size readable too: the sizes are complete.
const withAllSizes = (s) => {
  s.rules.unshift({ match: "master_files.*DB_ID\\(N'Ops'\\)", rows: [['1048576']], widths: 128 });
  return s;
};

// The bound calls the page makes, as {method, args}.
function recordCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/call') && r.method() === 'POST') {
      try {
        calls.push(JSON.parse(r.postData()));
      } catch {
        /* not a call */
      }
    }
  });
  return calls;
}

const wizard = (page) => page.getByRole('dialog', { name: '首次保护配置' });
const stepLine = (page, text) => wizard(page).getByText(text, { exact: true });

async function openWizard(page) {
  await goTo(page, '数据源');
  await page.getByRole('button', { name: '首次配置向导' }).click();
  await wizard(page).waitFor();
}

describe('the wizard from discovery to a saved source', () => {
  let host;
  let page;
  let calls;
  let fx;

  before(async () => {
    fx = fixtures();
    host = await startHost({ env: fx.env, sqlInstances: fx.instancesPath, configOptions: { onboarding: 'pending' } });
    ({ page } = await openPage(host));
    calls = recordCalls(page);
    await wizard(page).waitFor();
  });
  after(() => host.stop());

  test('step 0: discovery and preflight side by side; the one instance is chosen', async () => {
    const w = wizard(page);
    await stepLine(page, '1/5 · 环境与实例').waitFor();
    const radio = w.getByRole('radio', { name: 'MSSQLSERVER' });
    await eventually(() => radio.isChecked(), { what: 'the only instance chosen' });
    await w.locator('[data-check="cache"]').waitFor();
    assert.equal(await w.locator('[data-check]').count(), 3);
    await eventually(async () => !(await w.getByRole('button', { name: '下一步' }).isDisabled()), {
      what: '下一步 enabled',
    });
    await screenshot(page, 'onboarding-step0');
    // "重新检查" runs both calls again.
    const before = calls.length;
    await w.getByRole('button', { name: '重新检查' }).click();
    await eventually(
      () => {
        const again = calls.slice(before).map((c) => c.method);
        return again.includes('DiscoverSQLInstances') && again.includes('RunOnboardingPreflight');
      },
      { what: 'discovery and preflight run again' },
    );
    await eventually(async () => w.getByRole('button', { name: '下一步' }).isEnabled(), { what: '下一步 enabled again' });
    assert.equal(await radio.isChecked(), true);
    await w.getByRole('button', { name: '下一步' }).click();
    await stepLine(page, '2/5 · 连接认证').waitFor();
  });

  test('step 1: authentication checks and the database list', async () => {
    const w = wizard(page);
    await w.getByText('实例：MSSQLSERVER').waitFor();
    await w.getByRole('radio', { name: 'SQL 认证' }).check();
    await w.getByPlaceholder('SQL 用户名').fill('backup');
    await w.getByRole('button', { name: '测试并列库' }).click();
    assert.equal(await w.getByRole('alert').textContent(), 'SQL 认证需要用户名和密码');
    await w.getByPlaceholder('SQL 密码').fill('wrong');
    await w.getByRole('button', { name: '测试并列库' }).click();
    // The cause in one sentence of the page; sqlcmd's "Msg 18456 …" goes to the log.
    await eventually(
      async () =>
        (await w.getByRole('alert').textContent()) ===
        'SQL Server 连接或列库失败: SQL Server 拒绝登录，请检查用户名和密码，或确认该账号已启用并允许登录',
      { what: 'the login failure shown' },
    );
    await eventually(() => host.log().includes('Login failed'), { what: 'the tool\'s text in the log' });
    await stepLine(page, '2/5 · 连接认证').waitFor();
    await w.getByPlaceholder('SQL 密码').fill('secret');
    await screenshot(page, 'onboarding-step1');
    await w.getByRole('button', { name: '测试并列库' }).click();
    await stepLine(page, '3/5 · 选择数据库').waitFor();
    assert.equal(await w.getByRole('alert').count(), 0);
  });

  test('step 2: a database without permission cannot be ticked; incomplete sizes ask with -1', async () => {
    const w = wizard(page);
    const hr = w.getByRole('checkbox', { name: 'HR · 权限不足' });
    assert.equal(await hr.isDisabled(), true);
    assert.equal(await w.getByRole('checkbox', { name: 'Sales', exact: true }).isChecked(), false);
    await w.getByText('SQL Server：15.0.2000.5 · 标准模式').waitFor();
    // The box in the page's words: no tool message, no English reason, no internal mode word.
    const box = await w.getByText('SQL Server：15.0.2000.5 · 标准模式').locator('..').textContent();
    assert.doesNotMatch(box, /Msg \d|modern|missing|permission|denied/);
    await w.getByText('HR：缺少 BACKUP DATABASE 权限或 db_owner/db_backupoperator/sysadmin 角色。').waitFor();
    await w.getByText(/^数据库 Ops 大小读取失败: 当前账号没有所需的 SQL Server 权限/).waitFor();
    await screenshot(page, 'onboarding-step2');
    await w.getByRole('button', { name: '生成推荐策略' }).click();
    assert.equal(await w.getByRole('alert').textContent(), '请选择至少一个要保护的数据库');

    await w.getByRole('checkbox', { name: 'Sales', exact: true }).check();
    await w.getByRole('button', { name: '生成推荐策略' }).click();
    await stepLine(page, '4/5 · 推荐策略').waitFor();
    await w.getByText('数据库大小读取不完整，已采用保守策略').waitFor();
    const asked = calls.filter((c) => c.method === 'RecommendBackupPolicy').at(-1);
    assert.deepEqual(asked.args, [-1, -1, -1]);
  });

  test('step 2 again with complete sizes and no platform quota', async () => {
    const w = wizard(page);
    fx.setScenario(withAllSizes);
    await w.getByRole('button', { name: '上一步' }).click();
    await stepLine(page, '3/5 · 选择数据库').waitFor();
    await w.getByRole('button', { name: '上一步' }).click();
    await w.getByRole('button', { name: '测试并列库' }).click();
    await stepLine(page, '3/5 · 选择数据库').waitFor();
    // Going through the connection again clears the choice.
    assert.equal(await w.getByRole('checkbox', { name: 'Sales', exact: true }).isChecked(), false);
    await w.getByRole('checkbox', { name: 'Sales', exact: true }).check();
    await w.getByRole('checkbox', { name: 'Ops', exact: true }).check();
    await w.getByRole('button', { name: '生成推荐策略' }).click();
    await stepLine(page, '4/5 · 推荐策略').waitFor();
    await w.getByText('所选数据库当前分配空间 0.0 GB，套餐剩余 不限制').waitFor();
    const asked = calls.filter((c) => c.method === 'RecommendBackupPolicy').at(-1);
    assert.deepEqual(asked.args, [8388608 + 1048576, -1, -1]);
  });

  test('step 3: editable times; a failed save retried leaves exactly one source', async () => {
    const w = wizard(page);
    await w.getByText(/^全量时间 · /).waitFor();
    // The summary is the recommendation's while its times stand, and follows every edit.
    const summary = w.getByTestId('policy-summary');
    assert.equal(await summary.textContent(), '每日 19:00 全量，10:30 和 16:00 差异，适合白天工作、中午低变化的数据库。');
    const minus = () => w.getByRole('button', { name: /^删除差异时间/ });
    assert.ok((await minus().count()) >= 2);
    while ((await minus().count()) > 1) await minus().first().click();
    assert.equal(await minus().first().isDisabled(), true);
    assert.equal(await minus().first().getAttribute('title'), '删除该时间');
    await w.getByRole('button', { name: '+ 添加差异时间' }).click();
    assert.equal(await w.getByLabel('差异时间 2', { exact: true }).inputValue(), '12:00');
    await w.getByLabel('全量时间').fill('20:30');
    assert.equal(await summary.textContent(), '已按修改调整：每日 20:30 全量，每日 16:00、12:00 差异。');
    await screenshot(page, 'onboarding-step3');

    host.makeConfigUnwritable();
    try {
      await w.getByRole('button', { name: '保存并继续' }).click();
      await eventually(async () => (await w.getByRole('alert').count()) === 1, { what: 'the save error' });
      await stepLine(page, '4/5 · 推荐策略').waitFor();
    } finally {
      host.makeConfigWritable();
    }
    await w.getByRole('button', { name: '保存并继续' }).click();
    await stepLine(page, '5/5 · 首次备份验证').waitFor();

    const yaml = host.readConfig();
    const saved = sourceNamed(yaml, 'MSSQLSERVER 数据库备份');
    assert.equal(saved.length, 1);
    assert.deepEqual(saved[0].list('databases'), ['Ops', 'Sales']);
    assert.match(saved[0].value('schedule'), /^30 20 /);
    assert.ok(saved[0].list('incr_schedules').includes('0 12 * * *'));
    assert.match(yaml, /\n {4}compress: true\n/);
    assert.match(yaml, /\n {4}skip_if_unchanged: true\n/);
    await w.getByText('首次备份可能持续较长时间，请保持客户端和 SQL Server 正常运行。').waitFor();
    await screenshot(page, 'onboarding-step4');
  });

  test('step 4: a verification that fails shows its text and the button stays', async () => {
    const w = wizard(page);
    await w.getByRole('button', { name: '执行首次备份验证' }).click();
    const error = w.getByRole('alert');
    await eventually(async () => (await error.count()) === 1, { what: 'the verification error', timeoutMs: 120000 });
    assert.match(await error.textContent(), /^首次备份验证失败: /);
    assert.match(await error.getAttribute('class'), /text-red/);
    assert.equal(await w.getByRole('button', { name: '执行首次备份验证' }).isEnabled(), true);
    await screenshot(page, 'onboarding-step4-failed');
  });

  test('"暂时跳过" settles the state and closes', async () => {
    assert.match(host.readConfig(), /status: "?pending"?/);
    await wizard(page).getByRole('button', { name: '暂时跳过' }).click();
    await wizard(page).waitFor({ state: 'detached' });
    assert.match(host.readConfig(), /status: "?skipped"?/);
  });

});

describe('the wizard without instances or a passing preflight', () => {
  let host;
  let page;
  let fx;
  let blocker;

  before(async () => {
    fx = fixtures();
    fx.setInstances([]);
    const dir = scratchDir();
    blocker = path.join(dir, 'blocker');
    fs.writeFileSync(blocker, 'a file where the cache folder would go');
    const config = standardConfig(dir, { onboarding: 'pending' }).replace('  cache_dir: cache', `  cache_dir: ${JSON.stringify(path.join(blocker, 'cache'))}`);
    host = await startHost({ dir, config, env: fx.env, sqlInstances: fx.instancesPath });
    ({ page } = await openPage(host));
    await wizard(page).waitFor();
  });
  after(() => host.stop());

  test('nothing found and a failing check: "下一步" stays disabled until "重新检查" finds both fixed', async () => {
    const w = wizard(page);
    await w.getByText('未发现本机实例，可稍后从数据源页面手工添加。').waitFor();
    await eventually(async () => (await w.getByRole('alert').textContent()) === '未发现本机 SQL Server 实例', {
      what: 'the discovery error',
    });
    await w.locator('[data-check="cache"]').getByText('失败').waitFor();
    assert.equal(await w.getByRole('button', { name: '下一步' }).isDisabled(), true);
    await screenshot(page, 'onboarding-no-instance');

    fs.rmSync(blocker);
    fx.setInstances([
      { name: 'MSSQLSERVER', server: 'localhost', serviceName: 'MSSQLSERVER' },
      { name: 'SQLEXPRESS', server: '', serviceName: '', error: '服务未运行' },
    ]);
    await w.getByRole('button', { name: '重新检查' }).click();
    await w.getByRole('radio', { name: 'SQLEXPRESS' }).waitFor();
    await w.getByText('注册表实例 · 服务未运行').waitFor();
    await w.locator('[data-check="cache"]').getByText('通过').waitFor();
    await eventually(async () => (await w.getByRole('button', { name: '下一步' }).isEnabled()), { what: '下一步 enabled' });
    assert.equal(await w.getByRole('alert').count(), 0);
    // Two instances: none is chosen for the user.
    await w.getByRole('button', { name: '下一步' }).click();
    assert.equal(await w.getByRole('alert').textContent(), '请选择一个实例');
    await w.getByRole('radio', { name: 'SQLEXPRESS' }).check();
    await w.getByRole('button', { name: '下一步' }).click();
    await stepLine(page, '2/5 · 连接认证').waitFor();
  });

  test('"暂时跳过" closes even when the call fails', async () => {
    host.makeConfigUnwritable();
    try {
      await wizard(page).getByRole('button', { name: '暂时跳过' }).click();
      await wizard(page).waitFor({ state: 'detached' });
    } finally {
      host.makeConfigWritable();
    }
    assert.match(host.readConfig(), /status: "?pending"?/);
  });

  test('"首次配置向导" on the data-sources page opens it again', async () => {
    await openWizard(page);
    await stepLine(page, '1/5 · 环境与实例').waitFor();
  });
});

// The wizard's weekly full backup and daily differentials are more than the source editor's one
// frequency can show: it says so, and a save that changed only the retention keeps them.
async function editRetentionOnly(host) {
  const name = 'MSSQLSERVER 数据库备份';
  const [before] = sourceNamed(host.readConfig(), name);
  assert.match(before.value('schedule'), / \* \* \d$/, 'the wizard wrote a weekly full backup');
  const { page, context } = await openPage(host);
  await goTo(page, '数据源');
  const row = page.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) });
  await row.getByRole('button', { name: '编辑' }).click();
  const editor = page.getByRole('dialog');
  const note = editor.getByTestId('stored-plan');
  await note.waitFor();
  assert.match(await note.textContent(), /不修改下面的计划时，保存会保留现有计划不变/);
  await screenshot(page, 'sources-editor-wizard-source');
  await editor.getByLabel('最多保留备份份数').fill('14');
  await editor.getByRole('button', { name: '保存' }).click();
  await editor.waitFor({ state: 'detached' });

  const [after] = sourceNamed(host.readConfig(), name);
  assert.equal(after.value('retain'), '14');
  const withoutRetain = (item) => item.text.replace(/^ {10}retain: .*$/m, '');
  assert.equal(withoutRetain(after), withoutRetain(before));
  await context.close();
}

// The first backup's report goes to the fake platform: refused once, then recorded.
describe('the first backup verified through the fake platform', () => {
  test('a refused report lets the user retry; a verified one closes the wizard 0.9 s later; the source it saved edited in its retention only keeps its schedules byte for byte', async () => {
    const platform = await startFakePlatform();
    const fx = fixtures();
    const dir = scratchDir();
    // A device that the platform knows, so that the first backup can be reported.
    const config = standardConfig(dir, { platform, onboarding: 'pending' }).replace(
      'license:\n',
      'license:\n  device_token: "tok-wizard"\n',
    );
    const host = await startHost({ dir, config, platform, env: fx.env, sqlInstances: fx.instancesPath });
    try {
      const { page } = await openPage(host, { clock: true });
      const w = wizard(page);
      await w.waitFor();
      await eventually(async () => w.getByRole('button', { name: '下一步' }).isEnabled(), { what: '下一步 enabled' });
      await w.getByRole('button', { name: '下一步' }).click();
      await w.getByRole('button', { name: '测试并列库' }).click();
      await w.getByRole('checkbox', { name: 'Sales', exact: true }).check();
      await w.getByRole('button', { name: '生成推荐策略' }).click();
      await w.getByRole('button', { name: '保存并继续' }).click();
      await stepLine(page, '5/5 · 首次备份验证').waitFor();
      // The overview under the wizard has no backup to show yet.
      const noBackupRisk = page.getByRole('main').getByText('备份新鲜度：尚未找到任何备份文件');
      await noBackupRisk.waitFor({ state: 'attached' });

      await platform.control('/control/fault', {
        path: '/v1/backups/report',
        status: 200,
        body: JSON.stringify({ code: 500, message: '记录失败' }),
        times: -1,
      });
      await w.getByRole('button', { name: '执行首次备份验证' }).click();
      const error = w.getByRole('alert');
      await error.waitFor({ timeout: 120000 });
      // One sentence, not the chain of the report's failure.
      assert.equal(await error.textContent(), '首次备份验证失败: 服务端未能确认备份记录，记录失败');
      assert.match(host.readConfig(), /status: "?pending"?/);

      await platform.control('/control/clear-faults');
      // The page's time stands still from here on but for runFor.
      await page.clock.pauseAt(Date.now() + 60000);
      await w.getByRole('button', { name: '执行首次备份验证' }).click();
      await w.getByText('首次备份、上传、对象可见性、校验和服务端记录均已验证').waitFor({ timeout: 120000 });
      assert.equal(await error.count(), 0);
      await screenshot(page, 'onboarding-step4-verified');
      await page.clock.runFor(800);
      assert.equal(await w.isVisible(), true);
      await page.clock.runFor(200);
      await w.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('navigation').getByRole('button', { name: '概览' }).getAttribute('aria-current'), 'page');
      // The overview is shown anew with the verified backup: its page timers stand still, so
      // nothing but the wizard's end can have brought the health card up to date.
      await page.getByRole('main').getByRole('heading', { name: '数据保护健康评分' }).waitFor();
      await eventually(async () => (await noBackupRisk.count()) === 0, { what: 'the health card without the no-backup risk' });
      assert.match(host.readConfig(), /status: "?completed"?/);
      const reports = await platform.requests('/v1/backups/report');
      assert.ok(reports.length >= 2);
      // The SQL Server backup ran through the fake sqlcmd.
      assert.ok(sqlcmdCalls(fx.env).some((c) => /^\s*BACKUP DATABASE/.test(c.statement)));

      await editRetentionOnly(host);
    } finally {
      await host.stop();
      await platform.stop();
    }
  });
});
