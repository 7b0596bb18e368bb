// The terminal (xterm.js and its fit add-on): the device's output on screen, and keystrokes to
// the device.
import { S, $, coarse } from './state.js';
import { agentName, stateOf } from './text.js';
import { toast } from './notices.js';
import { selectedMode } from './status.js';
import { isLive } from './net.js';

const SCROLLBACK = 10000;
const NARROW_PX = 600;
export const TOUCH_KEYS = {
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

const lightScheme = window.matchMedia('(prefers-color-scheme: light)');
const narrow = window.matchMedia('(max-width: ' + NARROW_PX + 'px)');
const utf8 = new TextEncoder();
export let term = null;
let fit = null;

export function focusTerm() {
  if (term && !coarse.matches) term.focus();
}

// The device's bytes become text here, as in the terminal console: a sequence that is not
// UTF-8 shows as U+FFFD (the emulator would drop it), and a character split between two
// chunks stays whole. A byte order mark is the device's, kept.
const newDecoder = () => new TextDecoder('utf-8', { fatal: false, ignoreBOM: true });
let decoder = newDecoder();

export function writeBytes(bytes, history) {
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

export function termNote(text) {
  endText();
  term.write((S.atLineStart ? '' : '\r\n') + '\x1b[0;2;33m── ' + text + ' ──\x1b[0m\r\n');
  S.atLineStart = true;
}

export function termReset(line) {
  decoder = newDecoder();
  term.write('\x1bc' + (line ? '\x1b[2m' + line + '\x1b[0m\r\n' : ''));
  S.atLineStart = true;
}

// Keystrokes: the owner's typing and the touch keys, to the device.

export function sendInput(bytes) {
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

export function setCtrlMod(on) {
  S.ctrlMod = on;
  $('ctrlKey').setAttribute('aria-pressed', on ? 'true' : 'false');
}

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

// The device's terminal queries (device attributes, status and cursor reports, mode, setting
// and version requests, colour queries) are swallowed before the emulator answers them, as the
// terminal console's query filter has them: an answer would reach the device as if typed, and a
// board that echoes its input would read the echo of an answer as a new query (the secondary
// device attributes answer is one) and have the page answer it again, without end.
const QUERY_CSI = [
  ['', 'c'], ['>', 'c'], ['=', 'c'], ['?', 'c'], ['', 'n'], ['?', 'n'], ['', 't'],
  ['', 'p', '$'], ['?', 'p', '$'], ['>', 'q'],
];
const QUERY_OSC = [4, 5, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 52];

function swallowQueries(t) {
  const swallow = () => true;
  for (const [prefix, final, intermediates] of QUERY_CSI) {
    t.parser.registerCsiHandler({ prefix, intermediates, final }, swallow);
  }
  // A colour or clipboard sequence is a query when one of its values is "?"; setting ones pass.
  for (const ident of QUERY_OSC) t.parser.registerOscHandler(ident, (data) => (';' + data).includes(';?'));
  for (const intermediates of ['$', '+']) t.parser.registerDcsHandler({ intermediates, final: 'q' }, swallow);
}

export function installTerminal() {
  term = new window.Terminal(terminalOptions());
  fit = new window.FitAddon.FitAddon();
  term.loadAddon(fit);
  swallowQueries(term);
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
