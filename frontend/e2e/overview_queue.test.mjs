// The overview's queue card while backups of a large source run and wait.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, openPage, scratchDir, standardConfig, startHost } from './harness.mjs';

describe('the queue card', () => {
  let host;
  before(async () => {
    const dir = scratchDir();
    const big = path.join(dir, 'big');
    fs.mkdirSync(big);
    // Incompressible data behind a bandwidth limit of 1 Mbps: the first backup's upload lasts
    // about a minute however fast the machine, so the second waits its turn all that time. The
    // suite ends before it does: the host's stop cancels both.
    fs.writeFileSync(path.join(big, 'part.bin'), crypto.randomBytes(8 * 1024 * 1024));
    const config = standardConfig(dir, { sources: [{ name: 'big', paths: [big] }] }).replace(
      'backup:\n',
      'backup:\n  bandwidth_limit_mbps: 1\n',
    );
    host = await startHost({ dir, config });
  });
  after(() => host.stop());

  // The task being executed has left the queue: it is counted in "运行" but has no row.
  test('two backups from the tray: one running, one queued with its position; the empty line never beside tasks', async () => {
    const { page, context } = await openPage(host);
    const main = page.getByRole('main');
    await main.getByRole('heading', { name: '系统概览' }).waitFor();
    assert.equal(await main.getByText('任务队列').count(), 0);

    await host.tray('backup');
    await host.tray('backup');
    const queue = main.locator('section').filter({ has: page.getByRole('heading', { name: '任务队列' }) });
    const rows = queue.locator('tbody tr');
    await eventually(
      async () => {
        await main.getByRole('button', { name: '刷新', exact: true }).first().click();
        if ((await queue.count()) === 0) return false;
        const running = await queue.getByTestId('queue-running').textContent();
        return running === '1' && (await rows.allTextContents()).some((t) => t.includes('排队'));
      },
      { what: 'one running and one queued task' },
    );
    const cells = async (status) => {
      for (const row of await rows.all()) {
        const tds = await row.locator('td').allTextContents();
        if (tds[3] === status) return tds;
      }
      return null;
    };
    const queued = await cells('排队');
    assert.match(queued[0], /^\d+$/, '位置 filled for the queued task');
    assert.equal(queued[1], 'big');
    assert.equal(queued[2], '全量');
    assert.equal(queued[4], '-', 'no next run for a task that waits its turn');
    assert.equal(await queue.getByTestId('queue-running').textContent(), '1');
    assert.equal(await queue.getByTestId('queue-queued').textContent(), '1');
    assert.match(await queue.getByText(/^生成: /).textContent(), /^生成: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    assert.equal(await queue.getByText('当前没有排队任务。').count(), 0);
    await context.close();
  });
});
