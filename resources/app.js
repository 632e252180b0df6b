// The dashboard: lists tunnel servers with live figures, adds and deletes them and mints or
// removes their secrets through the management API of the server that serves this page. No dependencies, no build step.
'use strict';

(function () {
  const RefreshMs = 3000;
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
      item.querySelector('.unlock').addEventListener('click', () => unlock(entry.id, item));
      item.querySelector('.secret-done').addEventListener('click', () => hideSecret(item));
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
    item.querySelector('.backend').textContent =
      (figures && figures.backend) || entry.remote.host + ':' + entry.remote.port;
    item.querySelector('.id').textContent = entry.id;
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
    if (busy) return;
    busy = true;
    try {
      const [entries, stats] = await Promise.all([
        api('GET', '/server/list'),
        api('GET', '/server/stats'),
      ]);
      showToken(false);
      const keep = entries.map((entry) => renderTunnel(entry, stats[entry.id]));
      list.replaceChildren(...keep);
      empty.hidden = keep.length > 0;
      count.textContent = '(' + keep.length + ')';
      statusLine.textContent = 'Updated ' + new Date().toLocaleTimeString();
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
    }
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

  async function mint(id, item) {
    if (item.classList.contains('locked') &&
        !window.confirm('Replace the secret of ' + id + '?\n' +
                        'New connections with the old secret are refused; ' +
                        'connections open now keep running.')) {
      return;
    }
    const button = item.querySelector('.mint');
    button.disabled = true;
    try {
      const reply = await api('POST', '/server/auth/mint/' + encodeURIComponent(id));
      const minted = reply.data;
      const texts = { token: minted.token, ...minted.commands };
      for (const code of item.querySelectorAll('code[data-copy]')) {
        code.textContent = texts[code.dataset.copy] || '';
      }
      item.querySelector('.secret').hidden = false;
    } catch (error) {
      report('New secret', error);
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

  addForm.addEventListener('submit', async (event) => {
    event.preventDefault();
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
      remote: {
        host: String(form.get('remoteHost') || '').trim(),
        port: port('remotePort'),
      },
    };
    const submit = el('add-submit');
    submit.disabled = true;
    addMessage.textContent = '';
    addMessage.className = 'message';
    try {
      await api('POST', '/server/add', record);
      addMessage.textContent = 'Added ' + endpointUrl(record) + '.';
      addMessage.className = 'message ok';
      await refresh();
    } catch (error) {
      addMessage.textContent = error instanceof Unauthorized
        ? 'An API token is needed (see above).'
        : 'Could not add: ' + error.message;
      addMessage.className = 'message bad';
      if (error instanceof Unauthorized) refresh();
    } finally {
      submit.disabled = false;
    }
  });

  el('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const value = tokenInput.value.trim();
    if (value) sessionStorage.setItem(TokenKey, value);
    tokenInput.value = '';
    refresh();
  });

  el('token-forget').addEventListener('click', () => {
    sessionStorage.removeItem(TokenKey);
    tokenInput.value = '';
    refresh();
  });

  el('refresh').addEventListener('click', refresh);

  // Pause polling while the tab is hidden; catch up when it shows again.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      clearInterval(timer);
      timer = null;
    } else if (!timer) {
      refresh();
      timer = setInterval(refresh, RefreshMs);
    }
  });

  refresh();
  timer = setInterval(refresh, RefreshMs);
})();
