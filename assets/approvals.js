// The agents' approval requests: a card each, with its countdown and the owner's decision.
import { S, $, el } from './state.js';
import { fmtLeft, marked, markedText, visibleText } from './text.js';
import { announce, toast } from './notices.js';
import { renderTitle } from './status.js';
import { send } from './net.js';
import { focusTerm } from './terminal.js';

const TICKET_SLACK_MS = 2000;
const TICKET_URGENT_MS = 15000;
const TICKET_RETRY_MS = 8000;
const EXPIRED_NOTICE_MS = 4000;
// What a card shows of a payload before it is opened: at most this many characters and lines, so
// that the card's box never has to cut what it shows at any width. The rest is one press away, and
// nothing can be approved before it has been shown.
const PREVIEW_CHARS = 240;
const PREVIEW_LINES = 4;
const KIND_TEXT = {
  exec: 'wants to run', send_line: 'wants to send a line', send_raw: 'wants to send raw bytes',
  ctrl: 'wants to send a control key', reset: 'wants to reset the device',
  floor: 'wants temporary control of the console', secret: 'needs a secret typed to the device',
};

function kindText(kind) {
  return Object.prototype.hasOwnProperty.call(KIND_TEXT, kind) ? KIND_TEXT[kind] : 'requests ' + markedText(kind);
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

// The first characters of a payload up to the preview's limits, and how many are left out.
function preview(text) {
  const chars = [...String(text)];
  let n = 0;
  let lines = 1;
  while (n < chars.length && n < PREVIEW_CHARS && lines <= PREVIEW_LINES) {
    if (chars[n] === '\n') lines += 1;
    n += 1;
  }
  if (lines > PREVIEW_LINES) n -= 1;  // the line feed that would start one line too many
  return { head: chars.slice(0, n).join(''), hidden: chars.length - n };
}

const plural = (n, one) => n.toLocaleString('en-US') + ' ' + one + (n === 1 ? '' : 's');

function showPayload(rec, box) {
  const { head, hidden } = preview(rec.t.payload);
  rec.clipped = hidden > 0;
  if (!rec.clipped) {
    box.replaceChildren(marked(rec.t.payload));
    return;
  }
  const more = el('button', 'more', 'Show ' + plural(hidden, 'more character'));
  more.type = 'button';
  more.setAttribute('aria-label', 'Show the whole request: ' + plural(hidden, 'more character'));
  more.addEventListener('click', () => {
    rec.clipped = false;
    box.replaceChildren(marked(rec.t.payload));
    if (!rec.busy) enableButtons(rec);
    box.tabIndex = -1;
    box.focus();
  });
  box.replaceChildren(marked(head), el('span', 'cut', '…'), ' ', more);
}

// The buttons of a card that is not waiting for an answer: those that approve stay off while part
// of the payload is still hidden, and Send while its field is empty.
function enableButtons(rec) {
  for (const b of rec.buttons) b.disabled = rec.clipped && rec.approving.includes(b);
  if (rec.input) rec.buttons[0].disabled = !rec.input.value || rec.clipped;
}

// What a person decides on shows only printable ASCII as itself: everything else an agent wrote
// is a mark, so a no-break space, a look-alike quote or a right-to-left letter cannot pass for
// shell syntax.
function principalOf(t) { return typeof t.principal === 'string' && t.principal ? markedText(t.principal) : 'agent'; }

export function addTicket(t) {
  if (!t || typeof t !== 'object' || t.id == null || S.tickets.has(t.id)) return;
  const rec = {
    t, deadline: ticketDeadline(t), ttl: (t.expires - t.created) * 1000, el: null, countEl: null,
    barFill: null, buttons: [], approving: [], input: null, busy: false, busyTimer: 0, clipped: false,
  };
  buildTicket(rec);
  S.tickets.set(t.id, rec);
  $('ticketList').append(rec.el);
  updateCountdown(rec, Date.now());
  renderApprovals();
  renderTitle();
  announce('Approval requested: ' + principalOf(t) + ' ' + kindText(t.kind) +
    (hasPayload(t) ? ': ' + markedText(t.payload) : '') + '. Alt+Shift+A to focus.');
}

let ticketSeq = 0;
function buildTicket(rec) {
  const t = rec.t;
  const principal = principalOf(t);
  const label = principal + (hasPayload(t) ? ' — ' + markedText(t.payload) : '');
  const card = el('article', ('ticket ' + String(t.kind).replace(/[^A-Za-z_]/g, '')).trim());
  const head = el('div', 'thead');
  const headLabel = el('span', 'label');
  headLabel.id = 'ticket-head-' + (++ticketSeq);
  headLabel.append(el('span', 'principal', principal), ' ', el('span', 'kind', kindText(t.kind)));
  const where = [t.port, t.context].filter((x) => typeof x === 'string' && x).map(markedText).join(' · ');
  if (where) headLabel.append(el('span', 'where', ' on ' + where));
  rec.countEl = el('span', 'count');
  head.append(headLabel, rec.countEl);
  card.setAttribute('aria-labelledby', headLabel.id);
  card.append(head);
  if (hasPayload(t)) {
    const payload = el('div', 'payload');
    // Left to right in an isolate: nothing around it reorders what the person reads.
    payload.dir = 'ltr';
    showPayload(rec, payload);
    card.append(payload);
  }
  // What zarv itself adds when it runs the request (the exit-status marker), told apart from
  // what the agent wrote.
  if (typeof t.added === 'string' && t.added) {
    const added = el('div', 'added');
    added.dir = 'ltr';
    added.append('+ ', marked(t.added), el('span', 'muted', ' (added by zarv to read the exit status)'));
    card.append(added);
  }
  const actions = el('div', 'actions');
  const button = (text, cls, action, decision) => {
    const b = el('button', cls, text);
    b.type = 'button';
    b.setAttribute('aria-label', action + ': ' + label);
    if (decision) b.addEventListener('click', () => decide(rec, decision));
    rec.buttons.push(b);
    if (decision !== 'deny') rec.approving.push(b);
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
    rec.approving.push(sendBtn);
    actions.append(sendBtn);
    const decline = el('button', 'danger', 'Decline');
    decline.type = 'button';
    decline.setAttribute('aria-label', 'Decline secret request from ' + label);
    decline.addEventListener('click', () => decide(rec, 'deny'));
    rec.buttons.push(decline);
    actions.append(decline);
    input.addEventListener('input', () => { sendBtn.disabled = !input.value || rec.busy || rec.clipped; });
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
  enableButtons(rec);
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
  if (!rec.input || !rec.input.value || rec.busy || rec.clipped || !S.welcomed || !shown(rec)) return;
  if (send({ type: 'secret_input', ticket: rec.t.id, data: rec.input.value })) {
    rec.input.value = '';
    rec.buttons[0].disabled = true;
    setBusy(rec);
  }
  focusTerm();
}

function decide(rec, decision) {
  if (rec.busy || (rec.clipped && decision !== 'deny') || !S.welcomed || !shown(rec)) return;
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

export function clearBusy(rec) {
  if (!rec.busy) return;
  clearTimeout(rec.busyTimer);
  rec.busyTimer = 0;
  rec.busy = false;
  rec.el.classList.remove('is-busy');
  if (rec.input) rec.input.disabled = false;
  enableButtons(rec);
}

export function closeTicket(id, outcome, reason) {
  const rec = S.tickets.get(id);
  if (!rec) return;
  clearTimeout(rec.busyTimer);
  if (outcome === 'expired' && !rec.busy) {
    toast('Request from ' + principalOf(rec.t) + ' expired.', 'info', EXPIRED_NOTICE_MS);
  } else if (typeof reason === 'string' && reason) {
    // Closed by a change before anyone answered: the person learns why it went.
    toast('Request from ' + principalOf(rec.t) + ' was withdrawn: ' + visibleText(reason), 'info', EXPIRED_NOTICE_MS);
  }
  const hadFocus = rec.el.contains(document.activeElement);
  if (rec.input) rec.input.value = '';
  rec.el.remove();
  S.tickets.delete(id);
  renderApprovals();
  renderTitle();
  if (hadFocus) focusTerm();
}

export function updateCountdown(rec, now) {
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

export function clearTickets() {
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
