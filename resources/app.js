// The dashboard: lists tunnel servers with live figures and live connections, adds (after an
// optional check) and deletes them, mints or removes their secrets, and closes single
// connections, through the management API of the server that serves this page. It follows the
// server's event stream and refreshes when something happens. No dependencies, no build step.
'use strict';

(function () {
  // Figures of running relays move without events: refreshed this often while any relay runs,
  // or while the event stream is down.
  const RefreshMs = 3000;
  // Bursts of events (a thousand connections a second) cause one refresh per this interval.
  const EventRefreshMs = 300;
  const EventRetryMs = 2000;
  // Per tab only: the token must not outlive the tab or reach other tabs.
  const TokenKey = 'quarl.apiToken';

  const el = (id) => document.getElementById(id);
  const statusLine = el('status');
  const tokenPanel = el('token-panel');
  const tokenInput = el('token');
  const list = el('tunnels');
  const empty = el('empty');
  const count = el('tunnel-count');
  const addForm = el('add-form');
  const addMessage = el('add-message');
  const template = el('tunnel-template');

  let timer = null;
  let busy = false;
  let again = false;  // a refresh was asked for while one ran
  let eventsLive = false;
  let relaysRunning = false;
  let lastEventId = '';
  let eventStream = null;  // the AbortController of the stream being read
  let eventRefresh = null;
  const expiresAt = new Map();  // tunnel id -> Date.now() at which it expires

  function token() {
    return sessionStorage.getItem(TokenKey) || '';
  }

  class Unauthorized extends Error {}

  // One API call; the reply's JSON body, or an Error with the API's own message.
  async function api(method, path, body) {
    const headers = {};
    if (token()) headers.Authorization = 'Bearer ' + token();
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const reply = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
    const text = await reply.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch (_) {
      data = null;
    }
    if (reply.status === 401) throw new Unauthorized('unauthorized');
    const failed = !reply.ok || (data && data.status === 'error');
    if (failed) {
      const message = data && data.message ? data.message : text.trim() || reply.statusText;
      throw new Error(message || 'HTTP ' + reply.status);
    }
    return data;
  }

  function showToken(needed, why) {
    tokenPanel.hidden = !needed;
    if (needed) {
      el('token-hint').textContent = why;
      if (document.activeElement !== tokenInput) tokenInput.value = '';
    }
  }

  function formatBytes(n) {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let value = n;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return (unit === 0 ? String(value) : value.toFixed(value < 10 ? 2 : 1)) + ' ' + units[unit];
  }

  function formatCount(n) {
    return Number(n).toLocaleString('en-US');
  }

  function formatDuration(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
    if (s < 86400) return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
    return Math.floor(s / 86400) + 'd ' + Math.floor((s % 86400) / 3600) + 'h';
  }

  function showExpiry(item) {
    const at = expiresAt.get(item.dataset.id);
    const label = item.querySelector('.expiry');
    label.hidden = at === undefined;
    if (at !== undefined) label.textContent = 'expires in ' + formatDuration((at - Date.now()) / 1000);
  }

  function endpointUrl(entry) {
    const local = entry.local || {};
    const path = local.path || '';
    return (local.tls ? 'wss' : 'ws') + '://' + local.host + ':' + local.port + '/' + path;
  }

  function renderTunnel(entry, figures) {
    let item = list.querySelector('li[data-id="' + CSS.escape(entry.id) + '"]');
    if (!item) {
      item = template.content.firstElementChild.cloneNode(true);
      item.dataset.id = entry.id;
      item.querySelector('.delete').addEventListener('click', () => remove(entry.id, item));
      item.querySelector('.mint').addEventListener('click', () => mint(entry.id, item));
      item.querySelector('.mint-agent').addEventListener('click', () => mint(entry.id, item, 'agent'));
      item.querySelector('.unlock').addEventListener('click', () => unlock(entry.id, item));
      item.querySelector('.secret-done').addEventListener('click', () => hideSecret(item));
      item.querySelector('.conns').addEventListener('toggle', () => loadConns(entry.id, item));
      item.querySelector('.agents').addEventListener('toggle', () => loadAgents(entry.id, item));
      for (const code of item.querySelectorAll('code[data-copy]')) {
        code.addEventListener('click', () => copy(code));
      }
    }
    const locked = Boolean(figures && figures.protected);
    item.classList.toggle('locked', locked);
    item.querySelector('.lock').hidden = !locked;
    item.querySelector('.unlock').hidden = !locked;
    const url = (figures && figures.url) || endpointUrl(entry);
    const link = item.querySelector('.url');
    link.textContent = url;
    link.href = url.replace(/^ws/, 'http');
    const remote = entry.remote || {};
    item.querySelector('.backend').textContent = (figures && figures.backend) ||
      (remote.agent ? 'agent' : remote.unix ? 'unix:' + remote.unix : remote.host + ':' + remote.port);
    item.querySelector('.agents').hidden = !remote.agent;
    item.querySelector('.mint-agent').hidden = !remote.agent;
    if (figures && figures.agents_connected !== undefined) {
      item.querySelector('.agent-count').textContent = '(' + formatCount(figures.agents_connected) + ')';
    }
    item.querySelector('.id').textContent = entry.id;
    if (figures && figures.expires_in_seconds !== undefined) {
      expiresAt.set(entry.id, Date.now() + figures.expires_in_seconds * 1000);
    } else {
      expiresAt.delete(entry.id);
    }
    showExpiry(item);
    if (figures) {
      const running = figures.active_tcp_relays + figures.active_udp_relays;
      item.querySelector('.conn-count').textContent = '(' + formatCount(running) + ')';
    }
    for (const dd of item.querySelectorAll('dd[data-figure]')) {
      const raw = figures ? figures[dd.dataset.figure] : undefined;
      if (raw === undefined) continue;
      dd.dataset.value = String(raw);
      dd.textContent = dd.dataset.unit === 'bytes' ? formatBytes(raw) : formatCount(raw);
      dd.title = formatCount(raw) + (dd.dataset.unit === 'bytes' ? ' bytes' : '');
    }
    return item;
  }

  async function refresh() {
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      const [entries, stats] = await Promise.all([
        api('GET', '/server/list'),
        api('GET', '/server/stats'),
      ]);
      showToken(false);
      const keep = entries.map((entry) => renderTunnel(entry, stats[entry.id]));
      list.replaceChildren(...keep);
      relaysRunning = entries.some((entry) => {
        const figures = stats[entry.id];
        return figures && figures.active_tcp_relays + figures.active_udp_relays > 0;
      });
      for (const item of keep) {
        if (item.querySelector('.conns').open) loadConns(item.dataset.id, item);
        if (item.querySelector('.agents').open) loadAgents(item.dataset.id, item);
      }
      empty.hidden = keep.length > 0;
      count.textContent = '(' + keep.length + ')';
      statusLine.textContent = 'Updated ' + new Date().toLocaleTimeString() +
        (eventsLive ? ' · live' : '');
      statusLine.className = 'status ok';
    } catch (error) {
      if (error instanceof Unauthorized) {
        showToken(true, token()
          ? 'The token was refused. Enter the right one.'
          : 'This server asks for an API token.');
        statusLine.textContent = 'API token needed';
      } else {
        statusLine.textContent = 'Cannot reach the server: ' + error.message;
      }
      statusLine.className = 'status bad';
    } finally {
      busy = false;
      if (again) {
        again = false;
        refresh();
      }
    }
  }

  // The live connections of one tunnel, while its list is open.
  async function loadConns(id, item) {
    const details = item.querySelector('.conns');
    if (!details.open) return;
    try {
      const reply = await api('GET', '/server/conns/' + encodeURIComponent(id));
      const rows = reply.conns.map((conn) => {
        const row = document.createElement('tr');
        row.dataset.conn = conn.id;
        const client = conn.forwarded_for ? conn.forwarded_for + ' (via ' + conn.client + ')'
          : conn.client;
        const cells = [
          client,
          conn.protocol,
          new Date(conn.started_at).toLocaleTimeString(),
          formatBytes(conn.bytes_client_to_backend),
          formatBytes(conn.bytes_backend_to_client),
          new Date(conn.last_activity_at).toLocaleTimeString(),
        ];
        for (const text of cells) {
          const cell = document.createElement('td');
          cell.textContent = text;
          row.append(cell);
        }
        const action = document.createElement('td');
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'danger close-conn';
        button.textContent = 'Close';
        button.addEventListener('click', () => closeConn(id, conn, button));
        action.append(button);
        row.append(action);
        return row;
      });
      item.querySelector('.conns tbody').replaceChildren(...rows);
      item.querySelector('.conns table').hidden = rows.length === 0;
      item.querySelector('.conns-none').hidden = rows.length > 0;
    } catch (error) {
      report('Listing connections', error);
    }
  }

  // The agents of an agent tunnel, while its list is open; a fleet's other instances' agents
  // have no figures of this server's.
  async function loadAgents(id, item) {
    const details = item.querySelector('.agents');
    if (!details.open) return;
    try {
      const agents = await api('GET', '/server/agents/' + encodeURIComponent(id));
      const figure = (agent, key, format) => (agent[key] === undefined ? '–' : format(agent[key]));
      const rows = agents.map((agent) => {
        const row = document.createElement('tr');
        row.dataset.agent = agent.agent;
        const cells = [
          agent.agent,
          agent.instance === undefined ? agent.address
            : agent.address + ' (instance ' + agent.instance + ')',
          new Date(agent.since).toLocaleTimeString(),
          figure(agent, 'relays', formatCount),
          figure(agent, 'relays_total', formatCount),
          figure(agent, 'bytes_to_agent', formatBytes),
          figure(agent, 'bytes_from_agent', formatBytes),
        ];
        for (const text of cells) {
          const cell = document.createElement('td');
          cell.textContent = text;
          row.append(cell);
        }
        return row;
      });
      item.querySelector('.agents tbody').replaceChildren(...rows);
      item.querySelector('.agents table').hidden = rows.length === 0;
      item.querySelector('.agents-none').hidden = rows.length > 0;
    } catch (error) {
      report('Listing agents', error);
    }
  }

  async function closeConn(id, conn, button) {
    button.disabled = true;
    try {
      await api('POST', '/server/conns/close/' + encodeURIComponent(id) + '/' +
                encodeURIComponent(conn.id));
    } catch (error) {
      report('Closing the connection', error);
      button.disabled = false;
    }
    // The closed event refreshes the list.
  }

  // The server's event stream, read with fetch: an EventSource cannot present the API token.
  // Every event asks for one refresh soon; a dropped stream is resumed after the last event
  // seen.
  async function followEvents() {
    for (;;) {
      const controller = new AbortController();
      eventStream = controller;
      try {
        const headers = {};
        if (token()) headers.Authorization = 'Bearer ' + token();
        if (lastEventId) headers['Last-Event-ID'] = lastEventId;
        const reply = await fetch('/events', { headers, cache: 'no-store', signal: controller.signal });
        if (reply.ok && reply.body) {
          eventsLive = true;
          refreshSoon();
          const reader = reply.body.pipeThrough(new TextDecoderStream()).getReader();
          let pending = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            pending += value;
            let end;
            while ((end = pending.indexOf('\n\n')) >= 0) {
              onEvent(pending.slice(0, end));
              pending = pending.slice(end + 2);
            }
          }
        }
      } catch (_) {
        // dropped or aborted: connect again below
      }
      eventsLive = false;
      await new Promise((resolve) => setTimeout(resolve, controller.signal.aborted ? 0 : EventRetryMs));
    }
  }

  function onEvent(text) {
    for (const line of text.split('\n')) {
      if (line.startsWith('id: ')) lastEventId = line.slice(4);
    }
    refreshSoon();
  }

  function refreshSoon() {
    if (eventRefresh) return;
    eventRefresh = setTimeout(() => {
      eventRefresh = null;
      refresh();
    }, EventRefreshMs);
  }

  async function remove(id, item) {
    const url = item.querySelector('.url').textContent;
    if (!window.confirm('Delete tunnel server ' + id + ' (' + url + ')?\n' +
                        'Relays under way keep running until they end.')) {
      return;
    }
    const button = item.querySelector('.delete');
    button.disabled = true;
    try {
      await api('POST', '/server/del/' + encodeURIComponent(id));
      item.remove();
    } catch (error) {
      report('Delete', error);
    } finally {
      button.disabled = false;
      refresh();
    }
  }

  function report(what, error) {
    statusLine.textContent = what + ' failed: ' + error.message;
    statusLine.className = 'status bad';
  }

  // The secret is shown once, then only kept by whoever copied it.
  function hideSecret(item) {
    for (const code of item.querySelectorAll('code[data-copy]')) code.textContent = '';
    item.querySelector('.secret').hidden = true;
  }

  async function copy(code) {
    try {
      await navigator.clipboard.writeText(code.textContent);
      code.classList.add('copied');
      setTimeout(() => code.classList.remove('copied'), 1200);
    } catch (_) {
      // No clipboard outside secure contexts: select the text for a manual copy.
      window.getSelection().selectAllChildren(code);
    }
  }

  // The client secret, or with `role` 'agent' an agent tunnel's agent secret (the agents have a
  // secret of their own: the client secret never admits one).
  async function mint(id, item, role) {
    if (!role && item.classList.contains('locked') &&
        !window.confirm('Replace the secret of ' + id + '?\n' +
                        'New connections with the old secret are refused; ' +
                        'connections open now keep running.')) {
      return;
    }
    const button = item.querySelector(role ? '.mint-agent' : '.mint');
    button.disabled = true;
    try {
      const reply = await api('POST', '/server/auth/mint/' + encodeURIComponent(id) +
                              (role ? '?for=' + role : ''));
      const minted = reply.data;
      const texts = { token: minted.token, ...minted.commands };
      for (const code of item.querySelectorAll('code[data-copy]')) {
        code.textContent = texts[code.dataset.copy] || '';
        // Only the command lines this secret has.
        code.closest('div').hidden = code.textContent === '';
      }
      item.querySelector('.secret-for').textContent = role ? 'agent secret' : 'secret';
      item.querySelector('.secret').hidden = false;
    } catch (error) {
      report(role ? 'New agent secret' : 'New secret', error);
    } finally {
      button.disabled = false;
      refresh();
    }
  }

  async function unlock(id, item) {
    if (!window.confirm('Remove the secret of ' + id + '?\n' +
                        'Its endpoint then admits every client again.')) {
      return;
    }
    hideSecret(item);
    try {
      await api('POST', '/server/auth/del/' + encodeURIComponent(id));
    } catch (error) {
      report('Removing the secret', error);
    } finally {
      refresh();
    }
  }

  // The record the add form describes.
  function formRecord() {
    const form = new FormData(addForm);
    const port = (name) => {
      const text = String(form.get(name) || '').trim();
      return text === '' ? 0 : Number(text);
    };
    const record = {
      local: {
        tls: form.get('localTls') === 'on',
        host: String(form.get('localHost') || '').trim(),
        port: port('localPort'),
        path: String(form.get('localPath') || '').trim().replace(/^\/+/, ''),
      },
      remote: form.get('remoteAgent') === 'on' ? { agent: true } : {
        host: String(form.get('remoteHost') || '').trim(),
        port: port('remotePort'),
      },
    };
    const ttl = String(form.get('ttl') || '').trim();
    if (ttl) record.ttl = ttl;
    return record;
  }

  function addFailed(what, error) {
    addMessage.textContent = error instanceof Unauthorized
      ? 'An API token is needed (see above).'
      : what + ': ' + error.message;
    addMessage.className = 'message bad';
    if (error instanceof Unauthorized) refresh();
  }

  // Sends the form's record to `path` with `button` disabled meanwhile; `success` words the
  // reply. True when the API took it.
  async function sendRecord(button, path, failure, success) {
    const record = formRecord();
    button.disabled = true;
    addMessage.textContent = '';
    addMessage.className = 'message';
    try {
      const reply = await api('POST', path, record);
      addMessage.textContent = success(reply, record);
      addMessage.className = 'message ok';
      return true;
    } catch (error) {
      addFailed(failure, error);
      return false;
    } finally {
      button.disabled = false;
    }
  }

  el('add-check').addEventListener('click', () => sendRecord(
    el('add-check'), '/server/add?dry_run=1', 'Check failed', (reply, record) => {
      const plan = (reply && reply.data) || {};
      return 'Check passed: an add would serve ' + (plan.url || endpointUrl(record)) +
        '. Nothing was created.';
    }));

  // An agent tunnel has no backend address to give.
  el('remote-agent').addEventListener('change', (event) => {
    for (const name of ['remoteHost', 'remotePort']) addForm.elements[name].disabled = event.target.checked;
  });

  addForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const added = await sendRecord(el('add-submit'), '/server/add', 'Could not add',
      (_, record) => 'Added ' + endpointUrl(record) + '.');
    if (added) await refresh();
  });

  el('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const value = tokenInput.value.trim();
    if (value) sessionStorage.setItem(TokenKey, value);
    tokenInput.value = '';
    eventStream?.abort();  // reconnect with the token
    refresh();
  });

  el('token-forget').addEventListener('click', () => {
    sessionStorage.removeItem(TokenKey);
    tokenInput.value = '';
    eventStream?.abort();
    refresh();
  });

  el('refresh').addEventListener('click', refresh);

  // Events drive the refreshes; the figures of running relays, and a server whose stream is
  // down, are polled. Nothing is polled while the tab is hidden.
  function tick() {
    if (!eventsLive || relaysRunning) refresh();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      clearInterval(timer);
      timer = null;
    } else if (!timer) {
      refresh();
      timer = setInterval(tick, RefreshMs);
    }
  });

  setInterval(() => {
    for (const item of list.children) showExpiry(item);
  }, 1000);

  refresh();
  timer = setInterval(tick, RefreshMs);
  followEvents();
})();
