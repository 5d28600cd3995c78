// What the backup page's suites share: the notice line, the fake server's scenario files and a
// configuration with SQL Server sources.
import fs from 'node:fs';
import { standardConfig } from './harness.mjs';

export const fixture = (name) => JSON.parse(fs.readFileSync(new URL(`./fixtures/${name}`, import.meta.url), 'utf8'));

export const notice = (page) => page.getByTestId('backup-notice');
// The notice's text, without its close button; '' when none is shown.
export const noticeText = async (page) =>
  (await notice(page).count()) ? notice(page).locator('span').first().textContent() : '';

// Every notice text shown from now on, in order, in window.__notices (a notice may pass between
// two looks).
export async function watchNotices(page) {
  await page.evaluate(() => {
    window.__notices = [];
    new MutationObserver(() => {
      const n = document.querySelector('[data-testid="backup-notice"] span');
      const t = n && n.textContent;
      if (t && window.__notices[window.__notices.length - 1] !== t) window.__notices.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}
export const noticesSeen = (page) => page.evaluate(() => window.__notices);

// A SQL Server source line of the configuration.
export const sqlSource = (name, server, instance) =>
  `    - {type: sqlserver, name: ${name}, server: ${server}, instance: "${instance}", user: sa, password: pw, databases: [Sales]}`;

// The standard configuration with these source lines after its folder source.
export const withSqlSources = (dir, lines) =>
  standardConfig(dir).replace(/(source:\n {2}items:\n(?: {4}- .*\n)*)/, `$1${lines.join('\n')}\n`);
