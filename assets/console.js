// The console page's script (served at /assets/console.js, a module that loads the others): the
// page's content security policy runs no inline script, so a text that slipped into the page as
// markup could not run either. Here: start-up, the controls' handlers, the sign-in and the timers.
import { BACKOFF_MAX, BACKOFF_MIN, S, $, el } from './state.js';
import { toast } from './notices.js';
import { pickInitialPort, renderControls, renderFloor, renderSelect, renderStatus, selectStale, selectedMode,
  setConn } from './status.js';
import { getJSON, isAuthError, send, wsOpen } from './net.js';
import { authFailed, connect, reconnectNow, refreshPorts, selectPort } from './connection.js';
import { TOUCH_KEYS, focusTerm, installTerminal, sendInput, setCtrlMod, term } from './terminal.js';
import { updateCountdown } from './approvals.js';

const PORTS_REFRESH_MS = 15000;
const REDRAW_MS = 1000;
let resetFor = null;

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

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
