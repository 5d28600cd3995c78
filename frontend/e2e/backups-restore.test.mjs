// The backup page's restore dialog, in file and database mode, driven in Chromium against the real
// backend through the test host (the database through the fake sqlcmd).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fixture, noticesSeen, noticeText, sqlSource, watchNotices, withSqlSources } from './backups-common.mjs';
import { backupNow, eventually, fakeSqlcmd, goTo, openPage, scratchDir, screenshot, startHost } from './harness.mjs';

const SQL_ITEMS = [sqlSource('Main', 'db1', 'INST'), sqlSource('Other', 'db2', '')];
const dialog = (page) => page.getByRole('dialog', { name: '恢复备份' });

// Relative path -> contents of every file under dir.
function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = fs.readFileSync(p).toString('base64');
    }
  };
  walk(dir);
  return out;
}

async function openRestore(page, name) {
  await page.getByRole('button', { name: '展开本页' }).click();
  const row = page.getByTestId('backup-row').filter({ hasText: name });
  await row.getByRole('button', { name: '恢复' }).click();
  await dialog(page).waitFor();
  await eventually(async () => !(await dialog(page).getByText('正在预检查备份链...').count()), { what: 'the preview' });
}

describe('file restore', () => {
  let host;
  let docs;
  before(async () => {
    host = await startHost({
      setup: (dir) => {
        docs = path.join(dir, 'docs');
        fs.mkdirSync(path.join(docs, 'a', 'b'), { recursive: true });
        fs.writeFileSync(path.join(docs, 'top.txt'), 'top\n');
        fs.writeFileSync(path.join(docs, 'a', 'b', '深层文件.txt'), '中文内容\n');
        fs.writeFileSync(path.join(docs, 'a', 'empty.dat'), '');
        fs.writeFileSync(path.join(docs, 'a', 'bin.dat'), Buffer.from([0, 1, 2, 255, 254]));
      },
    });
    await backupNow(host);
    assert.equal((await host.call('GetBackupList')).items.length, 1);
  });
  after(() => host.stop());

  test('preview, acknowledgement, and the files restored byte for byte into the absolute default folder', async () => {
    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    await openRestore(page, 'docs');
    const box = dialog(page);
    assert.equal(await box.getByRole('radio', { name: '仅下载解密文件' }).isChecked(), true);
    const folder = path.join(host.dir, 'brennix-restore');
    assert.equal(await box.getByLabel('保存目录').inputValue(), folder);
    const preview = await box.getByTestId('restore-preview').textContent();
    assert.match(preview, /解包后文件: /);
    assert.match(preview, /下载备份文件.*校验 SHA256（如存在校验文件）.*自动解密\/解压.*保存到指定目录/);
    assert.match(await box.getByTestId('restore-risk').textContent(), /^风险级别: 中/);
    const start = box.getByRole('button', { name: '开始恢复' });
    assert.equal(await start.isDisabled(), true);
    await screenshot(page, 'backups-restore-dialog');
    await box.getByRole('checkbox', { name: '我已阅读并确认上述恢复风险，继续执行恢复。' }).check();
    assert.equal(await start.isEnabled(), true);
    await start.click();
    await eventually(async () => (await noticeText(page)).startsWith('已恢复 '), { what: 'the restore notice' });
    const count = Object.keys(tree(docs)).length;
    assert.equal(await noticeText(page), `已恢复 ${count} 个文件到: ${folder}`);
    assert.deepEqual(tree(folder), tree(docs));
    await context.close();
  });

  test('a relative folder is blocked by the preview before anything is written', async () => {
    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    await openRestore(page, 'docs');
    const box = dialog(page);
    await box.getByLabel('保存目录').fill('restore-here');
    await box.getByLabel('保存目录').blur();
    await eventually(async () => (await box.getByTestId('restore-risk').textContent()).includes('恢复目录不可用'), {
      what: 'the blocking risk',
    });
    const risk = await box.getByTestId('restore-risk').textContent();
    assert.match(risk, /^风险级别: 严重/);
    assert.match(risk, /恢复目录不可用：restore-here 不是绝对路径；请填写本机上的绝对路径。/);
    assert.equal(await box.getByRole('button', { name: '开始恢复' }).isDisabled(), true);
    assert.equal(await box.getByRole('checkbox', { name: /我已阅读/ }).count(), 0);
    await box.getByRole('button', { name: '取消' }).click();
    assert.equal(fs.existsSync(path.join(host.dir, 'restore-here')), false);
    await context.close();
  });
});

describe('database restore through the fake sqlcmd', () => {
  let host;
  let sql;
  before(async () => {
    sql = fakeSqlcmd();
    sql.use(fixture('sql-restore.json'));
    const dir = scratchDir();
    const day = path.join(dir, 'target', '20261210');
    fs.mkdirSync(day, { recursive: true });
    fs.writeFileSync(path.join(day, 'Sales_full_20261210_010000.bak'), 'FULL');
    host = await startHost({ dir, env: sql.env, config: withSqlSources(dir, SQL_ITEMS) });
  });
  after(() => host.stop());

  test('target as name and server, a typed name kept, verification passing and failing, and a plain restore', async () => {
    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    await watchNotices(page);
    await openRestore(page, 'Sales_full_20261210_010000.bak');
    const box = dialog(page);
    assert.equal(await box.getByRole('radio', { name: '恢复到数据库' }).isChecked(), true);
    const targets = await box.getByRole('combobox').locator('option').allTextContents();
    assert.deepEqual(targets, ['Main (db1\\INST)', 'Other (db2)']);
    assert.match(await box.getByTestId('restore-preview').textContent(), /恢复目标实例: Main/);
    const name = box.getByPlaceholder('如: MyDB_Restored');
    assert.equal(await name.inputValue(), 'Sales');
    await name.fill('Sales_Copy');
    await name.blur();
    await box.getByRole('combobox').selectOption({ label: 'Other (db2)' });
    await eventually(async () => (await box.getByTestId('restore-preview').textContent()).includes('恢复目标实例: Other'), {
      what: 'the second target previewed',
    });
    assert.equal(await name.inputValue(), 'Sales_Copy');
    assert.equal(await box.getByRole('checkbox', { name: /恢复后自动验证/ }).isChecked(), true);
    await box.getByRole('checkbox', { name: /我已阅读/ }).check();
    await box.getByRole('button', { name: '开始恢复' }).click();
    await page.getByTestId('verify-box').waitFor();
    await eventually(async () => (await noticeText(page)) === '数据库恢复成功', { what: 'the success' });
    assert.ok((await noticesSeen(page)).includes('正在恢复并验证数据（大库可能需要几分钟）...'));
    assert.match(await page.getByTestId('verify-box').textContent(), /^恢复后验证：通过（Sales_Copy，耗时 /);
    const restores = sql.transcript().filter((c) => /^RESTORE DATABASE/.test(c.statement || ''));
    assert.match(restores[restores.length - 1].statement, /RESTORE DATABASE \[Sales_Copy\]/);

    // A database left restoring fails the verification.
    sql.use(fixture('sql-restore-unverified.json'));
    await openRestore(page, 'Sales_full_20261210_010000.bak');
    await dialog(page).getByRole('checkbox', { name: /我已阅读/ }).check();
    await dialog(page).getByRole('button', { name: '开始恢复' }).click();
    await eventually(async () => (await noticeText(page)) === '恢复已完成，但验证未通过，请查看验证结果', {
      what: 'the failed verification',
    });
    const failed = page.getByTestId('verify-box');
    assert.match(await failed.textContent(), /^恢复后验证：未通过/);
    assert.match(await failed.textContent(), /未通过项：数据库状态未通过/);
    assert.match(await failed.getAttribute('class'), /red/);
    await screenshot(page, 'backups-verify-failed');

    // Without verification, on a slow server: while it restores, the rows wait and the frame answers.
    const slow = fixture('sql-restore.json');
    slow.rules.find((r) => r.match === '^RESTORE DATABASE').sleep_ms = 4000;
    sql.use(slow);
    await openRestore(page, 'Sales_full_20261210_010000.bak');
    await dialog(page).getByRole('checkbox', { name: /恢复后自动验证/ }).uncheck();
    await dialog(page).getByRole('checkbox', { name: /我已阅读/ }).check();
    await dialog(page).getByRole('button', { name: '开始恢复' }).click();
    await eventually(async () => (await noticesSeen(page)).includes('正在恢复备份...'), {
      what: 'the running notice',
    });
    const row = page.getByTestId('backup-row');
    assert.equal(await row.getByRole('button', { name: '恢复' }).isDisabled(), true);
    assert.equal(await row.getByRole('button', { name: '删除' }).isDisabled(), true);
    await page.getByRole('button', { name: '保存配置' }).click();
    await page.getByRole('button', { name: '已保存' }).waitFor();
    assert.equal(await noticeText(page), '正在恢复备份...');
    await eventually(async () => (await noticeText(page)) === '数据库恢复成功', { what: 'the plain restore' });
    assert.equal(await page.getByTestId('verify-box').count(), 0);
    assert.equal(await page.getByTestId('backup-row').getByRole('button', { name: '恢复' }).isEnabled(), true);
    await context.close();
  });
});
