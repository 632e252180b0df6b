// Tunnel endpoints of the real quarl-tunnel driven by a real browser: Debian's chromium through
// playwright-core, opening a WebSocket from a page.
//
// The endpoint accepts an upgrade only when Origin names the Host asked for, and a browser always
// sends its page's origin. So the page is the endpoint's own /ping (the one page an endpoint
// serves): same origin, and a real loopback response. A page fulfilled by Playwright
// (page.route) would not do: Chromium's local network access checks treat such a document as
// public and block its WebSocket to a loopback address before any handshake. The foreign-origin
// case loads the management API's /ping, the origin of the dashboard, and must be refused: 403.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  TIMEOUT, ServerLog, addTunnel, api, call, deleteTunnel, startEcho, waitForPing,
} from './common.mjs';

const scratch = process.env.QUARL_SCRATCH || os.tmpdir();
let context;
let profile;
let echo;

before(async () => {
  await waitForPing();
  echo = await startEcho();
  profile = mkdtempSync(path.join(scratch, 'chromium-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // The endpoints ending TLS themselves serve run.sh's self-signed certificate.
    ignoreHTTPSErrors: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  context.setDefaultTimeout(TIMEOUT);
});

after(async () => {
  await context?.close();
  await echo?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// A real page at `pageUrl` (a /ping answer); the WebSocket events the browser sees from it.
async function openPage(pageUrl) {
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const sockets = [];
  page.on('websocket', (socket) => {
    const seen = { url: socket.url(), errors: [] };
    socket.on('socketerror', (message) => seen.errors.push(message));
    sockets.push(seen);
  });
  const reply = await page.goto(pageUrl);
  assert.equal(reply.status(), 200);
  assert.equal(await reply.text(), 'pong');
  return { page, pageErrors, sockets };
}

// Runs in the page: a WebSocket with a queue of messages and its close, each step bounded.
const pageHelpers = `
  window.openTunnel = (url, timeout) => new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    const queue = [];
    let wake = null;
    const closed = new Promise((done) => socket.addEventListener('close', (event) =>
      done({ code: event.code, wasClean: event.wasClean })));
    socket.addEventListener('message', (event) => {
      queue.push(event.data);
      if (wake) wake();
    });
    const next = async () => {
      const deadline = Date.now() + timeout;
      while (queue.length === 0) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error('no message within ' + timeout + ' ms');
        await new Promise((done) => {
          const timer = setTimeout(done, left);
          wake = () => { clearTimeout(timer); wake = null; done(); };
        });
      }
      return queue.shift();
    };
    const bytes = async (count) => {
      const out = new Uint8Array(count);
      let got = 0;
      for (let i = 0; i < 10000 && got < count; i += 1) {
        const data = await next();
        if (!(data instanceof ArrayBuffer)) throw new Error('a text message from the server');
        if (got + data.byteLength > count) throw new Error('more bytes than sent');
        out.set(new Uint8Array(data), got);
        got += data.byteLength;
      }
      if (got !== count) throw new Error('only ' + got + ' of ' + count + ' bytes');
      return out;
    };
    const timer = setTimeout(() => reject(new Error('not open within ' + timeout + ' ms')), timeout);
    socket.addEventListener('open', () => {
      clearTimeout(timer);
      resolve({ socket, next, bytes, closed });
    });
    socket.addEventListener('close', (event) => {
      clearTimeout(timer);
      reject(new Error('closed before open: ' + event.code));
    });
  });
  window.same = (a, b) => a.length === b.length && a.every((value, i) => value === b[i]);
`;

test('chromium: a TCP relay with binary, Blob and text messages, and a normal close',
  { timeout: 120000 }, async () => {
    const tunnel = await addTunnel('browser', echo.port);
    const log = new ServerLog();
    const { page, pageErrors, sockets } =
      await openPage(`http://127.0.0.1:${tunnel.port}/ping`);
    try {
      await page.evaluate(pageHelpers);
      const result = await page.evaluate(async ({ url, timeout }) => {
        const tunnel = await window.openTunnel(url, timeout);
        const checks = {};
        tunnel.socket.send(new Uint8Array([0, 1]));  // TCP relay
        let sent = 0;

        const chunk = new Uint8Array(100000).map((_, i) => (i * 7) & 0xff);
        tunnel.socket.send(chunk);
        sent += chunk.length;
        checks.binary = window.same(await tunnel.bytes(chunk.length), chunk);

        const blob = new Uint8Array(3000).map((_, i) => (i * 11) & 0xff);
        tunnel.socket.send(new Blob([blob.slice(0, 1000), blob.slice(1000)]));
        sent += blob.length;
        checks.blob = window.same(await tunnel.bytes(blob.length), blob);

        const text = new TextEncoder().encode('text message: h\u00e9llo \u96a7\u9053');
        tunnel.socket.send(new TextDecoder().decode(text));
        sent += text.length;
        checks.text = window.same(await tunnel.bytes(text.length), text);

        tunnel.socket.close(1000);
        return { checks, sent, close: await tunnel.closed };
      }, { url: tunnel.url, timeout: TIMEOUT });

      assert.deepEqual(result.checks, { binary: true, blob: true, text: true });
      assert.deepEqual(result.close, { code: 1000, wasClean: true });
      const logText = await log.waitFor(`复制完成: ${2 * result.sent}byte`);
      assert.ok(logText.includes('接收到TCP链接请求'), logText);
      assert.ok(!logText.includes('复制错误'), logText);
      assert.equal(sockets.length, 1);
      assert.deepEqual(sockets[0].errors, []);
      assert.deepEqual(pageErrors, []);
    } finally {
      await page.close();
      await deleteTunnel(tunnel);
    }
  });

test('chromium: wss:// to an endpoint that ends TLS itself, page and socket on one origin',
  { timeout: 120000 }, async () => {
    const tunnel = await addTunnel('browser-tls', echo.port, { tls: true });
    const log = new ServerLog();
    const { page, pageErrors, sockets } =
      await openPage(`https://127.0.0.1:${tunnel.port}/ping`);
    try {
      await page.evaluate(pageHelpers);
      const result = await page.evaluate(async ({ url, timeout }) => {
        const tunnel = await window.openTunnel(url, timeout);
        tunnel.socket.send(new Uint8Array([0, 1]));  // TCP relay
        const chunk = new Uint8Array(200000).map((_, i) => (i * 13) & 0xff);
        tunnel.socket.send(chunk);
        const echoed = window.same(await tunnel.bytes(chunk.length), chunk);
        tunnel.socket.close(1000);
        return { echoed, sent: chunk.length, close: await tunnel.closed };
      }, { url: tunnel.url, timeout: TIMEOUT });

      assert.equal(result.echoed, true);
      assert.deepEqual(result.close, { code: 1000, wasClean: true });
      await log.waitFor(`复制完成: ${2 * result.sent}byte`);
      assert.equal(sockets.length, 1);
      assert.equal(sockets[0].url, tunnel.url);
      assert.deepEqual(sockets[0].errors, []);
      assert.deepEqual(pageErrors, []);
      const stats = (await call('GET', '/server/stats'))[tunnel.id];
      assert.equal(stats.tls, 'server');
    } finally {
      await page.close();
      await deleteTunnel(tunnel);
    }
  });

test('chromium: a UDP relay, each datagram back as a length message and a data message',
  { timeout: 120000 }, async () => {
    const tunnel = await addTunnel('browser-udp', echo.port);
    const { page, pageErrors } = await openPage(`http://127.0.0.1:${tunnel.port}/ping`);
    try {
      await page.evaluate(pageHelpers);
      const result = await page.evaluate(async ({ url, timeout }) => {
        const tunnel = await window.openTunnel(url, timeout);
        const frame = (datagram) => {
          const out = new Uint8Array(2 + datagram.length);
          out.set([datagram.length >> 8, datagram.length & 0xff]);
          out.set(datagram, 2);
          return out;
        };
        const exchanged = [];
        tunnel.socket.send(new Uint8Array([0, 0]));  // UDP relay
        for (const size of [1, 512, 30000]) {
          const datagram = new Uint8Array(size).map((_, i) => (i * 5 + size) & 0xff);
          tunnel.socket.send(frame(datagram));
          const length = new Uint8Array(await tunnel.next());
          const data = new Uint8Array(await tunnel.next());
          exchanged.push({
            size,
            length: window.same(length, new Uint8Array([size >> 8, size & 0xff])),
            data: window.same(data, datagram),
          });
        }
        tunnel.socket.close(1000);
        return { exchanged, close: await tunnel.closed };
      }, { url: tunnel.url, timeout: TIMEOUT });

      assert.deepEqual(result.exchanged, [1, 512, 30000].map((size) =>
        ({ size, length: true, data: true })));
      assert.deepEqual(result.close, { code: 1000, wasClean: true });
      const stats = (await call('GET', '/server/stats'))[tunnel.id];
      assert.equal(stats.datagrams_backend_to_client, 3);
      assert.deepEqual(pageErrors, []);
    } finally {
      await page.close();
      await deleteTunnel(tunnel);
    }
  });

test('chromium: a page from a foreign origin is refused with 403', { timeout: 60000 },
  async () => {
    const tunnel = await addTunnel('browser-origin', echo.port);
    const log = new ServerLog();
    // Origin http://127.0.0.1:<API port> is not Host 127.0.0.1:<endpoint port>.
    const { page, pageErrors, sockets } = await openPage(api + '/ping');
    try {
      const outcome = await page.evaluate(({ url, timeout }) => new Promise((resolve, reject) => {
        const socket = new WebSocket(url);
        let errored = false;
        const timer = setTimeout(() => reject(new Error('no close event')), timeout);
        socket.onopen = () => resolve({ opened: true });
        socket.onerror = () => { errored = true; };
        socket.onclose = (event) => {
          clearTimeout(timer);
          resolve({ opened: false, errored, code: event.code, wasClean: event.wasClean });
        };
      }), { url: tunnel.url, timeout: TIMEOUT });

      // All a page may learn of a refused handshake: an error, then close code 1006.
      assert.deepEqual(outcome, { opened: false, errored: true, code: 1006, wasClean: false });
      // The browser itself saw the 403.
      assert.equal(sockets.length, 1);
      assert.ok(sockets[0].errors.some((message) => message.includes('403')),
        JSON.stringify(sockets[0].errors));
      await log.waitFor('request origin not allowed');
      const stats = (await call('GET', '/server/stats'))[tunnel.id];
      assert.equal(stats.upgrade_failures, 1);
      assert.equal(stats.connections_accepted, 0);
      assert.deepEqual(pageErrors, []);
    } finally {
      await page.close();
      await deleteTunnel(tunnel);
    }
  });
