// The ports as the page shows them: the port selector, and the status bar: port state,
// identity, floor and controls.
import { S, $, el, serverNow } from './state.js';
import { agentName, fmtLeft, stateOf, visibleText } from './text.js';
import { wsOpen } from './net.js';

const LS_PORT = 'zarv.port';

export let selectStale = false;

function lsGet() { try { return window.localStorage.getItem(LS_PORT); } catch (e) { return null; } }
export function lsSet(v) { try { window.localStorage.setItem(LS_PORT, v); } catch (e) { /* storage off */ } }

export function pickInitialPort() {
  const saved = lsGet();
  if (saved && S.ports.has(saved)) return saved;
  for (const [name, p] of S.ports) if (stateOf(p.state).key === 'open') return name;
  const first = S.ports.keys().next();
  return first.done ? null : first.value;
}

export function upsertPort(p) {
  if (!p || typeof p.name !== 'string') return;
  const known = S.ports.get(p.name);
  if (!known) {
    S.ports.set(p.name, Object.assign({}, p));
    renderSelect();
    return;
  }
  Object.assign(known, p);
  // Left out while the port records: a stop told before is over.
  if (!('recording_stopped' in p)) delete known.recording_stopped;
  for (const o of $('portSel').options) if (o.value === p.name) o.textContent = optionText(p.name, known);
}

function optionText(name, p) { return name + ' — ' + stateOf(p.state).label; }

export function renderSelect() {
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

export function renderStatus() {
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

export function selectedMode() {
  const p = S.port ? S.ports.get(S.port) : null;
  return p && p.mode && typeof p.mode === 'object' ? p.mode : { kind: 'shared' };
}

export function renderFloor() {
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

export function renderControls() {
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

export function renderTitle() {
  const n = S.tickets.size;
  document.title = (n > 0 ? '(' + n + ') ' : '') + (S.port ? S.port + ' · Zarv' : 'Zarv');
}

export function setConn(kind) {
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
