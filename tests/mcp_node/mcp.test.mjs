// `zarv mcp` driven by the reference MCP client library (StdioClientTransport) against the real
// daemon and a simulated board.
//   ZARV_BIN=/path/to/zarv ZARV_TOOLS=/path/to/tools node --test mcp.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const ZARV = process.env.ZARV_BIN ?? 'zarv';
const TOOLS = process.env.ZARV_TOOLS ?? path.join(here, '../../tools');
const PYTHON = process.env.PYTHON ?? 'python3';
const GOLDEN = JSON.parse(fs.readFileSync(path.join(here, '../mcp/golden/tools.json'), 'utf8'));

const CONFIG = `[ports.board]
match = { serial = "ZB1" }
autostart = true

[agents.t]
trust = "trusted"
`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, pred, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// The fixture: a fake USB tree with the simulated board, and the daemon.
let tmp, env, board, daemon;
const clients = [];

// A person logs the board in over the human socket, in frames: 4-byte length, kind, body.
async function logIn() {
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

before(async () => {
  tmp = fs.mkdtempSync('/tmp/zn');
  const root = path.join(tmp, 'usb');
  env = {
    ...process.env,
    ZARV_HOME: path.join(tmp, 'h'),
    ZARV_SYSFS_ROOT: path.join(root, 'sys'),
    ZARV_DEV_ROOT: path.join(root, 'dev'),
  };
  const init = spawnSync(PYTHON, [path.join(TOOLS, 'fake_usb.py'), 'init', root]);
  assert.equal(init.status, 0, String(init.stderr));
  board = spawn(PYTHON, [path.join(TOOLS, 'board_sim.py'), '--fake-root', root, '--name', 'ttyUSB0',
    '--vid', '0403', '--pid', '6001', '--serial', 'ZB1', '--product', 'FT232R USB UART',
    '--tick', '0.05', '--line-delay', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let boardOut = '';
  board.stdout.on('data', (d) => { boardOut += d; });
  await until('the board', () => boardOut.startsWith('PTY '));
  fs.mkdirSync(env.ZARV_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.ZARV_HOME, 'config.toml'), CONFIG);
  const log = path.join(tmp, 'daemon.out');
  const out = fs.openSync(log, 'a');
  daemon = spawn(ZARV, ['daemon', 'run'], { env, stdio: ['ignore', out, out] });
  await until('the daemon', () => fs.readFileSync(log, 'utf8').includes('zarv daemon started'));
  await logIn();
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  daemon?.kill('SIGTERM');
  board?.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function connect(args = [], extraEnv = {}) {
  const transport = new StdioClientTransport({
    command: ZARV, args: ['mcp', '--as', 't', ...args], env: { ...env, ...extraEnv }, stderr: 'pipe',
  });
  const client = new Client({ name: 'node-test', version: '1.0.0' });
  await client.connect(transport);
  clients.push(client);
  return { client, transport };
}

const textOf = (r) => {
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return r.content[0].text;
};

// Socket descriptors held by a process (its standard streams are socket pairs too).
function sockets(pid) {
  const dir = `/proc/${pid}/fd`;
  return fs.readdirSync(dir).filter((fd) => {
    try { return fs.readlinkSync(path.join(dir, fd)).startsWith('socket:'); } catch { return false; }
  }).length;
}

test('initialize and the tool list', async () => {
  const { client } = await connect();
  assert.deepEqual(client.getServerVersion(), { name: 'zarv', version: '1.1.2' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(Buffer.byteLength(client.getInstructions()), 1236);
  const { tools } = await client.listTools();
  assert.deepEqual(tools, GOLDEN);
});

test('tail shows the boot banner; exec runs a command line', async () => {
  const { client } = await connect();
  const tail = await client.callTool({ name: 'tail', arguments: { port: 'board', lines: 200 } });
  assert.equal(tail.isError, false);
  assert.match(textOf(tail), /U-Boot 2024\.01/);
  const r = await client.callTool({ name: 'exec', arguments: { port: 'board', command: 'echo hi; false', exit_code: true } });
  assert.equal(r.isError, false, textOf(r));
  assert.match(textOf(r), /^\[board · done · exit 1 · \d+ ms · c:\d+→c:\d+\]\nhi\n$/);
});

test('a long wait sends progress every 5 s; an aborted one stops at once', async () => {
  const long = await connect();
  const cut = await connect();
  const seenLong = [];
  const seenCut = [];
  const waiting = long.client.callTool(
    { name: 'wait', arguments: { port: 'board', pattern: 'never-printed', timeout_s: 12 } }, undefined,
    { onprogress: (p) => seenLong.push(p), timeout: 60000 });
  const abort = new AbortController();
  const cutPid = cut.transport.pid;
  const streams = sockets(cutPid);
  const cancelled = cut.client.callTool(
    { name: 'wait', arguments: { port: 'board', pattern: 'never-printed', timeout_s: 60 } }, undefined,
    { onprogress: (p) => seenCut.push(p), signal: abort.signal, timeout: 60000 });
  await until('the daemon connection', () => sockets(cutPid) === streams + 1, 5000);
  await sleep(7000);
  abort.abort('enough');
  await assert.rejects(cancelled);
  await until('the connection to close', () => sockets(cutPid) === streams, 3000);
  const result = await waiting;
  assert.match(textOf(result), /^\[board · no match before the timeout · port open · continue with since c:\d+\]\n/);
  assert.deepEqual(seenLong, [{ progress: 5, message: 'waiting 5s' }, { progress: 10, message: 'waiting 10s' }]);
  await sleep(1000);
  assert.deepEqual(seenCut, [{ progress: 5, message: 'waiting 5s' }]);
});

test('read-only and port scope', async () => {
  const { client } = await connect(['--readonly', '--ports', 'board']);
  const exec = await client.callTool({ name: 'exec', arguments: { port: 'board', command: 'ls' } });
  assert.deepEqual([exec.isError, textOf(exec)], [true, 'this MCP server was started read-only (--readonly)']);
  const other = await client.callTool({ name: 'tail', arguments: { port: 'other' } });
  assert.deepEqual([other.isError, textOf(other)], [true, 'this server is limited to ports: board']);
  const ports = await client.callTool({ name: 'ports', arguments: {} });
  assert.match(textOf(ports), /^board — open · /);
});

test('no daemon: every call says so', async () => {
  const { client } = await connect([], { ZARV_HOME: path.join(tmp, 'nobody') });
  const r = await client.callTool({ name: 'ports', arguments: {} });
  assert.equal(r.isError, true);
  assert.match(textOf(r), /^the zarv daemon isn't reachable \(.+\); the human can start it with `zarv daemon start`$/);
});
