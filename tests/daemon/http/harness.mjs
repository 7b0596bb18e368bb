// Shared fixtures of the console page's browser tests: Debian's chromium through playwright-core,
// a small static server that serves the real page and the npm terminal files (for the page-only
// tables, with /api routed and /ws scripted by the test), and the real daemon with a simulated
// board (for the end-to-end cases).
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { freePort, scratchHome, sleep, startBoard, startDaemon, tearDown, until as waitUntil } from '../../e2e_support/node.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ASSETS = process.env.ZARV_ASSETS ?? path.join(here, '../../../assets');
export const CHROMIUM = process.env.ZARV_CHROMIUM ?? '/usr/bin/chromium';
export const ARTIFACTS = process.env.ZARV_ARTIFACTS ?? '/tmp/zarv-web-page-artifacts';

// A reason to skip when this machine has no browser; the tests need nothing else from outside.
export const NO_BROWSER = fs.existsSync(CHROMIUM) ? false : `chromium is not installed at ${CHROMIUM}`;
if (NO_BROWSER) console.log(`# skipped: ${NO_BROWSER}`);

export const CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
  + "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'";

export { sleep };

// A page reacts within frames: its waits poll often.
export const until = (what, pred, ms = 10000) => waitUntil(what, pred, ms, 25);

// Chromium keeps a spare renderer process ready for the next page, but a spare belongs to one
// browser context: every case opens its own context, so each spare was started only to be thrown
// away. Without it a case starts the one renderer it uses.
//
// One browser serves every file that runs in this process (pages.mjs runs them all in one): a
// browser and the renderers of its shared pages cost seconds of CPU to start, and the files
// leave nothing behind in them (a case's page is handed back empty; a file that makes a context
// of its own closes it). Each file closes it with a hook of the whole run, which runs after the
// last file.
let browser = null;
export function launchBrowser() {
  browser ??= chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-features=SpareRendererForSitePerProcess'] });
  return browser;
}

export async function closeBrowser() {
  const b = browser;
  browser = null;
  await (await b?.catch(() => null))?.close();
}

// --- the page on its own -------------------------------------------------------------

// The opening every page-only file shares: a describe block, skipped without a browser, whose
// cases get `suite.rig(server = suite.server)` (a fresh Rig on the shared browser) and
// `suite.server` (the static server, up for the block). The browser closes after the last file.
export function pageSuite(name, body) {
  after(closeBrowser);
  describe(name, { skip: NO_BROWSER }, () => {
    const suite = { browser: null, server: null, rig: (server = suite.server) => new Rig(suite.browser, server) };
    before(async () => {
      suite.browser = await launchBrowser();
      suite.server = await startStaticServer();
    });
    after(async () => {
      await suite.server?.close();
    });
    body(suite);
  });
}

// The page's own style sheets and script modules, as the daemon serves them: every .css and .js
// file at the top of assets/.
export const PAGE_FILES = fs.readdirSync(ASSETS).filter((n) => /\.(css|js)$/.test(n)).sort();
const TYPES = { css: 'text/css', js: 'text/javascript' };

const FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  ...Object.fromEntries(PAGE_FILES.map((n) => [`/assets/${n}`, [n, TYPES[n.split('.').pop()]]])),
  '/assets/xterm.js': ['node_modules/@xterm/xterm/lib/xterm.js', 'text/javascript'],
  '/assets/addon-fit.js': ['node_modules/@xterm/addon-fit/lib/addon-fit.js', 'text/javascript'],
  '/assets/xterm.css': ['node_modules/@xterm/xterm/css/xterm.css', 'text/css'],
};

// Serves the page under the daemon's content security policy; WebSocket upgrades that no test
// routes are held open without an answer (a socket that never connects).
export async function startStaticServer({ missing = [] } = {}) {
  const held = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const f = FILES[url.pathname];
    if (!f || missing.includes(url.pathname)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': f[1], 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(path.join(ASSETS, f[0])));
  });
  server.on('upgrade', (req, socket) => { held.push(socket); socket.on('error', () => {}); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    held,
    close: () => new Promise((r) => { held.forEach((s) => s.destroy()); server.close(r); }),
  };
}

export const WELCOME = { type: 'welcome', proto: 1, version: '1.1.2', pid: 4242 };

export function portInfo(name, extra = {}) {
  return {
    name, configured: true, state: { state: 'open' }, node: '/dev/ttyUSB0', identity: 'FTDI FT232R USB UART (ZB1)',
    baud: 115200, clients: 1, head: 0, context: 'linux', mode: { kind: 'shared' }, frozen: false, lent: false, ...extra,
  };
}

// One scripted WebSocket of the page: what the page sent, and ways to answer it.
class Socket {
  constructor(route) {
    this.route = route;
    this.texts = [];
    this.binaries = [];
    this.closed = false;
    route.onMessage((m) => {
      if (typeof m === 'string') this.texts.push(JSON.parse(m)); else this.binaries.push(Buffer.from(m));
    });
    // The page closed its side: finish the closing handshake as a server would.
    route.onClose((code, reason) => {
      this.closed = true;
      route.close({ code, reason }).catch(() => {});
    });
  }
  send(obj) { this.route.send(JSON.stringify(obj)); }
  sendRaw(text) { this.route.send(text); }
  data(cursor, bytes) {
    const head = Buffer.alloc(8);
    head.writeBigUInt64BE(BigInt(cursor));
    this.route.send(Buffer.concat([head, Buffer.from(bytes)]));
  }
  close() { this.route.close(); }
  // The next request of the page of this type (waits for it).
  async request(type, ms = 5000) {
    return until(`a "${type}" request`, () => this.texts.find((t) => t.type === type), ms);
  }
  requests(type) { return this.texts.filter((t) => t.type === type); }
  // Greets the page and answers its attach for `port`.
  async welcome({ from = 0, head = 0, port = portInfo('board'), welcome = WELCOME } = {}) {
    this.send(welcome);
    const a = await this.request('attach');
    this.send({ type: 'attached', port, from, head });
    return a;
  }
}

// A browser page with the real console page, /api routed and /ws scripted.
export class Rig {
  constructor(browser, server) {
    this.browser = browser;
    this.server = server;
    this.sockets = [];
    this.errors = [];
    this.console = [];
    this.whoami = { status: 200, body: { name: 'alice', role: 'owner', scoped: false, frozen: false } };
    this.ports = { status: 200, body: { ports: [portInfo('board')] } };
    this.portCalls = 0;
    this.whoamiCalls = 0;
  }

  async open({ viewport = { width: 1280, height: 720 }, colorScheme = 'dark', clock = null, random = 0.5,
    storage = null, ws = true, hasTouch = false, isMobile = false, date = null, portsHook = null,
    reducedMotion = 'reduce', paused = false } = {}) {
    // Reduced motion by default: the connecting dot's pulse and the cursor's blink would otherwise
    // have Chromium render frames the whole time a case waits. One case checks the motion itself.
    this.date = date;
    this.portsHook = portsHook;
    const setup = { random, storage };
    // Touch and mobile are fixed when a context is made, and a running page clock stays in its
    // context for good: a case with a running clock, or with touch or mobile alone, gets a context
    // of its own. The others share a page per browser (with a paused clock or without, as a touch
    // phone or as a desktop), which spares a renderer process and a context per case. A paused
    // clock is set again for each case; each document replays it from the start.
    if ((clock === null || paused) && ws && hasTouch === isMobile) {
      this.shared = await sharedPage(this.browser, clock !== null, isMobile);
      if (this.shared.rig) await release(this.shared);  // its last case failed before closing
      this.shared.rig = this;
      this.context = this.shared.context;
      this.page = this.shared.page;
      await this.page.setViewportSize(viewport);
      await this.page.emulateMedia({ colorScheme, reducedMotion });
      if (clock !== null) {
        await this.page.clock.install({ time: clock });
        await this.page.clock.pauseAt(clock + 1000);
      }
      await this.page.goto(this.server.url + '#' + encodeURIComponent(JSON.stringify(setup)));
      return this.page;
    }
    this.context = await this.browser.newContext({ viewport, colorScheme, hasTouch, isMobile, reducedMotion });
    const page = this.page = await this.context.newPage();
    const shared = { rig: this };
    page.on('pageerror', (e) => shared.rig.onPageError(e));
    page.on('console', (m) => shared.rig.onConsole(m));
    await page.addInitScript(SETUP_SCRIPT, setup);
    if (clock !== null) {
      await page.clock.install({ time: clock });
      if (paused) await page.clock.pauseAt(clock + 1000);
    }
    await routePage(page, shared, ws);
    await page.goto(this.server.url);
    return page;
  }

  onPageError(e) { this.errors.push(String(e)); }
  onConsole(m) {
    this.console.push(`${m.type()}: ${m.text()}`);
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) this.errors.push(m.text());
  }

  answer(what, route) {
    const a = typeof what === 'function' ? what() : what;
    const headers = { 'Content-Type': 'application/json' };
    if (this.date) headers.Date = this.date();
    return route.fulfill({ status: a.status, headers, body: a.status === 200 ? JSON.stringify(a.body) : '' });
  }

  async socket(n = 0, ms = 5000) { return until(`socket #${n}`, () => this.sockets[n], ms); }

  // Page state through the debugging handle.
  state() { return this.page.evaluate(() => window.__zarv.state()); }

  // The terminal's whole buffer as text lines (trailing blanks trimmed).
  termLines() {
    return this.page.evaluate(() => {
      const b = window.__zarv.term.buffer.active;
      const out = [];
      for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
      while (out.length && out[out.length - 1] === '') out.pop();
      return out;
    });
  }

  async termText() { return (await this.termLines()).join('\n'); }

  async waitTerm(pred, what = 'terminal text', ms = 5000) {
    let last = '';
    try {
      return await until(what, async () => { last = await this.termText(); return pred(last); }, ms);
    } catch (e) {
      throw new Error(`${e.message}; terminal:\n${last}`);
    }
  }

  async type(text) {
    await this.page.locator('#term .xterm-helper-textarea').focus();
    await this.page.keyboard.type(text);
  }

  // Visible notices, each as its text.
  notices() {
    return this.page.$$eval('#notices .notice .body', (els) => els.map((e) => e.textContent));
  }

  async close() {
    assert.deepEqual(this.errors, [], 'no script errors on the page');
    if (!this.shared) {
      await this.context?.close();
      return;
    }
    await release(this.shared);
  }
}

// Runs in every document before the page's own scripts: pins Math.random and seeds the saved
// port. A shared page gets the case's values in the address's fragment (removed at once, the
// page never sees it) and keeps them for the tab's later documents.
const SETUP_SCRIPT = (fixed) => {
  if (location.protocol !== 'http:') return;
  let setup = fixed;
  if (!setup) {
    if (location.hash.length > 1) {
      sessionStorage.setItem('rig.setup', decodeURIComponent(location.hash.slice(1)));
      history.replaceState(null, '', location.pathname + location.search);
    }
    setup = JSON.parse(sessionStorage.getItem('rig.setup') ?? 'null');
    if (!setup) return;
  }
  window.__random = setup.random;
  Math.random = () => window.__random;
  if (setup.storage !== null) localStorage.setItem('zarv.port', setup.storage);
};

// /api and /ws of a page, answered by whichever rig holds the page now.
async function routePage(page, holder, ws) {
  await page.route('**/api/whoami', (route) => {
    const rig = holder.rig;
    if (!rig) return route.abort();
    rig.whoamiCalls++;
    return rig.answer(rig.whoami, route);
  });
  await page.route('**/api/ports', async (route) => {
    const rig = holder.rig;
    if (!rig) return route.abort();
    rig.portCalls++;
    if (rig.portsHook) return rig.portsHook(route, (what, r) => rig.answer(what, r));
    return rig.answer(rig.ports, route);
  });
  await page.route('**/?token=*', (route) => route.fulfill({ status: 200, body: 'signed in' }));
  if (ws) await page.routeWebSocket('**/ws', (route) => { holder.rig?.sockets.push(new Socket(route)); });
}

// Hands a shared page back empty: no storage, no cookies, no document still running.
async function release(holder) {
  await holder.page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); }).catch(() => {});
  await holder.context.clearCookies();
  await holder.page.goto('about:blank');
  holder.rig = null;
}

const sharedPages = new WeakMap();
function sharedPage(browser, clocked, phone) {
  if (!sharedPages.has(browser)) sharedPages.set(browser, new Map());
  const pages = sharedPages.get(browser);
  const key = `${clocked} ${phone}`;
  if (!pages.has(key)) {
    pages.set(key, (async () => {
      const context = await browser.newContext(phone ? { hasTouch: true, isMobile: true } : {});
      const page = await context.newPage();
      const holder = { context, page, rig: null };
      page.on('pageerror', (e) => holder.rig?.onPageError(e));
      page.on('console', (m) => holder.rig?.onConsole(m));
      await page.addInitScript(SETUP_SCRIPT, null);
      await routePage(page, holder, true);
      return holder;
    })());
  }
  return pages.get(key);
}

// --- the real daemon -------------------------------------------------------------------

export const tokenEntry = (name, role, token, ports = null) => ({
  name, role, hash: crypto.createHash('sha256').update(token).digest('hex'), ports, expires: null, created: 1,
});

export class Daemon {
  async start({ tokens, config = '', boardArgs = [] }) {
    let root;
    ({ tmp: this.tmp, root, env: this.env } = scratchHome('zp'));
    this.rx = path.join(this.tmp, 'rx');
    this.board = await startBoard(root, ['--record', this.rx, ...boardArgs]);
    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    this.writeTokens(tokens);
    fs.writeFileSync(path.join(this.env.ZARV_HOME, 'config.toml'),
      `[ports.board]\nmatch = { serial = "ZB1" }\nautostart = true\n${config}\n[remote]\nhttp_port = ${this.port}\n`);
    this.log = path.join(this.tmp, 'daemon.out');
    this.proc = await startDaemon(this.env, this.log, 'http listening');
  }

  logText() { return fs.readFileSync(this.log, 'utf8'); }
  received() { return fs.existsSync(this.rx) ? fs.readFileSync(this.rx, 'latin1') : ''; }

  writeTokens(entries) {
    const file = path.join(this.env.ZARV_HOME, 'tokens.json');
    fs.writeFileSync(file + '.new', JSON.stringify(entries, null, 2));
    fs.renameSync(file + '.new', file);
  }

  reload() { this.proc.kill('SIGHUP'); }

  // One frame connection to the agent socket, named `name`: send requests, read replies.
  agent(name) { return this.frames(name, 'run/agent/agent.sock'); }
  // The same on the human socket: the person at this machine.
  human(name) { return this.frames(name, 'run/human/human.sock'); }

  async frames(name, socket) {
    const sock = net.connect(path.join(this.env.ZARV_HOME, socket));
    await new Promise((res, rej) => { sock.once('connect', res); sock.once('error', rej); });
    const replies = [];
    let buf = Buffer.alloc(0);
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
        const len = buf.readUInt32BE(0);
        if (buf[4] === 0) replies.push(JSON.parse(buf.subarray(5, 4 + len).toString()));
        buf = buf.subarray(4 + len);
      }
    });
    const send = (obj) => {
      const body = Buffer.from(JSON.stringify(obj));
      const head = Buffer.alloc(5);
      head.writeUInt32BE(body.length + 1);
      sock.write(Buffer.concat([head, body]));
    };
    send({ type: 'hello', proto: 1, client: name });
    await until('the welcome', () => replies.find((r) => r.type === 'welcome'));
    replies.length = 0;
    return {
      send,
      replies,
      next: (type, ms = 30000) => until(`a ${type} reply`, () => {
        const i = replies.findIndex((r) => r.type === type);
        return i >= 0 ? replies.splice(i, 1)[0] : null;
      }, ms),
      close: () => sock.destroy(),
    };
  }

  async stop() {
    await tearDown({ daemon: this.proc, board: this.board, tmp: this.tmp });
  }
}
