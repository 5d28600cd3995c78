// The backup management page's list, manual runs and deletion, driven in Chromium against the real
// backend through the test host.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { notice, noticeText } from './backups-common.mjs';
import {
  answerNextDialog,
  backupNow,
  CLOSED_ADDRESS,
  eventually,
  goTo,
  NARROW,
  openPage,
  screenshot,
  scratchDir,
  standardConfig,
  startHost,
  WIDE,
} from './harness.mjs';

const pager = (page) => page.getByTestId('pager');

// Every managed object on the local target under dir: keys relative to the target.
function targetKeys(dir) {
  const root = path.join(dir, 'target');
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(path.relative(root, p));
    }
  };
  walk(root);
  return out.sort();
}

// Makes one real backup through the backend and resolves with its row of the list once its run
// has ended: the run's retention pass comes after its object is listed, and it would prune files a
// suite placed beside the backup in between.
async function realBackup(host) {
  const runs = await backupNow(host);
  try {
    assert.deepEqual(runs.map((r) => r.status), ['success']);
    return (await host.call('GetBackupList')).items[0];
  } catch (err) {
    console.log(JSON.stringify(runs), host.log().slice(-2000));
    throw err;
  }
}

// Records, from now on, whether the progress box showed, how it showed a report without counts
// (a moving bar and the elapsed time, never "0/0"), and whether both run buttons were disabled at
// once (a short run may pass between two looks).
async function watchRun(page) {
  await page.evaluate(() => {
    const seen = {
      progress: false,
      bothDisabled: false,
      indeterminate: false,
      elapsed: false,
      zeroCounts: false,
      uploadShare: '',
      outOfView: false,
    };
    window.__runSeen = seen;
    const check = () => {
      if (document.querySelector('[data-testid="backup-progress"]')) seen.progress = true;
      if (document.querySelector('[data-testid="progress-indeterminate"]')) seen.indeterminate = true;
      const figures = document.querySelector('[data-testid="progress-figures"]');
      if (figures && /^已用时 \d+:\d\d$/.test(figures.textContent)) seen.elapsed = true;
      if (figures && figures.textContent.startsWith('0/0')) seen.zeroCounts = true;
      // A whole-file upload gives no share while it runs: none may be shown standing still.
      const box = document.querySelector('[data-testid="backup-progress"]');
      if (box && figures && box.textContent.startsWith('上传中') && /%/.test(figures.textContent)) {
        seen.uploadShare = figures.textContent;
      }
      if (box) {
        const r = box.getBoundingClientRect();
        if (r.top < 0 || r.bottom > window.innerHeight) seen.outOfView = true;
      }
      const buttons = [...document.querySelectorAll('main button')].filter((b) =>
        ['全量备份', '增量备份'].includes(b.textContent.trim()),
      );
      if (buttons.length === 2 && buttons.every((b) => b.disabled)) seen.bothDisabled = true;
    };
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

describe('manual runs', () => {
  let host;
  before(async () => {
    host = await startHost({
      setup: (dir) => {
        const docs = path.join(dir, 'docs');
        fs.mkdirSync(path.join(docs, 'sub'), { recursive: true });
        for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(docs, 'sub', `f${i}.txt`), `file ${i}\n`.repeat(5000));
        // Incompressible data: the folder's archive takes well beyond one render of the page, and
        // the folder source reports its files without counts all that time.
        fs.writeFileSync(path.join(docs, 'zz-big.bin'), crypto.randomBytes(16 << 20));
      },
    });
  });
  after(() => host.stop());

  test('"全量备份" shows its progress, the success notice, the last runs and the new row', async () => {
    // The small window: the progress box stays in view where the run was started.
    const { page, context, errors } = await openPage(host, { viewport: NARROW });
    await goTo(page, '备份管理');
    await page.getByText('暂无备份').waitFor();
    await watchRun(page);
    await page.getByRole('button', { name: '全量备份' }).click();
    await eventually(async () => (await noticeText(page)).includes('全量备份完成'), { what: 'the success notice' }).catch((err) => {
      console.log(host.log().slice(-2000));
      throw err;
    });
    assert.equal(await notice(page).getAttribute('data-kind'), 'success');
    const seen = await page.evaluate(() => window.__runSeen);
    assert.ok(seen.bothDisabled, 'both run buttons disabled while the run lasted');
    assert.ok(seen.progress, 'the progress box shown');
    assert.ok(seen.indeterminate, 'a moving bar while the folder is read');
    assert.ok(seen.elapsed, 'the elapsed time while the folder is read');
    assert.ok(!seen.zeroCounts, 'no "0/0" count');
    assert.equal(seen.uploadShare, '', 'no standing share while the file uploads');
    assert.ok(!seen.outOfView, 'the progress box in view at 960×640');
    assert.equal(await page.getByRole('button', { name: '全量备份' }).isEnabled(), true);

    const runs = page.getByTestId('last-runs');
    const cells = await runs.locator('tbody tr').first().locator('td').allTextContents();
    assert.equal(cells[0], 'docs');
    assert.equal(cells[1], '全量');
    assert.equal(cells[2], '成功');
    assert.match(cells[4], /^1 个 · \d+(\.\d+)? (B|KB|MB)$/);
    assert.equal(cells[6], '本地存储');

    await eventually(async () => (await page.getByText('共 1 条', { exact: true }).count()) >= 1, { what: 'the new row counted' });
    await page.getByTestId('day-group').click();
    const row = page.getByTestId('backup-row');
    assert.match(await row.textContent(), /docs.*\.zip/);
    assert.match(await row.textContent(), /手动/);
    await screenshot(page, 'backups-list', { show: row });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('after the page was left, a backup from the tray still turns the status bar blue, then green', async () => {
    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    await page.getByRole('button', { name: '全量备份' }).waitFor();
    await goTo(page, '概览');
    await page.evaluate(() => {
      window.__states = [];
      const dot = document.querySelector('[data-testid="status-dot"]');
      new MutationObserver(() => window.__states.push(dot.getAttribute('data-state'))).observe(dot, {
        attributes: true,
      });
    });
    await host.tray('backup');
    await eventually(async () => {
      const states = await page.evaluate(() => window.__states);
      return states.includes('running') && states[states.length - 1] === 'idle';
    }, { what: 'blue, then green' });
    await context.close();
  });
});

describe('45 backups over two dates', () => {
  let host;
  before(async () => {
    host = await startHost();
    const first = await realBackup(host);
    // Copies of the real object under managed names, 22 on each of two days (China time).
    const source = path.join(host.dir, 'target', first.key);
    const prefix = path.dirname(path.dirname(first.key));
    for (const [day, iso] of [['20261210', '2026-12-10T02:00:00Z'], ['20261211', '2026-12-11T02:00:00Z']]) {
      const folder = path.join(host.dir, 'target', prefix, day);
      fs.mkdirSync(folder, { recursive: true });
      for (let i = 0; i < 22; i++) {
        const file = path.join(folder, `copy_full_${day}_0100${String(i).padStart(2, '0')}.zip`);
        fs.copyFileSync(source, file);
        const t = new Date(Date.parse(iso) + i * 1000);
        fs.utimesSync(file, t, t);
      }
    }
  });
  after(() => host.stop());

  test('three pages of 20, the last with 5; 50 per page goes back to page 1; a search over two dates opens both', async () => {
    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    // The seeding run had ended before the copies were placed: the first listing holds all 45.
    await pager(page).waitFor();
    assert.equal(await pager(page).locator('span').first().textContent(), '共 45 条，第 1 / 3 页（本页 20 条）');
    assert.equal(await page.getByRole('button', { name: '首页' }).isDisabled(), true);
    await page.getByRole('button', { name: '末页' }).click();
    assert.equal(await pager(page).locator('span').first().textContent(), '共 45 条，第 3 / 3 页（本页 5 条）');
    assert.equal(await page.getByRole('button', { name: '下一页' }).isDisabled(), true);
    // The last page holds the tail of one date: its header counts the date's rows and the page's.
    assert.match(await page.getByTestId('day-group').first().textContent(), /2026-12-10共 22 条（本页 5 条）/);

    await page.getByRole('button', { name: '展开本页' }).click();
    assert.equal(await page.getByTestId('backup-row').count(), 5);
    await page.getByRole('button', { name: '全部收起' }).click();
    assert.equal(await page.getByTestId('backup-row').count(), 0);

    await page.getByLabel('每页条数').selectOption('50');
    assert.equal(await pager(page).locator('span').first().textContent(), '共 45 条，第 1 / 1 页');

    await page.getByPlaceholder('搜索文件名、存储位置...').fill('_010001');
    const groups = page.getByTestId('day-group');
    await eventually(async () => (await groups.count()) === 2, { what: 'two date groups' });
    for (const g of await groups.all()) assert.equal(await g.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.getByTestId('backup-row').count(), 2);

    await page.getByPlaceholder('搜索文件名、存储位置...').fill('');
    await page.getByLabel('类型').selectOption('diff');
    await page.getByText('暂无备份').waitFor();
    assert.equal(await pager(page).count(), 0);
    await context.close();
  });
});

// The element lies within the window, top to bottom.
async function assertInView(page, locator) {
  const box = await locator.boundingBox();
  const { height } = page.viewportSize();
  assert.ok(box && box.y >= 0 && box.y + box.height <= height, `in view: ${JSON.stringify(box)} in ${height} px`);
}

// The boxes of the page (cards, panels, day groups) whose visible part the element covers.
function boxesCovered(locator) {
  return locator.evaluate((shown) => {
    const a = shown.getBoundingClientRect();
    const out = [];
    for (const box of document.querySelectorAll('main .rounded-lg')) {
      if (box.contains(shown) || shown.contains(box)) continue;
      const r = box.getBoundingClientRect();
      const scroller = box.closest('.overflow-y-auto');
      const s = scroller ? scroller.getBoundingClientRect() : { top: -Infinity, bottom: Infinity };
      const top = Math.max(r.top, s.top);
      const bottom = Math.min(r.bottom, s.bottom);
      const x = Math.min(r.right, a.right) - Math.max(r.left, a.left);
      const y = Math.min(bottom, a.bottom) - Math.max(top, a.top);
      if (x > 1 && y > 1) out.push(box.textContent.slice(0, 40));
    }
    return out;
  });
}

// At both window sizes the first row shows its whole name cell, its time to the second, its kind
// and storage place whole and its actions inside its day group, none covered by another cell.
async function assertRowFits(page, dir) {
  const before = page.viewportSize();
  try {
    for (const size of [{ width: 1280, height: 800 }, { width: 960, height: 640 }]) {
      await page.setViewportSize(size);
      const fit = await page.getByTestId('backup-row').first().evaluate((tr) => {
        const cells = [...tr.children];
        const group = tr.closest('[class*="overflow-x-auto"]').getBoundingClientRect();
        const time = cells[5];
        const actions = cells[6].getBoundingClientRect();
        // An element shown whole: nothing of it hidden, and inside its own cell.
        const whole = (el) =>
          el.scrollWidth <= el.clientWidth + 1 &&
          el.getBoundingClientRect().right <= el.closest('td').getBoundingClientRect().right + 1;
        const place = tr.querySelector('[data-testid="backup-place"]');
        return {
          kindWhole: whole(tr.querySelector('[data-testid="backup-kind"]')),
          kindText: tr.querySelector('[data-testid="backup-kind"]').innerText,
          placeWhole: [...place.children].every(whole),
          placeText: place.innerText,
          scrolls: tr.closest('[class*="overflow-x-auto"]').scrollWidth > tr.closest('[class*="overflow-x-auto"]').clientWidth,
          timeWhole: time.scrollWidth <= time.clientWidth && time.getBoundingClientRect().right <= actions.left + 1,
          timeText: time.textContent,
          actionsInside: actions.right <= group.right + 1,
          nameWidth: cells[0].getBoundingClientRect().width,
        };
      });
      assert.equal(fit.scrolls, false, `${size.width}: the day group scrolls sideways`);
      assert.ok(fit.timeWhole, `${size.width}: the time ${fit.timeText} is cut`);
      assert.match(fit.timeText, /^\d\d:\d\d:\d\d$/);
      assert.ok(fit.actionsInside, `${size.width}: the actions are outside the group`);
      assert.ok(fit.nameWidth >= 150, `${size.width}: the name has ${fit.nameWidth} px`);
      assert.ok(fit.kindWhole, `${size.width}: the kind ${fit.kindText} is cut`);
      assert.match(fit.kindText.replace(/\s+/g, ' '), /^文件目录 \/ 完整/);
      assert.ok(fit.placeWhole, `${size.width}: the storage place ${fit.placeText} is cut`);
      assert.equal(fit.placeText.replace(/\s+/g, ''), `本地存储#1${path.join(dir, 'target')}`.replace(/\s+/g, ''));
    }
  } finally {
    await page.setViewportSize(before);
  }
}

describe('deletion and delete protection', () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host.stop());

  const openRows = async (page) => {
    await page.getByRole('button', { name: '展开本页' }).click();
    await page.getByTestId('backup-row').first().waitFor();
  };

  test('protection on: a held deletion in the pending list, taken back; off: deleted with its sidecar', async () => {
    const row = await realBackup(host);
    // The run has ended: its object and sidecar are both in place.
    const before = targetKeys(host.dir);
    assert.ok(before.includes(row.key));
    assert.ok(before.includes(`${row.key}.sha256`));
    assert.ok(!before.some((k) => k.endsWith('.part')));

    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    const protect = page.getByRole('checkbox', { name: '删除保护' });
    if (!(await protect.isChecked())) {
      await protect.click();
      await eventually(async () => (await noticeText(page)) === '删除保护已开启，删除请求保留 7 天', { what: 'protection on' });
    }
    await openRows(page);
    const confirmed = answerNextDialog(page, true);
    await page.getByTestId('backup-row').getByRole('button', { name: '删除' }).click();
    const text = await confirmed;
    assert.match(text, /^确定删除此备份？\n\n存储位置：本地存储 #1 · .*\n文件：.*\.zip\n\n删除保护已开启：本次删除会保留 7 天，期间可以在“待删除清单”中撤销。$/);
    await eventually(async () => (await noticeText(page)).startsWith('已登记延迟删除，将于 '), { what: 'the held deletion' });
    assert.match(await noticeText(page), /^已登记延迟删除，将于 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 自动删除$/);
    // The notice shows where the row is, not at the top of the page above the panels, and covers
    // none of the page's boxes, at either window size.
    for (const size of [WIDE, NARROW]) {
      await page.setViewportSize(size);
      await page.getByTestId('backup-row').scrollIntoViewIfNeeded();
      await assertInView(page, notice(page));
      assert.deepEqual(await boxesCovered(notice(page)), [], `${size.width}: the notice covers a box`);
    }
    await page.setViewportSize(WIDE);
    await page.getByText('待删除清单（1）').waitFor();
    assert.match(await page.getByTestId('pending-deletion').textContent(), /将于 .* 自动删除 · 登记人 \S+/);
    assert.deepEqual(targetKeys(host.dir), before);
    // The row is marked as waiting; asking again says so, with the time as the page shows times.
    const pendingRow = page.getByTestId('backup-row');
    await eventually(async () => (await pendingRow.getAttribute('data-pending')) === 'true', { what: 'the row marked' });
    await pendingRow.getByText('待删除', { exact: true }).waitFor();
    await screenshot(page, 'backups-pending', { show: pendingRow });
    // A row already waiting offers no second deletion, only the way back in the pending list.
    const again = pendingRow.getByRole('button', { name: '删除' });
    assert.equal(await again.isDisabled(), true);
    assert.equal(await again.getAttribute('title'), '已在待删除清单中，可在上方撤销删除');
    await assertRowFits(page, host.dir);

    await page.getByRole('button', { name: '撤销删除' }).click();
    await eventually(async () => (await noticeText(page)) === '已撤销删除，备份继续保留', { what: 'the cancel' });
    await eventually(async () => (await page.getByText('待删除清单').count()) === 0, { what: 'the empty pending list' });
    assert.equal(await again.isEnabled(), true);
    assert.deepEqual(targetKeys(host.dir), before);

    // The retain days are saved when the field is left.
    const days = page.getByRole('spinbutton', { name: '保留天数' });
    await days.fill('3');
    await days.blur();
    await eventually(async () => (await noticeText(page)) === '删除保护已开启，删除请求保留 3 天', { what: 'days saved' });
    assert.match(host.readConfig(), /delete_retain_days: 3\b/);
    // A value past the limit is kept to the limit, and the notice tells the value kept.
    await days.fill('200');
    await days.blur();
    await eventually(async () => (await noticeText(page)) === '删除保护已开启，删除请求保留 90 天', { what: 'days kept to the limit' });
    assert.match(host.readConfig(), /delete_retain_days: 90\b/);
    await eventually(async () => (await days.inputValue()) === '90', { what: 'the field shows the kept days' });

    await protect.click();
    await eventually(async () => (await noticeText(page)) === '删除保护已关闭，删除将立即生效', { what: 'protection off' });
    assert.equal(await notice(page).getAttribute('data-kind'), 'warning');
    const confirmedOff = answerNextDialog(page, true);
    await page.getByTestId('backup-row').getByRole('button', { name: '删除' }).click();
    assert.match(await confirmedOff, /\n\n⚠ 删除保护未开启，删除后无法恢复。$/);
    await eventually(async () => (await noticeText(page)) === '已删除', { what: 'the deletion' });
    await page.getByText('暂无备份').waitFor();
    assert.deepEqual(targetKeys(host.dir).filter((k) => k.startsWith(path.dirname(row.key))), []);
    await context.close();
  });

  test('a declined confirmation deletes nothing; six dependent differentials: five named and one more', async () => {
    const day = path.join(host.dir, 'target', '20261216');
    fs.mkdirSync(day, { recursive: true });
    fs.writeFileSync(path.join(day, 'Sales_full_20261216_010000.bak'), 'FULL');
    for (let i = 1; i <= 6; i++) fs.writeFileSync(path.join(day, `Sales_diff_20261216_0${i}0000.bak`), 'DIFF');
    const before = targetKeys(host.dir);

    const { page, context } = await openPage(host);
    await goTo(page, '备份管理');
    await page.getByLabel('类型').selectOption('full');
    const full = page.getByTestId('backup-row').filter({ hasText: 'Sales_full_20261216_010000.bak' });
    await full.waitFor();
    const declined = answerNextDialog(page, false);
    await full.getByRole('button', { name: '删除' }).click();
    const text = await declined;
    assert.match(text, /⚠ 有 6 个差异备份以该全量备份为基线，删除后它们将无法恢复：\n· Sales_diff_20261216_010000\.bak\n(· .*\n){4}… 以及另外 1 个\n\n/);
    await page.waitForTimeout(300);
    assert.deepEqual(targetKeys(host.dir), before);
    assert.equal(await full.getByRole('button', { name: '删除' }).isEnabled(), true);
    await context.close();
  });
});

describe('a storage that cannot be listed', () => {
  const withDeadTarget = (dir) =>
    standardConfig(dir).replace(
      /( {2}targets:\n.*\n)/,
      `$1    - {type: webdav, endpoint: "${CLOSED_ADDRESS}/dav/", access_key: u, secret_key: p}\n`,
    );

  test('the notice lasts while no row is listed and passes after 4 s when rows exist', async () => {
    const dir = scratchDir();
    const host = await startHost({ dir, config: withDeadTarget(dir) });
    try {
      const { page, context } = await openPage(host, { clock: true });
      await goTo(page, '备份管理');
      await eventually(async () => (await noticeText(page)).startsWith('部分存储列举失败：'), { what: 'the listing error' });
      assert.match(await noticeText(page), /^部分存储列举失败：WebDAV 网盘 #2.*。若刚完成备份，请检查存储权限\/网络后点刷新。$/);
      assert.equal(await page.getByText(/^部分存储列举失败/).count(), 2, 'the notice and the empty box');
      await page.clock.runFor(5000);
      assert.ok((await noticeText(page)).startsWith('部分存储列举失败：'), 'lasting without rows');

      const day = path.join(dir, 'target', '20261216');
      fs.mkdirSync(day, { recursive: true });
      fs.writeFileSync(path.join(day, 'docs_full_20261216_010000.zip'), 'x');
      await page.getByRole('button', { name: '刷新列表' }).click();
      await eventually(async () => (await page.getByText('共 1 条', { exact: true }).count()) >= 1, { what: 'the row' });
      assert.doesNotMatch(await noticeText(page), /若刚完成备份/);
      await page.clock.runFor(4100);
      await eventually(async () => (await notice(page).count()) === 0, { what: 'the passing notice gone' });
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
