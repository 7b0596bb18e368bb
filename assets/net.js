// The page's requests to the daemon at their lowest: JSON over HTTP, and messages over the
// WebSocket that connection.js keeps open. The views send through here, not through the
// connection, which drives them.
import { S } from './state.js';
import { toast } from './notices.js';

const CLOCK_TOLERANCE_MS = 2000;

export async function getJSON(url) {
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

export function isAuthError(e) { return !!e && (e.status === 401 || e.status === 403); }

export function wsOpen() { return !!S.ws && S.ws.readyState === WebSocket.OPEN; }
export function isLive() { return wsOpen() && S.attached; }

export function send(req) {
  if (!wsOpen()) {
    toast('Not connected.', 'warn', 3000);
    return false;
  }
  S.ws.send(JSON.stringify(req));
  return true;
}
