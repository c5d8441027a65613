// Minimal server side of RFC 6455: enough for a server that only pushes text
// messages, answers the client's pings and close, and times its own pings.
import { createHash, randomBytes } from 'node:crypto';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export function acceptKey(key) {
  return createHash('sha1').update(key + GUID).digest('base64');
}

export function encodeFrame(opcode, payload) {
  const len = payload.length;
  let header;
  if (len < 126) {
    header = Buffer.from([0x80 | opcode, len]);
  } else if (len < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(len, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([header, payload]);
}

// Parses as many complete frames as `buf` holds; returns them and the rest.
export function decodeFrames(buf) {
  const frames = [];
  let off = 0;
  while (buf.length - off >= 2) {
    const b0 = buf[off];
    const b1 = buf[off + 1];
    let len = b1 & 0x7f;
    let pos = off + 2;
    if (len === 126) {
      if (buf.length - pos < 2) break;
      len = buf.readUInt16BE(pos);
      pos += 2;
    } else if (len === 127) {
      if (buf.length - pos < 8) break;
      const big = buf.readBigUInt64BE(pos);
      if (big > 1n << 20n) throw new Error('frame too large');
      len = Number(big);
      pos += 8;
    }
    const masked = (b1 & 0x80) !== 0;
    const maskLen = masked ? 4 : 0;
    if (buf.length - pos < maskLen + len) break;
    const mask = masked ? buf.subarray(pos, pos + 4) : null;
    pos += maskLen;
    const payload = Buffer.from(buf.subarray(pos, pos + len));
    if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    frames.push({ fin: (b0 & 0x80) !== 0, opcode: b0 & 0x0f, payload });
    off = pos + len;
  }
  return { frames, rest: buf.subarray(off) };
}

export class ServerSocket {
  constructor(socket) {
    this.socket = socket;
    this.open = true;
    this.onclose = null;
    this.pendingPing = null;
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      let parsed;
      try {
        parsed = decodeFrames(pending);
      } catch {
        this.terminate();
        return;
      }
      pending = parsed.rest;
      for (const f of parsed.frames) {
        if (f.opcode === 0x8) this.close();
        else if (f.opcode === 0x9) this.#write(0xa, f.payload);
        else if (f.opcode === 0xa) this.#pong(f.payload);
      }
    });
    const done = () => {
      if (this.closed) return;
      this.open = false;
      this.closed = true;
      this.onclose?.();
    };
    socket.on('close', done);
    socket.on('error', done);
  }

  #write(opcode, payload) {
    if (!this.socket.writable) return;
    this.socket.write(encodeFrame(opcode, payload));
  }

  // Sends a ping; `onRoundTrip` gets the time to its pong in milliseconds.
  // One ping at a time: while one is unanswered, further calls do nothing.
  ping(onRoundTrip) {
    if (!this.open || this.pendingPing) return;
    const payload = randomBytes(4);
    this.pendingPing = { payload, start: process.hrtime.bigint(), onRoundTrip };
    this.#write(0x9, payload);
  }

  #pong(payload) {
    const p = this.pendingPing;
    if (!p || !p.payload.equals(payload)) return;
    this.pendingPing = null;
    p.onRoundTrip(Number(process.hrtime.bigint() - p.start) / 1e6);
  }

  send(text) {
    if (this.open) this.#write(0x1, Buffer.from(text, 'utf8'));
  }

  close(code = 1000) {
    if (!this.open) return;
    this.open = false;
    const body = Buffer.alloc(2);
    body.writeUInt16BE(code, 0);
    this.#write(0x8, body);
    this.socket.end();
  }

  terminate() {
    this.open = false;
    this.socket.destroy();
  }
}

// Completes the opening handshake on an 'upgrade' request; returns null after
// answering 400 when the request is not a WebSocket upgrade.
export function upgrade(req, socket) {
  const key = req.headers['sec-websocket-key'];
  if (req.headers.upgrade?.toLowerCase() !== 'websocket' || typeof key !== 'string') {
    socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    return null;
  }
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\n' +
      'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${acceptKey(key)}\r\n\r\n`,
  );
  return new ServerSocket(socket);
}
