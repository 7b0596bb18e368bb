// The console page's script (served at /assets/console.js): the page's content security policy
// runs no inline script, so a text that slipped into the page as markup could not run either.
(function () {
  'use strict';

  const TAIL_LINES = 200;
  const BACKOFF_MIN = 500;
  const BACKOFF_MAX = 5000;
  const CONNECT_TIMEOUT_MS = 8000;
  const WELCOME_GRACE_MS = 3000;
  const PORTS_REFRESH_MS = 15000;
  const LS_PORT = 'zarv.port';
  const PROTO = 1;
  const JITTER_MIN = 0.85;
  const JITTER_MAX = 1.15;
  const SCROLLBACK = 10000;
  const CLOCK_TOLERANCE_MS = 2000;
  const MAX_NOTICES = 5;
  const NOTICE_MS = 5000;
  const ANNOUNCE_GAP_MS = 50;
  const REDRAW_MS = 1000;
  const NARROW_PX = 600;
  const TICKET_SLACK_MS = 2000;
  const TICKET_URGENT_MS = 15000;
  const TICKET_RETRY_MS = 8000;
  const EXPIRED_NOTICE_MS = 4000;

  const STATE_LABEL = {
    open: 'open', absent: 'absent', busy: 'busy', faulted: 'faulted', quarantined: 'quarantined',
    idle: 'idle', opening: 'opening…',
  };
  const CTL_NAMES = { 9: '\\t', 10: '\\n', 13: '\\r', 27: 'ESC', 127: 'DEL' };
  // Characters that hide or reorder the text around them: bidirectional controls, invisible
  // format characters and fillers, line and paragraph separators. The daemon marks the same
  // ones (a test holds the two tables equal). Sorted ranges, first and last.
  const HIDDEN = [
    [0x00ad, 0x00ad], [0x034f, 0x034f], [0x061c, 0x061c], [0x115f, 0x1160], [0x17b4, 0x17b5],
    [0x180b, 0x180f], [0x200b, 0x200f], [0x2028, 0x202e], [0x2060, 0x206f], [0x3164, 0x3164],
    [0xfeff, 0xfeff], [0xffa0, 0xffa0], [0xfff9, 0xfffb], [0x1bca0, 0x1bca3], [0x1d173, 0x1d17a],
    [0xe0000, 0xe007f],
  ];
  const KIND_TEXT = {
    exec: 'wants to run', send_line: 'wants to send a line', send_raw: 'wants to send raw bytes',
    ctrl: 'wants to send a control key', reset: 'wants to reset the device',
    floor: 'wants temporary control of the console', secret: 'needs a secret typed to the device',
  };
  const TOUCH_KEYS = {
    esc: [0x1b], tab: [0x09], up: [0x1b, 0x5b, 0x41], down: [0x1b, 0x5b, 0x42], intr: [0x03],
  };
  const THEMES = {
    dark: {
      background: '#0c0f14', foreground: '#d7dde6', cursor: '#7cb4ff', cursorAccent: '#0c0f14',
      selectionBackground: 'rgba(106,168,255,0.32)',
      black: '#1d222b', red: '#f26d6d', green: '#5fca7b', yellow: '#e3b553', blue: '#6aa8ff',
      magenta: '#c391f5', cyan: '#4fc7d6', white: '#c9d1db',
      brightBlack: '#606a7a', brightRed: '#ff8a8a', brightGreen: '#7ee39a', brightYellow: '#f5d37c',
      brightBlue: '#91bfff', brightMagenta: '#d7b0ff', brightCyan: '#7fdcea', brightWhite: '#f3f6fa',
    },
    light: {
      background: '#fbfbf9', foreground: '#1f2328', cursor: '#0a5bd8', cursorAccent: '#fbfbf9',
      selectionBackground: 'rgba(10,91,216,0.22)',
      black: '#1f2328', red: '#c4232f', green: '#1a7f37', yellow: '#8a6100', blue: '#0a5bd8',
      magenta: '#8b3fc4', cyan: '#0b7a86', white: '#6e7781',
      brightBlack: '#57606a', brightRed: '#d93a46', brightGreen: '#2a9a4a', brightYellow: '#9a6f00',
      brightBlue: '#2f74e0', brightMagenta: '#a052d6', brightCyan: '#138b98', brightWhite: '#8c959f',
    },
  };

  const S = {
    me: null, owner: false, frozen: false, pendingFreeze: null, ctrlMod: false, server: null,
    ports: new Map(), port: null,
    ws: null, welcomed: false, attachSent: false, attached: false, resuming: false,
    cursorPort: null, shownEnd: null, head: 0, historyWrites: 0, atLineStart: true,
    backoff: BACKOFF_MIN, reconnectTimer: 0, everConnected: false, authFailed: false, versionMismatch: false,
    droppedNote: false, floorNote: false, notOpenNote: false,
    portsReqSeq: 0, wsEventSeq: 0, portWsSeq: new Map(), frozenWsSeq: 0,
    tickets: new Map(), serverOffsetMs: 0,
  };

  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  };
  const coarse = window.matchMedia('(pointer: coarse)');
  const lightScheme = window.matchMedia('(prefers-color-scheme: light)');
  const narrow = window.matchMedia('(max-width: ' + NARROW_PX + 'px)');
  const utf8 = new TextEncoder();
  let term = null;
  let fit = null;
  let selectStale = false;
  let resetFor = null;

  // ---- small helpers ----------------------------------------------------------------

  function isHidden(c) {
    for (const [first, last] of HIDDEN) {
      if (c < first) return false;
      if (c <= last) return true;
    }
    return false;
  }

  // The mark of a character that must not reach the eye as itself, or null.
  function ctlMark(c) {
    if (CTL_NAMES[c]) return CTL_NAMES[c];
    if (c < 0x20) return '^' + String.fromCharCode(c + 0x40);
    if (c >= 0x80 && c <= 0x9f) return '\\x' + c.toString(16);
    if (c > 0x9f && isHidden(c)) return '\\u{' + c.toString(16) + '}';
    return null;
  }

  // Agent- or device-controlled text as nodes: control and hidden characters become outlined
  // marks, and a line feed also breaks the line. Never parsed as HTML.
  function visible(text) {
    const frag = document.createDocumentFragment();
    let run = '';
    for (const ch of String(text)) {
      const mark = ctlMark(ch.codePointAt(0));
      if (mark === null) { run += ch; continue; }
      if (run) { frag.append(run); run = ''; }
      frag.append(el('span', 'ctl', mark));
      if (ch === '\n') frag.append(el('br'));
    }
    if (run) frag.append(run);
    return frag;
  }

  function visibleText(text) {
    let out = '';
    for (const ch of String(text)) {
      const mark = ctlMark(ch.codePointAt(0));
      out += mark === null ? ch : mark;
    }
    return out;
  }

  function fmtBytes(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  function fmtLeft(ms) {
    const s = Math.max(0, Math.ceil(ms / 1000)) || 0;
    const two = (n) => String(n).padStart(2, '0');
    if (s >= 3600) return Math.floor(s / 3600) + 'h ' + two(Math.floor((s % 3600) / 60)) + 'm';
    return Math.floor(s / 60) + ':' + two(s % 60);
  }

  function serverNow() { return Date.now() + S.serverOffsetMs; }

  function stateOf(state) {
    let key = 'unknown';
    if (typeof state === 'string') key = state;
    else if (state && typeof state.state === 'string') key = state.state;
    const label = Object.prototype.hasOwnProperty.call(STATE_LABEL, key) ? STATE_LABEL[key] : key;
    let detail = '';
    if (state && typeof state === 'object') {
      if (Array.isArray(state.holders) && state.holders.length) detail = 'held by ' + visibleText(state.holders.join(', '));
      else if (typeof state.error === 'string') detail = visibleText(state.error);
    }
    return { key, label, detail };
  }

  function agentName(name, fallback) {
    return typeof name === 'string' && name ? visibleText(name) : fallback;
  }

  function focusTerm() {
    if (term && !coarse.matches) term.focus();
  }

  function toast(content, kind, ms) {
    kind = kind || 'info';
    if (ms == null) ms = NOTICE_MS;
    const text = typeof content === 'string' ? content : content.textContent;
    const key = kind + '|' + text;
    const old = notices.get(key);
    if (old) {
      old.count += 1;
      old.times.textContent = '×' + old.count;
      old.times.hidden = false;
      clearTimeout(old.timer);
      old.timer = setTimeout(() => dropNotice(old), ms);
      return;
    }
    const n = { key, count: 1, el: el('div', 'notice ' + kind), times: el('span', 'times') };
    if (kind === 'error') n.el.setAttribute('role', 'alert');
    const body = el('span', 'body');
    if (typeof content === 'string') body.textContent = content; else body.append(content);
    n.times.hidden = true;
    body.append(n.times);
    const close = el('button', null, '×');
    close.type = 'button';
    close.setAttribute('aria-label', 'Dismiss');
    n.el.append(body, close);
    n.el.addEventListener('click', () => dropNotice(n));
    $('notices').append(n.el);
    notices.set(key, n);
    while (notices.size > MAX_NOTICES) dropNotice(notices.values().next().value);
    n.timer = setTimeout(() => dropNotice(n), ms);
  }
  const notices = new Map();
  function dropNotice(n) {
    clearTimeout(n.timer);
    n.el.remove();
    if (notices.get(n.key) === n) notices.delete(n.key);
  }

  function announce(text) {
    const region = $('announcer');
    region.textContent = '';
    setTimeout(() => { region.textContent = text; }, ANNOUNCE_GAP_MS);
  }

  function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

  async function getJSON(url) {
    const r = await fetch(url, { credentials: 'same-origin', cache: 'no-store', headers: { Accept: 'application/json' } });
    const date = Date.parse(r.headers.get('Date') || '');
    if (Number.isFinite(date)) {
      const diff = date - Date.now();
      S.serverOffsetMs = Math.abs(diff) <= CLOCK_TOLERANCE_MS ? 0 : diff;
    }
    if (!r.ok) {
      const err = new Error(url + ': HTTP ' + r.status);
      err.status = r.status;
      throw err;
    }
    return r.json();
  }

  function isAuthError(e) { return !!e && (e.status === 401 || e.status === 403); }

  function lsGet() { try { return window.localStorage.getItem(LS_PORT); } catch (e) { return null; } }
  function lsSet(v) { try { window.localStorage.setItem(LS_PORT, v); } catch (e) { /* storage off */ } }

  // ---- port list, selector and status ------------------------------------------------

  function pickInitialPort() {
    const saved = lsGet();
    if (saved && S.ports.has(saved)) return saved;
    for (const [name, p] of S.ports) if (stateOf(p.state).key === 'open') return name;
    const first = S.ports.keys().next();
    return first.done ? null : first.value;
  }

  async function refreshPorts() {
    const seq = ++S.portsReqSeq;
    const since = S.wsEventSeq;
    let answer;
    try {
      answer = await getJSON('/api/ports');
    } catch (e) {
      if (isAuthError(e)) authFailed();
      return;
    }
    if (seq !== S.portsReqSeq) return;
    const list = Array.isArray(answer) ? answer : (answer && Array.isArray(answer.ports) ? answer.ports : []);
    const newer = (name) => (S.portWsSeq.get(name) || 0) > since;
    const next = new Map();
    let sawFrozen = false;
    let anyFrozen = false;
    for (const p of list) {
      if (!p || typeof p.name !== 'string') continue;
      const known = S.ports.get(p.name);
      next.set(p.name, known && newer(p.name) ? Object.assign({}, p, known) : p);
      if (typeof p.frozen === 'boolean') { sawFrozen = true; anyFrozen = anyFrozen || p.frozen; }
    }
    for (const [name, p] of S.ports) if (!next.has(name) && newer(name)) next.set(name, p);
    S.ports = next;
    if (sawFrozen && !(S.frozenWsSeq > since)) S.frozen = anyFrozen;
    const cur = S.port ? S.ports.get(S.port) : null;
    if (cur && stateOf(cur.state).key === 'open') S.notOpenNote = false;
    if (!S.port && S.ports.size && S.welcomed) {
      selectPort(pickInitialPort());
      renderSelect();
    } else {
      renderSelect();
      renderStatus();
    }
  }

  function upsertPort(p) {
    if (!p || typeof p.name !== 'string') return;
    const known = S.ports.get(p.name);
    if (!known) {
      S.ports.set(p.name, Object.assign({}, p));
      renderSelect();
      return;
    }
    Object.assign(known, p);
    for (const o of $('portSel').options) if (o.value === p.name) o.textContent = optionText(p.name, known);
  }

  function optionText(name, p) { return name + ' — ' + stateOf(p.state).label; }

  function renderSelect() {
    const sel = $('portSel');
    if (document.activeElement === sel) { selectStale = true; return; }
    selectStale = false;
    const entries = [...S.ports.entries()];
    if (S.port && !S.ports.has(S.port)) entries.push([S.port, { name: S.port, configured: true, state: 'unknown' }]);
    sel.textContent = '';
    if (!entries.length) {
      const o = el('option', null, 'no ports');
      o.value = '';
      sel.append(o);
      sel.disabled = true;
      return;
    }
    const option = ([name, p]) => {
      const o = el('option', null, optionText(name, p));
      o.value = name;
      o.selected = name === S.port;
      return o;
    };
    const detected = entries.filter(([, p]) => p.configured === false);
    const configured = entries.filter(([, p]) => p.configured !== false);
    if (detected.length && configured.length) {
      for (const [label, group] of [['Configured', configured], ['Detected', detected]]) {
        const g = el('optgroup');
        g.label = label;
        group.forEach((e) => g.append(option(e)));
        sel.append(g);
      }
    } else {
      entries.forEach((e) => sel.append(option(e)));
    }
    sel.disabled = false;
    if (S.port) sel.value = S.port;
  }

  function renderStatus() {
    const p = S.port ? S.ports.get(S.port) : null;
    const st = stateOf(p ? p.state : undefined);
    const label = p ? st.label : (S.port ? 'unknown' : 'no port');
    const detail = p ? st.detail : '';
    $('dot').dataset.state = p ? st.key : 'unknown';
    $('stateLabel').textContent = label;
    $('stateDetail').textContent = detail;
    $('stateDetail').title = detail;
    let tip = '';
    if (p) {
      tip = 'Port state: ' + label + (detail ? ' (' + detail + ')' : '');
      if (typeof p.clients === 'number') tip += ' · ' + p.clients + (p.clients === 1 ? ' client' : ' clients');
    }
    $('stateGroup').title = tip;
    const ident = $('ident');
    // The device's own strings: a chip outside the table names itself.
    const identity = p && p.identity ? visibleText(p.identity) : '';
    ident.textContent = identity;
    ident.title = p ? identity + '\n' + (p.node ? 'device ' + visibleText(p.node) : 'no device node') : '';
    const baud = $('baud');
    baud.hidden = !(p && p.baud);
    baud.textContent = p && p.baud ? String(p.baud) : '';
    baud.title = p && p.baud ? p.baud + ' baud' : '';
    const ctx = $('ctx');
    const context = p && typeof p.context === 'string' ? visibleText(p.context) : '';
    ctx.hidden = !context;
    ctx.textContent = context;
    ctx.dataset.ctx = context;
    ctx.title = context ? 'Detected console context: ' + context : '';
    renderFloor();
    renderControls();
    renderTitle();
  }

  function selectedMode() {
    const p = S.port ? S.ports.get(S.port) : null;
    return p && p.mode && typeof p.mode === 'object' ? p.mode : { kind: 'shared' };
  }

  function renderFloor() {
    const mode = selectedMode();
    const chip = $('floor');
    const take = $('takeBack');
    if (mode.kind === 'delegated') {
      const name = agentName(mode.agent, 'agent');
      const hasUntil = typeof mode.until === 'number';
      chip.textContent = name + ' is driving' + (hasUntil ? ' · ' + fmtLeft(mode.until * 1000 - serverNow()) : '');
      chip.title = 'Floor delegated to ' + name +
        (hasUntil ? ' until ' + new Date(mode.until * 1000 - S.serverOffsetMs).toLocaleTimeString() : '');
      chip.classList.add('delegated');
      take.hidden = false;
      take.setAttribute('aria-label', 'Take back the floor from ' + name);
    } else {
      chip.textContent = typeof mode.kind === 'string' && mode.kind ? mode.kind : 'shared';
      chip.title = mode.kind === 'observe' ? 'Floor mode: observe' : 'Floor mode: shared between you and agents';
      chip.classList.remove('delegated');
      take.hidden = true;
      S.floorNote = false;
    }
    $('frozenChip').hidden = !S.frozen;
    const fb = $('freezeBtn');
    fb.textContent = S.frozen ? 'Thaw' : 'Freeze all';
    fb.setAttribute('aria-pressed', S.frozen ? 'true' : 'false');
    fb.setAttribute('aria-label', S.frozen ? 'Thaw agent activity' : 'Freeze all agent activity');
  }

  function renderControls() {
    const up = wsOpen() && S.welcomed;
    const live = wsOpen() && S.attached;
    const scoped = !!(S.me && S.me.scoped);
    $('breakBtn').disabled = !live;
    $('resetBtn').disabled = !live;
    $('freezeBtn').hidden = scoped;
    $('freezeBtn').disabled = scoped || !up;
    $('takeBack').disabled = !up;
    document.body.classList.toggle('down', !up);
  }

  function renderTitle() {
    const n = S.tickets.size;
    document.title = (n > 0 ? '(' + n + ') ' : '') + (S.port ? S.port + ' · Zarv' : 'Zarv');
  }

  function setConn(kind) {
    const conn = $('conn');
    if (kind === 'online') {
      conn.hidden = true;
    } else {
      conn.hidden = false;
      $('connText').textContent = kind === 'auth' ? 'signed out' : kind === 'version' ? 'version mismatch — reload'
        : kind === 'reconnecting' ? 'reconnecting…' : 'connecting…';
      conn.classList.toggle('final', kind === 'auth' || kind === 'version');
    }
    renderControls();
  }

  // The page stops trying to connect (no sign-in, or another version of Zarv) and shows why.
  function giveUp(conn) {
    clearTimeout(S.reconnectTimer);
    S.reconnectTimer = 0;
    dropSocket();
    S.attached = false;
    S.welcomed = false;
    clearTickets();
    setConn(conn);
  }

  function authFailed() {
    if (S.authFailed) return;
    S.authFailed = true;
    giveUp('auth');
    $('signin').hidden = false;
    if (!coarse.matches) $('tokenField').focus();
  }

  // ---- connection ---------------------------------------------------------------------

  function wsURL() { return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws'; }
  function wsOpen() { return !!S.ws && S.ws.readyState === WebSocket.OPEN; }
  function isLive() { return wsOpen() && S.attached; }

  // Forget the current socket before closing it, so that its close does not reconnect.
  function dropSocket() {
    const ws = S.ws;
    S.ws = null;
    if (ws) { try { ws.close(); } catch (e) { /* already closing */ } }
  }

  function send(req) {
    if (!wsOpen()) {
      toast('Not connected.', 'warn', 3000);
      return false;
    }
    S.ws.send(JSON.stringify(req));
    return true;
  }

  function connect() {
    clearTimeout(S.reconnectTimer);
    S.reconnectTimer = 0;
    if (S.ws || S.authFailed || S.versionMismatch) return;
    setConn(S.everConnected ? 'reconnecting' : 'connecting');
    let ws;
    try {
      ws = new WebSocket(wsURL());
    } catch (e) {
      scheduleReconnect();
      return;
    }
    ws.binaryType = 'arraybuffer';
    S.ws = ws;
    S.welcomed = false;
    S.attachSent = false;
    S.attached = false;
    let opened = false;
    let welcomeTimer = 0;
    const connectTimer = setTimeout(() => {
      if (ws.readyState === WebSocket.CONNECTING) ws.close();
    }, CONNECT_TIMEOUT_MS);
    ws.onopen = () => {
      if (S.ws !== ws) return;
      opened = true;
      clearTimeout(connectTimer);
      welcomeTimer = setTimeout(() => {
        if (S.ws === ws && !S.welcomed) ws.close();
      }, WELCOME_GRACE_MS);
      renderControls();
    };
    ws.onmessage = (ev) => {
      if (S.ws !== ws) return;
      if (typeof ev.data === 'string') {
        let m;
        try { m = JSON.parse(ev.data); } catch (e) { console.warn('zarv: bad JSON frame'); return; }
        if (m && typeof m === 'object' && typeof m.type === 'string') handle(m);
      } else if (ev.data instanceof ArrayBuffer) {
        onBinary(ev.data);
      }
    };
    ws.onclose = () => {
      clearTimeout(connectTimer);
      clearTimeout(welcomeTimer);
      if (S.ws !== ws) return;
      S.ws = null;
      clearTickets();
      S.welcomed = false;
      S.attached = false;
      S.attachSent = false;
      S.pendingFreeze = null;
      if (S.authFailed || S.versionMismatch) { renderControls(); return; }
      setConn('reconnecting');
      scheduleReconnect();
      // A socket that never opened may mean an expired sign-in: the upgrade's 401 is not visible here.
      if (!opened) getJSON('/api/whoami').catch((e) => { if (isAuthError(e)) authFailed(); });
    };
  }

  function scheduleReconnect() {
    if (S.reconnectTimer || S.authFailed || S.versionMismatch) return;
    const factor = JITTER_MIN + Math.random() * (JITTER_MAX - JITTER_MIN);
    const delay = Math.min(BACKOFF_MAX, Math.max(BACKOFF_MIN, S.backoff * factor));
    S.backoff = Math.min(BACKOFF_MAX, S.backoff * 2);
    S.reconnectTimer = setTimeout(() => { S.reconnectTimer = 0; connect(); }, delay);
  }

  function reconnectNow() {
    if (S.ws || S.authFailed || S.versionMismatch || !S.me) return;
    S.backoff = BACKOFF_MIN;
    connect();
  }

  function handle(m) {
    switch (m.type) {
      case 'welcome': onWelcome(m); break;
      case 'attached': onAttached(m); break;
      case 'port_state': onPortState(m); break;
      case 'skipped': onSkipped(m); break;
      case 'ticket': addTicket(m.ticket); break;
      case 'ticket_closed': closeTicket(m.ticket, m.outcome); break;
      case 'floor': onFloor(m); break;
      case 'agent_activity': onActivity(m); break;
      case 'ok': onOk(); break;
      case 'error': onError(m); break;
      default: console.debug('zarv: unhandled message', m.type);
    }
  }

  function onWelcome(m) {
    if (S.welcomed) return;
    if (m.proto !== PROTO) {
      S.versionMismatch = true;
      giveUp('version');
      toast('This page and Zarv use different versions. Update Zarv and reload the page.', 'error', 600000);
      return;
    }
    S.welcomed = true;
    S.server = m;
    S.backoff = BACKOFF_MIN;
    const again = S.everConnected;
    S.everConnected = true;
    if (m.version != null) {
      $('who').title = (S.me ? S.me.name + ' (' + S.me.role + ')\n' : '') + 'zarvd ' + m.version +
        (m.pid != null ? ' · pid ' + m.pid : '');
    }
    setConn('online');
    if (S.port) attach();
    else termReset('No serial ports available.');
    if (again || S.ports.size === 0) refreshPorts();
  }

  function attach() {
    if (!S.port || !wsOpen()) return;
    S.resuming = S.shownEnd != null && S.cursorPort === S.port;
    S.attached = false;
    S.attachSent = true;
    send({
      type: 'attach', port: S.port,
      from: S.resuming ? { kind: 'cursor', value: S.shownEnd } : { kind: 'tail_lines', value: TAIL_LINES },
      read_only: !S.owner,
    });
    renderControls();
  }

  function selectPort(name) {
    if (!name || name === S.port) return;
    S.port = name;
    S.notOpenNote = false;
    S.floorNote = false;
    lsSet(name);
    const up = wsOpen() && S.welcomed;
    if (up) {
      if (S.attachSent) send({ type: 'detach' });
      S.attached = false;
      S.attachSent = false;
    }
    termReset('attaching to ' + name + '…');
    S.cursorPort = null;
    S.shownEnd = null;
    if (up) attach();
    renderSelect();
    renderStatus();
  }

  // A port, floor or freeze state that came over the socket; counted so that an older HTTP
  // port list does not overwrite it.
  function noteWsPort(p) {
    const seq = ++S.wsEventSeq;
    S.portWsSeq.set(p.name, seq);
    if (typeof p.frozen === 'boolean') {
      S.frozen = p.frozen;
      S.frozenWsSeq = seq;
    }
  }

  function num(v) { return typeof v === 'number' && Number.isFinite(v) ? v : NaN; }

  function onAttached(m) {
    const p = m.port;
    if (p && typeof p.name === 'string') {
      noteWsPort(p);
      upsertPort(p);
    }
    if (!p || p.name !== S.port) {
      S.attached = false;
      renderControls();
      return;
    }
    const from = num(m.from);
    const head = num(m.head);
    if (S.resuming && S.cursorPort === S.port && S.shownEnd != null) {
      if (from > S.shownEnd) {
        termNote(fmtBytes(from - S.shownEnd) + ' missed while disconnected');
        S.shownEnd = from;
      }
    } else {
      termReset();
      S.cursorPort = S.port;
      S.shownEnd = Number.isNaN(from) ? 0 : from;
    }
    S.head = Number.isNaN(head) ? 0 : head;
    S.attached = true;
    S.resuming = false;
    S.droppedNote = false;
    if (stateOf(S.ports.get(S.port).state).key === 'open') S.notOpenNote = false;
    renderStatus();
  }

  function onBinary(buf) {
    if (!S.attached || buf.byteLength < 8) return;
    const view = new DataView(buf);
    const cursor = view.getUint32(0) * 4294967296 + view.getUint32(4);
    let bytes = new Uint8Array(buf, 8);
    if (!bytes.length) return;
    let start = cursor;
    const end = cursor + bytes.length;
    if (S.shownEnd != null) {
      if (end <= S.shownEnd) return;
      if (start > S.shownEnd) {
        termNote(fmtBytes(start - S.shownEnd) + ' not received');
      } else if (start < S.shownEnd) {
        bytes = bytes.subarray(S.shownEnd - start);
        start = S.shownEnd;
      }
    }
    writeBytes(bytes, start < S.head);
    S.shownEnd = end;
  }

  // The device's bytes become text here, as in the terminal console: a sequence that is not
  // UTF-8 shows as U+FFFD (the emulator would drop it), and a character split between two
  // chunks stays whole. A byte order mark is the device's, kept.
  const newDecoder = () => new TextDecoder('utf-8', { fatal: false, ignoreBOM: true });
  let decoder = newDecoder();

  function writeBytes(bytes, history) {
    S.atLineStart = bytes[bytes.length - 1] === 0x0a;
    const text = decoder.decode(bytes, { stream: true });
    if (history) {
      S.historyWrites += 1;
      term.write(text, () => { S.historyWrites -= 1; });
    } else {
      term.write(text);
    }
  }

  // Before a gap in the output: a character cut short by it shows as U+FFFD.
  function endText() {
    const rest = decoder.decode();
    if (rest) term.write(rest);
  }

  function termNote(text) {
    endText();
    term.write((S.atLineStart ? '' : '\r\n') + '\x1b[0;2;33m── ' + text + ' ──\x1b[0m\r\n');
    S.atLineStart = true;
  }

  function termReset(line) {
    decoder = newDecoder();
    term.write('\x1bc' + (line ? '\x1b[2m' + line + '\x1b[0m\r\n' : ''));
    S.atLineStart = true;
  }

  function onSkipped(m) {
    if (!S.attached) return;
    const from = num(m.from);
    const to = num(m.to);
    if (!(to > from)) return;
    if (S.shownEnd != null && to <= S.shownEnd) return;
    const start = S.shownEnd != null ? Math.max(from, S.shownEnd) : from;
    termNote(fmtBytes(to - start) + ' skipped');
    S.shownEnd = to;
  }

  function onPortState(m) {
    const p = m.port;
    if (!p || typeof p.name !== 'string') return;
    noteWsPort(p);
    upsertPort(p);
    if (p.name === S.port) {
      if (stateOf(S.ports.get(p.name).state).key === 'open') S.notOpenNote = false;
      renderStatus();
    } else if (typeof p.frozen === 'boolean') {
      renderFloor();
    }
  }

  function onFloor(m) {
    const seq = ++S.wsEventSeq;
    const hasFrozen = typeof m.frozen === 'boolean';
    if (hasFrozen) {
      S.frozen = m.frozen;
      S.frozenWsSeq = seq;
      S.pendingFreeze = null;
    }
    const mode = m.mode && typeof m.mode === 'object' ? m.mode : { kind: 'shared' };
    const known = typeof m.port === 'string' ? S.ports.get(m.port) : null;
    if (known) {
      S.portWsSeq.set(m.port, seq);
      known.mode = mode;
      if (hasFrozen) known.frozen = m.frozen;
    }
    if (S.port && m.port === S.port) {
      renderFloor();
      if (mode.kind === 'delegated') announce(agentName(mode.agent, 'An agent') + ' is now driving ' + S.port);
    } else if (hasFrozen) {
      renderFloor();
    }
  }

  function onActivity(m) {
    const frag = document.createDocumentFragment();
    if (typeof m.port === 'string' && m.port && m.port !== S.port) frag.append(m.port + ': ');
    frag.append(el('b', null, agentName(m.principal, 'agent')), ' ▶ ');
    const what = m.payload != null && m.payload !== '' ? m.payload : (m.kind != null ? m.kind : '');
    frag.append(visible(what));
    toast(frag, 'agent', 4000);
  }

  function onOk() {
    if (S.pendingFreeze === null) return;
    S.frozen = S.pendingFreeze;
    S.frozenWsSeq = ++S.wsEventSeq;
    S.pendingFreeze = null;
    renderFloor();
  }

  function onError(m) {
    S.pendingFreeze = null;
    for (const rec of S.tickets.values()) clearBusy(rec);
    toast(typeof m.message === 'string' && m.message ? visibleText(m.message) : 'error', 'error', 7000);
  }

  // ---- keystrokes ---------------------------------------------------------------------

  function sendInput(bytes) {
    if (!S.owner) return;
    // Replayed history may hold terminal queries; the terminal's answers must not reach the device.
    if (S.historyWrites > 0) return;
    if (!isLive()) {
      if (!S.droppedNote) {
        S.droppedNote = true;
        toast('Not connected — keystrokes typed now are dropped, not queued.', 'warn', 6000);
      }
      return;
    }
    const p = S.ports.get(S.port);
    const mode = selectedMode();
    if (mode.kind === 'delegated') {
      if (!S.floorNote) {
        S.floorNote = true;
        toast(agentName(mode.agent, 'An agent') + ' is driving — press Take back to type.', 'warn', 6000);
      }
      return;
    }
    if (p) {
      const st = stateOf(p.state);
      if (st.key !== 'open') {
        if (!S.notOpenNote) {
          S.notOpenNote = true;
          toast('Port ' + S.port + ' is ' + st.label + ' — keystrokes are not sent until it is open.', 'warn', 6000);
        }
        return;
      }
    }
    const msg = new Uint8Array(8 + bytes.length);
    msg.set(bytes, 8);
    S.ws.send(msg);
  }

  function applyCtrlMod(text) {
    setCtrlMod(false);
    if (text.length === 1) {
      const c = text.charCodeAt(0);
      if (c >= 0x40 && c <= 0x5f) return String.fromCharCode(c - 0x40);
      if (c >= 0x61 && c <= 0x7a) return String.fromCharCode(c - 0x60);
      if (text === '?') return '\x7f';
    }
    return text;
  }

  function setCtrlMod(on) {
    S.ctrlMod = on;
    $('ctrlKey').setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  // ---- approvals ----------------------------------------------------------------------

  function kindText(kind) {
    return Object.prototype.hasOwnProperty.call(KIND_TEXT, kind) ? KIND_TEXT[kind] : 'requests ' + visibleText(kind);
  }

  function ticketDeadline(t) {
    if (typeof t.expires !== 'number' || !Number.isFinite(t.expires)) return null;
    let deadline = t.expires * 1000 - S.serverOffsetMs;
    const ttl = (t.expires - t.created) * 1000;
    const now = Date.now();
    // A clock difference must never make a ticket look longer-lived than it is.
    if (ttl > 0 && deadline - now > ttl + TICKET_SLACK_MS) deadline = now + ttl;
    return deadline;
  }

  function hasPayload(t) { return t.payload != null && t.payload !== ''; }

  function addTicket(t) {
    if (!t || typeof t !== 'object' || t.id == null || S.tickets.has(t.id)) return;
    const rec = {
      t, deadline: ticketDeadline(t), ttl: (t.expires - t.created) * 1000, el: null, countEl: null,
      barFill: null, buttons: [], input: null, busy: false, busyTimer: 0,
    };
    buildTicket(rec);
    S.tickets.set(t.id, rec);
    $('ticketList').append(rec.el);
    updateCountdown(rec, Date.now());
    renderApprovals();
    renderTitle();
    announce('Approval requested: ' + agentName(t.principal, 'agent') + ' ' + kindText(t.kind) +
      (hasPayload(t) ? ': ' + visibleText(t.payload) : '') + '. Alt+Shift+A to focus.');
  }

  let ticketSeq = 0;
  function buildTicket(rec) {
    const t = rec.t;
    const principal = agentName(t.principal, 'agent');
    const label = principal + (hasPayload(t) ? ' — ' + visibleText(t.payload) : '');
    const card = el('article', ('ticket ' + String(t.kind).replace(/[^A-Za-z_]/g, '')).trim());
    const head = el('div', 'thead');
    const headLabel = el('span', 'label');
    headLabel.id = 'ticket-head-' + (++ticketSeq);
    headLabel.append(el('span', 'principal', principal), ' ', el('span', 'kind', kindText(t.kind)));
    const where = [t.port, t.context].filter((x) => typeof x === 'string' && x).map(visibleText).join(' · ');
    if (where) headLabel.append(el('span', 'where', ' on ' + where));
    rec.countEl = el('span', 'count');
    head.append(headLabel, rec.countEl);
    card.setAttribute('aria-labelledby', headLabel.id);
    card.append(head);
    if (hasPayload(t)) {
      const payload = el('div', 'payload');
      payload.append(visible(t.payload));
      card.append(payload);
    }
    const actions = el('div', 'actions');
    const button = (text, cls, action, decision) => {
      const b = el('button', cls, text);
      b.type = 'button';
      b.setAttribute('aria-label', action + ': ' + label);
      if (decision) b.addEventListener('click', () => decide(rec, decision));
      rec.buttons.push(b);
      actions.append(b);
      return b;
    };
    if (!S.owner) {
      actions.append(el('span', 'muted', 'Waiting for an owner to decide.'));
    } else if (t.kind === 'secret') {
      const input = el('input');
      input.type = 'password';
      input.placeholder = 'Typed straight to the device';
      input.autocomplete = 'off';
      input.spellcheck = false;
      input.setAttribute('autocapitalize', 'off');
      input.setAttribute('autocorrect', 'off');
      input.setAttribute('data-1p-ignore', '');
      input.setAttribute('data-lpignore', 'true');
      input.setAttribute('aria-label', 'Secret requested by ' + label);
      rec.input = input;
      actions.append(input);
      const sendBtn = el('button', 'primary', 'Send');
      sendBtn.type = 'button';
      sendBtn.disabled = true;
      sendBtn.setAttribute('aria-label', 'Send secret to the device for ' + label);
      sendBtn.addEventListener('click', () => sendSecret(rec));
      rec.buttons.push(sendBtn);
      actions.append(sendBtn);
      const decline = el('button', 'danger', 'Decline');
      decline.type = 'button';
      decline.setAttribute('aria-label', 'Decline secret request from ' + label);
      decline.addEventListener('click', () => decide(rec, 'deny'));
      rec.buttons.push(decline);
      actions.append(decline);
      input.addEventListener('input', () => { sendBtn.disabled = !input.value || rec.busy; });
      input.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter') { ev.preventDefault(); sendSecret(rec); }
        else if (ev.key === 'Escape') { ev.preventDefault(); focusTerm(); }
      });
    } else if (t.kind === 'floor') {
      button('Hand over', 'primary', 'Hand over console control', 'once');
      button('Deny', 'danger', 'Deny', 'deny');
    } else {
      button('Approve once', 'primary', 'Approve once', 'once');
      const always = button('Allow for this session', null, 'Allow this request for this agent session', 'always');
      always.title = 'Allow this exact request again while the agent stays connected';
      button('Deny', 'danger', 'Deny', 'deny');
    }
    card.append(actions);
    const bar = el('div', 'tbar');
    bar.setAttribute('aria-hidden', 'true');
    rec.barFill = el('div', 'fill');
    bar.append(rec.barFill);
    card.append(bar);
    card.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      const tag = ev.target && ev.target.tagName;
      if (tag === 'INPUT' || tag === 'TEXTAREA') return;
      ev.preventDefault();
      focusTerm();
    });
    rec.el = card;
  }

  function shown(rec) { return S.tickets.get(rec.t.id) === rec; }

  function sendSecret(rec) {
    if (!rec.input || !rec.input.value || rec.busy || !S.welcomed || !shown(rec)) return;
    if (send({ type: 'secret_input', ticket: rec.t.id, data: rec.input.value })) {
      rec.input.value = '';
      rec.buttons[0].disabled = true;
      setBusy(rec);
    }
    focusTerm();
  }

  function decide(rec, decision) {
    if (rec.busy || !S.welcomed || !shown(rec)) return;
    if (send({ type: 'decide', ticket: rec.t.id, decision })) setBusy(rec);
    focusTerm();
  }

  function setBusy(rec) {
    rec.busy = true;
    rec.el.classList.add('is-busy');
    rec.buttons.forEach((b) => { b.disabled = true; });
    if (rec.input) rec.input.disabled = true;
    clearTimeout(rec.busyTimer);
    rec.busyTimer = setTimeout(() => { if (shown(rec)) clearBusy(rec); }, TICKET_RETRY_MS);
  }

  function clearBusy(rec) {
    if (!rec.busy) return;
    clearTimeout(rec.busyTimer);
    rec.busyTimer = 0;
    rec.busy = false;
    rec.el.classList.remove('is-busy');
    rec.buttons.forEach((b) => { b.disabled = false; });
    if (rec.input) {
      rec.input.disabled = false;
      rec.buttons[0].disabled = !rec.input.value;
    }
  }

  function closeTicket(id, outcome) {
    const rec = S.tickets.get(id);
    if (!rec) return;
    clearTimeout(rec.busyTimer);
    if (outcome === 'expired' && !rec.busy) {
      toast('Request from ' + agentName(rec.t.principal, 'agent') + ' expired.', 'info', EXPIRED_NOTICE_MS);
    }
    const hadFocus = rec.el.contains(document.activeElement);
    if (rec.input) rec.input.value = '';
    rec.el.remove();
    S.tickets.delete(id);
    renderApprovals();
    renderTitle();
    if (hadFocus) focusTerm();
  }

  function updateCountdown(rec, now) {
    if (rec.deadline == null) { rec.countEl.textContent = ''; return; }
    const left = rec.deadline - now;
    if (left > 0) {
      const text = fmtLeft(left);
      rec.countEl.textContent = text;
      rec.countEl.setAttribute('aria-label', 'expires in ' + text);
    } else {
      rec.countEl.textContent = 'expiring…';
      rec.countEl.removeAttribute('aria-label');
      // The daemon decides expiry; this only clears a ticket whose closing never arrived.
      if (left < -TICKET_URGENT_MS) { closeTicket(rec.t.id, 'expired'); return; }
    }
    rec.el.classList.toggle('is-urgent', left <= TICKET_URGENT_MS);
    if (rec.ttl > 0) rec.barFill.style.width = Math.min(100, Math.max(0, (left / rec.ttl) * 100)) + '%';
  }

  function clearTickets() {
    for (const rec of S.tickets.values()) {
      clearTimeout(rec.busyTimer);
      if (rec.input) rec.input.value = '';
      rec.el.remove();
    }
    S.tickets.clear();
    renderApprovals();
    renderTitle();
  }

  function renderApprovals() {
    $('approvals').classList.toggle('open', S.tickets.size > 0);
  }

  // ---- start-up -----------------------------------------------------------------------

  function terminalOptions() {
    const light = lightScheme.matches;
    return {
      fontFamily: '"SF Mono", Menlo, monospace', fontSize: narrow.matches ? 12 : 13, lineHeight: 1.1,
      cursorBlink: true, scrollback: SCROLLBACK, theme: light ? THEMES.light : THEMES.dark,
      minimumContrastRatio: light ? 3 : 1, disableStdin: true,
    };
  }

  let fitQueued = false;
  function queueFit() {
    if (fitQueued) return;
    fitQueued = true;
    requestAnimationFrame(() => {
      fitQueued = false;
      try { fit.fit(); } catch (e) { /* not visible yet */ }
    });
  }

  function followViewport() {
    const vv = window.visualViewport;
    if (!vv) return;
    document.body.style.height = Math.round(vv.height) + 'px';
    if (window.scrollX || window.scrollY) window.scrollTo(0, 0);
  }

  function installUi() {
    const sel = $('portSel');
    sel.addEventListener('change', () => { selectPort(sel.value); focusTerm(); });
    sel.addEventListener('blur', () => { if (selectStale) renderSelect(); });

    $('breakBtn').addEventListener('click', () => {
      if (send({ type: 'break' })) toast('Sent BREAK', 'info', 3000);
      focusTerm();
    });
    $('freezeBtn').addEventListener('click', () => {
      if (S.me && S.me.scoped) return;
      const want = !S.frozen;
      if (send({ type: want ? 'freeze' : 'thaw' })) S.pendingFreeze = want;
      focusTerm();
    });
    $('takeBack').addEventListener('click', () => {
      if (S.port) send({ type: 'take_back', port: S.port });
      focusTerm();
    });
    const dlg = $('resetDlg');
    $('resetBtn').addEventListener('click', () => {
      if (!S.port) { focusTerm(); return; }
      resetFor = S.port;
      if (typeof dlg.showModal === 'function') {
        $('resetPort').textContent = resetFor;
        dlg.returnValue = '';
        dlg.showModal();
        return;
      }
      if (window.confirm('Reset the device on ' + resetFor + '?')) {
        if (send({ type: 'reset', port: resetFor, bootloader: false })) toast('Sent reset', 'info', 3000);
      }
      focusTerm();
    });
    dlg.addEventListener('close', () => {
      const v = dlg.returnValue;
      if ((v === 'reset' || v === 'bootloader') && resetFor) {
        const boot = v === 'bootloader';
        if (send({ type: 'reset', port: resetFor, bootloader: boot })) {
          toast(boot ? 'Sent bootloader reset' : 'Sent reset', 'info', 3000);
        }
      }
      focusTerm();
    });

    $('signinForm').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const field = $('tokenField');
      const token = field.value.trim();
      if (!token) { field.focus(); return; }
      field.value = '';
      window.location.assign('/?token=' + encodeURIComponent(token));
    });
    $('reloadBtn').addEventListener('click', () => window.location.reload());

    const touch = $('touch');
    touch.addEventListener('mousedown', (ev) => { if (ev.target.closest('button')) ev.preventDefault(); });
    $('ctrlKey').addEventListener('click', () => setCtrlMod(!S.ctrlMod));
    for (const b of touch.querySelectorAll('button[data-key]')) {
      b.addEventListener('click', () => {
        setCtrlMod(false);
        sendInput(Uint8Array.from(TOUCH_KEYS[b.dataset.key]));
      });
    }

    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') reconnectNow(); });
    window.addEventListener('online', reconnectNow);
  }

  function installTerminal() {
    term = new window.Terminal(terminalOptions());
    fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open($('term'));
    term.onData((data) => sendInput(utf8.encode(S.ctrlMod ? applyCtrlMod(data) : data)));
    term.onBinary((data) => {
      const bytes = new Uint8Array(data.length);
      for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
      sendInput(bytes);
    });
    term.attachCustomKeyEventHandler((ev) => {
      if (ev.type !== 'keydown' || !ev.altKey || !ev.shiftKey || ev.code !== 'KeyA' || !S.tickets.size) return true;
      const target = [...$('approvals').querySelectorAll('button, input')]
        .find((x) => x.tagName === 'INPUT' || !x.disabled);
      if (!target) return true;
      ev.preventDefault();
      target.focus();
      return false;
    });
    if (typeof ResizeObserver === 'function') new ResizeObserver(queueFit).observe($('main'));
    window.addEventListener('resize', queueFit);
    const vv = window.visualViewport;
    if (vv) {
      const onViewport = () => { followViewport(); queueFit(); };
      vv.addEventListener('resize', onViewport);
      vv.addEventListener('scroll', onViewport);
      followViewport();
    }
    lightScheme.addEventListener('change', () => {
      const o = terminalOptions();
      term.options.theme = o.theme;
      term.options.minimumContrastRatio = o.minimumContrastRatio;
    });
    narrow.addEventListener('change', () => {
      term.options.fontSize = terminalOptions().fontSize;
      queueFit();
    });
    queueFit();
  }

  function tick() {
    const now = Date.now();
    for (const rec of [...S.tickets.values()]) updateCountdown(rec, now);
    const mode = selectedMode();
    if (mode.kind === 'delegated' && typeof mode.until === 'number') renderFloor();
  }

  async function loadIdentity() {
    let wait = BACKOFF_MIN;
    for (;;) {
      try {
        return await getJSON('/api/whoami');
      } catch (e) {
        if (isAuthError(e)) { authFailed(); return null; }
        setConn('reconnecting');
        await sleep(wait);
        wait = Math.min(BACKOFF_MAX, wait * 2);
      }
    }
  }

  function applyRole(me) {
    S.me = me;
    S.owner = me.role === 'owner';
    if (typeof me.frozen === 'boolean') S.frozen = me.frozen;
    document.documentElement.dataset.role = S.owner ? 'owner' : 'viewer';
    $('viewOnly').hidden = S.owner;
    term.options.disableStdin = !S.owner;
    const who = $('who');
    who.textContent = typeof me.name === 'string' ? me.name : '';
    who.title = who.textContent + ' (' + me.role + ')';
    renderFloor();
    renderControls();
  }

  async function start() {
    if (typeof window.Terminal !== 'function' || !window.FitAddon || typeof window.FitAddon.FitAddon !== 'function') {
      const region = $('term');
      region.textContent = '';
      region.append(el('div', 'broken', 'Could not load the terminal (/assets/xterm.js, /assets/addon-fit.js).'));
      $('conn').hidden = true;
      return;
    }
    installTerminal();
    installUi();
    focusTerm();
    setInterval(tick, REDRAW_MS);
    setInterval(() => {
      if (document.visibilityState === 'visible' && wsOpen()) refreshPorts();
    }, PORTS_REFRESH_MS);
    Object.defineProperty(window, '__zarv', {
      value: Object.freeze({
        term,
        state: () => ({
          port: S.port, owner: S.owner, attached: S.attached, shownEnd: S.shownEnd, head: S.head,
          tickets: [...S.tickets.keys()], wsOpen: wsOpen(), backoff: S.backoff,
        }),
      }),
      writable: false, configurable: false, enumerable: false,
    });
    renderControls();
    const me = await loadIdentity();
    if (!me) return;
    applyRole(me);
    await refreshPorts();
    if (S.authFailed) return;
    S.port = pickInitialPort();
    renderSelect();
    renderStatus();
    connect();
  }

  start();
})();
