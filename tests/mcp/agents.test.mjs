// What `zarv agents connect` writes for Cursor (JSON) and Codex (TOML) is what an agent runs:
// the reference MCP client library starts exactly the configured command and arguments, and
// that server reaches the real daemon and its simulated board.
//   ZARV_BIN=/path/to/zarv ZARV_TOOLS=/path/to/tools node --test agents.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { PYTHON, ZARV, scratchHome, startBoard, startDaemon, tearDown } from '../e2e_support/node.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GOLDEN = JSON.parse(fs.readFileSync(path.join(here, 'golden/tools.json'), 'utf8'));

let tmp, env, board, daemon;
const clients = [];

before(async () => {
  let root;
  ({ tmp, root, env } = scratchHome('zg'));
  env.HOME = path.join(tmp, 'home');
  for (const k of ['CODEX_HOME', 'CLAUDE_CONFIG_DIR', 'XDG_CONFIG_HOME', 'ZARV_AGENT']) delete env[k];
  fs.mkdirSync(env.HOME);
  board = await startBoard(root);
  fs.writeFileSync(path.join(env.ZARV_HOME, 'config.toml'),
    '[ports.board]\nmatch = { serial = "ZB1" }\nautostart = true\n');
  daemon = await startDaemon(env, path.join(tmp, 'daemon.out'));
});

after(() => tearDown({ clients, daemon, board, tmp }));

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
