// Text from agents, devices and the daemon made safe to show, and small formatters.
import { el } from './state.js';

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

// Printable ASCII, first and last: on an approval nothing else shows as itself, so what reads
// as shell syntax is shell syntax. The daemon keeps the same bounds (a test holds them equal).
const PLAIN = [0x20, 0x7e];

function isHidden(c) {
  for (const [first, last] of HIDDEN) {
    if (c < first) return false;
    if (c <= last) return true;
  }
  return false;
}

// The mark of a character that must not reach the eye as itself, or null. `beyondAscii`: every
// character outside printable ASCII gets one (agent text on an approval); else only control
// and hidden characters do.
function ctlMark(c, beyondAscii) {
  if (CTL_NAMES[c]) return CTL_NAMES[c];
  if (c < PLAIN[0]) return '^' + String.fromCharCode(c + 0x40);
  if (c >= 0x80 && c <= 0x9f) return '\\x' + c.toString(16);
  if (c > PLAIN[1] && (beyondAscii || isHidden(c))) return '\\u{' + c.toString(16) + '}';
  return null;
}

// Agent- or device-controlled text as nodes: control and hidden characters become outlined
// marks, and a line feed also breaks the line. Never parsed as HTML.
export function visible(text) { return nodesOf(text, false); }

// Agent text on an approval (command, name, context) as nodes: every character outside
// printable ASCII becomes an outlined mark.
export function marked(text) { return nodesOf(text, true); }

function nodesOf(text, beyondAscii) {
  const frag = document.createDocumentFragment();
  let run = '';
  for (const ch of String(text)) {
    const mark = ctlMark(ch.codePointAt(0), beyondAscii);
    if (mark === null) { run += ch; continue; }
    if (run) { frag.append(run); run = ''; }
    frag.append(el('span', 'ctl', mark));
    if (ch === '\n') frag.append(el('br'));
  }
  if (run) frag.append(run);
  return frag;
}

export function visibleText(text) { return textOf(text, false); }

// Agent text on an approval as a string: every character outside printable ASCII as its mark.
export function markedText(text) { return textOf(text, true); }

function textOf(text, beyondAscii) {
  let out = '';
  for (const ch of String(text)) {
    const mark = ctlMark(ch.codePointAt(0), beyondAscii);
    out += mark === null ? ch : mark;
  }
  return out;
}

export function fmtBytes(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
}

export function fmtLeft(ms) {
  const s = Math.max(0, Math.ceil(ms / 1000)) || 0;
  const two = (n) => String(n).padStart(2, '0');
  if (s >= 3600) return Math.floor(s / 3600) + 'h ' + two(Math.floor((s % 3600) / 60)) + 'm';
  return Math.floor(s / 60) + ':' + two(s % 60);
}

export function stateOf(state) {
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

export function agentName(name, fallback) {
  return typeof name === 'string' && name ? visibleText(name) : fallback;
}
