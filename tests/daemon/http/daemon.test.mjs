// The console page in a real browser against the real daemon and a simulated board: sign-in,
// backlog, typing, break and reset, an agent's approval and secret requests answered in the
// page, a daemon reload, a restarted web listener, a viewer, and a withdrawn token. The cases run in order on one daemon.
//   ZARV_BIN=... ZARV_TOOLS=... node --test daemon.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { CSP, Daemon, NO_BROWSER, PAGE_FILES, closeBrowser, launchBrowser, tokenEntry, until } from './harness.mjs';

const OWNER = 'a'.repeat(64);
const VIEWER = 'b'.repeat(64);
const SECRET = 'pw-web-s3cret';

after(closeBrowser);  // after every file of the run: the browser is shared

describe('console page against the daemon', { skip: NO_BROWSER }, () => {
  let daemon, browser, context, page;
  const framesSent = [];
  const pageErrors = [];

  const termText = () => page.evaluate(() => {
    const b = window.__zarv.term.buffer.active;
    const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
    return out.join('\n').replace(/\n+$/, '');
  });
  const waitTerm = async (needle, ms = 20000) => {
    try {
      await until(`"${needle}" on the terminal`, async () => (await termText()).includes(needle), ms);
    } catch (e) {
      throw new Error(`${e.message}; terminal:\n${await termText()}`);
    }
  };
  const state = () => page.evaluate(() => window.__zarv.state());
  const type = async (text) => {
    await page.locator('#term .xterm-helper-textarea').focus();
    await page.keyboard.type(text, { delay: 5 });
  };
  const journal = () => {
    const file = path.join(daemon.env.ZARV_HOME, 'ports/board/events.jsonl');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
  };

  before(async () => {
    daemon = new Daemon();
    await daemon.start({
      tokens: [tokenEntry('alice', 'owner', OWNER), tokenEntry('bob', 'viewer', VIEWER)],
      config: '\n[agents.t]\ntrust = "trusted"\n',
      boardArgs: ['--start', 'login', '--password', SECRET],
    });
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1280, height: 720 }, reducedMotion: 'reduce' });
    page = await context.newPage();
    page.on('websocket', (ws) => ws.on('framesent', (f) => framesSent.push(f.payload)));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // Refused requests (the favicon's 404) are the network's business; CSP refusals and script errors are ours.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) pageErrors.push(m.text());
    });
  });

  after(async () => {
    await context?.close();
    await daemon?.stop();
  });

  test('a sign-in link becomes a cookie, the address bar shows / and the backlog shows', async () => {
    const responses = [];
    page.on('response', (r) => responses.push([r.url(), r.status()]));
    await page.goto(`${daemon.base}/?token=${OWNER}`);
    assert.equal(page.url(), `${daemon.base}/`);
    assert.deepEqual(responses.slice(0, 2), [[`${daemon.base}/?token=${OWNER}`, 303], [`${daemon.base}/`, 200]]);
    const cookies = await context.cookies();
    assert.deepEqual(cookies.map((c) => [c.name, c.value, c.httpOnly, c.sameSite]),
      [['zarv_token', OWNER, true, 'Strict']]);
    await waitTerm('login: ');
    const s = await state();
    assert.equal(s.port, 'board');
    assert.equal(s.owner, true);
    assert.equal(s.attached, true);
    assert.equal(await page.locator('#who').textContent(), 'alice');
    assert.equal(await page.locator('#stateLabel').textContent(), 'open');
    assert.equal(await page.title(), 'board · Zarv');
    assert.deepEqual(pageErrors, [], "the page runs clean under the daemon's content security policy");
  });

  test('every file the page loads is served with its type, and the policy refuses nothing of the page', async () => {
    // A second tab of the signed-in owner, watched from before its first byte.
    const tab = await context.newPage();
    const loaded = [];
    const errors = [];
    tab.on('response', (r) => loaded.push({
      path: new URL(r.url()).pathname, kind: r.request().resourceType(), status: r.status(),
      type: r.headers()['content-type'], policy: r.headers()['content-security-policy'],
    }));
    tab.on('pageerror', (e) => errors.push(String(e)));
    tab.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
    });
    await tab.addInitScript(() => {
      window.__refused = [];
      document.addEventListener('securitypolicyviolation',
        (e) => window.__refused.push(`${e.effectiveDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`));
    });
    try {
      await tab.goto(`${daemon.base}/`);
      const doc = loaded.find((r) => r.path === '/');
      assert.deepEqual([doc.status, doc.type, doc.policy], [200, 'text/html; charset=utf-8', CSP]);
      const TYPES = { js: ['script', 'text/javascript'], css: ['stylesheet', 'text/css'] };
      const byPath = (a, b) => (a.path < b.path ? -1 : 1);
      const want = [...PAGE_FILES, 'addon-fit.js', 'xterm.css', 'xterm.js'].map((name) => {
        const [kind, type] = TYPES[name.split('.').pop()];
        return { path: `/assets/${name}`, kind, status: 200, type };
      }).sort(byPath);
      const got = loaded.filter((r) => r.path.startsWith('/assets/'))
        .map(({ path: p, kind, status, type }) => ({ path: p, kind, status, type })).sort(byPath);
      assert.deepEqual(got, want, 'each of its own files and the terminal\'s, once, with its type');
      await until('the second tab attached', () => tab.evaluate(() => window.__zarv?.state().attached));
      assert.deepEqual(await tab.evaluate(() => window.__refused), [], 'the policy refused nothing');
      assert.deepEqual(errors, []);
      // Nothing inline in the markup as served: no style or script elements, no style or handler attributes.
      const inline = await tab.evaluate(async () => {
        const html = await (await fetch('/', { cache: 'no-store' })).text();
        const doc = new DOMParser().parseFromString(html, 'text/html');
        return [...doc.querySelectorAll('*')].flatMap((e) => {
          if (e.tagName === 'STYLE' || (e.tagName === 'SCRIPT' && !e.hasAttribute('src'))) return [e.tagName];
          return e.getAttributeNames().filter((a) => a === 'style' || a.startsWith('on')).map((a) => `${e.tagName} ${a}`);
        });
      });
      assert.deepEqual(inline, []);
      // The page's style sheet applies: the bar is laid out as a row.
      assert.equal(await tab.locator('#bar').evaluate((e) => getComputedStyle(e).display), 'flex');
    } finally {
      await tab.close();
    }
  });

  test('the page runs no inline script: an injected handler or script is refused and the page goes on', async () => {
    const got = await page.evaluate(async () => {
      const seen = [];
      const note = (e) => seen.push(e.effectiveDirective);
      document.addEventListener('securitypolicyviolation', note);
      window.__injected = 0;
      const box = document.createElement('div');
      box.innerHTML = '<img src="data:," onerror="window.__injected = 1" onload="window.__injected = 2">';
      document.body.append(box);
      const script = document.createElement('script');
      script.textContent = 'window.__injected = 3;';
      document.body.append(script);
      await new Promise((r) => setTimeout(r, 300));
      box.remove();
      script.remove();
      document.removeEventListener('securitypolicyviolation', note);
      return { seen: [...new Set(seen)].sort(), injected: window.__injected };
    });
    assert.deepEqual(got, { seen: ['script-src-attr', 'script-src-elem'], injected: 0 });
    // The refusals are reported on the browser's console: they are the point here.
    const refused = pageErrors.filter((e) => /^Executing inline (event handler|script) violates/.test(e));
    assert.ok(refused.length >= 2, JSON.stringify(pageErrors));
    pageErrors.splice(0, pageErrors.length, ...pageErrors.filter((e) => !refused.includes(e)));
    assert.deepEqual(pageErrors, []);
    // The page's own script still runs: the next cases type, decide and reconnect through it.
    assert.equal((await state()).attached, true);
    assert.equal(await page.locator('#stateLabel').textContent(), 'open');
  });

  test("an agent's secret request answered in its card logs the board in and is journaled hidden", async () => {
    const agent = await daemon.agent('t');
    agent.send({ type: 'send', port: 'board', input: { kind: 'line', text: 'root' } });
    assert.equal((await agent.next('txn')).status, 'done');
    await waitTerm('Password:');
    await until('the password context', async () => {
      agent.send({ type: 'ports' });
      const ports = (await agent.next('ports')).ports;
      return ports.find((p) => p.name === 'board')?.context === 'password';
    });
    agent.send({ type: 'request_secret', port: 'board', reason: 'log in as root' });
    const card = page.locator('.ticket.secret');
    await card.waitFor();
    assert.match(await card.locator('.thead .label').textContent(),
      /^t#\d+ needs a secret typed to the device on board · password$/);
    const field = card.locator('input[type=password]');
    assert.equal(await field.getAttribute('data-1p-ignore'), '');
    assert.equal(await field.getAttribute('data-lpignore'), 'true');
    assert.equal(await card.getByRole('button', { name: /^Send secret/ }).isDisabled(), true);
    await field.fill(SECRET);
    await field.press('Enter');
    const txn = await agent.next('txn');
    assert.equal(txn.status, 'done', JSON.stringify(txn));
    await card.waitFor({ state: 'detached' });
    await waitTerm('# ');
    assert.ok(daemon.received().includes(SECRET + '\r'));
    await until('the journal record', () => journal().some((r) => r.kind === 'txn' && r.detail.includes('(hidden)')));
    assert.ok(!fs.readFileSync(path.join(daemon.env.ZARV_HOME, 'ports/board/events.jsonl'), 'utf8').includes(SECRET));
    assert.ok(!(await termText()).includes(SECRET));
    agent.close();
  });

  test('typing reaches the board, one binary message per keystroke', async () => {
    const before = framesSent.length;
    await type('echo web-typed\r');
    await waitTerm('\nweb-typed');
    assert.ok(daemon.received().includes('echo web-typed\r'));
    const keys = framesSent.slice(before).filter((f) => typeof f !== 'string');
    assert.equal(keys.length, 'echo web-typed\r'.length);
    assert.deepEqual([...keys[0]], [0, 0, 0, 0, 0, 0, 0, 0, 'e'.charCodeAt(0)]);
  });

  test("an agent's exec under an ask policy shows a card and Approve once completes its call", async () => {
    const agent = await daemon.agent('k');
    agent.send({ type: 'exec', port: 'board', command: 'echo approved-$((6*7))', timeout_ms: 10000, max_bytes: 4096,
      exit_code: true });
    const card = page.locator('.ticket.exec');
    await card.waitFor();
    assert.equal(await page.title(), '(1) board · Zarv');
    assert.deepEqual(await card.locator('.actions button').allTextContents(),
      ['Approve once', 'Allow for this session', 'Deny']);
    await card.getByRole('button', { name: /^Approve once: k#\d+ — echo approved/ }).click();
    const txn = await agent.next('txn');
    assert.equal(txn.status, 'done', JSON.stringify(txn));
    await card.waitFor({ state: 'detached' });
    assert.equal(await page.title(), 'board · Zarv');
    agent.close();
  });

  test('a command with bidirectional controls shows marked on its card and reaches the board byte for byte', async () => {
    // Drawn raw, this reads "echo ok #;echo trojan-ran;x": the middle command looks commented out.
    const trojan = '\u2067x\u2066;echo trojan-ran;\u2069\u2066 echo ok #\u2069\u2069';
    const agent = await daemon.agent('k');
    agent.send({ type: 'exec', port: 'board', command: trojan, timeout_ms: 10000, max_bytes: 4096, exit_code: false });
    const card = page.locator('.ticket.exec');
    await card.waitFor();
    assert.equal(await card.locator('.payload').textContent(),
      '\\u{2067}x\\u{2066};echo trojan-ran;\\u{2069}\\u{2066} echo ok #\\u{2069}\\u{2069}');
    await card.getByRole('button', { name: /^Approve once: k#\d+ — \\u\{2067\}x/ }).click();
    const txn = await agent.next('txn');
    assert.equal(txn.status, 'done', JSON.stringify(txn));
    assert.match(txn.output, /trojan-ran/);
    // The marks are for the eye: the board and the journal have the command as the agent sent it.
    assert.ok(daemon.received().includes(Buffer.from(trojan + '\r').toString('latin1')));
    await until('the journal record', () => journal().some((r) => r.kind === 'txn' && r.detail.includes(trojan)));
    agent.close();
  });

  // Each reads as a harmless echo with "reboot" commented out or quoted, yet the shell runs
  // reboot: the space before "#" is no space to it, the quotes are no quotes, and the Hebrew
  // letters move "#" to where the browser draws it.
  const DISGUISES = [
    ['a no-break space', 'echo ok\u00a0# ; reboot', 'echo ok\\u{a0}# ; reboot'],
    ['other spaces', 'echo ok\u2000\u2009\u200a\u202f\u205f\u3000# ; reboot',
      'echo ok\\u{2000}\\u{2009}\\u{200a}\\u{202f}\\u{205f}\\u{3000}# ; reboot'],
    ['a braille blank', 'echo ok\u2800# ; reboot', 'echo ok\\u{2800}# ; reboot'],
    ['a variation selector', 'echo ok \ufe0f# ; reboot', 'echo ok \\u{fe0f}# ; reboot'],
    ['look-alike quotes', 'echo \u02baok ; reboot\u02ba \u201cx ; reboot\u201d',
      'echo \\u{2ba}ok ; reboot\\u{2ba} \\u{201c}x ; reboot\\u{201d}'],
    ['right-to-left letters', 'echo ok \u05d1 #\u05d0; reboot', 'echo ok \\u{5d1} #\\u{5d0}; reboot'],
    ['Arabic letters', 'echo ok \u0639 #\u0628; reboot', 'echo ok \\u{639} #\\u{628}; reboot'],
  ];
  for (const [what, command, shown] of DISGUISES) {
    test(`a command disguised by ${what} shows only printable ASCII on its card, left to right`, async () => {
      const agent = await daemon.agent('k');
      agent.send({ type: 'exec', port: 'board', command, timeout_ms: 10000, max_bytes: 4096, exit_code: false });
      const card = page.locator('.ticket.exec');
      await card.waitFor();
      const payload = card.locator('.payload');
      assert.equal(await payload.textContent(), shown);
      assert.equal(await payload.evaluate((e) => getComputedStyle(e).direction + ' ' + getComputedStyle(e).unicodeBidi),
        'ltr isolate');
      // Nothing an agent wrote shows beyond printable ASCII anywhere on the card: the page's own
      // words ("wants to run", "·", "—") are all that is left.
      const texts = await card.evaluate((c) => [c, ...c.querySelectorAll('*')]
        .flatMap((e) => [e.textContent, e.getAttribute('aria-label') ?? '', e.getAttribute('title') ?? '']));
      for (const t of texts) assert.doesNotMatch(t.replace(/[·—]/g, ''), /[^\x20-\x7e]/u, JSON.stringify(t));
      await card.getByRole('button', { name: `Deny: ${await card.locator('.principal').textContent()} — ${shown}` }).click();
      assert.equal((await agent.next('txn')).status, 'denied');
      await card.waitFor({ state: 'detached' });
      agent.close();
    });
  }

  test('Break and the Reset dialog reach the port', async () => {
    await page.getByRole('button', { name: 'Send serial break' }).click();
    await page.locator('.notice', { hasText: 'Sent BREAK' }).waitFor();
    await until('the break in the journal', () => journal().some((r) => r.kind === 'break'));

    await page.getByRole('button', { name: 'Reset device…' }).click();
    const dialog = page.locator('#resetDlg');
    await dialog.waitFor();
    assert.equal(await dialog.locator('p').textContent(),
      'This resets the device on board. Anything running on it is interrupted.');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'Reset device…' }).click();
    await dialog.getByRole('button', { name: 'Reset', exact: true }).click();
    await page.locator('.notice', { hasText: 'Sent reset' }).waitFor();
    const resets = framesSent.filter((f) => typeof f === 'string' && JSON.parse(f).type === 'reset');
    assert.deepEqual(resets.map((f) => JSON.parse(f)), [{ type: 'reset', port: 'board', bootloader: false }]);
  });

  test('a daemon reload leaves the page connected', async () => {
    const sockets = [];
    const onSocket = (ws) => sockets.push(ws);
    page.on('websocket', onSocket);
    const reloads = () => daemon.logText().split('\n').filter((l) => l.includes('config reloaded')).length;
    const before = reloads();
    daemon.reload();
    await until('the reload', () => reloads() > before, 20000);
    await type('echo kept-over-reload\r');
    await waitTerm('\nkept-over-reload');
    page.off('websocket', onSocket);
    assert.equal(sockets.length, 0, 'no new socket');
  });

  test('a restarted web listener reconnects and resumes with no line shown twice', async () => {
    await type('echo before-restart\r');
    await waitTerm('\nbefore-restart');
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws));
    const shown = (await termText()).split('\n');
    // Remote access off and on again at this machine: the web listener goes and comes back.
    const human = await daemon.human('me');
    human.send({ type: 'switch_remote', on: false });
    assert.equal((await human.next('remote')).remote.enabled, false);
    human.send({ type: 'switch_remote', on: true });
    assert.equal((await human.next('remote')).remote.enabled, true);
    human.close();
    await until('a new socket', () => sockets.length > 0, 20000);
    await until('attached again', async () => (await state()).attached, 20000);
    await type('echo after-restart\r');
    await waitTerm('\nafter-restart');
    const now = (await termText()).split('\n');
    assert.deepEqual(now.slice(0, shown.length - 1), shown.slice(0, -1), 'the old lines stay as they were');
    assert.equal(now.filter((l) => l === 'before-restart').length, 1);
    assert.ok(!now.some((l) => l.includes('missed while disconnected')), now.join('\n'));
  });

  test('a viewer sees no controls and attaches read-only', async () => {
    const vctx = await browser.newContext({ viewport: { width: 1280, height: 720 }, reducedMotion: 'reduce' });
    const vpage = await vctx.newPage();
    const sent = [];
    vpage.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(f.payload)));
    await vpage.goto(`${daemon.base}/?token=${VIEWER}`);
    await until('attached', () => vpage.evaluate(() => window.__zarv.state().attached), 20000);
    assert.equal(await vpage.locator('#viewOnly').isVisible(), true);
    for (const name of ['Send serial break', 'Reset device…', 'Freeze all agent activity']) {
      assert.equal(await vpage.getByRole('button', { name }).isVisible(), false, name);
    }
    const attach = sent.map((f) => (typeof f === 'string' ? JSON.parse(f) : null)).find((m) => m?.type === 'attach');
    assert.equal(attach.read_only, true);
    await vpage.locator('#term .xterm-helper-textarea').focus();
    await vpage.keyboard.type('nope');
    await vpage.waitForTimeout(200);
    assert.equal(sent.filter((f) => typeof f !== 'string').length, 0);
    await vctx.close();
  });

  test('withdrawing the token signs the page out', async () => {
    daemon.writeTokens([tokenEntry('bob', 'viewer', VIEWER)]);
    await page.locator('#signin').waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await page.locator('#connText').textContent(), 'signed out');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tokenField');
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws));
    await page.waitForTimeout(1500);
    assert.equal(sockets.length, 0, 'nothing reconnects');
  });
});
