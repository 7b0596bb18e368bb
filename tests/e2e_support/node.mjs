// What the Node end-to-end files share (the web page's in tests/daemon/http, the MCP SDK's in
// tests/mcp): a fake USB tree with the simulated board, the real daemon in a scratch home, a
// person logging the board in over the human socket, and waiting with a bound. Only Node's own
// modules: each suite keeps its packages.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ZARV = process.env.ZARV_BIN ?? 'zarv';
export const TOOLS = process.env.ZARV_TOOLS ?? path.join(here, '../../tools');
export const PYTHON = process.env.PYTHON ?? 'python3';
// A sanitized daemon on a loaded machine may take many seconds to come up.
export const START_MS = Number(process.env.ZARV_E2E_START_TIMEOUT ?? 60) * 1000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, pred, ms = 20000, step = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(step);
  }
}

export async function freePort() {
  const srv = net.createServer();
  await new Promise((res) => srv.listen(0, '127.0.0.1', res));
  const p = srv.address().port;
  await new Promise((res) => srv.close(res));
  return p;
}

function connectable(sockPath) {
  return new Promise((res) => {
    const s = net.connect(sockPath);
    s.once('connect', () => { s.destroy(); res(true); });
    s.once('error', () => res(false));
  });
}

// A scratch directory (/tmp/PREFIXxxxxxx) with a fake USB tree and a state home: `env` points
// zarv at both, with `extra` added.
export function scratchHome(prefix, extra = {}) {
  const tmp = fs.mkdtempSync('/tmp/' + prefix);
  const root = path.join(tmp, 'usb');
  const env = { ...process.env, ZARV_HOME: path.join(tmp, 'h'), ZARV_SYSFS_ROOT: path.join(root, 'sys'),
    ZARV_DEV_ROOT: path.join(root, 'dev'), ...extra };
  const init = spawnSync(PYTHON, [path.join(TOOLS, 'fake_usb.py'), 'init', root]);
  assert.equal(init.status, 0, String(init.stderr));
  fs.mkdirSync(env.ZARV_HOME, { recursive: true });
  return { tmp, root, env };
}

// The simulated board (ttyUSB0, serial ZB1) in the tree at `root`; `args` are more of its options.
export async function startBoard(root, args = []) {
  const board = spawn(PYTHON, [path.join(TOOLS, 'board_sim.py'), '--fake-root', root, '--name', 'ttyUSB0',
    '--vid', '0403', '--pid', '6001', '--serial', 'ZB1', '--product', 'FT232R USB UART',
    '--tick', '0.05', '--line-delay', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  board.stdout.on('data', (d) => { out += d; });
  await until('the board', () => out.startsWith('PTY ') || board.exitCode !== null);
  assert.ok(out.startsWith('PTY '), 'the simulated board did not start');
  return board;
}

// `zarv daemon run` with `env`, its output in `log`; returns once its socket takes connections
// and the log shows `ready` (a bound of START_MS, and at once if it leaves).
export async function startDaemon(env, log, ready = 'zarv daemon started') {
  const out = fs.openSync(log, 'a');
  const proc = spawn(ZARV, ['daemon', 'run'], { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const sock = path.join(env.ZARV_HOME, 'run/human/human.sock');
  let listening = false;  // one probe connection is enough: more would only queue up unaccepted
  await until('the daemon', async () => {
    if (proc.exitCode !== null) return true;
    listening ||= await connectable(sock);
    return listening && fs.readFileSync(log, 'utf8').includes(ready);
  }, START_MS, 20);
  assert.equal(proc.exitCode, null, fs.readFileSync(log, 'utf8'));
  return proc;
}

// A person logs the board in over the human socket, in frames: 4-byte length, kind, body.
export async function logIn(env) {
  const sock = net.connect(path.join(env.ZARV_HOME, 'run/human/human.sock'));
  await new Promise((res, rej) => { sock.once('connect', res); sock.once('error', rej); });
  const frame = (kind, body) => {
    const head = Buffer.alloc(5);
    head.writeUInt32BE(body.length + 1);
    head[4] = kind;
    return Buffer.concat([head, body]);
  };
  const json = (o) => frame(0, Buffer.from(JSON.stringify(o)));
  const data = (bytes) => frame(1, Buffer.concat([Buffer.alloc(8), Buffer.from(bytes)]));
  let seen = '';
  let buf = Buffer.alloc(0);
  sock.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
      const len = buf.readUInt32BE(0);
      if (buf[4] === 1) seen += buf.subarray(13, 4 + len).toString('latin1');
      buf = buf.subarray(4 + len);
    }
  });
  sock.write(json({ type: 'hello', proto: 1, client: 'person' }));
  sock.write(json({ type: 'attach', port: 'board', from: { kind: 'start' }, read_only: false }));
  await until('the login prompt', () => seen.includes('login: '));
  sock.write(data('root\r'));
  await until('the shell', () => seen.includes('# '));
  sock.destroy();
}

// Ends what a fixture started: the clients, the daemon and the board, then removes `tmp`.
export async function tearDown({ clients = [], daemon, board, tmp }) {
  for (const c of clients) await c.close().catch(() => {});
  daemon?.kill('SIGTERM');
  board?.kill('SIGTERM');
  await sleep(300);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
}
