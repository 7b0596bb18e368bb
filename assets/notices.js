// Notices over the terminal, and announcements for screen readers.
import { $, el } from './state.js';

const MAX_NOTICES = 5;
const NOTICE_MS = 5000;
const ANNOUNCE_GAP_MS = 50;

export function toast(content, kind, ms) {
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

export function announce(text) {
  const region = $('announcer');
  region.textContent = '';
  setTimeout(() => { region.textContent = text; }, ANNOUNCE_GAP_MS);
}
