// What the page's modules share: the page's state, and small helpers for its elements.

export const BACKOFF_MIN = 500;
export const BACKOFF_MAX = 5000;

export const S = {
  me: null, owner: false, frozen: false, pendingFreeze: null, ctrlMod: false, server: null,
  ports: new Map(), port: null,
  ws: null, welcomed: false, attachSent: false, attached: false, resuming: false,
  cursorPort: null, shownEnd: null, head: 0, historyWrites: 0, atLineStart: true,
  backoff: BACKOFF_MIN, reconnectTimer: 0, everConnected: false, authFailed: false, versionMismatch: false,
  droppedNote: false, floorNote: false, notOpenNote: false,
  portsReqSeq: 0, wsEventSeq: 0, portWsSeq: new Map(), frozenWsSeq: 0,
  tickets: new Map(), serverOffsetMs: 0,
};

export const $ = (id) => document.getElementById(id);
export const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
};
export const coarse = window.matchMedia('(pointer: coarse)');

export function serverNow() { return Date.now() + S.serverOffsetMs; }
