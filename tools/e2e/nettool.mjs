// Traffic for the two-member scenario, run inside a member's namespace:
//   tcp-receive <address> <port>        one connection; prints {bytes, sha256}
//   tcp-send <address> <port> <bytes>   random data; prints {bytes, sha256}
//   udp-listen <port> <token>           first datagram whose text starts with token; prints {from, text}
//   udp-announce <port> <token>         to 255.255.255.255 every 200 ms, as a game's LAN discovery does
// Listeners print "ready" once bound.
import { createHash, randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import net from 'node:net';

const [command, ...args] = process.argv.slice(2);
const print = (v) => process.stdout.write(`${typeof v === 'string' ? v : JSON.stringify(v)}\n`);

function fail(message) {
  process.stderr.write(`nettool: ${message}\n`);
  process.exit(1);
}

switch (command) {
  case 'tcp-receive': {
    const [address, port] = args;
    const server = net.createServer((socket) => {
      const hash = createHash('sha256');
      let bytes = 0;
      socket.on('data', (chunk) => {
        bytes += chunk.length;
        hash.update(chunk);
      });
      socket.on('end', () => {
        print({ bytes, sha256: hash.digest('hex') });
        socket.end();
        server.close();
      });
      socket.on('error', (e) => fail(e.message));
    });
    server.on('error', (e) => fail(e.message));
    server.listen(Number(port), address, () => print('ready'));
    break;
  }
  case 'tcp-send': {
    const [address, port, count] = args;
    const data = randomBytes(Number(count));
    const socket = net.connect(Number(port), address, () => socket.end(data));
    socket.on('error', (e) => fail(e.message));
    socket.on('close', (hadError) => {
      if (!hadError) print({ bytes: data.length, sha256: createHash('sha256').update(data).digest('hex') });
    });
    break;
  }
  case 'udp-listen': {
    const [port, token] = args;
    const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    socket.on('message', (msg, rinfo) => {
      const text = msg.toString('utf8');
      if (!text.startsWith(token)) return;
      print({ from: rinfo.address, text });
      socket.close();
    });
    socket.on('error', (e) => fail(e.message));
    socket.bind(Number(port), '0.0.0.0', () => print('ready'));
    break;
  }
  case 'udp-announce': {
    const [port, token] = args;
    const socket = dgram.createSocket('udp4');
    let n = 0;
    socket.on('error', (e) => fail(e.message));
    socket.bind(() => {
      socket.setBroadcast(true);
      const send = () => socket.send(`${token} ${++n}`, Number(port), '255.255.255.255');
      send();
      setInterval(send, 200);
    });
    break;
  }
  default:
    fail(`unknown command ${command ?? ''}`);
}
