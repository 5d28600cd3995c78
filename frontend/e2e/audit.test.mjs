// The operation audit page against the real backend through the test host: the actions a person
// takes elsewhere (a backup, restores, a deletion, a configuration change, a key export, a guard
// rule) listed under their chips, and the audit log exported through the save dialog.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  backupNow,
  eventually,
  goTo,
  NARROW,
  openPage,
  scratchDir,
  screenshot,
  standardConfig,
  startHost,
  trayBackup,
  WIDE,
} from './harness.mjs';

const main = (page) => page.getByRole('main');
const chip = (page, label) => main(page).getByRole('group', { name: '操作类型' }).getByRole('button', { name: label });
const table = (page) => main(page).getByTestId('audit-table');
const modeOf = (file) => (fs.statSync(file).mode & 0o777).toString(8);

// The table's rows as {label, target, detail, result, colour of the result}.
const rowsOf = (page) =>
  table(page)
    .locator('tbody tr')
    .evaluateAll((trs) =>
      trs.map((tr) => {
        const td = tr.querySelectorAll('td');
        const result = td[4].querySelector('span');
        return {
          time: td[0].textContent,
          label: td[1].textContent,
          target: td[2].textContent,
          detail: td[3].textContent,
          result: result.textContent,
          colour: getComputedStyle(result).color,
          operator: td[5].textContent,
        };
      }),
    );

// The table as laid out now: per row the number of lines its time, type, result and each date in
// its details take, and whether its details are cut; and whether the table stays inside its card.
const layoutOf = (page) =>
  table(page).evaluate((t) => {
    const lines = (node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom))).size;
    };
    // The lines each date (with its time) in the element's text takes, however it is marked up.
    const dateLines = (el) => {
      const nodes = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(), at = 0; n; n = walker.nextNode()) {
        nodes.push({ n, at });
        at += n.data.length;
      }
      const spot = (offset) => {
        const i = nodes.findLastIndex((x) => x.at <= offset);
        return [nodes[i].n, offset - nodes[i].at];
      };
      return [...el.textContent.matchAll(/\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/g)].map((m) => {
        const range = document.createRange();
        range.setStart(...spot(m.index));
        range.setEnd(...spot(m.index + m[0].length - 1));
        range.setEnd(range.endContainer, range.endOffset + 1);
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom))).size;
      });
    };
    const card = t.parentElement.getBoundingClientRect();
    return {
      inside: t.getBoundingClientRect().right <= card.right + 1,
      rows: [...t.querySelectorAll('tbody tr')].map((tr) => {
        const td = tr.querySelectorAll('td');
        const detail = td[3].querySelector('span');
        return {
          detail: detail.textContent,
          lines: [0, 1, 4].map((i) => lines(td[i])),
          dateLines: dateLines(detail),
          cut: detail.scrollHeight > detail.clientHeight + 1,
          detailWidth: Math.round(td[3].getBoundingClientRect().width),
        };
      }),
    };
  });

// The arguments of every bound call the page makes, in order.
function recordCalls(page) {
  const seen = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/api/call')) return;
    try {
      seen.push(JSON.parse(r.postData() || '{}'));
    } catch {
      /* not a call */
    }
  });
  return seen;
}

describe('the audit table and its export', () => {
  let host;
  let backupKey;
  before(async () => {
    const dir = scratchDir();
    host = await startHost({ dir, config: standardConfig(dir).replace('encrypt: false', 'encrypt: true') });
    // A queued backup of the folder source.
    await trayBackup(host);
    assert.equal((await host.call('GetBackupList')).items.length, 1);
    backupKey = (await host.call('GetBackupList')).items[0].key;
    // A restore, and one that fails.
    await host.call('RestoreFileBackup', backupKey, path.join(host.dir, 'restored'));
    await assert.rejects(host.call('RestoreFileBackup', 'docs/19990101/missing.zip', path.join(host.dir, 'restored-2')));
    // A configuration change, a key export and a guard rule.
    await host.call('SetBackupCompress', false);
    await host.call('SaveConfig');
    await host.queueDialog(path.join(host.dir, 'bundle.key'));
    await host.call('ExportEncryptionKeyDialog');
    await host.call('AddGuardWhitelistRule', '.custom');
    // The deletion (under delete protection: registered for later).
    await host.call('RequestDeleteBackup', backupKey);
  });
  after(() => host.stop());

  test('every action under its chip, a failure in red, and the chips without records empty', async () => {
    const { page, context, errors } = await openPage(host);
    const calls = recordCalls(page);
    await goTo(page, '操作审计');
    await main(page).getByText('关键操作留痕；查技术细节时切到“运行日志”').waitFor();
    await main(page).getByText('最近 300 条，日常运行详情见“运行日志”').waitFor();
    const labels = await main(page).getByRole('group', { name: '操作类型' }).getByRole('button').allTextContents();
    assert.deepEqual(labels, ['全部', '备份执行', '数据恢复', '删除备份', '配置修改', '密钥操作', '平台同步', '勒索防护', '恢复演练', '运行日志']);
    assert.equal(await chip(page, '全部').getAttribute('aria-pressed'), 'true');

    await table(page).waitFor();
    const all = await rowsOf(page);
    for (const label of ['备份执行', '数据恢复', '删除备份', '配置修改', '密钥操作', '勒索防护']) {
      assert.ok(all.some((r) => r.label === label), `${label} is listed under 全部`);
    }
    // Newest first: the deletion was the last action.
    assert.equal(all[0].label, '删除备份');
    assert.deepEqual(all.filter((r) => /no storage found|: stat |no such file/.test(r.detail)), []);
    assert.match(all[0].time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    // At both window sizes: time, type and result on one line each, a date in the details never
    // broken, and the deletion's details (a date and a few words) shown whole.
    for (const size of [WIDE, NARROW]) {
      await page.setViewportSize(size);
      const layout = await layoutOf(page);
      assert.ok(layout.inside, `${size.width}: the table leaves its card`);
      for (const r of layout.rows) {
        assert.deepEqual(r.lines, [1, 1, 1], `${size.width}: ${r.detail}`);
        assert.ok(r.dateLines.every((n) => n === 1), `${size.width}: a date broken in ${r.detail} (${r.detailWidth} px)`);
      }
      const deletion = layout.rows[0];
      assert.equal(deletion.dateLines.length, 1, deletion.detail);
      assert.ok(!deletion.cut, `${size.width}: the details ${deletion.detail} are cut at ${deletion.detailWidth} px`);
    }
    await page.setViewportSize(WIDE);
    await screenshot(page, 'audit-table');

    const red = 'rgb(220, 38, 38)';
    const green = 'rgb(22, 163, 74)';
    const wanted = [
      ['备份执行', 'backup', (r) => r.target === 'docs' && r.result === '成功'],
      ['数据恢复', 'restore', (r) => r.target === backupKey && r.result === '成功' && r.colour === green],
      // The failure's cause in the page's words; the stored record and its export keep the chain.
      [
        '数据恢复',
        'restore',
        (r) =>
          r.target === 'docs/19990101/missing.zip' &&
          r.result === '失败' &&
          r.colour === red &&
          r.detail.endsWith('失败: 所有存储中都找不到该备份文件，它可能已被删除或移走'),
      ],
      ['删除备份', 'delete', (r) => r.target === backupKey],
      ['配置修改', 'config', (r) => r.target === '程序配置' && r.detail.includes('压缩备份开关 开启 → 关闭')],
      ['密钥操作', 'key', (r) => r.target === '导出加密密钥' && r.detail.includes('bundle.key')],
      ['勒索防护', 'guard', (r) => r.target === '添加监控例外规则' && r.detail.includes('.custom')],
    ];
    for (const [label, key, match] of wanted) {
      await chip(page, label).click();
      const rows = await eventually(
        async () => {
          const list = await rowsOf(page);
          return list.length && list.every((r) => r.label === label) ? list : null;
        },
        { what: `the rows under ${label}` },
      );
      assert.ok(rows.some(match), `${label}: ${JSON.stringify(rows)}`);
      assert.deepEqual(calls.filter((c) => c.method === 'GetOperationAudit').at(-1).args, [key, 300]);
    }
    for (const label of ['平台同步', '恢复演练']) {
      await chip(page, label).click();
      await main(page).getByText('暂无操作记录').waitFor();
    }

    // "刷新" asks again for the chosen chip.
    await chip(page, '删除备份').click();
    await table(page).waitFor();
    const audits = () => calls.filter((c) => c.method === 'GetOperationAudit');
    const before = audits().length;
    await main(page).getByRole('button', { name: '刷新' }).click();
    await eventually(async () => audits().length === before + 1, { what: 'the reload' });
    assert.deepEqual(audits().at(-1).args, ['delete', 300]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('"导出 CSV" and "导出 JSON" write owner-only files; a cancel shows nothing, a failure says so', async () => {
    const { page, context, calls } = await openPage(host);
    await goTo(page, '操作审计');
    await table(page).waitFor();
    const shown = main(page).getByRole('status');
    const failed = main(page).getByRole('alert');
    const records = (await host.call('GetOperationAudit', '', 1000)).length;

    // Cancelled: nothing is written and nothing shown.
    await main(page).getByRole('button', { name: '导出 CSV' }).click();
    await eventually(async () => calls.includes('ExportOperationAuditDialog') && (await main(page).getByRole('button', { name: '导出 CSV' }).isEnabled()), {
      what: 'the cancelled export',
    });
    await page.waitForTimeout(300);
    assert.equal(await shown.count(), 0);
    assert.equal(await failed.count(), 0);

    // Over an older file that others could read: the export replaces it, owner-only.
    const csv = path.join(host.dir, 'exports', 'audit.csv');
    fs.mkdirSync(path.dirname(csv));
    fs.writeFileSync(csv, 'old contents\n', { mode: 0o644 });
    await host.queueDialog(csv);
    await main(page).getByRole('button', { name: '导出 CSV' }).click();
    await shown.getByText(`已导出最近 ${records} 条操作记录，文件：${csv}`).waitFor();
    assert.equal(modeOf(csv), '600');
    const bytes = fs.readFileSync(csv);
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const lines = bytes.subarray(3).toString('utf8').trimEnd().split('\n');
    assert.equal(lines[0], '时间,操作类型,对象,详情,结果,操作人');
    assert.equal(lines.length, records + 1);
    assert.ok(lines.some((l) => l.includes('数据恢复') && l.includes('docs/19990101/missing.zip') && l.includes('失败')));

    const json = path.join(host.dir, 'exports', 'audit.json');
    await host.queueDialog(json);
    await main(page).getByRole('button', { name: '导出 JSON' }).click();
    await shown.getByText(`已导出最近 ${records} 条操作记录，文件：${json}`).waitFor();
    assert.equal(modeOf(json), '600');
    const list = JSON.parse(fs.readFileSync(json, 'utf8'));
    assert.equal(list.length, records);
    assert.ok(list.some((r) => r.action === 'guard' && r.target === 'whitelist-add'));

    await host.queueDialog('', '对话框不可用');
    await main(page).getByRole('button', { name: '导出 CSV' }).click();
    await failed.getByText('导出失败: 对话框不可用').waitFor();

    // The run log has no export.
    await chip(page, '运行日志').click();
    await main(page).getByTestId('run-log').waitFor();
    assert.equal(await main(page).getByRole('button', { name: /导出/ }).count(), 0);
    await context.close();
  });
});

describe('a new install: a drill before any backup, then a backup from the page', () => {
  let host;
  before(async () => {
    host = await startHost();
    // Nothing to drill yet: the drill is skipped.
    assert.equal((await host.call('RunRestoreDrillNow')).status, 'skipped');
    await backupNow(host);
  });
  after(() => host.stop());

  test('the skipped drill reads as skipped, and the page\'s backup is audited with its operator', async () => {
    const { page, context, errors } = await openPage(host);
    await goTo(page, '操作审计');
    await chip(page, '恢复演练').click();
    const drills = await eventually(
      async () => {
        const list = await rowsOf(page);
        return list.length && list.every((r) => r.label === '恢复演练') ? list : null;
      },
      { what: 'the drill row' },
    );
    assert.equal(drills.length, 1);
    assert.equal(drills[0].detail, '暂无可用于演练的备份文件');
    assert.equal(drills[0].result, '已跳过');
    assert.equal(drills[0].colour, 'rgb(217, 119, 6)');

    await chip(page, '备份执行').click();
    const backups = await eventually(
      async () => {
        const list = await rowsOf(page);
        return list.length && list.every((r) => r.label === '备份执行') ? list : null;
      },
      { what: 'the backup row' },
    );
    assert.equal(backups.length, 1);
    assert.equal(backups[0].target, 'docs');
    assert.equal(backups[0].detail, '全量备份成功，共 1 个文件');
    assert.equal(backups[0].result, '成功');
    assert.notEqual(backups[0].operator, 'unknown');
    assert.notEqual(backups[0].operator, '');
    await screenshot(page, 'audit-skipped-drill');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
