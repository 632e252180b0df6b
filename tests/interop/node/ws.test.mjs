// Tunnel endpoints of the real quarl-tunnel driven by Node's ws: pings, binary, text and
// fragmented messages through a TCP and a UDP echo backend, and a normal close.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import {
  TIMEOUT, ServerLog, addTunnel, call, deleteTunnel, frame, lengthPrefix, startEcho, waitForPing,
} from './common.mjs';

const TCP_HEADER = Buffer.from([0, 1]);
const UDP_HEADER = Buffer.from([0, 0]);

let echo;

before(async () => {
  await waitForPing();
  echo = await startEcho();
});

after(async () => {
  await echo?.close();
});

// A ws client whose messages, pongs and close are awaited in order, each with a deadline.
class Client {
  constructor(url, options = {}) {
    this.ws = new WebSocket(url, { handshakeTimeout: TIMEOUT, ...options });
    this.messages = [];
    this.pongs = [];
    this.waiters = [];
    this.ws.on('message', (data, isBinary) => this.push('messages', { data, isBinary }));
    this.ws.on('pong', (data) => this.push('pongs', data));
    this.closed = new Promise((resolve) => {
      this.ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
      this.ws.once('unexpected-response', (_request, response) => {
        reject(Object.assign(new Error('refused'), { status: response.statusCode }));
        response.resume();
      });
    });
  }

  push(queue, item) {
    this[queue].push(item);
    for (const wake of this.waiters.splice(0)) wake();
  }

  async next(queue) {
    const deadline = Date.now() + TIMEOUT;
    while (this[queue].length === 0) {
      const left = deadline - Date.now();
      assert.ok(left > 0, `nothing in ${queue} within ${TIMEOUT} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return this[queue].shift();
  }

  // Binary messages until `count` bytes have come; the server sends nothing but binary.
  async bytes(count) {
    const parts = [];
    let got = 0;
    for (let i = 0; i < 10000 && got < count; i += 1) {
      const { data, isBinary } = await this.next('messages');
      assert.equal(isBinary, true, 'the server sends binary messages only');
      parts.push(data);
      got += data.length;
    }
    assert.equal(got, count);
    return Buffer.concat(parts);
  }

  async ping(payload) {
    this.ws.ping(payload);
    assert.deepEqual(await this.next('pongs'), payload);
  }

  async close() {
    this.ws.close(1000);
    const timer = setTimeout(() => this.ws.terminate(), TIMEOUT);
    const closed = await this.closed;
    clearTimeout(timer);
    return closed;
  }
}

test('ws: a TCP relay with pings, text and fragmented messages, and a normal close',
  { timeout: 120000 }, async () => {
    const tunnel = await addTunnel('node', echo.port);
    const log = new ServerLog();
    try {
      const client = new Client(tunnel.url);
      await client.opened;
      await client.ping(Buffer.from('quarl-ping'));
      client.ws.send(TCP_HEADER);
      let sent = 0;

      const chunk = Buffer.alloc(100000);
      for (let i = 0; i < chunk.length; i += 1) chunk[i] = (i * 7) & 0xff;
      client.ws.send(chunk);
      sent += chunk.length;
      assert.deepEqual(await client.bytes(chunk.length), chunk);

      await client.ping(Buffer.alloc(0));
      await client.ping(Buffer.alloc(125, 0x70));  // the largest control payload

      const text = 'text message: h\u00e9llo \u96a7\u9053';
      client.ws.send(text);
      sent += Buffer.byteLength(text);
      assert.deepEqual(await client.bytes(Buffer.byteLength(text)), Buffer.from(text));

      // One binary message as a first frame and continuation frames, one of them empty.
      const fragments = ['first|', '', 'second|'.repeat(2000), 'last'].map((s) => Buffer.from(s));
      fragments.forEach((part, i) =>
        client.ws.send(part, { binary: true, fin: i === fragments.length - 1 }));
      const joined = Buffer.concat(fragments);
      sent += joined.length;
      assert.deepEqual(await client.bytes(joined.length), joined);

      // A fragmented text message, then a ping.
      const textFragments = ['fragmented ', 'text ', '\u00fcber'];
      textFragments.forEach((part, i) =>
        client.ws.send(part, { fin: i === textFragments.length - 1 }));
      const textJoined = Buffer.from(textFragments.join(''));
      sent += textJoined.length;
      assert.deepEqual(await client.bytes(textJoined.length), textJoined);
      await client.ping(Buffer.from('after fragments'));

      const { code } = await client.close();
      assert.equal(code, 1000);
      const logText = await log.waitFor(`复制完成: ${2 * sent}byte`);
      assert.ok(logText.includes('接收到TCP链接请求'), logText);
      assert.ok(!logText.includes('复制错误'), logText);
    } finally {
      await deleteTunnel(tunnel);
    }
  });

test('ws: a UDP relay, each datagram back as a length message and a data message',
  { timeout: 120000 }, async () => {
    const tunnel = await addTunnel('node-udp', echo.port);
    const log = new ServerLog();
    try {
      const client = new Client(tunnel.url);
      await client.opened;
      client.ws.send(UDP_HEADER);
      const expectDatagram = async (datagram) => {
        const length = await client.next('messages');
        assert.equal(length.isBinary, true);
        assert.deepEqual(length.data, lengthPrefix(datagram.length));
        const data = await client.next('messages');
        assert.equal(data.isBinary, true);
        assert.deepEqual(data.data, datagram);
      };

      client.ws.send(frame(Buffer.from('one datagram')));
      await expectDatagram(Buffer.from('one datagram'));

      // Two frames in one message.
      client.ws.send(Buffer.concat([frame(Buffer.from('two')), frame(Buffer.from('three'))]));
      await expectDatagram(Buffer.from('two'));
      await expectDatagram(Buffer.from('three'));

      // A frame cut across the fragments of one message and the next message.
      const big = Buffer.alloc(20000);
      for (let i = 0; i < big.length; i += 1) big[i] = (i * 13) & 0xff;
      const whole = frame(big);
      client.ws.send(whole.subarray(0, 1), { binary: true, fin: false });
      client.ws.send(whole.subarray(1, 5000), { fin: false });
      client.ws.send(whole.subarray(5000, 12000), { fin: true });
      client.ws.send(whole.subarray(12000));
      await expectDatagram(big);

      await client.ping(Buffer.from('udp ping'));
      // Text messages carry the same stream: "\u0000\u0004" is valid UTF-8.
      client.ws.send('\u0000\u0004text');
      await expectDatagram(Buffer.from('text'));

      const { code } = await client.close();
      assert.equal(code, 1000);
      const logText = await log.waitFor('接收到UDP链接请求');
      assert.ok(!logText.includes('复制错误'), logText);
      const stats = (await call('GET', '/server/stats'))[tunnel.id];
      assert.equal(stats.datagrams_client_to_backend, 5);
      assert.equal(stats.datagrams_backend_to_client, 5);
      assert.equal(stats.bytes_client_to_backend, 12 + 3 + 5 + big.length + 4);
    } finally {
      await deleteTunnel(tunnel);
    }
  });

test('ws: a foreign Origin is refused with 403, the endpoint\'s own is accepted',
  { timeout: 60000 }, async () => {
    const tunnel = await addTunnel('node-origin', echo.port);
    try {
      const refused = new Client(tunnel.url, { origin: 'http://elsewhere.test' });
      await assert.rejects(refused.opened, (error) => error.status === 403);
      refused.ws.terminate();

      const same = new Client(tunnel.url, { origin: `http://127.0.0.1:${tunnel.port}` });
      await same.opened;
      await same.ping(Buffer.from('same origin'));
      assert.equal((await same.close()).code, 1000);
    } finally {
      await deleteTunnel(tunnel);
    }
  });

test('ws: a tunnel secret is asked of every handshake, as a header or as the bearer subprotocol',
  { timeout: 60000 }, async () => {
    const tunnel = await addTunnel('node-secret', echo.port);
    try {
      const secret = 'a-secret-set-by-the-operator-0123';
      await call('POST', '/server/auth/set/' + tunnel.id, { token: secret });
      const refused = new Client(tunnel.url);
      await assert.rejects(refused.opened, (error) => error.status === 401);
      refused.ws.terminate();

      const byHeader = new Client(tunnel.url, { headers: { Authorization: 'Bearer ' + secret } });
      await byHeader.opened;
      await byHeader.ping(Buffer.from('header'));
      assert.equal((await byHeader.close()).code, 1000);

      const bySubprotocol = new WebSocket(tunnel.url,
        ['quarl.tunnel', 'base64url.bearer.quarl.' + Buffer.from(secret).toString('base64url')],
        { handshakeTimeout: TIMEOUT });
      await new Promise((resolve, reject) => {
        bySubprotocol.once('open', resolve);
        bySubprotocol.once('error', reject);
      });
      assert.equal(bySubprotocol.protocol, 'quarl.tunnel');
      bySubprotocol.close(1000);
    } finally {
      await deleteTunnel(tunnel);
    }
  });
