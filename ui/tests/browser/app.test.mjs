import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createAccount, MAC, openApp, startEnvironment, waitFor } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

const eventsSince = (mark) => env.events.slice(mark);

async function withApp(options, body) {
  const app = await openApp(env, options);
  try {
    await body(app);
    if (!options.allowPageErrors) assert.deepEqual(app.pageErrors.map(String), [], 'no uncaught page errors');
  } finally {
    await app.close();
  }
}

// Logged in through a cookie; creates a room from the room selection page.
async function enterNewRoom(app) {
  await app.page.getByRole('button', { name: '创建房间' }).click();
  await app.page.locator('.in-room').waitFor();
}

function logMessages(app) {
  return app.native.logs.map((l) => l.message);
}

describe('account pages to room view', () => {
  test('sign-up, code, name, room selection, create room, room view', async () => {
    await withApp({}, async (app) => {
      const { page, native } = app;
      await page.getByRole('heading', { name: '注册', level: 1 }).waitFor();
      await app.screenshot('login');
      const email = `new-${Date.now()}@example.com`;
      await page.locator('#email').fill(email);
      await page.locator('#password').fill('abc.12/<[^');
      await page.getByRole('button', { name: '注册', exact: true }).click();

      await page.locator('.verification-code-page').waitFor();
      await page.getByText(`我们向您提供的邮件 ${email} 发送了一个验证码，请在下方输入`).waitFor();
      const code = env.codes.get(email);
      assert.match(code, /^\d{6}$/);
      await page.keyboard.type('a');
      assert.equal(await page.locator('.otp-input').inputValue(), '', 'a letter is refused');
      await page.keyboard.type(code.slice(0, 5));
      assert.equal(await page.locator('.otp-slot.is-active').count(), 1);
      await app.screenshot('verification');
      await page.keyboard.type(code.slice(5));

      // The sixth digit submits without a click.
      const nameField = page.locator('#choose-user-name');
      await nameField.waitFor();
      assert.equal(await nameField.inputValue(), email.split('@')[0]);
      await app.screenshot('choose-name');
      // The offered name, spaces added, goes on without a request.
      const mark = env.events.length;
      await nameField.fill(`  ${email.split('@')[0]} `);
      await page.getByRole('button', { name: '确认' }).click();

      await page.locator('.room-selection').waitFor();
      await page.locator('.user .user-name').getByText(email.split('@')[0]).waitFor();
      assert.ok(!eventsSince(mark).includes('api:change-user-name'));
      await app.screenshot('room-selection');

      await enterNewRoom(app);
      const connect = native.called('connect_vpn');
      assert.equal(connect.length, 1);
      const args = connect[0].args;
      assert.deepEqual(Object.keys(args), [
        'serverAddress', 'sessionId', 'encryptionKey', 'ipAddress', 'ipMask', 'speedLimitBitsPerSecond',
      ]);
      assert.equal(args.sessionId.length, 16);
      assert.equal(args.encryptionKey.length, 16);
      assert.equal(typeof args.serverAddress, 'string');

      const groups = await page.locator('.room-id > span').allTextContents();
      assert.deepEqual(groups.map((g) => g.length), [4, 4, 2]);
      const roomId = groups.join('');
      assert.ok(env.stub.rooms.has(roomId));
      assert.equal(await page.locator('.member-count').textContent(), '1/8');
      assert.equal(await page.locator('.person-item').count(), 1);
      assert.equal(await page.locator('.person-item .owner-icon').count(), 1);
      await page.locator('.leave-button').getByText('解散房间').waitFor();
      await page.locator('.room-id-tutorial').waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => localStorage.getItem('in-room-tutorial-shown')), 'true');
      await app.screenshot('in-room');

      await page.locator('.copy-button').click();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), roomId);
      const selection = () => page.evaluate(() => document.getSelection().toString());
      assert.equal(await selection(), '', 'the copy button selects nothing');
      // Selecting by hand takes the whole id, without the gaps between the groups.
      await page.locator('.room-id > span').nth(1).dblclick();
      assert.equal(await selection(), roomId);
      await page.keyboard.press('Escape');
      await page.locator('.room-id-tutorial').waitFor({ state: 'hidden' });

      // Leaving by the button, then a second room: the hint stays gone.
      await page.locator('.leave-button').click();
      await page.locator('.room-selection').waitFor();
      assert.equal(native.called('stop_vpn_service').length, 1);
      await enterNewRoom(app);
      assert.equal(await page.locator('.room-id-tutorial').isVisible(), false);
    });
  });

  test('login answered by the server shows its message and is logged', async () => {
    const account = await createAccount(env);
    await withApp({}, async (app) => {
      const { page } = app;
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
      await page.locator('#email').fill(account.email);
      await page.locator('#password').fill('wrong-password');
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await page.locator('.form-submission-error').getByText('邮箱或密码错误').waitFor();
      assert.ok(logMessages(app).includes("Failed to login: { id: 'InvalidCredentials', message: '邮箱或密码错误' }"));
      await page.locator('#password').fill(account.password);
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await page.locator('.room-selection').waitFor();
    });
  });

  test('password rules stop a submission before any request', async () => {
    await withApp({}, async (app) => {
      const { page } = app;
      await page.locator('#email').fill('rules@example.com');
      for (const bad of ['abcde', 'abc def', 'abc(def', 'abc中文def']) {
        await page.locator('#password').fill(bad);
        assert.equal(await page.locator('#password').evaluate((e) => e.checkValidity()), false, bad);
      }
      await page.locator('#password').fill('x'.repeat(30));
      assert.equal((await page.locator('#password').inputValue()).length, 24);
      const mark = env.events.length;
      await page.locator('#password').fill('abc def');
      await page.getByRole('button', { name: '注册', exact: true }).click();
      await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(eventsSince(mark).filter((e) => e === 'api:signup'), []);
    });
  });
});

describe('room selection and room view', () => {
  test('join with a typed code; members follow the room socket', async () => {
    const owner = await createAccount(env, '房主甲');
    const created = await env.api('POST', 'create-room', { mac_address: MAC }, owner.cookie);
    assert.equal(created.status, 200);
    const roomId = created.json.room_id;
    const joiner = await createAccount(env, '乙');
    await withApp({ cookie: joiner.cookie }, async (app) => {
      const { page, native } = app;
      const join = page.getByRole('button', { name: '加入' });
      await page.locator('.room-selection').waitFor();
      assert.equal(await join.isDisabled(), true, 'empty field cannot submit');
      // Typing anywhere lands in the room field.
      await page.locator('h1').click();
      await page.keyboard.type(roomId.toLowerCase());
      assert.equal(await page.getByLabel('房间码或链接').inputValue(), roomId.toLowerCase());
      const joinMark = env.events.length;
      await join.click();
      await page.locator('.in-room').waitFor();
      await page.locator('.leave-button').getByText('离开房间').waitFor();
      assert.equal(await page.locator('.room-id-tutorial').isVisible(), false, 'no hint for a joiner');
      const names = () => page.locator('.person-item .person-name').allTextContents();
      assert.deepEqual(await names(), ['房主甲', '乙']);
      assert.equal(await page.locator('.person-item').first().locator('.owner-icon').count(), 1);
      assert.equal(native.called('start_tap_and_get_mac_address').length, 1);
      await waitFor(() => eventsSince(joinMark).includes('api:room-ws'), 'room socket');

      const third = await createAccount(env, '丙');
      await env.api('POST', 'join-room', { mac_address: MAC, room_id: roomId }, third.cookie);
      await waitFor(async () => (await names()).length === 3, 'join message');
      assert.equal(await page.locator('.member-count').textContent(), '3/8');

      const ownerSession = created.json.session_id;
      for (const [ms, cls] of [[100, 'fast'], [301, 'terrible']]) {
        await env.api('POST', `_stub/rooms/${roomId}/message`, { type: 'report_latency', session_id: ownerSession, latency_ms: ms });
        const ping = page.locator('.person-item').first().locator('.ping');
        await waitFor(async () => (await ping.textContent()) === `${ms} ms`, `latency ${ms}`);
        assert.equal(await ping.getAttribute('class'), `ping ${cls}`);
      }
      assert.equal(await page.locator('.person-item').nth(1).locator('.ping').textContent(), '-');
      assert.equal(await page.locator('.person-item').nth(1).locator('.ping').getAttribute('class'), 'ping');
      await app.screenshot('in-room-members');
      await env.api('POST', 'leave-room', { session_id: ownerSession }, owner.cookie);
      await page.getByRole('dialog').getByText('房间已解散').waitFor();
    });
  });

  test('room messages of the wrong shape are logged and ignored; later joins still show', async () => {
    const account = await createAccount(env, '房主');
    await withApp({ cookie: account.cookie }, async (app) => {
      const { page } = app;
      const socketMark = env.events.length;
      await enterNewRoom(app);
      const roomId = (await page.locator('.room-id > span').allTextContents()).join('');
      await waitFor(() => eventsSince(socketMark).includes('api:room-ws'), 'room socket');
      const bad = ['{"type":"join"}', 'not json', '{"type":"promote","session_id":[1]}'];
      for (const text of bad) await env.pushRoomMessage(roomId, text);
      const joiner = await createAccount(env, '后来者');
      await env.api('POST', 'join-room', { mac_address: MAC, room_id: roomId }, joiner.cookie);
      const names = () => page.locator('.person-item .person-name').allTextContents();
      await waitFor(async () => (await names()).length === 2, 'the valid join');
      assert.deepEqual(await names(), ['房主', '后来者']);
      assert.equal(await page.locator('.member-count').textContent(), '2/8');
      const ignored = () => app.native.logs.filter((l) => l.message.startsWith('Ignored room message'));
      await waitFor(() => ignored().length === bad.length, 'a log record for each ignored message');
      assert.deepEqual(
        ignored().map((l) => [l.level, l.message]),
        [
          [4, 'Ignored room message (join without a valid new_user): {"type":"join"}'],
          [4, 'Ignored room message (not JSON): not json'],
          [4, 'Ignored room message (unknown type): {"type":"promote","session_id":[1]}'],
        ],
      );
    });
  });

  test('the service reports the measured latency of every member to the room', async () => {
    const own = await startEnvironment({ latencyIntervalMs: 100 });
    const apps = [];
    try {
      for (const name of ['甲', '乙']) apps.push(await openApp(own, { cookie: (await createAccount(own, name)).cookie }));
      const [owner, joiner] = apps;
      await owner.page.getByRole('button', { name: '创建房间' }).click();
      await owner.page.locator('.in-room').waitFor();
      const roomId = (await owner.page.locator('.room-id > span').allTextContents()).join('');
      await joiner.page.getByLabel('房间码或链接').fill(roomId);
      await joiner.page.getByRole('button', { name: '加入' }).click();
      await joiner.page.locator('.in-room').waitFor();
      for (const app of apps) {
        const pings = app.page.locator('.person-item .ping');
        await waitFor(async () => {
          const texts = await pings.allTextContents();
          return texts.length === 2 && texts.every((t) => /^\d+ ms$/.test(t));
        }, 'both members\' latency');
        for (const cls of await pings.evaluateAll((els) => els.map((e) => e.className))) {
          assert.match(cls, /^ping (fast|slow|terrible)$/);
        }
        assert.deepEqual(app.pageErrors.map(String), []);
      }
    } finally {
      for (const app of apps) await app.close();
      await own.close();
    }
  });

  test('the user menu renames the user and stays open', async () => {
    const account = await createAccount(env, '旧名字');
    await withApp({ cookie: account.cookie }, async (app) => {
      const { page } = app;
      await page.locator('.user').getByText('旧名字').click();
      const menu = page.locator('.user-popup');
      await menu.waitFor({ state: 'visible' });
      const field = menu.locator('input[name="user_name"]');
      const save = menu.getByRole('button', { name: '保存' });
      assert.equal(await field.inputValue(), '旧名字');
      assert.equal(await save.isDisabled(), true, 'unchanged name cannot be saved');
      const avatarBefore = await menu.locator('.avatar').innerHTML();
      await field.fill(' 新名字 ');
      assert.notEqual(await menu.locator('.avatar').innerHTML(), avatarBefore, 'the avatar follows the field');
      await app.screenshot('user-menu');
      await save.click();
      await page.locator('.user .user-name').getByText(' 新名字 ').waitFor();
      assert.equal(await menu.isVisible(), true);
      const me = await env.api('GET', 'user-data', undefined, account.cookie);
      assert.equal(me.json.name, ' 新名字 ', 'sent exactly as typed');
      await page.locator('h1').click();
      await menu.waitFor({ state: 'hidden' });
    });
  });

  test('a 401 on create leads to the login page', async () => {
    await withApp({ loggedIn: true, allowPageErrors: true }, async (app) => {
      const { page } = app;
      await page.locator('.room-selection').waitFor();
      await page.getByRole('button', { name: '创建房间' }).click();
      await page.getByRole('heading', { name: '注册', level: 1 }).waitFor();
      const logs = logMessages(app);
      assert.ok(!logs.some((m) => m.startsWith('Unexpected error from server')), 'a 401 is not logged');
      await waitFor(() => logMessages(app).some((m) => m.startsWith('Failed to load user data: ')), 'user-data log');
      assert.equal(app.native.called('connect_vpn').length, 0);
    });
  });

  test('pingfailed shows the connection-lost dialog, then leaves and stops in order', async () => {
    const account = await createAccount(env);
    await withApp({ cookie: account.cookie }, async (app) => {
      const { page, native } = app;
      await enterNewRoom(app);
      await waitFor(() => native.listening('pingfailed').length === 1, 'pingfailed listener');
      const mark = env.events.length;
      await app.emit('pingfailed');
      const dialog = page.getByRole('dialog');
      await dialog.getByText('已失去与服务器的连接').waitFor();
      await dialog.getByText('暂时无法连接到服务器').waitFor();
      assert.equal(await dialog.locator('.icon.error').count(), 1);
      await waitFor(() => native.called('stop_vpn_service').length === 1, 'stop');
      const order = eventsSince(mark).filter((e) => ['api:leave-room', 'native:stop_vpn_service'].includes(e));
      assert.deepEqual(order, ['api:leave-room', 'native:stop_vpn_service']);
      assert.equal(native.called('plugin:window|request_user_attention').length, 1);
      await app.screenshot('connection-lost');

      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await dialog.isVisible(), true, 'Escape does not close it');
      await page.mouse.click(5, 5);
      assert.equal(await dialog.isVisible(), true, 'an outside click does not close it');
      await dialog.getByRole('button', { name: '返回主页' }).click();
      await page.locator('.room-selection').waitFor();
      await waitFor(() => native.listening('pingfailed').length === 0, 'listener removed');
    });
  });

  test('"delete" shows the dissolved dialog and sends no leave request', async () => {
    const account = await createAccount(env);
    await withApp({ cookie: account.cookie }, async (app) => {
      const { page, native } = app;
      const socketMark = env.events.length;
      await enterNewRoom(app);
      const roomId = (await page.locator('.room-id > span').allTextContents()).join('');
      await waitFor(() => eventsSince(socketMark).includes('api:room-ws'), 'room socket');
      const mark = env.events.length;
      const pushed = await env.api('POST', `_stub/rooms/${roomId}/message`, { type: 'delete' });
      assert.equal(pushed.json.delivered, 1);
      const dialog = page.getByRole('dialog');
      await dialog.getByText('房间已解散').waitFor();
      await dialog.getByText('房主离开了房间').waitFor();
      assert.equal(await dialog.locator('.icon.info').count(), 1);
      await waitFor(() => native.called('stop_vpn_service').length === 1, 'stop');
      assert.ok(!eventsSince(mark).includes('api:leave-room'));
      await page.keyboard.press('Escape');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await dialog.isVisible(), true, 'Escape does not close it');
    });
  });

  test('a close request in the room view hides, leaves, then destroys', async () => {
    const account = await createAccount(env);
    await withApp({ cookie: account.cookie }, async (app) => {
      const { native } = app;
      await app.page.locator('.room-selection').waitFor();
      assert.equal(native.listening('window-close-requested').length, 0, 'other pages let the window close');
      await enterNewRoom(app);
      await waitFor(() => native.listening('window-close-requested').length === 1, 'close listener');
      const mark = env.events.length;
      await app.emit('window-close-requested');
      await waitFor(() => native.called('plugin:window|destroy').length === 1, 'destroy');
      const order = eventsSince(mark).filter((e) =>
        ['native:plugin:window|hide', 'api:leave-room', 'native:stop_vpn_service', 'native:plugin:window|destroy'].includes(e),
      );
      assert.deepEqual(order, [
        'native:plugin:window|hide', 'api:leave-room', 'native:stop_vpn_service', 'native:plugin:window|destroy',
      ]);
    });
  });

  test('a close request whose stop fails still destroys the window and logs the failure', async () => {
    const account = await createAccount(env);
    await withApp({ cookie: account.cookie, allowPageErrors: true }, async (app) => {
      const { native } = app;
      const answer = native.answer.bind(native);
      native.answer = async (page, cmd, args) => {
        if (cmd === 'stop_vpn_service') throw 'Failed to stop the service';
        return answer(page, cmd, args);
      };
      await enterNewRoom(app);
      await waitFor(() => native.listening('window-close-requested').length === 1, 'close listener');
      await app.emit('window-close-requested');
      await waitFor(() => native.called('plugin:window|destroy').length === 1, 'destroy');
      await waitFor(() => logMessages(app).includes('Failed to stop the service'), 'global error log');
    });
  });

  test('a failed connect shows its message and logs the command error', async () => {
    const account = await createAccount(env);
    await withApp({ cookie: account.cookie }, async (app) => {
      app.native.answer = ((orig) => async (page, cmd, args) => {
        if (cmd === 'connect_vpn') throw 'Timed out when waiting for VPN service respond';
        return orig(page, cmd, args);
      })(app.native.answer.bind(app.native));
      await app.page.getByRole('button', { name: '创建房间' }).click();
      await app.page.locator('.form-submission-error').getByText('无法启动网络设备并连接到服务器').waitFor();
      assert.ok(logMessages(app).includes('Failed to connect to VPN: Timed out when waiting for VPN service respond'));
    });
  });
});

describe('front-end shell', () => {
  test('F5 and Ctrl+R do nothing; there is no context menu', async () => {
    await withApp({}, async (app) => {
      const { page } = app;
      await page.locator('#email').waitFor();
      await page.evaluate(() => {
        window.__marker = 1;
        window.__seen = [];
        window.addEventListener('keydown', (e) => window.__seen.push([e.key, e.defaultPrevented]));
        window.addEventListener('contextmenu', (e) => window.__seen.push(['contextmenu', e.defaultPrevented]));
      });
      for (const key of ['F5', 'Control+F5', 'Shift+F5', 'Control+r', 'Meta+r', 'Control+Shift+R']) await page.keyboard.press(key);
      await page.locator('#email').click({ button: 'right' });
      await page.locator('h1').click({ button: 'right' });
      const seen = await page.evaluate(() => window.__seen.filter(([k]) => !['Control', 'Shift', 'Meta'].includes(k)));
      assert.deepEqual(seen, [
        ['F5', true], ['F5', true], ['F5', true], ['r', true], ['r', true], ['R', false],
        ['contextmenu', true], ['contextmenu', true],
      ]);
      assert.equal(await page.evaluate(() => window.__marker), 1, 'the page was not reloaded');
    });
  });

  test('update dialog shows progress and the failure text, Escape closes it and releases the update', async () => {
    let send;
    let fail;
    const date = new Date(Date.now() - 3 * 24 * 3600 * 1000).toISOString();
    const options = {
      update: { rid: 7, version: '0.2.0', date, body: '修复了连接问题\n改进了界面' },
      onDownload: (s) =>
        new Promise((_, reject) => {
          send = s;
          fail = reject;
        }),
    };
    await withApp(options, async (app) => {
      const { page, native } = app;
      const dialog = page.locator('.update-dialog');
      await dialog.getByRole('heading', { name: '发现新版本 v0.2.0 (3 天前)' }).waitFor();
      assert.equal(await dialog.locator('.message').innerText(), '修复了连接问题\n改进了界面');
      const install = dialog.getByRole('button', { name: '下载并安装更新' });
      assert.equal(await install.evaluate((b) => b === document.activeElement), true);
      await app.screenshot('update');
      await install.click();
      await waitFor(() => send, 'download started');
      assert.equal(await dialog.locator('.progress-bar.infinite').count(), 1);
      await send({ event: 'Started', data: { contentLength: 1000 } });
      await send({ event: 'Progress', data: { chunkLength: 500 } });
      await send({ event: 'Progress', data: { chunkLength: 0 } });
      const bar = dialog.locator('.progress-bar');
      await waitFor(async () => (await bar.getAttribute('style'))?.includes('--progress: 50%'), '50 %');
      assert.equal(await install.isDisabled(), true);
      await app.screenshot('update-progress');
      fail('signature verification failed');
      await dialog.locator('.form-submission-error').getByText('下载并安装中遇到错误：signature verification failed').waitFor();
      assert.ok(logMessages(app).includes('Error while downloading and installing new update: signature verification failed'));
      assert.equal(await bar.count(), 0);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(native.called('plugin:resources|close').map((c) => c.args), [{ rid: 7 }]);
    });
  });

  test('with reduced motion the update dialog closes at once and is released', async () => {
    const options = { reducedMotion: 'reduce', update: { rid: 9, version: '0.3.0', body: '' }, onDownload: () => null };
    await withApp(options, async (app) => {
      const dialog = app.page.locator('.update-dialog');
      await dialog.waitFor();
      assert.equal(await dialog.getByRole('heading').textContent(), '发现新版本 v0.3.0', 'no date, no brackets');
      await dialog.getByRole('button', { name: '取消' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(app.native.called('plugin:resources|close').map((c) => c.args), [{ rid: 9 }]);
    });
  });

  test('log records carry the level and the caller location', async () => {
    const account = await createAccount(env);
    await withApp({ cookie: account.cookie }, async (app) => {
      const { page } = app;
      await page.locator('.room-selection').waitFor();
      await page.getByLabel('房间码或链接').fill('NOSUCHROOM');
      await page.getByRole('button', { name: '加入' }).click();
      await page.locator('.form-submission-error').getByText('房间不存在').waitFor();
      const rec = app.native.logs.find((l) => l.message.startsWith('Unexpected error from server'));
      assert.equal(rec.message, "Unexpected error from server: { id: 'RoomNotFound', message: '房间不存在' }");
      assert.equal(rec.level, 5);
      const appUrl = env.appUrl.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      assert.match(rec.location, new RegExp(`^.+@${appUrl}assets/index-[\\w-]+\\.js:\\d+:\\d+$`));
    });
  });
});
