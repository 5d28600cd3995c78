// The policy suggestion after the first full backup of a SQL Server source (the fake sqlcmd), and
// none where there is no SQL Server source.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  answerNextDialog,
  eventually,
  fakeSqlcmdEnv,
  goTo,
  openPage,
  scratchDir,
  sourceDir,
  standardConfig,
  startHost,
} from './harness.mjs';

const SCENARIO = path.join(sourceDir(), 'frontend', 'e2e', 'fixtures', 'sqlserver-full-backup.json');
const SQL_ITEM =
  '    - {type: sqlserver, name: erp, server: srv, auth: windows, databases: [Sales], ' +
  'schedule: "0 2 * * *", incr_schedules: ["0 12 * * *"]}\n';

// A host with one SQL Server source whose first full backup has run.
async function backedUpHost() {
  const dir = scratchDir();
  const config = standardConfig(dir, { sources: [] }).replace('  items:\n', `  items:\n${SQL_ITEM}`);
  const host = await startHost({ dir, config, env: fakeSqlcmdEnv(SCENARIO) });
  await host.tray('backup');
  await eventually(async () => (await host.call('GetPolicyReview')).pending, { timeoutMs: 60000, what: 'the suggestion' });
  return host;
}

const sqlItem = (host) => {
  const text = host.readConfig();
  return text.slice(text.indexOf('type: sqlserver'));
};

async function showSuggestion(host) {
  const opened = await openPage(host);
  const main = opened.page.getByRole('main');
  const policy = main.locator('section').filter({ has: opened.page.getByRole('heading', { name: '备份策略建议' }) });
  await policy.waitFor();
  return { ...opened, main, policy };
}

describe('the suggestion applied', () => {
  let host;
  before(async () => {
    host = await backedUpHost();
  });
  after(() => host.stop());

  test('"应用建议" after the confirmation replaces the source\'s schedules and the card goes', async () => {
    const view = await host.call('GetPolicyReview');
    const { page, context, main, policy } = await showSuggestion(host);
    await policy.getByText(`全量 ${view.currentFullSchedule}`, { exact: true }).waitFor();
    await policy.getByText(`差异 ${view.currentIncrSchedules.join('、')}`, { exact: true }).waitFor();
    await policy.getByText(`全量 ${view.suggestedFullSchedule}`, { exact: true }).waitFor();
    await policy.getByText(`差异 ${view.suggestedIncrSchedules.join('、')}`, { exact: true }).waitFor();
    assert.match(sqlItem(host), /schedule: 0 2 \* \* \*/);

    // A declined confirmation does nothing.
    const declined = answerNextDialog(page, false);
    await policy.getByRole('button', { name: '应用建议' }).click();
    await declined;
    assert.equal(await policy.getByRole('button', { name: '应用建议' }).isEnabled(), true);
    assert.match(sqlItem(host), /schedule: 0 2 \* \* \*/);

    const asked = answerNextDialog(page, true);
    await policy.getByRole('button', { name: '应用建议' }).click();
    assert.equal(await asked, '将按建议替换数据库数据源现有的全量/差异计划，确定应用？');
    await main.getByText('已按建议更新备份计划').waitFor();
    assert.equal(await policy.count(), 0);
    await eventually(async () => sqlItem(host).includes(view.suggestedFullSchedule), { what: 'the suggested schedule on disk' });
    for (const s of view.suggestedIncrSchedules) assert.ok(sqlItem(host).includes(s), s);
    assert.ok(!sqlItem(host).includes('0 12 * * *'));
    await context.close();
  });
});

describe('the suggestion dismissed', () => {
  let host;
  before(async () => {
    host = await backedUpHost();
  });
  after(() => host.stop());

  test('"保留现有计划" keeps the schedules', async () => {
    const before = sqlItem(host);
    const { context, main, policy } = await showSuggestion(host);
    await policy.getByRole('button', { name: '保留现有计划' }).click();
    await main.getByText('已忽略本次建议，现有计划保持不变').waitFor();
    assert.equal(await policy.count(), 0);
    assert.equal(sqlItem(host).split('\n').slice(0, 12).join('\n'), before.split('\n').slice(0, 12).join('\n'));
    assert.match(sqlItem(host), /0 12 \* \* \*/);
    await context.close();
  });
});

// A directory-only installation's own backup makes none: see the overview's suite.
describe('only directory sources', () => {
  test('a suggestion stored before is not shown: nothing could take it', async () => {
    const dir = scratchDir();
    const config = standardConfig(dir).replace(
      'onboarding:\n  status: "skipped"\n',
      'onboarding:\n  status: "skipped"\n  policy_review:\n    suggested_at: "2026-12-01T10:00:00+08:00"\n' +
        '    size_bytes: 2048\n    full_schedule: "0 19 * * 0"\n    incremental_schedules: ["0 12 * * *"]\n' +
        '    summary: 建议\n',
    );
    const host = await startHost({ dir, config });
    try {
      const { page, context } = await openPage(host);
      const main = page.getByRole('main');
      await main.getByRole('heading', { name: '系统概览' }).waitFor();
      // The card asks once when the overview is shown: show it again and read that answer.
      await goTo(page, '数据源');
      const answered = page.waitForResponse(
        (r) => r.url().endsWith('/api/call') && (r.request().postData() || '').includes('"GetPolicyReview"'),
      );
      await goTo(page, '概览');
      const answer = await (await answered).json();
      assert.equal(answer.result.pending, false);
      await main.getByRole('heading', { name: '数据保护健康评分' }).waitFor();
      assert.equal(await main.getByRole('heading', { name: '备份策略建议' }).count(), 0);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
