// What `zarv agents connect` writes for Cursor (JSON) and Codex (TOML) is what an agent runs:
// the reference MCP client library starts exactly the configured command and arguments, and
// that server reaches the real daemon and its simulated board.
//   ZARV_BIN=/path/to/zarv ZARV_TOOLS=/path/to/tools node --test agents.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const ZARV = process.env.ZARV_BIN ?? 'zarv';
const TOOLS = process.env.ZARV_TOOLS ?? path.join(here, '../../tools');
const PYTHON = process.env.PYTHON ?? 'python3';
const GOLDEN = JSON.parse(fs.readFileSync(path.join(here, '../mcp/golden/tools.json'), 'utf8'));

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

let tmp, env, board, daemon;
const clients = [];

before(async () => {
  tmp = fs.mkdtempSync('/tmp/zg');
  const root = path.join(tmp, 'usb');
  env = { ...process.env, HOME: path.join(tmp, 'home'), ZARV_HOME: path.join(tmp, 'h'),
    ZARV_SYSFS_ROOT: path.join(root, 'sys'), ZARV_DEV_ROOT: path.join(root, 'dev') };
  for (const k of ['CODEX_HOME', 'CLAUDE_CONFIG_DIR', 'XDG_CONFIG_HOME', 'ZARV_AGENT']) delete env[k];
  fs.mkdirSync(env.HOME);
  const init = spawnSync(PYTHON, [path.join(TOOLS, 'fake_usb.py'), 'init', root]);
  assert.equal(init.status, 0, String(init.stderr));
  board = spawn(PYTHON, [path.join(TOOLS, 'board_sim.py'), '--fake-root', root, '--name', 'ttyUSB0',
    '--vid', '0403', '--pid', '6001', '--serial', 'ZB1', '--product', 'FT232R USB UART',
    '--tick', '0.05', '--line-delay', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let boardOut = '';
  board.stdout.on('data', (d) => { boardOut += d; });
  await until('the board', () => boardOut.startsWith('PTY '));
  fs.mkdirSync(env.ZARV_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.ZARV_HOME, 'config.toml'),
    '[ports.board]\nmatch = { serial = "ZB1" }\nautostart = true\n');
  const log = path.join(tmp, 'daemon.out');
  const out = fs.openSync(log, 'a');
  daemon = spawn(ZARV, ['daemon', 'run'], { env, stdio: ['ignore', out, out] });
  await until('the daemon', () => fs.readFileSync(log, 'utf8').includes('zarv daemon started'));
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  daemon?.kill('SIGTERM');
  board?.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(tmp, { recursive: true, force: true });
});

function connectAgent(id) {
  const r = spawnSync(ZARV, ['agents', 'connect', id], { env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
}

// The entry as the agent reads it from its own file.
function cursorEntry() {
  const doc = JSON.parse(fs.readFileSync(path.join(env.HOME, '.cursor/mcp.json'), 'utf8'));
  return doc.mcpServers.zarv;
}
function codexEntry() {
  const toml = path.join(env.HOME, '.codex/config.toml');
  const r = spawnSync(PYTHON, ['-c', 'import json,sys,tomllib;print(json.dumps(tomllib.load(open(sys.argv[1],"rb"))))',
    toml], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).mcp_servers.zarv;
}

for (const [id, entry, principal] of [['cursor', cursorEntry, 'cursor'], ['codex', codexEntry, 'codex']]) {
  test(`${id}: the configured server lists the tools and reads the board`, async () => {
    connectAgent(id);
    const { command, args } = entry();
    assert.equal(command, fs.realpathSync(ZARV));
    assert.deepEqual(args, ['mcp', '--as', principal]);
    const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
    const client = new Client({ name: id, version: '1.0.0' });
    await client.connect(transport);
    clients.push(client);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 15);
    assert.deepEqual(tools, GOLDEN);
    const tail = await client.callTool({ name: 'tail', arguments: { port: 'board', lines: 200 } });
    assert.equal(tail.isError, false, JSON.stringify(tail));
    assert.match(tail.content[0].text, /U-Boot 2024\.01/);
  });
}
