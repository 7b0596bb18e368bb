// The daemon's /mcp endpoint driven by the reference MCP client library
// (StreamableHTTPClientTransport) with an agent token, against the real daemon and a
// simulated board. Tokens are written into tokens.json here from known texts.
//   ZARV_BIN=/path/to/zarv ZARV_TOOLS=/path/to/tools node --test mcp_http.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { freePort, logIn, scratchHome, sleep, startBoard, startDaemon, tearDown } from '../e2e_support/node.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GOLDEN = JSON.parse(fs.readFileSync(path.join(here, 'golden/tools.json'), 'utf8'));

const AGENT = 'e'.repeat(64);
const SECOND = 'f'.repeat(64);
const OWNER = '0'.repeat(64);
const NO_LONGER = 'this credential is no longer authorized';

const entry = (name, role, token) => ({
  name, role, hash: crypto.createHash('sha256').update(token).digest('hex'), ports: null, expires: null, created: 1,
});

let tmp, root, env, board, daemon, port, base;
const clients = [];

function writeTokens(entries) {
  const file = path.join(env.ZARV_HOME, 'tokens.json');
  fs.writeFileSync(file + '.new', JSON.stringify(entries, null, 2));
  fs.renameSync(file + '.new', file);
}

before(async () => {
  ({ tmp, root, env } = scratchHome('zh'));
  board = await startBoard(root);
  port = await freePort();
  base = `http://127.0.0.1:${port}/mcp`;
  writeTokens([entry('ci', 'agent', AGENT), entry('two', 'agent', SECOND), entry('me', 'owner', OWNER)]);
  fs.writeFileSync(path.join(env.ZARV_HOME, 'config.toml'), `[ports.board]
match = { serial = "ZB1" }
autostart = true

[agents."ci@http"]
trust = "trusted"

[remote]
http_port = ${port}
`);
  daemon = await startDaemon(env, path.join(tmp, 'daemon.out'), 'http listening');
  await logIn(env);
});

after(() => tearDown({ clients, daemon, board, tmp }));

async function connect(token) {
  const transport = new StreamableHTTPClientTransport(new URL(base), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'node-http-test', version: '1.0.0' });
  await client.connect(transport);
  clients.push(client);
  return client;
}

const textOf = (r) => {
  assert.equal(r.content.length, 1);
  return r.content[0].text;
};

test('an agent token lists the tools, runs exec and gets progress over the event stream', async () => {
  const client = await connect(AGENT);
  assert.deepEqual(client.getServerVersion(), { name: 'zarv', version: '1.1.2' });
  const { tools } = await client.listTools();
  assert.deepEqual(tools, GOLDEN);
  const r = await client.callTool({ name: 'exec', arguments: { port: 'board', command: 'echo hi; false', exit_code: true } });
  assert.equal(r.isError, false, textOf(r));
  assert.match(textOf(r), /^\[board · done · exit 1 · \d+ ms · c:\d+→c:\d+\]\nhi\n$/);

  const seen = [];
  const result = await client.callTool(
    { name: 'wait', arguments: { port: 'board', pattern: 'never-printed', timeout_s: 12 } }, undefined,
    { onprogress: (p) => seen.push(p), timeout: 60000 });
  assert.match(textOf(result), /^\[board · no match before the timeout · port open · continue with since c:\d+\]\n/);
  assert.deepEqual(seen, [{ progress: 5, message: 'waiting 5s' }, { progress: 10, message: 'waiting 10s' }]);
});

test('revoking the token ends a running call within about a second', async () => {
  const client = await connect(SECOND);
  const waiting = client.callTool(
    { name: 'wait', arguments: { port: 'board', pattern: 'never-printed', timeout_s: 60 } }, undefined,
    { timeout: 60000 });
  await sleep(1500);
  writeTokens([entry('ci', 'agent', AGENT), entry('me', 'owner', OWNER)]);
  const t0 = Date.now();
  const r = await waiting;
  assert.ok(Date.now() - t0 < 2500, `took ${Date.now() - t0} ms`);
  assert.deepEqual([r.isError, textOf(r)], [true, NO_LONGER]);
});

test('refusals: origin, credential, session, size', async () => {
  const post = (headers, body) => fetch(base, {
    method: 'POST', headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers }, body,
  });
  const bearer = { Authorization: `Bearer ${AGENT}` };
  const list = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' });

  let r = await post({ ...bearer, Origin: 'http://evil.example' }, list);
  assert.equal(r.status, 403);
  assert.equal(await r.text(), 'cross-origin MCP refused');

  for (const headers of [{}, { Authorization: `Bearer ${OWNER}` }, { Authorization: `bearer ${AGENT}` }]) {
    r = await post(headers, list);
    assert.equal(r.status, 401);
    assert.equal(r.headers.get('www-authenticate'), 'Bearer');
    assert.equal(await r.text(), 'an agent token is required (`zarv remote token NAME --role agent`)\n');
  }

  r = await post(bearer, list);
  assert.equal(r.status, 400, 'no session id');
  await r.text();
  r = await post({ ...bearer, 'mcp-session-id': '0'.repeat(32) }, list);
  assert.equal(r.status, 404, 'unknown session');
  await r.text();
  r = await fetch(base, { method: 'GET', headers: bearer });
  assert.equal(r.status, 405);
  await r.text();

  r = await post(bearer, ' '.repeat(1024 * 1024 + 1));
  assert.equal(r.status, 413);
  await r.text();
  r = await post(bearer, ' '.repeat(1024 * 1024));
  assert.equal(r.status, 400, 'exactly 1 MiB is read (and is no message)');
  await r.text();
});
