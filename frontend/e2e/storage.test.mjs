// The storage page in the self-managed mode: a local target chosen through the folder dialog,
// tested and saved; an object store refused without keys; a WebDAV target on a real Apache
// server, tested, saved and edited without touching its password; a second target on a folder in
// use refused; a connection test against a
// closed port; the WebDAV presets; a save that fails and is retried; deletion.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  answerNextDialog,
  eventually,
  goTo,
  openPage,
  scratchDir,
  screenshot,
  startHost,
  testServer,
} from './harness.mjs';

// The targets of storage.targets in config.yaml as the program writes it: [{type, path, ...}].
function savedTargets(yaml) {
  const lines = yaml.split('\n');
  const start = lines.indexOf('    targets:');
  if (start < 0) return [];
  const targets = [];
  for (let i = start + 1; i < lines.length && /^ {8}/.test(lines[i]); i++) {
    const m = /^ {8}(- | {2})(\w+): (.*)$/.exec(lines[i]);
    if (!m) continue;
    if (m[1] === '- ') targets.push({});
    targets[targets.length - 1][m[2]] = m[3].startsWith('"') ? JSON.parse(m[3]) : m[3];
  }
  return targets;
}

// The Apache WebDAV server of the storage tests, with a collection of this suite's own.
async function webdavCollection() {
  const server = testServer('apache');
  const auth = 'Basic ' + Buffer.from(`${server.USER}:${server.PASSWORD}`).toString('base64');
  const url = `${server.URL}/e2e-storage-${process.pid}-${Date.now()}`;
  const res = await fetch(url, { method: 'MKCOL', headers: { Authorization: auth } });
  assert.equal(res.status, 201, `MKCOL ${url}`);
  return { url, user: server.USER, password: server.PASSWORD };
}

describe('self-managed storage targets', () => {
  let host;
  let page;
  let dav;
  // The records the page sent to TestStorageConnection, oldest first.
  const tests = [];

  before(async () => {
    dav = await webdavCollection();
    host = await startHost();
    ({ page } = await openPage(host));
    page.on('request', (r) => {
      if (!r.url().endsWith('/api/call')) return;
      const body = JSON.parse(r.postData() || '{}');
      if (body.method === 'TestStorageConnection') tests.push(body.args[0]);
    });
    await goTo(page, '存储设置');
    await page.getByRole('heading', { name: '存储设置' }).waitFor();
    await page.getByText('自建存储后端').waitFor();
  });
  after(() => host.stop());

  const editor = () => page.getByRole('dialog');
  const button = (scope, name) => scope.getByRole('button', { name, exact: true });
  const row = (text) => page.getByRole('listitem').filter({ hasText: text });
  const resultLine = () => editor().getByRole('status');
  const openAdd = async () => {
    await button(page, '添加存储后端').click();
    await editor().getByRole('heading', { name: '添加存储后端' }).waitFor();
  };
  const closeEditor = async () => {
    await button(editor(), '取消').click();
    await editor().waitFor({ state: 'detached' });
  };

  test('the standard target is listed as local and primary, the mode as self-managed', async () => {
    const standard = row(path.join(host.dir, 'target'));
    await standard.waitFor();
    assert.equal(await standard.getByText('本地存储', { exact: true }).count(), 1);
    assert.equal(await standard.getByText('主存储', { exact: true }).count(), 1);
    assert.equal(await button(page, '自建存储').getAttribute('aria-pressed'), 'true');
    assert.equal(await button(page, '平台存储').getAttribute('aria-pressed'), 'false');
    assert.equal(await page.getByTestId('quota-box').count(), 0);
  });

  test('a local target chosen through "浏览...", tested and saved at priority 5', async () => {
    const folder = scratchDir('brennix-local-target-');
    await openAdd();
    assert.equal(await editor().getByRole('radio', { name: /^本地存储/ }).getAttribute('aria-checked'), 'true');
    assert.equal(await editor().getByLabel('本地目录路径').getAttribute('placeholder'), './backup');
    assert.equal(await editor().getByLabel('写入优先级').inputValue(), '0');
    await editor().getByText('0 为主存储；数值越大越靠后。主存储写入失败时备份会自动切换到其他目标并提示。').waitFor();

    // Priority 0 is taken by the standard target: the editor says this one would follow it.
    const tie = editor().getByTestId('priority-tie');
    assert.equal(
      await tie.textContent(),
      `已有存储后端使用优先级 0（${path.join(host.dir, 'target')}），同优先级时列表中靠前者为主存储，此目标将作为备用。`,
    );

    await host.queueDialog(folder);
    await button(editor(), '浏览...').click();
    await eventually(async () => (await editor().getByLabel('本地目录路径').inputValue()) === folder, {
      what: 'the chosen folder in the path',
    });
    await editor().getByLabel('写入优先级').fill('5');
    assert.equal(await tie.count(), 0);
    await button(editor(), '测试连接').click();
    await resultLine().getByText('✓ 连接成功', { exact: true }).waitFor();
    assert.match(await resultLine().getAttribute('class'), /text-green/);
    assert.equal(tests.at(-1).index, -1, 'a new target is tested with index -1');
    assert.deepEqual(fs.readdirSync(folder).filter((f) => !f.startsWith('.')), []);

    await button(editor(), '确定').click();
    await editor().waitFor({ state: 'detached' });
    const saved = savedTargets(host.readConfig()).filter((t) => t.path === folder);
    assert.equal(saved.length, 1);
    assert.deepEqual([saved[0].type, saved[0].priority, saved[0].object_lock, saved[0].lock_days], ['local', '5', 'false', '30']);
    await row(folder).getByText('备用 5', { exact: true }).waitFor();
  });

  test('a second target on a folder in use is refused in the editor, which stays open', async () => {
    const before = host.readConfig();
    await openAdd();
    await editor().getByLabel('本地目录路径').fill('./target/');
    await button(editor(), '确定').click();
    const error = editor().getByRole('alert');
    await error.waitFor();
    assert.equal(await error.textContent(), `该目录已被其他存储后端使用（第 1 个）：${path.join(host.dir, 'target')}`);
    assert.equal(host.readConfig(), before);
    await closeEditor();
  });

  test('an S3 target without keys is refused in the editor; a priority outside 0 to 99 is not sent', async () => {
    await openAdd();
    await editor().getByRole('radio', { name: /^AWS S3/ }).click();
    assert.equal(await editor().getByLabel('区域 (Region)').getAttribute('placeholder'), 'us-east-1');
    assert.equal(await editor().getByLabel('SecretKey').getAttribute('placeholder'), '••••••••');
    assert.equal(await editor().getByLabel('SecretKey').getAttribute('type'), 'password');
    await editor().getByLabel('存储桶名称 (Bucket)').fill('backups');

    const before = host.readConfig();
    await editor().getByLabel('写入优先级').fill('100');
    const alert = answerNextDialog(page);
    await button(editor(), '确定').click();
    assert.equal(await alert, '写入优先级必须是 0 到 99 之间的整数');
    assert.equal(await editor().getByRole('alert').count(), 0, 'no call, no error box');

    await editor().getByLabel('写入优先级').fill('1');
    await button(editor(), '确定').click();
    const error = editor().getByRole('alert');
    await error.waitFor();
    assert.equal(await error.textContent(), 'AccessKey 和 SecretKey 不能为空');
    assert.equal(host.readConfig(), before);
    await closeEditor();
    assert.equal(await row('backups').count(), 0);
  });

  test('a WebDAV target on a real server: tested, saved, then edited without touching its password', async () => {
    await openAdd();
    // A path typed for a local target stays in the record after the kind changes.
    await editor().getByLabel('本地目录路径').fill('typed-before');
    await editor().getByRole('radio', { name: /^WebDAV 网盘/ }).click();
    // The preset shown as chosen is the address in the field, not only its placeholder.
    assert.equal(await button(editor(), '坚果云').getAttribute('aria-pressed'), 'true');
    assert.equal(await editor().getByLabel('WebDAV 地址').inputValue(), 'https://dav.jianguoyun.com/dav/');
    await editor().getByText('使用应用密码（非登录密码）').waitFor();
    assert.equal(await editor().getByLabel('WebDAV 地址').getAttribute('placeholder'), 'https://dav.jianguoyun.com/dav/');
    assert.equal(await editor().getByLabel('用户名 / 账号').getAttribute('placeholder'), '网盘账号或邮箱');
    assert.equal(await editor().getByLabel('密码 / 应用密码').getAttribute('placeholder'), '••••••••');

    await button(editor(), '自定义').click();
    await editor().getByLabel('WebDAV 地址').fill(dav.url);
    await editor().getByLabel('用户名 / 账号').fill(dav.user);
    await editor().getByLabel('密码 / 应用密码').fill(dav.password);
    await editor().getByLabel('写入优先级').fill('7');
    await button(editor(), '测试连接').click();
    await resultLine().getByText('✓ 连接成功', { exact: true }).waitFor();
    assert.deepEqual(tests.at(-1), {
      type: 'webdav',
      path: 'typed-before',
      bucket: '',
      region: '',
      endpoint: dav.url,
      accessKey: dav.user,
      secretKey: dav.password,
      objectLock: false,
      lockDays: 30,
      priority: 7,
      index: -1,
    });
    await screenshot(page, 'storage-editor');
    await button(editor(), '确定').click();
    await editor().waitFor({ state: 'detached' });

    const position = savedTargets(host.readConfig()).findIndex((t) => t.endpoint === dav.url);
    assert.ok(position > 0, 'the WebDAV target saved');
    // The path typed for another kind is not stored with it.
    assert.ok(!savedTargets(host.readConfig())[position].path, host.readConfig());
    const davRow = row(dav.url);
    await davRow.getByText('WebDAV 网盘', { exact: true }).waitFor();
    await davRow.getByText('备用 7', { exact: true }).waitFor();

    // Edited: the password field holds the mask the view gives; only the priority changes.
    const shown = (await host.call('GetStorageConfig')).targets[position].secretKey;
    assert.match(shown, /^\*{6}/);
    await button(davRow, '编辑').click();
    await editor().getByRole('heading', { name: '编辑存储后端' }).waitFor();
    const password = editor().getByLabel('密码 / 应用密码');
    assert.equal(await password.inputValue(), shown);
    assert.equal(await password.getAttribute('placeholder'), '留空则保持不变');
    assert.equal(await editor().getByLabel('WebDAV 地址').inputValue(), dav.url);
    await editor().getByLabel('写入优先级').fill('8');
    await button(editor(), '确定').click();
    await editor().waitFor({ state: 'detached' });
    await davRow.getByText('备用 8', { exact: true }).waitFor();

    await button(davRow, '编辑').click();
    await button(editor(), '测试连接').click();
    await resultLine().getByText('✓ 连接成功', { exact: true }).waitFor();
    assert.equal(tests.at(-1).index, position);
    assert.equal(tests.at(-1).secretKey, shown);
    await closeEditor();

    // The password saved in config.yaml is the server's: a second host on a copy of the file
    // (the same machine key) passes the connection test with the stored password.
    const dir = scratchDir();
    const copy = await startHost({
      dir,
      config: host.readConfig().replaceAll(host.dir, dir),
      env: { BRENNIX_MACHINE_KEY: path.join(host.dir, 'machine.key') },
    });
    try {
      const { primary, ...target } = (await copy.call('GetStorageConfig')).targets[position];
      assert.equal(target.endpoint, dav.url);
      assert.equal(primary, false);
      await copy.call('TestStorageConnection', { ...target, secretKey: '', index: position });
    } finally {
      await copy.stop();
    }
  });

  test('a connection test against a closed port fails in red; "自定义" after the first preset clears the address', async () => {
    await openAdd();
    await editor().getByRole('radio', { name: /^WebDAV 网盘/ }).click();
    await editor().getByLabel('WebDAV 地址').fill('http://127.0.0.1:9/dav');
    await editor().getByLabel('用户名 / 账号').fill('nobody');
    await editor().getByLabel('密码 / 应用密码').fill('secret');
    await button(editor(), '测试连接').click();
    await eventually(async () => (await resultLine().count()) === 1, { what: 'the result line' });
    // One prefix, and the result beside the button that asked for it, in view.
    // One prefix and one sentence with the cause a person can act on: no request, no address.
    assert.equal(await resultLine().textContent(), '✗ 连接失败: 服务器拒绝连接，请检查地址和端口是否正确、服务是否已启动');
    assert.match(await resultLine().getAttribute('class'), /text-red/);
    const shown = await resultLine().boundingBox();
    const viewport = page.viewportSize();
    assert.ok(shown && shown.y >= 0 && shown.y + shown.height <= viewport.height, 'the result is in view');
    const testButton = await button(editor(), '测试连接').boundingBox();
    assert.ok(Math.abs(shown.y + shown.height / 2 - (testButton.y + testButton.height / 2)) < 60, 'the result sits beside its button');
    await screenshot(page, 'storage-editor-test-failed');

    await button(editor(), '坚果云').click();
    assert.equal(await editor().getByLabel('WebDAV 地址').inputValue(), 'https://dav.jianguoyun.com/dav/');
    await editor().getByLabel('WebDAV 地址').fill('https://dav.example.invalid/dav');
    assert.equal(await button(editor(), '自定义').getAttribute('aria-pressed'), 'true', 'a typed address is no longer the preset');
    await button(editor(), '坚果云').click();
    await button(editor(), '自定义').click();
    assert.equal(await editor().getByLabel('WebDAV 地址').inputValue(), '');
    assert.equal(await button(editor(), '自定义').getAttribute('aria-pressed'), 'true');
    await editor().getByText('输入 WebDAV 服务地址').waitFor();
    await closeEditor();
  });

  test('a failed save keeps the editor open with its error; the retry adds the target once', async () => {
    const folder = scratchDir('brennix-retry-target-');
    await openAdd();
    await editor().getByLabel('本地目录路径').fill(folder);
    host.makeConfigUnwritable();
    try {
      await button(editor(), '确定').click();
      const error = editor().getByRole('alert');
      await error.waitFor();
      assert.match(await error.textContent(), /\S/);
      assert.equal(await editor().isVisible(), true);
    } finally {
      host.makeConfigWritable();
    }
    assert.equal(savedTargets(host.readConfig()).filter((t) => t.path === folder).length, 0);
    await button(editor(), '确定').click();
    await editor().waitFor({ state: 'detached' });
    assert.equal(savedTargets(host.readConfig()).filter((t) => t.path === folder).length, 1);
    await row(folder).first().waitFor();
    assert.equal(await row(folder).count(), 1);
    assert.equal((await host.call('GetStorageConfig')).targets.filter((t) => t.path === folder).length, 1);
  });

  test('"删除" after its confirmation', async () => {
    const count = savedTargets(host.readConfig()).length;
    const davRow = row(dav.url);
    let confirm = answerNextDialog(page, false);
    await button(davRow, '删除').click();
    assert.equal(await confirm, '确定删除此存储后端?');
    assert.equal(savedTargets(host.readConfig()).length, count);

    confirm = answerNextDialog(page, true);
    await button(davRow, '删除').click();
    await confirm;
    await davRow.waitFor({ state: 'detached' });
    await eventually(() => savedTargets(host.readConfig()).length === count - 1, { what: 'the target gone from config.yaml' });
    assert.equal(savedTargets(host.readConfig()).some((t) => t.endpoint === dav.url), false);
  });
});
