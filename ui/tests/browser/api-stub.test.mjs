// The stand-in API service as a program: flags, ready line, and which page
// origins may call it with the user's cookies.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { startApiStub } from '../../../tools/api-stub/server.mjs';
import { makeCertificate, uiDir } from './harness.mjs';

const SERVER = path.resolve(uiDir, '../tools/api-stub/server.mjs');
const APP = 'quarro://app';
const OTHER = 'https://elsewhere.example';

let work;
let tls;
before(() => {
  work = mkdtempSync(path.join(tmpdir(), 'quarro-stub-'));
  tls = makeCertificate(work, 'localhost');
  writeFileSync(path.join(work, 'key.pem'), tls.key);
  writeFileSync(path.join(work, 'cert.pem'), tls.cert);
});
after(() => rmSync(work, { recursive: true, force: true }));

// Starts server.mjs and resolves once it prints its ready line.
function startProgram(args) {
  const child = spawn(process.execPath, [SERVER, '--key', path.join(work, 'key.pem'), '--cert', path.join(work, 'cert.pem'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  const ready = new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`server.mjs ended with ${code} before it was ready`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      const m = /^api stub listening on (https:\/\/\S+)$/.exec(line);
      if (m) resolve(new URL(m[1]));
    });
  });
  return {
    ready,
    lines,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) resolve();
        child.once('exit', resolve);
        child.kill();
      }),
  };
}

function request(url, method, p, { headers = {}, body, upgrade = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: url.hostname,
      port: url.port,
      path: `/${p}`,
      method,
      rejectUnauthorized: false,
      headers: {
        ...headers,
        ...(upgrade && {
          Connection: 'Upgrade',
          Upgrade: 'websocket',
          'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        }),
      },
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        resolve({ status: res.statusCode, headers: res.headers, json: text ? JSON.parse(text) : undefined });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

const form = (fields) => ({
  body: new URLSearchParams(fields).toString(),
  headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
});

describe('api stub program', () => {
  test('allows the listed origins with credentials, refuses others, and checks the room socket origin', async () => {
    const program = startProgram(['--host', '127.0.0.1', '--port', '0', '--allow-origin', APP, '--allow-origin', 'https://Other.Example:443']);
    try {
      const url = await program.ready;
      assert.equal(url.hostname, '127.0.0.1');
      assert.notEqual(url.port, '0', 'the ready line names the port it got');

      const preflight = (origin) =>
        request(url, 'OPTIONS', 'create-room', {
          headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' },
        });
      for (const origin of [APP, 'https://other.example']) {
        const r = await preflight(origin);
        assert.equal(r.status, 204, origin);
        assert.equal(r.headers['access-control-allow-origin'], origin);
        assert.equal(r.headers['access-control-allow-credentials'], 'true');
        assert.match(r.headers['access-control-allow-methods'], /\bPOST\b/);
        assert.match(r.headers['access-control-allow-methods'], /\bGET\b/);
        assert.match(r.headers['access-control-allow-headers'], /\bContent-Type\b/i);
        assert.equal(r.headers.vary, 'Origin');
      }
      const refused = await preflight(OTHER);
      assert.equal(refused.status, 403);
      assert.equal(refused.headers['access-control-allow-origin'], undefined);

      // A refused request changes nothing: the same sign-up from the app then starts afresh.
      const email = `cors-${Date.now()}@example.com`;
      const fields = [['email', email], ['password', 'secret+1']];
      const fromOther = await request(url, 'POST', 'signup', { ...form(fields), headers: { ...form(fields).headers, Origin: OTHER } });
      assert.equal(fromOther.status, 403);
      assert.equal(fromOther.json.id, 'OriginNotAllowed');
      const fromApp = await request(url, 'POST', 'signup', { ...form(fields), headers: { ...form(fields).headers, Origin: APP } });
      assert.equal(fromApp.status, 200);
      assert.equal(fromApp.headers['access-control-allow-origin'], APP);
      assert.equal(fromApp.headers['access-control-allow-credentials'], 'true');
      assert.equal(program.lines.filter((l) => l.startsWith(`verification code for ${email}: `)).length, 1);

      // Other programs send no Origin and get no CORS headers.
      const plain = await request(url, 'GET', 'user-data');
      assert.equal(plain.status, 401);
      assert.equal(plain.headers['access-control-allow-origin'], undefined);
      assert.equal(plain.headers.vary, 'Origin');

      const code = /: (\d{6})$/.exec(program.lines.find((l) => l.startsWith(`verification code for ${email}: `)))[1];
      const verified = await request(url, 'POST', 'verify', form([['verification_code', code], ['email', email]]));
      const cookie = /^id=[0-9a-f]+/.exec(verified.headers['set-cookie'][0])[0];
      const room = await request(url, 'POST', 'create-room', {
        body: JSON.stringify({ mac_address: [2, 0, 0, 0, 0, 1] }),
        headers: { 'Content-Type': 'application/json', Cookie: cookie, Origin: APP },
      });
      assert.equal(room.status, 200);
      const socketPath = `room-ws?session_id=${encodeURIComponent(JSON.stringify(room.json.session_id))}`;
      for (const [origin, status] of [[APP, 101], [undefined, 101], [OTHER, 403]]) {
        const r = await request(url, 'GET', socketPath, { upgrade: true, headers: { Cookie: cookie, ...(origin && { Origin: origin }) } });
        assert.equal(r.status, status, `room socket from ${origin ?? 'no origin'}`);
      }
    } finally {
      await program.stop();
    }
  });

  test('without --allow-origin only https pages on its own host name may call', async () => {
    const stub = await startApiStub({ ...tls, latencyIntervalMs: 0, log: () => {} });
    try {
      const url = new URL(`https://127.0.0.1:${stub.port}`);
      for (const [origin, allowed] of [
        ['https://127.0.0.1:4443', true],
        [`https://127.0.0.1:${stub.port}`, true],
        ['http://127.0.0.1:4443', false],
        [APP, false],
        [OTHER, false],
        ['null', false],
      ]) {
        const r = await request(url, 'GET', 'user-data', { headers: { Origin: origin } });
        assert.equal(r.status, allowed ? 401 : 403, origin);
        assert.equal(r.headers['access-control-allow-origin'], allowed ? origin : undefined, origin);
      }
    } finally {
      await stub.close();
    }
  });

  test('bad flags end it with the reason and the usage', () => {
    for (const args of [
      ['--allow-origin', 'quarro://app/index.html'],
      ['--allow-origin', 'app'],
      ['--port', '65536'],
      ['--port', 'http'],
      ['--latency-interval', '-1'],
      ['--allow-origin'],
    ]) {
      const r = spawnSync(process.execPath, [SERVER, '--key', path.join(work, 'key.pem'), '--cert', path.join(work, 'cert.pem'), ...args], {
        encoding: 'utf8',
      });
      assert.equal(r.status, 2, args.join(' '));
      assert.match(r.stderr, new RegExp(`^.*${args[0]}.*\\n.*usage: node server\\.mjs`, 's'), args.join(' '));
    }
  });
});
