// Two members on one virtual LAN through the real app. Runs in the relay's
// namespace (it reaches both members' WebDriver servers there); lan.sh has
// set up everything and says where in the environment (e2e_export).
// E2E_STEPS: "1-7" (the whole scenario) or "1-5" (the demo's walk-through).
import { execFile, spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync, readSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { driverReady, KEY, Session, waitUntil } from './webdriver.mjs';

const env = process.env;
const here = path.dirname(fileURLToPath(import.meta.url));
const started = Date.now();
const lastStep = Number((env.E2E_STEPS ?? '1-7').split('-').pop());
// The ping cycle gives up after about 24 s; the dialog must follow soon after.
const CONNECTION_LOST_BOUND_MS = 45_000;
const ENTER_ROOM_MS = 90_000;
const shots = [];

const members = ['A', 'B'].map((name) => ({
  name,
  ns: env[`E2E_${name}_NS`],
  address: env[`E2E_${name}_ADDRESS`],
  display: env[`E2E_${name}_DISPLAY`],
  xauthority: env[`E2E_${name}_XAUTHORITY`],
  email: `member-${name.toLowerCase()}-${process.pid}@example.com`,
  userName: name === 'A' ? 'Anna' : 'Bruno',
}));
const [A, B] = members;

const elapsed = () => `${((Date.now() - started) / 1000).toFixed(1)} s`;
const log = (text) => console.log(`[scenario ${elapsed()}] ${text}`);

function run(file, args, { timeoutMs = 60_000 } = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout: timeoutMs, maxBuffer: 16 << 20 }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    );
  });
}
const inNs = (m, file, args, options) => run('ip', ['netns', 'exec', m.ns, file, ...args], options);

// A long-running helper in a member's namespace whose output lines are watched.
function start(m, file, args) {
  const child = spawn('ip', ['netns', 'exec', m.ns, file, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) if (w.match(line)) w.resolve(line);
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  return {
    child,
    exited,
    line(pattern, what, timeoutMs = 20_000) {
      const match = (l) => pattern.test(l);
      const seen = lines.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { match, resolve: (l) => (clearTimeout(timer), resolve(l)) };
        const timer = setTimeout(
          () => reject(new Error(`timed out waiting for ${what}${stderr ? `: ${stderr.trim()}` : ''}`)),
          timeoutMs,
        );
        waiters.push(w);
        exited.then(() => setTimeout(() => reject(new Error(`${what}: helper ended (${stderr.trim()})`)), 100));
      });
    },
    stop: () => child.kill('SIGTERM'),
  };
}

// Processes in the member's namespace, by their command lines.
async function processes(m) {
  const r = await run('ip', ['netns', 'pids', m.ns]);
  const out = [];
  for (const pid of r.stdout.split(/\s+/).filter(Boolean)) {
    try {
      out.push({ pid: Number(pid), argv: readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean) });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}
const isLan = (p) => path.basename(p.argv[0] ?? '') === path.basename(env.E2E_LAN);
const serviceRunning = async (m) => (await processes(m)).some((p) => isLan(p) && p.argv.includes('--vpn-admin-helper'));
const appRunning = async (m) => (await processes(m)).some((p) => isLan(p) && !p.argv.includes('--vpn-admin-helper'));

// The adapter named "Quarro LAN" in the member's namespace, or null.
async function adapter(m) {
  const r = await inNs(m, 'ip', ['-j', '-d', 'link', 'show']);
  if (r.code !== 0) throw new Error(`ip link: ${r.stderr}`);
  return JSON.parse(r.stdout).find((l) => l.ifalias === 'Quarro LAN') ?? null;
}
async function adapterAddress(m) {
  const a = await adapter(m);
  if (!a) return null;
  const r = await inNs(m, 'ip', ['-j', 'addr', 'show', 'dev', a.ifname]);
  return JSON.parse(r.stdout)[0]?.addr_info?.find((i) => i.family === 'inet')?.local ?? null;
}
const released = (a) => a === null || a.flags.includes('NO-CARRIER');

async function waitServiceStopped(m) {
  await waitUntil(async () => !(await serviceRunning(m)), `member ${m.name}'s service to stop`, 30_000, 100);
}

function verificationCode(email) {
  const pattern = new RegExp(`^verification code for ${email.replace(/[.+]/g, '\\$&')}: (\\d{6})$`, 'm');
  return waitUntil(() => pattern.exec(readFileSync(env.E2E_STUB_LOG, 'utf8'))?.[1], `the code for ${email}`, 20_000);
}

const button = (text) => `//button[normalize-space()='${text}']`;

// <screenshots>/step<step>-<member>[-<what>].png
async function screenshot(step, m, what) {
  const file = path.join(env.E2E_SCREENSHOTS, `step${step}-${m.name}${what ? `-${what}` : ''}.png`);
  // Let the page and dialog transitions end first.
  await m.s.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));');
  await Promise.all(
    (await m.s.execute('return document.getAnimations().length')) > 0
      ? [m.s.execute('return Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));')]
      : [],
  );
  shots.push(await m.s.screenshot(file));
}

// The web view's own form hints are in the member's language, as the
// front end's texts are.
async function checkFormHintLanguage(m) {
  const hint = await m.s.execute(
    "const e = document.querySelector('#email'); const v = e.value; e.value = 'not an address';" +
      ' const t = e.validationMessage; e.value = v; return t;',
  );
  check(/[\u4e00-\u9fff]/.test(hint), `${m.name}'s form hint for a wrong e-mail address is in Chinese: "${hint}"`);
  return hint;
}

async function signUp(m, step) {
  const s = m.s;
  log(`${m.name}'s form hint: "${await checkFormHintLanguage(m)}"`);
  await s.type('#email', m.email);
  await s.type('#password', 'secret+1');
  await screenshot(step, m, 'sign-up');
  await s.click(button('注册'));
  await s.waitFor('.verification-code-page');
  await s.keys(await verificationCode(m.email));
  await s.type('#choose-user-name', m.userName, { clear: true });
  await s.click(button('确认'));
  await s.waitFor('.room-selection');
  await screenshot(step, m, 'room-selection');
}

async function createRoom(m) {
  await m.s.click(button('创建房间'));
  await m.s.waitFor('.in-room', ENTER_ROOM_MS);
  // The owner's first room shows a hint over the heading; it goes with Escape.
  await m.s.keys(KEY.Escape);
  return (await m.s.texts('.room-id > span')).join(' ');
}

async function joinRoom(m, groupedCode) {
  await m.s.type("input[aria-label='房间码或链接']", groupedCode, { clear: true });
  await m.s.click(button('加入'));
  await m.s.waitFor('.in-room', ENTER_ROOM_MS);
}

async function waitMembers(m, names) {
  const want = `${names.length}/8`;
  await m.s.waitForTexts('.member-count', (t) => t[0] === want, `member count ${want}`);
  return m.s.waitForTexts('.person-name', (t) => t.join() === names.join(), `members ${names.join(', ')}`);
}

async function waitDialog(m, title, timeoutMs) {
  return waitUntil(async () => (await m.s.openDialogText())?.includes(title), `${m.name}: dialog "${title}"`, timeoutMs, 100);
}

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
}

async function ping(from, to, extra = []) {
  const r = await inNs(from, 'ping', ['-n', '-c', '3', '-w', '20', ...extra, to]);
  check(r.code === 0, `ping ${from.name} → ${to} (${extra.join(' ')}): ${r.stdout.trim().split('\n').pop()} ${r.stderr}`);
  return r.stdout.trim().split('\n').pop();
}

async function acrossTheLan() {
  for (const m of members) {
    await waitUntil(async () => (await adapterAddress(m)) === m.ip, `${m.name}'s adapter to hold ${m.ip}`, 30_000, 100);
  }
  log(`ping A → B: ${await ping(A, B.ip)}`);
  log(`ping B → A: ${await ping(B, A.ip)}`);

  const receiver = start(B, 'node', [path.join(here, 'nettool.mjs'), 'tcp-receive', B.ip, '5201']);
  await receiver.line(/^ready$/, 'the TCP receiver');
  const sent = await inNs(A, 'node', [path.join(here, 'nettool.mjs'), 'tcp-send', B.ip, '5201', String(4 << 20)]);
  check(sent.code === 0, `TCP send: ${sent.stderr}`);
  const got = JSON.parse(await receiver.line(/^\{/, 'the TCP receiver\'s checksum', 60_000));
  const want = JSON.parse(sent.stdout);
  check(got.bytes === want.bytes && got.sha256 === want.sha256, `TCP transfer intact: sent ${sent.stdout.trim()}, got ${JSON.stringify(got)}`);
  log(`TCP A → B: ${got.bytes} bytes, sha256 ${got.sha256.slice(0, 16)}… on both sides`);

  const token = `quarro-discovery-${process.pid}`;
  const listener = start(B, 'node', [path.join(here, 'nettool.mjs'), 'udp-listen', '47624', token]);
  await listener.line(/^ready$/, 'the UDP listener');
  const announcer = start(A, 'node', [path.join(here, 'nettool.mjs'), 'udp-announce', '47624', token]);
  try {
    const heard = JSON.parse(await listener.line(/^\{/, 'the broadcast at B', 20_000));
    check(heard.from === A.ip, `the broadcast comes from A's virtual address ${A.ip}, not ${heard.from}`);
    log(`UDP to 255.255.255.255:47624 sent on A arrived at B from ${heard.from} ("${heard.text}")`);
  } finally {
    announcer.stop();
  }

  log(`1514-byte frame A → B: ${await ping(A, B.ip, ['-M', 'do', '-s', '1472'])}`);
}

// The relay's log as it grows, each line with the time it was seen.
class RelayLog {
  constructor(file) {
    this.file = file;
    this.offset = statSync(file).size;
    this.pending = '';
  }

  read() {
    const size = statSync(this.file).size;
    if (size <= this.offset) return [];
    const fd = openSync(this.file, 'r');
    const buffer = Buffer.alloc(size - this.offset);
    readSync(fd, buffer, 0, buffer.length, this.offset);
    closeSync(fd);
    this.offset = size;
    const text = this.pending + buffer.toString('utf8');
    const lines = text.split('\n');
    this.pending = lines.pop();
    const now = Date.now();
    return lines.map((line) => ({ line, at: now }));
  }
}

// The session handed out `back` sessions ago as the relay names it in its
// log (the first four bytes of its id); 1 is the latest.
function sessionPrefix(back) {
  return readFileSync(env.E2E_SESSIONS, 'utf8').trim().split('\n').at(-back).slice(0, 8);
}

// Stops the relay just after A's ping was answered, at a moment when B's
// last ping is at least a second older: B's next ping then fails first and B
// notices the lost connection before A, the owner, leaves (which dissolves
// the room, and B would show that instead). When B pings too close before A,
// B leaves and joins again to ping at another moment.
async function stopRelayBeforeOwnerNotices(code) {
  // A created the room, then B joined.
  const prefix = { A: sessionPrefix(2), B: sessionPrefix(1) };
  for (let round = 1; round <= 5; round++) {
    const relayLog = new RelayLog(env.E2E_RELAY_LOG);
    let lastB = null;
    let pingA = null;
    const decided = await waitUntil(
      () => {
        for (const { line, at } of relayLog.read()) {
          if (line === `ping from ${prefix.B}`) lastB = at;
          else if (line === `ping from ${prefix.A}`) pingA = at;
          else if (line.startsWith('pong-echo ') && line.endsWith(` from ${prefix.A}`) && pingA !== null) {
            if (lastB === null) continue;
            const lead = pingA - lastB;
            if (lead >= 1000 && lead <= 4500) {
              process.kill(Number(env.E2E_RELAY_PID), 'SIGTERM');
              return { stopped: Date.now(), lead };
            }
            return { lead };
          }
        }
        return null;
      },
      "both members' pings at the relay",
      20_000,
      10,
    );
    if (decided.stopped) {
      log(`relay stopped ${decided.lead} ms after B's last ping, just after A's was answered`);
      return decided.stopped;
    }
    log(`B pinged ${decided.lead} ms before A: B joins again to ping at another moment`);
    await B.s.click('.leave-button');
    await B.s.waitFor('.room-selection');
    await waitServiceStopped(B);
    await joinRoom(B, code);
    await waitMembers(A, [A.userName, B.userName]);
    prefix.B = sessionPrefix(1);
  }
  throw new Error("B's pings never came at least a second before A's");
}

async function step(n, title, body) {
  if (n > lastStep) return;
  const t = Date.now();
  log(`step ${n}: ${title}`);
  await body();
  log(`step ${n} done in ${((Date.now() - t) / 1000).toFixed(1)} s`);
}

async function main() {
  const capabilities = { 'webkitgtk:browserOptions': { binary: env.E2E_LAN, args: ['--automation'] } };
  await Promise.all(
    members.map(async (m) => {
      const base = `http://${m.address}:4444`;
      await driverReady(base, 30_000);
      m.s = await Session.start(base, capabilities, m.name);
      await m.s.waitFor('#email', 30_000);
    }),
  );
  log('both apps are open on their sign-up pages');
  let code;

  await step(1, 'A signs up, chooses a name, creates a room', async () => {
    await signUp(A, 1);
    code = await createRoom(A);
    await waitMembers(A, [A.userName]);
    log(`A's room code: ${code}`);
  });

  await step(2, 'B signs up and joins with the grouped room code', async () => {
    await signUp(B, 2);
    await joinRoom(B, code);
    for (const m of members) await waitMembers(m, [A.userName, B.userName]);
    for (const m of members) {
      const ips = await m.s.texts('.person-ip');
      check(ips.length === 2 && ips.every((ip) => /^\d+\.\d+\.\d+\.\d+$/.test(ip)) && ips[0] !== ips[1], `${m.name} lists two addresses: ${ips}`);
      [A.ip, B.ip] = ips;
    }
    check((await A.s.texts('.person-ip')).join() === (await B.s.texts('.person-ip')).join(), 'both lists agree');
    log(`members: ${A.userName} ${A.ip}, ${B.userName} ${B.ip}`);
    for (const m of members) await screenshot(2, m);
  });

  await step(3, 'across the virtual LAN', acrossTheLan);

  await step(4, 'B leaves', async () => {
    await B.s.click('.leave-button');
    await B.s.waitFor('.room-selection');
    await waitMembers(A, [A.userName]);
    await waitServiceStopped(B);
    await waitUntil(async () => released(await adapter(B)), "B's adapter to be released", 20_000, 100);
    log('A shows 1/8; B\'s service stopped and its adapter has no carrier');
  });

  await step(5, 'B joins again; A dissolves the room', async () => {
    await joinRoom(B, code);
    await waitMembers(A, [A.userName, B.userName]);
    await A.s.click('.leave-button');
    await A.s.waitFor('.room-selection');
    await waitDialog(B, '房间已解散', 20_000);
    for (const m of members) await waitServiceStopped(m);
    log('B shows the dissolved dialog; both services stopped');
    for (const m of members) await screenshot(5, m);
    await B.s.click('.back-home');
    await B.s.waitFor('.room-selection');
  });

  await step(6, 'the relay stops while both are in a room', async () => {
    code = await createRoom(A);
    await joinRoom(B, code);
    for (const m of members) await waitMembers(m, [A.userName, B.userName]);
    const relayPid = Number(env.E2E_RELAY_PID);
    const stopped = await stopRelayBeforeOwnerNotices(code);
    await waitUntil(() => {
      try {
        process.kill(relayPid, 0);
        return false;
      } catch {
        return true;
      }
    }, 'the relay to end', 10_000);
    const after = await Promise.all(
      members.map(async (m) => {
        await waitDialog(m, '已失去与服务器的连接', CONNECTION_LOST_BOUND_MS);
        return `${m.name} after ${((Date.now() - stopped) / 1000).toFixed(1)} s`;
      }),
    );
    log(`connection-lost dialog: ${after.join(', ')}`);
    for (const m of members) await screenshot(6, m);
    for (const m of members) {
      await m.s.click('.back-home');
      await m.s.waitFor('.room-selection');
      await waitServiceStopped(m);
    }
    log('both left from the dialog; both services stopped');
  });

  await step(7, "closing A's window while in a room", async () => {
    const relay = spawn(env.E2E_RELAY, ['--listen', env.E2E_RELAY_ADDRESS, '--sessions-file', env.E2E_SESSIONS], {
      stdio: ['ignore', 'pipe', 'inherit'],
      detached: true,
    });
    await new Promise((resolve, reject) => {
      createInterface({ input: relay.stdout }).on('line', (l) => l.startsWith('listening on') && resolve());
      relay.on('exit', () => reject(new Error('the relay did not start again')));
    });
    const roomCode = (await createRoom(A)).replace(/ /g, '');
    check(await serviceRunning(A), "A's service runs while A is in the room");
    // The window hides, the app leaves the room and stops the service, then
    // the window goes: the stand-in has dissolved the room by then.
    const dissolved = () => readFileSync(env.E2E_STUB_LOG, 'utf8').includes(`room ${roomCode} dissolved`);
    const closer = start(A, 'env', [`DISPLAY=${A.display}`, `XAUTHORITY=${A.xauthority}`, env.E2E_CLOSE_WINDOW]);
    await closer.line(/^hidden$/, "A's window to hide", 30_000);
    await closer.line(/^destroyed$/, "A's window to go", 60_000);
    check(dissolved(), 'A left the room before its window went');
    await waitServiceStopped(A);
    await waitUntil(async () => !(await appRunning(A)), "A's app to end", 30_000, 100);
    log("A's window hid, A left the room, its service stopped and the app ended");
    A.s = null;
  });
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error(`[scenario ${elapsed()}] FAILED: ${e.stack ?? e}`);
  for (const m of members) {
    if (!m.s) continue;
    try {
      shots.push(await m.s.screenshot(path.join(env.E2E_SCREENSHOTS, `failure-${m.name}.png`)));
    } catch {
      // the window may be gone
    }
  }
} finally {
  await Promise.all(members.map((m) => m.s?.quit()));
}
if (shots.length) log(`screenshots in ${env.E2E_SCREENSHOTS}: ${readdirSync(env.E2E_SCREENSHOTS).join(' ')}`);
log(failed ? 'scenario failed' : `scenario passed (steps 1–${lastStep}) in ${elapsed()}`);
process.exit(failed ? 1 : 0);
