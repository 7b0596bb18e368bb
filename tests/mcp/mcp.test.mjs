// `zarv mcp` driven by the reference MCP client library (StdioClientTransport) against the real
// daemon and a simulated board.
//   ZARV_BIN=/path/to/zarv ZARV_TOOLS=/path/to/tools node --test mcp.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { ZARV, logIn, scratchHome, sleep, startBoard, startDaemon, tearDown, until } from '../e2e_support/node.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GOLDEN = JSON.parse(fs.readFileSync(path.join(here, 'golden/tools.json'), 'utf8'));

const CONFIG = `[ports.board]
match = { serial = "ZB1" }
autostart = true

[agents.t]
trust = "trusted"
`;

// The fixture: a fake USB tree with the simulated board, and the daemon.
let tmp, root, env, board, daemon;
const clients = [];

before(async () => {
  ({ tmp, root, env } = scratchHome('zn'));
  board = await startBoard(root);
  fs.writeFileSync(path.join(env.ZARV_HOME, 'config.toml'), CONFIG);
  daemon = await startDaemon(env, path.join(tmp, 'daemon.out'));
  await logIn(env);
});

after(() => tearDown({ clients, daemon, board, tmp }));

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
