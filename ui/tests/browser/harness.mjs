// Runs the built front end in Debian's chromium against the stand-in API
// service, with a fake native side that speaks the bridge protocol of
// src/bridge.ts and records every call.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { isIP } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startApiStub } from '../../../tools/api-stub/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '../..');
const distDir = path.join(uiDir, 'dist');
export const resultsDir = path.join(uiDir, 'test-results');
export const MAC = [2, 255, 16, 0, 1, 171];

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

export function makeCertificate(dir, hostname) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  const name = hostname.replace(/^\[|\]$/g, '');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-keyout', key, '-out', cert, '-subj', `/CN=${name}`,
    '-addext', `subjectAltName=${isIP(name) ? 'IP' : 'DNS'}:${name}`,
  ], { stdio: 'ignore' });
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

function serveDist(req, res) {
  const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  const file = path.join(distDir, rel === '/' ? 'index.html' : rel);
  if (!file.startsWith(distDir) || !existsSync(file)) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The API origin the build in dist/ was made for, as the page itself states
// it: its first native call is the login-cookie check with that origin.
async function builtApiOrigin() {
  const web = await listen(http.createServer(serveDist));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  let timer;
  try {
    const page = await browser.newPage();
    let found;
    const origin = new Promise((resolve) => (found = resolve));
    await page.exposeFunction('__probePost', (text) => {
      const { cmd, args } = JSON.parse(text);
      if (cmd === 'check_logged_in_cookie') found(args.url);
    });
    await page.addInitScript(() => {
      window.webkit = { messageHandlers: { quarro: { postMessage: (text) => window.__probePost(text) } } };
    });
    await page.goto(`http://127.0.0.1:${web.address().port}/`);
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the built page made no login-cookie check')), 10000);
    });
    return new URL(await Promise.race([origin, timeout]));
  } finally {
    clearTimeout(timer);
    await browser.close();
    await new Promise((r) => web.close(r));
  }
}

// `latencyIntervalMs` turns on the service's own latency reports (off here, so
// that only the tests' reports change the latency column).
export async function startEnvironment({ latencyIntervalMs = 0 } = {}) {
  if (!existsSync(path.join(distDir, 'index.html'))) throw new Error('ui/dist is missing: run npm run build first');
  mkdirSync(resultsDir, { recursive: true });
  const api = await builtApiOrigin();
  const apiPort = Number(api.port || 443);
  // The page comes from the API's own host name on another port: the same
  // site, so the API's cookies are first-party in chromium.
  const appPort = apiPort === 4443 ? 4444 : 4443;
  const appOrigin = `https://${api.hostname}:${appPort}`;
  const work = mkdtempSync(path.join(tmpdir(), 'quarro-ui-'));
  const tls = makeCertificate(work, api.hostname);
  const events = [];
  const codes = new Map();
  const stub = await startApiStub({
    ...tls,
    control: true,
    latencyIntervalMs,
    log: (line) => {
      const m = /^verification code for (\S+): (\d{6})$/.exec(line);
      if (m) codes.set(m[1], m[2]);
    },
    onRequest: (r) => events.push(`api:${r.path}`),
  });
  const web = await listen(https.createServer(tls, serveDist));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      ...CHROMIUM_FLAGS,
      `--host-resolver-rules=MAP ${api.hostname}:${apiPort} 127.0.0.1:${stub.port},` +
        `MAP ${api.hostname}:${appPort} 127.0.0.1:${web.address().port}`,
      '--ignore-certificate-errors',
    ],
  });
  const env = {
    work,
    stub,
    events,
    codes,
    browser,
    apiOrigin: api.origin,
    appUrl: `${appOrigin}/`,
    async close() {
      await browser.close();
      await stub.close();
      await new Promise((r) => web.close(r));
      rmSync(work, { recursive: true, force: true });
    },
  };
  env.api = (method, p, body, cookie) => apiCall(env, method, p, body, cookie);
  // Sends `text` unchanged to every room socket of the room.
  env.pushRoomMessage = async (roomId, text) => {
    const r = await apiCall(env, 'POST', `_stub/rooms/${roomId}/message`, Buffer.from(text));
    if (r.status !== 200 || r.json.delivered < 1) throw new Error(`room message not delivered: ${r.status}`);
  };
  return env;
}

// A plain HTTPS call to the stub, as another client of the service would make.
function apiCall(env, method, p, body, cookie) {
  return new Promise((resolve, reject) => {
    const isForm = body instanceof URLSearchParams;
    const data =
      body === undefined || Buffer.isBuffer(body) ? body : isForm ? body.toString() : JSON.stringify(body);
    const req = https.request(
      {
        host: '127.0.0.1',
        port: env.stub.port,
        path: `/${p}`,
        method,
        rejectUnauthorized: false,
        headers: {
          ...(data !== undefined && {
            'Content-Type': isForm ? 'application/x-www-form-urlencoded' : 'application/json',
          }),
          ...(cookie && { Cookie: `id=${cookie}` }),
        },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString();
          const setCookie = (res.headers['set-cookie'] ?? []).join(';');
          resolve({
            status: res.statusCode,
            json: text && res.headers['content-type'] === 'application/json' ? JSON.parse(text) : undefined,
            cookie: /(?:^|;\s*)id=([0-9a-f]+)/.exec(setCookie)?.[1],
          });
        });
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

let accountCounter = 0;

// Signs up and verifies an account through the API; returns its cookie value.
export async function createAccount(env, name) {
  const email = `user${++accountCounter}-${Date.now()}@example.com`;
  const password = 'secret+1';
  const signup = await env.api('POST', 'signup', new URLSearchParams({ email, password }));
  if (signup.status !== 200) throw new Error(`signup answered ${signup.status}`);
  const verify = await env.api('POST', 'verify', new URLSearchParams({ verification_code: env.codes.get(email), email }));
  if (!verify.cookie) throw new Error('verify set no cookie');
  if (name) await env.api('POST', 'change-user-name', new URLSearchParams({ user_name: name }), verify.cookie);
  return { email, password, cookie: verify.cookie };
}

class FakeNative {
  constructor(env, options) {
    this.env = env;
    this.calls = [];
    this.logs = [];
    this.listeners = [];
    this.nextEventId = 1;
    this.update = options.update ?? null;
    this.onDownload = options.onDownload;
    this.loggedIn = options.loggedIn;
  }

  async handle(page, text) {
    const { id, cmd, args } = JSON.parse(text);
    this.calls.push({ cmd, args });
    if (cmd !== 'plugin:log|log') this.env.events.push(`native:${cmd}`);
    let ok = true;
    let value = null;
    try {
      value = await this.answer(page, cmd, args);
    } catch (e) {
      ok = false;
      value = typeof e === 'string' ? e : String(e?.message ?? e);
    }
    await page.evaluate(([i, o, v]) => window.__quarro.resolve(i, o, v), [id, ok, value]).catch(() => {});
  }

  async answer(page, cmd, args) {
    switch (cmd) {
      case 'check_logged_in_cookie': {
        if (this.loggedIn !== undefined) return this.loggedIn;
        const cookies = await page.context().cookies(args.url);
        return cookies.some((c) => c.name === 'id');
      }
      case 'start_tap_and_get_mac_address':
        return MAC;
      case 'connect_vpn':
      case 'stop_vpn_service':
      case 'plugin:window|hide':
      case 'plugin:window|destroy':
      case 'plugin:window|request_user_attention':
      case 'plugin:resources|close':
        return null;
      case 'plugin:log|log':
        this.logs.push(args);
        return null;
      case 'plugin:event|listen': {
        const eventId = this.nextEventId++;
        this.listeners.push({ event: args.event, handler: args.handler, eventId });
        return eventId;
      }
      case 'plugin:event|unlisten':
        this.listeners = this.listeners.filter((l) => l.eventId !== args.eventId);
        return null;
      case 'plugin:updater|check':
        return this.update;
      case 'plugin:updater|download_and_install':
        return this.onDownload((message) =>
          page.evaluate(([h, m]) => window.__quarro.channel(h, m), [args.onEvent, message]),
        );
      default:
        throw `Command ${cmd} not found`;
    }
  }

  listening(event) {
    return this.listeners.filter((l) => l.event === event);
  }

  async emit(page, event, payload = null) {
    for (const l of this.listening(event)) {
      await page.evaluate(([h, m]) => window.__quarro.channel(h, m), [l.handler, { event, id: l.eventId, payload }]);
    }
  }

  called(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

// Opens the app in a fresh browser context. `cookie` logs it in.
export async function openApp(env, options = {}) {
  const context = await env.browser.newContext({
    viewport: { width: 1000, height: 600 },
    reducedMotion: options.reducedMotion ?? 'no-preference',
    permissions: ['clipboard-read', 'clipboard-write'],
    ignoreHTTPSErrors: true,
  });
  if (options.cookie) {
    await context.addCookies([
      { name: 'id', value: options.cookie, url: env.apiOrigin, secure: true, httpOnly: true, sameSite: 'None' },
    ]);
  }
  const native = new FakeNative(env, options);
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.exposeBinding('__fakeNativePost', ({ page: p }, text) => {
    void native.handle(p, text);
  });
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { quarro: { postMessage: (text) => window.__fakeNativePost(text) } } };
  });
  await page.goto(env.appUrl);
  return {
    page,
    native,
    pageErrors,
    emit: (event, payload) => native.emit(page, event, payload),
    // Waits out page transitions and dialog animations first.
    screenshot: async (name) => {
      await new Promise((r) => setTimeout(r, 800));
      await page.screenshot({ path: path.join(resultsDir, `${name}.png`) });
    },
    close: () => context.close(),
  };
}

export async function waitFor(predicate, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
