// The audit page's run log against the real backend through the test host, on a page clock: the
// program's own log with lines appended as the logger writes them, its levels and colours, the
// 3-second refresh only while the chip is chosen, automatic scrolling and the two empty texts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, goTo, openPage, screenshot, startHost } from './harness.mjs';

const main = (page) => page.getByRole('main');
const chip = (page, label) => main(page).getByRole('group', { name: '操作类型' }).getByRole('button', { name: label });
const box = (page) => main(page).getByTestId('run-log');
const logPath = (host) => path.join(host.dir, 'data', 'logs', 'brennix.log');
const stamp = () => new Date().toISOString().slice(0, 19).replace('T', ' ');
const append = (host, lines) => fs.appendFileSync(logPath(host), lines.map((l) => `${l}\n`).join(''));

// The lines the box shows: text, level, colour and background.
const shownLines = (page) =>
  box(page)
    .locator('[data-level]')
    .evaluateAll((els) =>
      els.map((el) => ({
        text: el.textContent,
        level: el.dataset.level,
        colour: getComputedStyle(el).color,
        background: getComputedStyle(el).backgroundColor,
      })),
    );
const count = async (page, testId, pattern) => {
  const m = pattern.exec(await main(page).getByTestId(testId).textContent());
  return Number(m[1]);
};
const atEnd = (page) => box(page).evaluate((el) => el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 2);

const RED = 'rgb(185, 28, 28)';
const LIGHT_RED = 'rgb(254, 242, 242)';
const YELLOW = 'rgb(161, 98, 7)';
const GREY = 'rgb(107, 114, 128)';

describe('the run log', () => {
  let host;
  before(async () => {
    host = await startHost();
    // A real error of the program: a restore of a backup that is not there.
    await assert.rejects(host.call('RestoreFileBackup', 'docs/19990101/missing.zip', path.join(host.dir, 'restored')));
    await eventually(async () => host.log().includes('恢复备份失败'), { what: 'the logged restore failure' });
    const t = stamp();
    append(host, [
      `[${t}] WARN 上传失败，第 1 次重试`,
      '本轮校验结束，失败 0',
      '本轮校验结束，失败 1',
      ...Array.from({ length: 40 }, (_, i) => `[${t}] INFO 例行检查 ${i + 1}`),
    ]);
  });
  after(() => host.stop());

  test('warnings and errors in colour, ordinary lines hidden until asked, refreshed every 3 s only while chosen', async () => {
    const { page, context, calls, errors } = await openPage(host, { clock: true });
    await goTo(page, '操作审计');
    await chip(page, '运行日志').click();
    await main(page).getByText('每 3 秒自动刷新').waitFor();
    assert.equal(await main(page).getByRole('button', { name: /导出/ }).count(), 0);
    await box(page).getByText('上传失败，第 1 次重试').waitFor();

    let lines = await shownLines(page);
    const find = (list, part) => list.find((l) => l.text.includes(part));
    assert.deepEqual(
      [find(lines, '上传失败'), find(lines, '恢复备份失败'), find(lines, '失败 1')].map((l) => l && l.level),
      ['WARN', 'ERROR', 'ERROR'],
    );
    assert.equal(find(lines, '上传失败').colour, YELLOW);
    assert.deepEqual([find(lines, '恢复备份失败').colour, find(lines, '恢复备份失败').background], [RED, LIGHT_RED]);
    assert.ok(lines.every((l) => l.level !== 'INFO'), 'no ordinary line is shown');
    assert.equal(find(lines, '失败 0'), undefined);
    const hidden = await count(page, 'log-hidden', /^已隐藏 (\d+) 行普通信息$/);
    const total = await count(page, 'log-total', /^共 (\d+) 行$/);
    assert.ok(hidden >= 41, `hidden ${hidden}`);
    assert.equal(total, hidden + lines.length);
    await screenshot(page, 'audit-run-log');

    // Every line, the ordinary ones grey; the box follows the end.
    await main(page).getByRole('checkbox', { name: '显示普通信息' }).check();
    await box(page).getByText('本轮校验结束，失败 0').waitFor();
    lines = await shownLines(page);
    assert.equal(await main(page).getByTestId('log-hidden').count(), 0);
    assert.equal(lines.length, await count(page, 'log-total', /^共 (\d+) 行$/));
    assert.deepEqual([find(lines, '失败 0').level, find(lines, '失败 0').colour], ['INFO', GREY]);
    assert.match(lines[0].text, /^\[\d{4}-/, 'the byte-order mark is not part of the first line');
    await eventually(() => atEnd(page), { what: 'the box scrolled to its end' });

    // A line the logger appends shows up at the next 3-second tick, not before.
    const asked = () => calls.filter((c) => c === 'GetLogs').length;
    append(host, [`[${stamp()}] WARN 新追加的告警行`]);
    await page.waitForTimeout(500);
    assert.equal(await box(page).getByText('新追加的告警行').count(), 0);
    const before = asked();
    await page.clock.runFor(3000);
    await box(page).getByText('新追加的告警行').waitFor();
    assert.equal(asked(), before + 1);
    await eventually(() => atEnd(page), { what: 'the box following the new line' });

    // Without automatic scrolling the box stays where the reader put it.
    await main(page).getByRole('checkbox', { name: '自动滚动' }).uncheck();
    await box(page).evaluate((el) => {
      el.scrollTop = 0;
    });
    append(host, [`[${stamp()}] ERROR 又一行错误`]);
    await page.clock.runFor(3000);
    await box(page).getByText('又一行错误').waitFor();
    assert.equal(await box(page).evaluate((el) => el.scrollTop), 0);

    // Leaving the chip stops the requests.
    await chip(page, '全部').click();
    await main(page).getByText('操作记录').waitFor();
    const left = asked();
    await page.clock.runFor(12000);
    await page.waitForTimeout(500);
    assert.equal(asked(), left);

    // So does leaving the page while the run log is shown.
    await chip(page, '运行日志').click();
    await eventually(async () => asked() === left + 1, { what: 'the log asked for again' });
    await goTo(page, '概览');
    await main(page).getByRole('heading', { name: '系统概览' }).waitFor();
    await page.clock.runFor(12000);
    await page.waitForTimeout(500);
    assert.equal(asked(), left + 1);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('the run log without a log', () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host.stop());

  test('"暂无日志文件" is one ordinary line behind the hint; an unreadable log is "暂无日志"', async () => {
    // The log cannot be opened: a link to a folder that does not exist (the logger cannot
    // recreate it either).
    fs.rmSync(logPath(host));
    fs.symlinkSync(path.join(host.dir, 'no-such-folder', 'brennix.log'), logPath(host));
    const { page, context } = await openPage(host, { clock: true });
    await goTo(page, '操作审计');
    await chip(page, '运行日志').click();
    await main(page).getByText('没有警告或错误记录，可勾选“显示普通信息”查看全部').waitFor();
    assert.equal(await main(page).getByTestId('log-total').textContent(), '共 1 行');
    assert.equal(await main(page).getByTestId('log-hidden').textContent(), '已隐藏 1 行普通信息');
    await main(page).getByRole('checkbox', { name: '显示普通信息' }).check();
    assert.deepEqual((await shownLines(page)).map((l) => [l.text, l.level]), [['暂无日志文件', 'INFO']]);

    // Opened but unreadable: the program answers an empty text.
    fs.rmSync(logPath(host));
    fs.mkdirSync(logPath(host));
    await page.clock.runFor(3000);
    await box(page).getByText('暂无日志', { exact: true }).waitFor();
    assert.equal(await main(page).getByTestId('log-total').textContent(), '共 0 行');
    await context.close();
  });
});
