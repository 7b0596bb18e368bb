// The daemon's HTTP answers and the WebSocket: the port list, connecting and reconnecting,
// attaching to a port, and the messages that come over the socket, each handed to its view.
import { BACKOFF_MAX, BACKOFF_MIN, S, $, coarse, el } from './state.js';
import { agentName, fmtBytes, stateOf, visible, visibleText } from './text.js';
import { announce, toast } from './notices.js';
import { getJSON, isAuthError, send, wsOpen } from './net.js';
import { lsSet, pickInitialPort, renderControls, renderFloor, renderSelect, renderStatus, setConn, upsertPort }
  from './status.js';
import { termNote, termReset, writeBytes } from './terminal.js';
import { addTicket, clearBusy, clearTickets, closeTicket } from './approvals.js';

const TAIL_LINES = 200;
const CONNECT_TIMEOUT_MS = 8000;
const WELCOME_GRACE_MS = 3000;
const PROTO = 1;
const JITTER_MIN = 0.85;
const JITTER_MAX = 1.15;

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

export function authFailed() {
  if (S.authFailed) return;
  S.authFailed = true;
  giveUp('auth');
  $('signin').hidden = false;
  if (!coarse.matches) $('tokenField').focus();
}

function wsURL() { return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws'; }

// Forget the current socket before closing it, so that its close does not reconnect.
function dropSocket() {
  const ws = S.ws;
  S.ws = null;
  if (ws) { try { ws.close(); } catch (e) { /* already closing */ } }
}

export function connect() {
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

// The port list over HTTP: a port the socket told of after the request went out keeps the
// socket's word.
export async function refreshPorts() {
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

function scheduleReconnect() {
  if (S.reconnectTimer || S.authFailed || S.versionMismatch) return;
  const factor = JITTER_MIN + Math.random() * (JITTER_MAX - JITTER_MIN);
  const delay = Math.min(BACKOFF_MAX, Math.max(BACKOFF_MIN, S.backoff * factor));
  S.backoff = Math.min(BACKOFF_MAX, S.backoff * 2);
  S.reconnectTimer = setTimeout(() => { S.reconnectTimer = 0; connect(); }, delay);
}

export function reconnectNow() {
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
    case 'ticket_closed': closeTicket(m.ticket, m.outcome, m.reason); break;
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

export function selectPort(name) {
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
  recordingNote(undefined, p.recording_stopped);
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

// Output is shown from memory whatever the disk does: the terminal says when it is not saved.
function recordingNote(before, now) {
  if (now === before || !S.attached) return;
  if (typeof now === 'string') {
    termNote('recording stopped: ' + visibleText(now) + ' — output still shows here, but is not saved');
  } else if (typeof before === 'string') {
    termNote('recording resumed');
  }
}

function onPortState(m) {
  const p = m.port;
  if (!p || typeof p.name !== 'string') return;
  const known = S.ports.get(p.name);
  const before = known ? known.recording_stopped : undefined;
  noteWsPort(p);
  upsertPort(p);
  if (p.name === S.port) {
    recordingNote(before, p.recording_stopped);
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
  // A line cut short waits at the board's prompt for the next Enter: the person must see it.
  if (m.kind === 'cut') toast(frag, 'error', 30000);
  else toast(frag, 'agent', 4000);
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
