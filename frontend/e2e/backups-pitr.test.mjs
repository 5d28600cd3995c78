// The backup page's point-in-time restore and integrity check, driven in Chromium against the real
// backend through the test host and the fake sqlcmd.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fixture, notice, noticeText, sqlSource, withSqlSources } from './backups-common.mjs';
import { answerNextDialog, eventually, fakeSqlcmd, goTo, openPage, scratchDir, screenshot, startHost } from './harness.mjs';

// The instance on this machine, as the point-in-time road expects it.
const instance = (extra = []) => {
  const s = fixture('sql-pitr.json');
  s.rules = [...extra, { match: 'MachineName', rows: [[os.hostname()]] }, ...s.rules];
  return s;
};

// A full, a differential and two log backups of Sales on the local target.
async function hostWith(sources) {
  const sql = fakeSqlcmd();
  sql.use(instance());
  const dir = scratchDir();
  const day = path.join(dir, 'target', '20240101');
  fs.mkdirSync(day, { recursive: true });
  for (const name of [
    'sales_full_20240101_010000.bak',
    'sales_diff_20240101_012000.bak',
    'sales_log_20240101_013000.trn',
    'sales_log_20240101_023000.trn',
  ]) {
    fs.writeFileSync(path.join(day, name), 'BAK');
  }
  const host = await startHost({ dir, env: sql.env, config: withSqlSources(dir, sources) });
  return { host, sql };
}

const pitrDialog = (page) => page.getByRole('dialog', { name: '按时间点恢复' });

describe('point in time and integrity on one SQL Server source', () => {
  let host;
  let sql;
  before(async () => {
    ({ host, sql } = await hostWith([sqlSource('Sales', '.', '')]));
  });
  after(() => host.stop());

  test('candidate, preview, diagnosis and a confirmed restore; a blocking preview keeps the button off', async () => {
    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    const candidate = page.getByTestId('pitr-candidate');
    await candidate.waitFor();
    const line = await candidate.textContent();
    assert.match(line, /^sales事务日志 \d+ 个可恢复到 2024-01-01 02:30:00按时间点恢复$/);
    await candidate.getByRole('button', { name: '按时间点恢复' }).click();
    const box = pitrDialog(page);
    assert.equal(await box.getByPlaceholder('2026-01-01 10:30:00').inputValue(), '2024-01-01 02:30:00');
    assert.equal(await box.getByRole('checkbox', { name: '目标数据库已存在时覆盖（REPLACE）' }).isChecked(), true);
    const start = box.getByRole('button', { name: '开始恢复' });
    assert.equal(await start.isDisabled(), true);

    await box.getByRole('button', { name: '预检' }).click();
    const preview = box.getByTestId('pitr-preview');
    await preview.waitFor();
    const text = await preview.textContent();
    assert.match(text, /全量备份：.*sales_full_20240101_010000\.bak/);
    assert.match(text, /执行步骤：/);
    assert.ok((await preview.locator('li').count()) >= 2, text);
    assert.equal(await start.isEnabled(), true);
    const dataDir = await box.getByRole('textbox', { name: '数据目录' }).inputValue();
    const logDir = await box.getByRole('textbox', { name: '日志目录' }).inputValue();
    assert.ok(dataDir && logDir, `folders filled: "${dataDir}" "${logDir}"`);
    await screenshot(page, 'backups-pitr-dialog');

    await box.getByRole('button', { name: '权限诊断' }).click();
    await box.getByTestId('pitr-diagnosis').waitFor();
    assert.match(await box.getByTestId('pitr-diagnosis').textContent(), /^(权限与路径检查通过|存在阻断项：)/);

    // Any edit after the check drops it, a setting put back included: only a checked request runs.
    const replace = box.getByRole('checkbox', { name: '目标数据库已存在时覆盖（REPLACE）' });
    await replace.uncheck();
    await replace.check();
    assert.equal(await start.isDisabled(), true);
    assert.equal(await preview.count(), 0);
    await box.getByRole('button', { name: '预检' }).click();
    await preview.waitFor();
    await box.getByPlaceholder('2026-01-01 10:30:00').fill('2024-01-01 01:45:00');
    assert.equal(await start.isDisabled(), true);
    assert.equal(await preview.count(), 0);
    await box.getByRole('button', { name: '预检' }).click();
    await preview.waitFor();
    await eventually(() => start.isEnabled(), { what: 'the new check' });

    const confirmed = answerNextDialog(page, true);
    await start.click();
    assert.equal(await confirmed, '恢复会覆盖目标实例上的数据库 sales，并停止在 2024-01-01 01:45:00。确定继续？');
    await eventually(async () => (await noticeText(page)).startsWith('按时间点恢复完成：'), { what: 'the restore' });
    assert.equal(await noticeText(page), '按时间点恢复完成：sales → 2024-01-01 01:45:00');
    assert.match(await box.getByTestId('pitr-result').textContent(), /^恢复完成：sales 停在 2024-01-01 01:45:00，共 (\d+)\/\1 步，耗时 \d+s$/);
    const logs = sql.transcript().filter((c) => /^RESTORE LOG/.test(c.statement || ''));
    assert.ok(logs.length > 0, 'the logs restored');
    assert.ok(logs.every((c) => c.statement.includes("STOPAT=N'2024-01-01T01:45:00'")), logs.map((c) => c.statement).join('\n'));

    // A moment before the full backup: the preview blocks with its reason.
    await box.getByPlaceholder('2026-01-01 10:30:00').fill('2023-12-31 00:00:00');
    await box.getByRole('button', { name: '预检' }).click();
    await eventually(async () => /red/.test((await box.getByTestId('pitr-preview').getAttribute('class')) || ''), {
      what: 'the blocking preview',
    });
    assert.notEqual((await box.getByTestId('pitr-preview').textContent()).trim(), '');
    assert.equal(await start.isDisabled(), true);
    await box.getByRole('button', { name: '关闭', exact: true }).last().click();
    await context.close();
  });

  test('integrity check: an empty name, a healthy source and a failing one', async () => {
    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    const run = page.getByRole('button', { name: '开始检查' });
    await run.click();
    assert.equal(await noticeText(page), '请先选择要检查的数据源');
    assert.equal(await notice(page).getAttribute('data-kind'), 'warning');

    await page.getByPlaceholder('SQL Server 数据源名称（与数据源管理中的名称一致）').fill('Sales');
    await run.click();
    await eventually(async () => (await noticeText(page)).startsWith('完整性检查通过：'), { what: 'the healthy check' });
    assert.equal(await noticeText(page), '完整性检查通过：1 个数据库正常');
    const result = page.getByTestId('integrity-result');
    assert.match(await result.textContent(), /^全部通过：通过 1，失败 0，跳过 0，耗时 /);
    assert.match(await result.getAttribute('class'), /green/);
    const checkdb = sql.transcript().filter((c) => /DBCC CHECKDB/.test(c.statement || ''));
    assert.match(checkdb[checkdb.length - 1].statement, /PHYSICAL_ONLY/);

    sql.use(instance([{ match: 'DBCC CHECKDB', error: { number: 8939, level: 16, text: 'Table error: page (1:153) is damaged.' } }]));
    await run.click();
    await eventually(async () => (await noticeText(page)).startsWith('完整性检查发现 '), { what: 'the failing check' });
    assert.equal(await noticeText(page), '完整性检查发现 1 个数据库存在错误，请查看详情');
    assert.equal(await notice(page).getAttribute('data-kind'), 'error');
    assert.match(await result.textContent(), /^存在一致性错误：通过 0，失败 1/);
    assert.match(await result.textContent(), /\[失败\] Sales：.*Table error.*建议：/s);
    assert.match(await result.getAttribute('class'), /red/);
    await context.close();
  });
});

describe('point in time with two SQL Server sources', () => {
  test('the preview refuses to guess the instance', async () => {
    const { host } = await hostWith([sqlSource('A', '.', ''), sqlSource('B', 'db02', '')]);
    try {
      const { page, context } = await openPage(host);
      await goTo(page, '备份管理');
      await page.getByTestId('pitr-candidate').getByRole('button', { name: '按时间点恢复' }).click();
      await pitrDialog(page).getByRole('button', { name: '预检' }).click();
      await eventually(async () => (await noticeText(page)).startsWith('预检失败: '), { what: 'the refusal' });
      assert.equal(await noticeText(page), '预检失败: 检测到多个 SQL Server 数据源，请明确选择恢复目标实例');
      assert.equal(await notice(page).getAttribute('data-kind'), 'error');
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
