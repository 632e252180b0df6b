// The dashboard in a real browser (Debian's chromium through playwright-core) against the real
// quarl-tunnel: add a tunnel through the form, watch its figures move, delete it; a tunnel's
// secret minted and removed, and a browser presenting it; the token flow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const api = process.env.QUARL_API_URL;
const binary = process.env.QUARL_TUNNEL_BINARY;
const projectRoot = process.env.QUARL_PROJECT_ROOT;
const scratch = process.env.QUARL_SCRATCH || os.tmpdir();
// Where the screenshot of the dashboard with one tunnel goes.
const screenshot = process.env.QUARL_DASHBOARD_SCREENSHOT || path.join(scratch, 'dashboard.png');
assert.ok(api && binary && projectRoot, 'run through run.sh');

const Wait = { timeout: 20000 };
let context;
let profile;
let echo;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitForPing(base) {
  for (let attempt = 0; attempt < 100; attempt += 1) {
    try {
      const reply = await fetch(base + '/ping');
      if (reply.ok && (await reply.text()) === 'pong') return;
    } catch (_) {
      // not up yet
    }
    await sleep(100);
  }
  throw new Error('server at ' + base + ' did not answer /ping');
}

async function figure(item, name) {
  return item.locator(`dd[data-figure="${name}"]`).getAttribute('data-value');
}

before(async () => {
  await waitForPing(api);
  echo = net.createServer((socket) => socket.pipe(socket));
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  profile = mkdtempSync(path.join(os.tmpdir(), 'quarl-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  context.setDefaultTimeout(Wait.timeout);
});

after(async () => {
  await context?.close();
  echo?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('add a tunnel through the form, watch its figures move, delete it', { timeout: 120000 },
  async () => {
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(api + '/resources/');
    assert.equal(await page.title(), 'Quarl Tunnel');
    await page.locator('#empty').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#token-panel').isVisible(), false);

    // The API's own error message is shown when it refuses the record.
    await page.fill('input[name=localHost]', '');
    await page.fill('input[name=localPort]', '1');
    await page.fill('input[name=remotePort]', String(echo.address().port));
    await page.click('#add-submit');
    await page.locator('#add-message', { hasText: 'host 为空' }).waitFor();

    const tunnelPort = await freePort();
    const url = `ws://127.0.0.1:${tunnelPort}/dash`;
    await page.fill('input[name=localHost]', '127.0.0.1');
    await page.fill('input[name=localPort]', String(tunnelPort));
    await page.fill('input[name=localPath]', 'dash');
    await page.fill('input[name=remoteHost]', '127.0.0.1');
    // "Check" runs every check of an add and creates nothing.
    await page.click('#add-check');
    await page.locator('#add-message.ok', { hasText: `Check passed: an add would serve ${url}.` })
      .waitFor();
    assert.deepEqual(await (await fetch(api + '/server/list')).json(), []);
    await page.fill('input[name=localPath]', 'ping');
    await page.click('#add-check');
    await page.locator('#add-message.bad', { hasText: /^Check failed: / }).waitFor();
    await page.fill('input[name=localPath]', 'dash');
    await page.click('#add-submit');
    await page.locator('#add-message.ok', { hasText: 'Added' }).waitFor();

    const listed = await (await fetch(api + '/server/list')).json();
    assert.equal(listed.length, 1);
    const id = listed[0].id;
    const item = page.locator(`li.tunnel[data-id="${id}"]`);
    await item.waitFor();
    assert.equal(await item.locator('.url').textContent(), url);
    assert.equal(await item.locator('.backend').textContent(), `127.0.0.1:${echo.address().port}`);
    assert.equal(await item.locator('.id').textContent(), id);
    assert.equal(await figure(item, 'connections_accepted'), '0');
    assert.equal(await figure(item, 'bytes_client_to_backend'), '0');

    // Push bytes through the tunnel from a page on the endpoint's own origin (its Origin check).
    const client = await context.newPage();
    await client.goto(`http://127.0.0.1:${tunnelPort}/ping`);
    const echoed = await client.evaluate(async (target) => {
      const socket = new WebSocket(target);
      socket.binaryType = 'arraybuffer';
      const payload = new Uint8Array(2 + 5000).fill(0x61);
      payload[0] = 0;
      payload[1] = 1;  // TCP relay
      let got = 0;
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('echo timed out')), 15000);
        socket.onopen = () => socket.send(payload);
        socket.onerror = () => reject(new Error('websocket error'));
        socket.onmessage = (event) => {
          got += event.data.byteLength;
          if (got >= 5000) {
            clearTimeout(timer);
            resolve();
          }
        };
      });
      socket.close(1000);
      return got;
    }, url);
    assert.equal(echoed, 5000);
    await client.close();

    // The dashboard's own refresh shows the counters move.
    await page.waitForFunction((tunnelId) => {
      const li = document.querySelector(`li.tunnel[data-id="${tunnelId}"]`);
      const value = (name) => li?.querySelector(`dd[data-figure="${name}"]`)?.dataset.value;
      return value('connections_accepted') === '1' && value('active_tcp_relays') === '0' &&
        value('bytes_client_to_backend') === '5000' && value('bytes_backend_to_client') === '5000';
    }, id, Wait);
    assert.match(await item.locator('dd[data-figure="bytes_backend_to_client"]').textContent(),
      /^4\.88 KiB$/);

    // The same figures reach Prometheus, in a scrape promtool accepts.
    const scrape = await (await fetch(api + '/metrics')).text();
    assert.ok(scrape.includes(
      `quarl_tunnel_bytes_total{id="${id}",direction="backend_to_client"} 5000\n`), scrape);
    const checked = spawnSync('promtool', ['check', 'metrics'], { input: scrape, encoding: 'utf8' });
    assert.equal(checked.error, undefined, 'promtool must be installed');
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);

    await page.screenshot({ path: screenshot, fullPage: true });

    // Phone width: everything fits without sideways scrolling.
    await page.setViewportSize({ width: 390, height: 844 });
    const overflow = await page.evaluate(
      () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px too wide on a phone`);
    assert.ok(await item.locator('.delete').isVisible());
    await page.setViewportSize({ width: 1280, height: 800 });

    // Delete asks first: a dismissed confirmation keeps the tunnel.
    page.once('dialog', (dialog) => dialog.dismiss());
    await item.locator('.delete').click();
    assert.equal((await (await fetch(api + '/server/list')).json()).length, 1);

    let asked = '';
    page.once('dialog', (dialog) => {
      asked = dialog.message();
      dialog.accept();
    });
    await item.locator('.delete').click();
    await item.waitFor({ state: 'detached' });
    assert.ok(asked.includes(id), asked);
    await page.locator('#empty').waitFor({ state: 'visible' });
    assert.deepEqual(await (await fetch(api + '/server/list')).json(), []);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

test('live connections: listed as they open, one closed from the page; a ttl ends a tunnel',
  { timeout: 120000 }, async () => {
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const following = page.waitForResponse((reply) => reply.url().endsWith('/events'));
    await page.goto(api + '/resources/');
    assert.equal((await following).status(), 200);

    // Added behind the page's back: the event stream brings it in.
    const tunnelPort = await freePort();
    const added = await fetch(api + '/server/add', {
      method: 'POST',
      body: JSON.stringify({
        local: { host: '127.0.0.1', port: tunnelPort, path: 'live' },
        remote: { host: '127.0.0.1', port: echo.address().port },
        ttl: '8s',
      }),
    });
    assert.equal(added.status, 200);
    const [{ id }] = await (await fetch(api + '/server/list')).json();
    const item = page.locator(`li.tunnel[data-id="${id}"]`);
    await item.waitFor();
    await item.locator('.expiry', { hasText: /^expires in \ds$/ }).waitFor();

    // A relay that stays open, from a page on the endpoint's own origin.
    const client = await context.newPage();
    await client.goto(`http://127.0.0.1:${tunnelPort}/ping`);
    await client.evaluate(async (target) => {
      const socket = new WebSocket(target);
      socket.binaryType = 'arraybuffer';
      window.relayClosed = new Promise((resolve) => { socket.onclose = (event) => resolve(event.code); });
      await new Promise((resolve, reject) => {
        socket.onopen = () => socket.send(new Uint8Array([0, 1, 0x68, 0x69]));
        socket.onerror = () => reject(new Error('websocket error'));
        socket.onmessage = () => resolve();
      });
    }, `ws://127.0.0.1:${tunnelPort}/live`);

    await item.locator('.conns summary').click();
    const row = item.locator('.conns tbody tr');
    await row.waitFor();
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('td').nth(1).textContent(), 'tcp');
    assert.match(await row.locator('td').nth(3).textContent(), /^2 B$/);
    await row.locator('.close-conn').click();
    assert.equal(await client.evaluate(() => window.relayClosed), 1001);
    await row.waitFor({ state: 'detached' });
    await item.locator('.conns-none').waitFor({ state: 'visible' });
    await client.close();

    // Its time to live ends: the tunnel goes away by itself, and from the page.
    await item.waitFor({ state: 'detached', timeout: 30000 });
    assert.deepEqual(await (await fetch(api + '/server/list')).json(), []);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

// From a page on the endpoint's own origin: whether a WebSocket opens and echoes, offering the
// given subprotocols, and which one the endpoint selected.
async function echoFromBrowser(page, url, protocols) {
  return page.evaluate(async ([target, offered]) => {
    const socket = new WebSocket(target, offered);
    socket.binaryType = 'arraybuffer';
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve({ open: false, why: 'timed out' }), 15000);
      socket.onopen = () => socket.send(new Uint8Array([0, 1, 0x68, 0x69]));  // TCP, "hi"
      socket.onerror = () => {
        clearTimeout(timer);
        resolve({ open: false });
      };
      socket.onmessage = (event) => {
        clearTimeout(timer);
        const echoed = new TextDecoder().decode(event.data);
        resolve({ open: true, echoed, protocol: socket.protocol });
        socket.close(1000);
      };
    });
  }, [url, protocols]);
}

test('a tunnel secret: minted with one click, shown once, then asked of every browser',
  { timeout: 120000 }, async () => {
    const tunnelPort = await freePort();
    const url = `ws://127.0.0.1:${tunnelPort}/locked`;
    const added = await fetch(api + '/server/add', {
      method: 'POST',
      body: JSON.stringify({
        local: { host: '127.0.0.1', port: tunnelPort, path: 'locked' },
        remote: { host: '127.0.0.1', port: echo.address().port },
      }),
    });
    assert.equal(added.status, 200);
    const id = (await (await fetch(api + '/server/list')).json()).at(-1).id;

    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(api + '/resources/');
    const item = page.locator(`li.tunnel[data-id="${id}"]`);
    await item.waitFor();
    assert.equal(await item.locator('.lock').isVisible(), false);
    assert.equal(await item.locator('.unlock').isVisible(), false);

    await item.locator('.mint').click();
    const shown = item.locator('code[data-copy="token"]');
    await item.locator('.secret').waitFor({ state: 'visible' });
    const secret = await shown.textContent();
    assert.match(secret, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(await item.locator('code[data-copy="tcp"]').textContent(),
      `QUARL_TOKEN=${secret} quarl-client -L 'tcp://${echo.address().port}=${url}'`);
    // The refresh that shows the lock keeps the secret on screen until the operator is done.
    await item.locator('.lock').waitFor({ state: 'visible' });
    assert.equal(await shown.textContent(), secret);

    const client = await context.newPage();
    await client.goto(`http://127.0.0.1:${tunnelPort}/ping`);
    const b64url = Buffer.from(secret).toString('base64url');
    assert.equal((await echoFromBrowser(client, url, [])).open, false);
    assert.equal((await echoFromBrowser(client, url,
      ['quarl.tunnel', 'base64url.bearer.quarl.' + Buffer.from('wrong').toString('base64url')])).open,
    false);
    assert.deepEqual(await echoFromBrowser(client, url,
      ['quarl.tunnel', 'base64url.bearer.quarl.' + b64url]),
    { open: true, echoed: 'hi', protocol: 'quarl.tunnel' });

    await item.locator('.secret-done').click();
    await item.locator('.secret').waitFor({ state: 'hidden' });
    assert.equal(await shown.textContent(), '');
    assert.equal((await page.content()).includes(secret), false);

    page.once('dialog', (dialog) => dialog.accept());
    await item.locator('.unlock').click();
    await item.locator('.lock').waitFor({ state: 'hidden' });
    assert.equal((await echoFromBrowser(client, url, [])).open, true);
    await client.close();

    const stats = await (await fetch(api + '/server/stats')).json();
    assert.equal(stats[id].protected, false);
    await fetch(api + '/server/del/' + id, { method: 'POST' });
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

// A port nobody holds, from the tests' shared helper.
function unusedPort() {
  const ran = spawnSync('python3', [path.join(projectRoot, 'tests/support/ports.py')], {
    encoding: 'utf8',
  });
  return Number(ran.stdout.trim());
}

// An agent's control connection (docs/protocol.md), held open on a raw socket: the upgrade with
// the agent secret; the server registers the agent at its 101.
function connectAgent(port, urlPath, secret) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write(`GET /${urlPath} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
        'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
        'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: quarl.agent\r\n' +
        `Authorization: Bearer ${secret}\r\nQuarl-Agent: control\r\n\r\n`);
    });
    socket.once('data', (head) => {
      if (head.toString('latin1').startsWith('HTTP/1.1 101')) resolve(socket);
      else reject(new Error('agent refused: ' + head.toString('latin1').split('\r\n')[0]));
    });
    socket.once('error', reject);
  });
}

test('an agent tunnel: made with the form, its agents counted and listed', { timeout: 120000 },
  async () => {
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(api + '/resources/');
    const tunnelPort = unusedPort();
    await page.fill('input[name=localHost]', '127.0.0.1');
    await page.fill('input[name=localPort]', String(tunnelPort));
    await page.fill('input[name=localPath]', 'agents');
    await page.check('#remote-agent');
    assert.equal(await page.locator('input[name=remoteHost]').isDisabled(), true);
    await page.click('#add-submit');
    await page.locator('#add-message.ok', { hasText: 'Added' }).waitFor();
    const entry = (await (await fetch(api + '/server/list')).json()).at(-1);
    assert.deepEqual(entry.remote, { agent: true });
    const item = page.locator(`li.tunnel[data-id="${entry.id}"]`);
    await item.waitFor();
    assert.equal(await item.locator('.backend').textContent(), 'agent');
    await item.locator('.agent-count', { hasText: '(0)' }).waitFor();
    await item.locator('.agents summary').click();
    await item.locator('.agents-none').waitFor({ state: 'visible' });

    // The agent secret, minted from the page with the agent's command line and no client's.
    await item.locator('.mint-agent').click();
    await item.locator('.secret').waitFor({ state: 'visible' });
    const secret = await item.locator('code[data-copy="token"]').textContent();
    const agentUrl = `ws://127.0.0.1:${tunnelPort}/agents`;
    assert.equal(await item.locator('code[data-copy="agent"]').textContent(),
      `QUARL_AGENT_TOKEN=${secret} quarl-client -R '${agentUrl}=HOST:PORT'`);
    assert.equal(await item.locator('code[data-copy="tcp"]').isVisible(), false);
    assert.equal((await (await fetch(api + '/server/stats')).json())[entry.id].protected, false);
    await item.locator('.secret-done').click();
    const agent = await connectAgent(tunnelPort, 'agents', secret);
    const [listed] = await (await fetch(api + '/server/agents/' + entry.id)).json();
    // The agent_connected event refreshes the page.
    await item.locator('.agent-count', { hasText: '(1)' }).waitFor();
    await item.locator(`.agents tr[data-agent="${listed.agent}"]`).waitFor();
    assert.equal(await item.locator('.agents-none').isVisible(), false);
    agent.destroy();
    await item.locator('.agent-count', { hasText: '(0)' }).waitFor();

    // Unchecked, the form takes a backend address again.
    await page.uncheck('#remote-agent');
    assert.equal(await page.locator('input[name=remoteHost]').isDisabled(), false);
    await fetch(api + '/server/del/' + entry.id, { method: 'POST' });
    await item.waitFor({ state: 'detached' });
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

test('a server with a token: the dashboard asks for it and keeps it for the tab only',
  { timeout: 60000 }, async () => {
    const secret = 'dash-' + Math.random().toString(36).slice(2);
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    let output = '';
    const server = spawn(binary, [], {
      cwd: projectRoot,
      env: { ...process.env, QUARL_API_ADDR: `127.0.0.1:${port}`, QUARL_MODE: 'release',
             QUARL_API_TOKEN: secret },
    });
    server.stdout.on('data', (chunk) => { output += chunk; });
    server.stderr.on('data', (chunk) => { output += chunk; });
    try {
      await waitForPing(base);
      const page = await context.newPage();
      await page.goto(base + '/resources/');
      await page.locator('#token-panel').waitFor({ state: 'visible' });

      await page.fill('#token', 'wrong');
      await page.click('#token-form button[type=submit]');
      await page.locator('#token-hint', { hasText: 'refused' }).waitFor();

      await page.fill('#token', secret);
      await page.click('#token-form button[type=submit]');
      await page.locator('#token-panel').waitFor({ state: 'hidden' });
      await page.locator('#empty').waitFor({ state: 'visible' });

      const stored = await page.evaluate(() => ({
        session: Object.values(sessionStorage),
        local: Object.keys(localStorage).length,
        url: location.href,
        inputs: [...document.querySelectorAll('input')].map((input) => input.value),
      }));
      assert.deepEqual(stored.session, [secret]);
      assert.equal(stored.local, 0);
      assert.ok(!stored.url.includes(secret));
      assert.ok(!stored.inputs.includes(secret));
      await page.close();
    } finally {
      server.kill('SIGTERM');
      await new Promise((resolve) => server.once('exit', resolve));
    }
    writeFileSync(path.join(scratch, 'token-server.log'), output);
    assert.ok(output.includes('/server/stats'), 'the request log shows the dashboard polling');
    assert.ok(!output.includes(secret), 'the token never reaches the log');
  });
