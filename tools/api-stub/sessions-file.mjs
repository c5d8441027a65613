// Writes each tunnel session the stub hands out as a line of the test relay's
// sessions file ("<session id hex> <key hex> <room>"), so a relay started with
// --sessions-file on the same path lets the member in.
import { appendFileSync, openSync, closeSync } from 'node:fs';

const hex = (bytes) => Buffer.from(bytes).toString('hex');

export function sessionsFileWriter(path) {
  // Created now (readable by its owner only: it holds the keys) so that the
  // relay can be started on it before the first room exists.
  closeSync(openSync(path, 'a', 0o600));
  return ({ sessionId, encryptionKey, roomId }) => {
    // One write per line, done before the answer goes out: the member's first
    // datagram can only follow the answer.
    appendFileSync(path, `${hex(sessionId)} ${hex(encryptionKey)} ${roomId}\n`);
  };
}
