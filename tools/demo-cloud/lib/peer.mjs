// The demo services belong to the user who started them: the demo account platform signs anyone
// in without a password, and the demo CA, which that user's browsers trust, signs certificates
// for any name. So every connection from another user of the machine is closed unanswered.
//
// On Linux the kernel lists every TCP socket of the network namespace in /proc/net/tcp and
// /proc/net/tcp6 with the user that owns it: the peer of a loopback connection is the socket whose
// own address is the connection's remote one and whose remote address is the connection's own.
import fs from 'node:fs';
import net from 'node:net';

const TABLES = ['/proc/net/tcp', '/proc/net/tcp6'];
const TIME_WAIT = '06';

// The 16 bytes of an IPv6 address, or of an IPv4 address as IPv4-mapped IPv6, as hex.
export function addressKey(address) {
  if (net.isIPv4(address)) return `00000000000000000000ffff${Buffer.from(address.split('.').map(Number)).toString('hex')}`;
  if (!net.isIPv6(address)) return null;
  const zone = address.indexOf('%');
  let text = (zone >= 0 ? address.slice(0, zone) : address).toLowerCase();
  const dotted = /(\d+\.\d+\.\d+\.\d+)$/.exec(text);
  if (dotted) {
    const [a, b, c, d] = dotted[1].split('.').map(Number);
    text = `${text.slice(0, -dotted[1].length)}${((a << 8) | b).toString(16)}:${((c << 8) | d).toString(16)}`;
  }
  const [head, tail] = text.includes('::') ? text.split('::') : [text, null];
  const left = head ? head.split(':') : [];
  const right = tail ? tail.split(':') : [];
  const groups = tail === null ? left : [...left, ...Array(8 - left.length - right.length).fill('0'), ...right];
  return groups.map((g) => g.padStart(4, '0')).join('');
}

// "0100007F:1F90" (tcp: the address as one 32-bit word in host order) or 32 hex digits (tcp6:
// four such words), then the port: the same key as addressKey, and the port.
function tableEndpoint(field) {
  const [hex, port] = field.split(':');
  const words = hex.match(/.{8}/g) ?? [];
  const bytes = Buffer.concat(words.map((w) => Buffer.from(w, 'hex').reverse()));
  const key = bytes.length === 4 ? `00000000000000000000ffff${bytes.toString('hex')}` : bytes.toString('hex');
  return { key, port: parseInt(port, 16) };
}

// The uid owning the other end of a TCP connection to this process, or null when the kernel's
// tables do not show it (no /proc, the peer already closed its socket).
export function peerUid(socket, tables = TABLES) {
  const theirs = addressKey(socket.remoteAddress ?? '');
  const ours = addressKey(socket.localAddress ?? '');
  if (!theirs || !ours) return null;
  for (const table of tables) {
    let text;
    try {
      text = fs.readFileSync(table, 'latin1');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] === TIME_WAIT || f[9] === '0') continue; // no owner any more
      const local = tableEndpoint(f[1]);
      const remote = tableEndpoint(f[2]);
      if (local.port === socket.remotePort && remote.port === socket.localPort && local.key === theirs && remote.key === ours) {
        return Number(f[7]);
      }
    }
  }
  return null;
}

// Closes, before anything is read, every connection to the server that another user opened.
export function serveOwnUserOnly(server, logger, uid = process.getuid()) {
  server.prependListener('connection', (socket) => {
    const peer = peerUid(socket);
    if (peer === uid) return;
    logger.error(`closed a connection from ${peer === null ? 'a program whose user could not be told' : `user ${peer}`}: the demo services answer only user ${uid}`);
    socket.destroy();
  });
}
