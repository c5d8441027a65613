// Stand-in API service for tests and local runs: accounts with e-mail codes
// (printed to the log), session cookie "id", rooms with tunnel parameters and
// the room WebSocket. Everything lives in memory.
import https from 'node:https';
import { randomBytes, randomInt, scryptSync, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { sessionsFileWriter } from './sessions-file.mjs';
import { upgrade } from './websocket.mjs';

const MAX_BODY = 64 * 1024;
const MAX_CODE_ATTEMPTS = 5;
const ROOM_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const ORIGIN_REFUSED = { id: 'OriginNotAllowed', message: '不允许的来源' };

class HttpError extends Error {
  constructor(status, id, message) {
    super(message);
    this.status = status;
    this.id = id;
  }
}

function hashPassword(password, salt = randomBytes(16)) {
  return { salt, hash: scryptSync(password, salt, 32) };
}

function passwordMatches(stored, password) {
  const { hash } = hashPassword(password, stored.salt);
  return timingSafeEqual(hash, stored.hash);
}

function bytes16() {
  return [...randomBytes(16)];
}

function isByteArray(v, len) {
  return Array.isArray(v) && v.length === len && v.every((b) => Number.isInteger(b) && b >= 0 && b <= 255);
}

function parseCookies(header) {
  const out = {};
  for (const part of (header ?? '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

// A typed room id may be the bare code or a link that ends with it or names it
// in a "room" query parameter.
export function roomCodeFrom(text) {
  const t = String(text).trim();
  let candidate = t;
  try {
    const url = new URL(t);
    candidate = url.searchParams.get('room') ?? url.pathname.split('/').filter(Boolean).pop() ?? '';
  } catch {
    // not a link
  }
  return candidate.replace(/[\s-]/g, '').toUpperCase();
}

// Checks an origin given for the allow list and writes it the way browsers
// send it in the Origin header.
export function normaliseOrigin(text) {
  const t = String(text).trim().toLowerCase();
  if (!/^[a-z][a-z0-9+.-]*:\/\/[^/?#\s@]+$/.test(t)) {
    throw new Error(`"${text}" is not an origin such as https://host:port or quarro://app (scheme and host, no path)`);
  }
  return /^https?:/.test(t) ? new URL(t).origin : t;
}

export function startApiStub(options = {}) {
  const {
    key,
    cert,
    host = '127.0.0.1',
    port = 0,
    relayAddress = '127.0.0.1:7400',
    ipPrefix = '198.19.0',
    maxUsers = 8,
    // What a room's members may send, as the real service hands out a plan's rate.
    speedLimitBitsPerSecond = 100_000_000,
    control = false,
    allowOrigins,
    latencyIntervalMs = 2000,
    log = (line) => console.log(line),
    onRequest = () => {},
    onSession = () => {},
  } = options;

  const allowed = allowOrigins?.length ? new Set(allowOrigins.map(normaliseOrigin)) : undefined;

  // Pages that may call with the user's cookies: the allow list, or without
  // one, pages served over https from this service's own host name.
  function originAllowed(origin, hostHeader) {
    if (allowed) return allowed.has(origin);
    try {
      const o = new URL(origin);
      return o.protocol === 'https:' && o.origin === origin && o.hostname === new URL(`https://${hostHeader}`).hostname;
    } catch {
      return false;
    }
  }

  const users = new Map(); // email -> account
  const sessions = new Map(); // cookie value -> email
  const rooms = new Map(); // room id -> room
  const memberBySession = new Map(); // JSON text of session id -> { room, member }

  function account(req) {
    const email = sessions.get(parseCookies(req.headers.cookie).id);
    const acc = email && users.get(email);
    if (!acc) throw new HttpError(401, 'Unauthorized', '请先登录');
    return acc;
  }

  function newSession(res, acc) {
    const value = randomBytes(24).toString('hex');
    sessions.set(value, acc.email);
    res.setHeader('Set-Cookie', `id=${value}; Path=/; HttpOnly; Secure; SameSite=None; Max-Age=2592000`);
  }

  function broadcast(room, message, exceptKey) {
    const text = JSON.stringify(message);
    for (const m of room.members) {
      if (m.key === exceptKey) continue;
      for (const s of m.sockets) s.send(text);
    }
  }

  function removeMember(key) {
    const entry = memberBySession.get(key);
    if (!entry) return;
    const { room, member } = entry;
    memberBySession.delete(key);
    room.members = room.members.filter((m) => m !== member);
    for (const s of member.sockets) s.close();
    if (room.members.length === 0 || room.owner === member) {
      broadcast(room, { type: 'delete' });
      for (const m of room.members) {
        memberBySession.delete(m.key);
        for (const s of m.sockets) s.close();
      }
      rooms.delete(room.id);
      log(`room ${room.id} dissolved`);
    } else {
      broadcast(room, { type: 'leave', session_id: member.record.session_id });
    }
  }

  function addMember(room, acc, mac) {
    // One room at a time per account: an earlier membership ends here.
    for (const [k, e] of memberBySession) if (e.member.email === acc.email) removeMember(k);
    if (!rooms.has(room.id)) rooms.set(room.id, room);
    room.nextHost += 1;
    const sessionId = bytes16();
    const member = {
      email: acc.email,
      mac,
      key: JSON.stringify(sessionId),
      sockets: new Set(),
      encryptionKey: bytes16(),
      record: { user_name: acc.name, ip_address: `${ipPrefix}.${room.nextHost}`, session_id: sessionId },
    };
    room.members.push(member);
    memberBySession.set(member.key, { room, member });
    onSession({ sessionId, encryptionKey: member.encryptionKey, roomId: room.id });
    broadcast(room, { type: 'join', new_user: member.record }, member.key);
    return {
      room_id: room.id,
      server_address: relayAddress,
      session_id: sessionId,
      encryption_key: member.encryptionKey,
      ip_address: member.record.ip_address,
      ip_mask: '255.255.255.0',
      speed_limit_bits_per_second: speedLimitBitsPerSecond,
      users: room.members.map((m) => m.record),
      max_users: room.maxUsers,
    };
  }

  function newRoomId() {
    for (;;) {
      let id = '';
      for (let i = 0; i < 10; i++) id += ROOM_ALPHABET[randomInt(ROOM_ALPHABET.length)];
      if (!rooms.has(id)) return id;
    }
  }

  function form(body) {
    return new URLSearchParams(body);
  }

  function json(body) {
    try {
      const v = JSON.parse(body);
      if (v && typeof v === 'object' && !Array.isArray(v)) return v;
    } catch {
      // fall through
    }
    throw new HttpError(400, 'BadRequest', '请求格式错误');
  }

  function macFrom(v) {
    if (!isByteArray(v.mac_address, 6)) throw new HttpError(400, 'BadRequest', 'mac_address 无效');
    return v.mac_address;
  }

  const routes = {
    'POST signup': (req, res, body) => {
      const f = form(body);
      const email = (f.get('email') ?? '').trim().toLowerCase();
      const password = f.get('password') ?? '';
      if (!/^[^\s@]+@[^\s@]+$/.test(email)) throw new HttpError(400, 'InvalidEmail', '邮箱格式不正确');
      if (password.length < 6 || password.length > 24) throw new HttpError(400, 'InvalidPassword', '密码长度应为 6 到 24 位');
      const existing = users.get(email);
      if (existing?.verified) throw new HttpError(409, 'EmailTaken', '该邮箱已注册');
      if (existing?.code) {
        existing.password = hashPassword(password);
        throw new HttpError(400, 'VerificationCodeSent', '验证码已发送，请查收邮件');
      }
      const code = String(randomInt(1000000)).padStart(6, '0');
      users.set(email, {
        email,
        password: hashPassword(password),
        verified: false,
        code,
        attempts: 0,
        name: email.split('@')[0].slice(0, 24),
      });
      log(`verification code for ${email}: ${code}`);
      return null;
    },
    'POST verify': (req, res, body) => {
      const f = form(body);
      const acc = users.get((f.get('email') ?? '').trim().toLowerCase());
      const code = f.get('verification_code') ?? '';
      if (!acc || !acc.code) throw new HttpError(400, 'InvalidVerificationCode', '验证码无效');
      if (code !== acc.code) {
        acc.attempts += 1;
        if (acc.attempts >= MAX_CODE_ATTEMPTS) acc.code = null;
        throw new HttpError(400, 'InvalidVerificationCode', '验证码错误');
      }
      acc.verified = true;
      acc.code = null;
      newSession(res, acc);
      return { user_name: acc.name };
    },
    'POST login': (req, res, body) => {
      const f = form(body);
      const acc = users.get((f.get('email') ?? '').trim().toLowerCase());
      if (!acc || !acc.verified || !passwordMatches(acc.password, f.get('password') ?? '')) {
        throw new HttpError(401, 'InvalidCredentials', '邮箱或密码错误');
      }
      newSession(res, acc);
      return null;
    },
    'POST change-user-name': (req, res, body) => {
      const acc = account(req);
      const name = form(body).get('user_name') ?? '';
      if (name.trim() === '' || name.length > 24) throw new HttpError(400, 'InvalidUserName', '名字应为 1 到 24 个字符');
      acc.name = name;
      for (const e of memberBySession.values()) if (e.member.email === acc.email) e.member.record.user_name = name;
      return null;
    },
    'GET user-data': (req) => {
      const acc = account(req);
      return { name: acc.name, email: acc.email };
    },
    'POST create-room': (req, res, body) => {
      const acc = account(req);
      const mac = macFrom(json(body));
      const room = { id: newRoomId(), members: [], owner: null, nextHost: 0, maxUsers };
      const answer = addMember(room, acc, mac);
      room.owner = room.members[0];
      log(`room ${room.id} created by ${acc.email}`);
      return answer;
    },
    'POST join-room': (req, res, body) => {
      const acc = account(req);
      const v = json(body);
      const mac = macFrom(v);
      if (typeof v.room_id !== 'string') throw new HttpError(400, 'BadRequest', 'room_id 无效');
      const room = rooms.get(roomCodeFrom(v.room_id));
      if (!room) throw new HttpError(404, 'RoomNotFound', '房间不存在');
      if (room.members.length >= room.maxUsers) throw new HttpError(409, 'RoomFull', '房间已满');
      return addMember(room, acc, mac);
    },
    'POST leave-room': (req, res, body) => {
      const acc = account(req);
      const v = json(body);
      const key = JSON.stringify(v.session_id);
      const entry = memberBySession.get(key);
      if (!entry || entry.member.email !== acc.email) throw new HttpError(404, 'NotInRoom', '不在房间中');
      removeMember(key);
      return null;
    },
  };

  // Each member's latency is the round trip of a WebSocket ping to it; every
  // pong is reported to the whole room.
  function measureLatencies() {
    for (const room of rooms.values()) {
      for (const member of room.members) {
        for (const s of member.sockets) {
          s.ping((ms) => {
            if (!room.members.includes(member)) return;
            member.record.latency_ms = Math.round(ms);
            broadcast(room, {
              type: 'report_latency',
              session_id: member.record.session_id,
              latency_ms: member.record.latency_ms,
            });
          });
        }
      }
    }
  }
  let latencyTimer;

  // Test control: push a raw message to every socket of a room.
  function controlRequest(req, res, body) {
    const m = /^\/_stub\/rooms\/([^/]+)\/message$/.exec(new URL(req.url, 'https://x').pathname);
    const room = m && rooms.get(decodeURIComponent(m[1]));
    if (req.method !== 'POST' || !room) throw new HttpError(404, 'NotFound', 'not found');
    const text = body;
    for (const member of room.members) for (const s of member.sockets) s.send(text);
    return { delivered: room.members.reduce((n, mm) => n + mm.sockets.size, 0) };
  }

  // Requests without an Origin come from other programs, not from pages, and
  // get no CORS headers. Returns false when the request was refused.
  function cors(req, res) {
    res.setHeader('Vary', 'Origin');
    const origin = req.headers.origin;
    if (origin === undefined) return true;
    if (!originAllowed(origin, req.headers.host)) {
      log(`refused ${req.method} ${req.url.split('?')[0]} from origin ${JSON.stringify(origin)}`);
      return false;
    }
    res.setHeader('Access-Control-Allow-Origin', origin);
    res.setHeader('Access-Control-Allow-Credentials', 'true');
    return true;
  }

  function send(res, status, value) {
    if (value === null || value === undefined) {
      res.writeHead(status);
      res.end();
      return;
    }
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(value));
  }

  const server = https.createServer({ key, cert }, (req, res) => {
    if (!cors(req, res)) {
      req.resume();
      send(res, 403, ORIGIN_REFUSED);
      return;
    }
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST');
      res.setHeader('Access-Control-Allow-Headers', 'Content-Type');
      res.setHeader('Access-Control-Max-Age', '600');
      res.writeHead(204);
      res.end();
      return;
    }
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        send(res, 413, { id: 'TooLarge', message: '请求过大' });
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const path = new URL(req.url, 'https://x').pathname.replace(/^\//, '');
      onRequest({ method: req.method, path, body });
      try {
        if (control && path.startsWith('_stub/')) {
          send(res, 200, controlRequest(req, res, body));
          return;
        }
        const route = routes[`${req.method} ${path}`];
        if (!route) throw new HttpError(404, 'NotFound', '接口不存在');
        send(res, 200, route(req, res, body));
      } catch (e) {
        if (e instanceof HttpError) send(res, e.status, { id: e.id, message: e.message });
        else {
          log(`internal error: ${e?.stack ?? e}`);
          send(res, 500, { id: 'Internal', message: '服务器内部错误' });
        }
      }
    });
  });

  server.on('upgrade', (req, socket) => {
    socket.on('error', () => {});
    const url = new URL(req.url, 'https://x');
    const reject = (status, text) => socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\n\r\n`);
    if (url.pathname !== '/room-ws') return reject(404, 'Not Found');
    const origin = req.headers.origin;
    if (origin !== undefined && !originAllowed(origin, req.headers.host)) {
      log(`refused room-ws from origin ${JSON.stringify(origin)}`);
      return reject(403, 'Forbidden');
    }
    const entry = memberBySession.get(url.searchParams.get('session_id') ?? '');
    const email = sessions.get(parseCookies(req.headers.cookie).id);
    if (!entry) return reject(404, 'Not Found');
    if (!email || entry.member.email !== email) return reject(401, 'Unauthorized');
    onRequest({ method: 'WS', path: 'room-ws', body: url.searchParams.get('session_id') });
    const ws = upgrade(req, socket);
    if (!ws) return;
    entry.member.sockets.add(ws);
    ws.onclose = () => entry.member.sockets.delete(ws);
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      if (latencyIntervalMs > 0) latencyTimer = setInterval(measureLatencies, latencyIntervalMs);
      const address = server.address();
      resolve({
        port: address.port,
        host,
        rooms,
        close: () =>
          new Promise((done) => {
            clearInterval(latencyTimer);
            for (const e of memberBySession.values()) for (const s of e.member.sockets) s.terminate();
            server.closeAllConnections?.();
            server.close(() => done());
          }),
      });
    });
  });
}

function usage() {
  return (
    'usage: node server.mjs --key KEY.pem --cert CERT.pem [--port N] [--host 127.0.0.1] [--relay ADDR:PORT]\n' +
    '                       [--allow-origin ORIGIN]... [--control] [--latency-interval MS] [--sessions-file PATH]\n' +
    '                       [--speed-limit BITS_PER_SECOND]'
  );
}

function count(flag, text, max) {
  const n = Number(text);
  if (!/^\d+$/.test(text) || n > max) throw new Error(`${flag} needs a whole number from 0 to ${max}, not "${text}"`);
  return n;
}

async function main(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--key') opts.key = readFileSync(next());
    else if (a === '--cert') opts.cert = readFileSync(next());
    else if (a === '--port') opts.port = count(a, next(), 65535);
    else if (a === '--host') opts.host = next();
    else if (a === '--relay') opts.relayAddress = next();
    else if (a === '--allow-origin') {
      const text = next();
      try {
        (opts.allowOrigins ??= []).push(normaliseOrigin(text));
      } catch (e) {
        throw new Error(`${a}: ${e.message}`);
      }
    }
    else if (a === '--control') opts.control = true;
    else if (a === '--latency-interval') opts.latencyIntervalMs = count(a, next(), 0x7fffffff);
    else if (a === '--sessions-file') opts.onSession = sessionsFileWriter(next());
    else if (a === '--speed-limit') opts.speedLimitBitsPerSecond = count(a, next(), 0xffffffff);
    else throw new Error(`unknown argument ${a}`);
  }
  if (!opts.key || !opts.cert) throw new Error('--key and --cert are required');
  const stub = await startApiStub(opts);
  const host = stub.host.includes(':') ? `[${stub.host}]` : stub.host;
  console.log(`api stub listening on https://${host}:${stub.port}`);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(`${e.message}\n${usage()}`);
    process.exit(2);
  });
}
