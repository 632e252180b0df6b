// What the Node interop suites share: the management API, the server log, an echo backend
// (TCP and UDP on one port number) and free ports. Run through ../run.sh.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { openSync, readSync, closeSync, statSync } from 'node:fs';
import net from 'node:net';

export const api = process.env.QUARL_API_URL;
export const serverLog = process.env.QUARL_SERVER_LOG;
assert.ok(api && serverLog, 'run through run.sh');

export const TIMEOUT = 15000;  // ms for any single step
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function call(method, route, body) {
  const reply = await fetch(api + route, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(TIMEOUT),
  });
  assert.equal(reply.status, 200, `${method} ${route}`);
  return reply.json();
}

export async function waitForPing() {
  for (let attempt = 0; attempt < 100; attempt += 1) {
    try {
      const reply = await fetch(api + '/ping', { signal: AbortSignal.timeout(2000) });
      if (reply.ok && (await reply.text()) === 'pong') return;
    } catch (_) {
      // not up yet
    }
    await sleep(100);
  }
  throw new Error('server at ' + api + ' did not answer /ping');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// TCP and UDP echo on one port number, which a tunnel uses for both.
export async function startEcho() {
  for (let attempt = 0; attempt < 20; attempt += 1) {
    const tcp = net.createServer((socket) => {
      socket.on('error', () => {});
      socket.pipe(socket);
    });
    await new Promise((resolve) => tcp.listen(0, '127.0.0.1', resolve));
    const { port } = tcp.address();
    const udp = dgram.createSocket('udp4');
    const bound = await new Promise((resolve) => {
      udp.once('error', () => resolve(false));
      udp.bind(port, '127.0.0.1', () => resolve(true));
    });
    if (bound) {
      udp.on('message', (message, peer) => udp.send(message, peer.port, peer.address));
      return {
        port,
        close: async () => {
          udp.close();
          await new Promise((resolve) => tcp.close(resolve));
        },
      };
    }
    udp.close();
    await new Promise((resolve) => tcp.close(resolve));
  }
  throw new Error('no port free for both TCP and UDP');
}

// Adds a tunnel endpoint ws://127.0.0.1:<free port>/<path> relaying to the backend port; with
// `tls`, wss:// with TLS ended by the server itself.
export async function addTunnel(path, backendPort, { tls = false } = {}) {
  const port = await freePort();
  const before = new Set((await call('GET', '/server/list')).map((t) => t.id));
  const reply = await call('POST', '/server/add', {
    local: { tls, host: '127.0.0.1', port, path },
    remote: { host: '127.0.0.1', port: backendPort },
  });
  assert.equal(reply.status, 'success', JSON.stringify(reply));
  const added = (await call('GET', '/server/list')).filter((t) => !before.has(t.id));
  assert.equal(added.length, 1);
  return { id: added[0].id, port, url: `${tls ? 'wss' : 'ws'}://127.0.0.1:${port}/${path}` };
}

export async function deleteTunnel(tunnel) {
  await call('POST', '/server/del/' + tunnel.id);
}

// The server's standard output from the moment this object was made.
export class ServerLog {
  constructor() {
    this.start = statSync(serverLog).size;
  }

  text() {
    const size = statSync(serverLog).size;
    const buffer = Buffer.alloc(Math.max(0, size - this.start));
    const fd = openSync(serverLog, 'r');
    try {
      readSync(fd, buffer, 0, buffer.length, this.start);
    } finally {
      closeSync(fd);
    }
    return buffer.toString('utf8');
  }

  async waitFor(needle) {
    for (let attempt = 0; attempt < 200; attempt += 1) {
      const text = this.text();
      if (text.includes(needle)) return text;
      await sleep(50);
    }
    throw new Error(`${JSON.stringify(needle)} never appeared in the server log:\n${this.text()}`);
  }
}

export const lengthPrefix = (n) => Buffer.from([n >> 8, n & 0xff]);
export const frame = (datagram) => Buffer.concat([lengthPrefix(datagram.length), datagram]);
