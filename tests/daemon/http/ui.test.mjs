// The console page's start-up, port list, selector, status bar, notices and sign-in on their own:
// the real page with /api routed and /ws scripted; screenshots in both colour schemes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ARTIFACTS, WELCOME, pageSuite, portInfo, sleep, startStaticServer, until } from './harness.mjs';

const T0 = Date.parse('2026-03-01T12:00:00Z');
const NOW = T0 + 1000;
const SEC = NOW / 1000;
const OWNER = { name: 'alice', role: 'owner', scoped: false, frozen: false };

pageSuite('page', (suite) => {
  let rig;
  const rigWith = (ports, whoami = OWNER) => {
    rig = suite.rig();
    rig.ports = { status: 200, body: { ports } };
    rig.whoami = { status: 200, body: whoami };
    return rig;
  };
  const run = async (ms) => { await rig.page.clock.runFor(ms); await sleep(80); };
  // Read in one task of the page: $$eval finds the options first and maps them later, and a
  // refresh may rebuild the selector in between.
  const options = () => rig.page.evaluate(() => [...document.querySelectorAll('#portSel option')]
    .map((o) => [o.parentElement.label ?? '', o.textContent, o.selected]));

  test('without the terminal library only the message shows', async () => {
    const broken = await startStaticServer({ missing: ['/assets/xterm.js'] });
    rig = suite.rig(broken);
    await rig.open();
    assert.equal(await rig.page.locator('#term').textContent(),
      'Could not load the terminal (/assets/xterm.js, /assets/addon-fit.js).');
    assert.equal(await rig.page.locator('#conn').isVisible(), false);
    await sleep(200);
    assert.equal(rig.whoamiCalls, 0);
    assert.equal(rig.sockets.length, 0);
    rig.errors.length = 0;
    await rig.close();
    await broken.close();
  });

  test('the identity is retried after 0.5, 1, 2, 4, 5, 5 s without jitter; 403 signs out', async () => {
    rigWith([portInfo('board')]);
    rig.whoami = { status: 502 };
    await rig.open({ clock: T0, paused: true, random: 0 });
    await until('the first ask', () => rig.whoamiCalls === 1);
    for (const [i, wait] of [500, 1000, 2000, 4000, 5000, 5000].entries()) {
      await run(wait - 1);
      assert.equal(rig.whoamiCalls, i + 1, `not before ${wait} ms`);
      await run(1);
      await until(`ask #${i + 2}`, () => rig.whoamiCalls === i + 2, 2000);
      assert.equal(await rig.page.locator('#connText').textContent(), 'reconnecting…');
    }
    rig.whoami = { status: 200, body: OWNER };
    await run(5000);
    await rig.socket(0);
    await rig.close();

    rigWith([portInfo('board')]);
    rig.whoami = { status: 403 };
    await rig.open();
    await rig.page.locator('#signin').waitFor();
    assert.equal(await rig.page.locator('#connText').textContent(), 'signed out');
    await sleep(200);
    assert.equal(rig.portCalls, 0);
    assert.equal(rig.sockets.length, 0);
    await rig.close();
  });

  for (const [what, ports, saved, want] of [
    ['the saved port when listed', ['a:idle', 'b:open', 'c:open'], 'c', 'c'],
    ['else the first open port', ['a:idle', 'b:open', 'c:open'], 'gone', 'b'],
    ['else the first port', ['a:idle', 'b:absent'], null, 'a'],
    ['else none', [], 'a', null],
  ]) {
    test(`the initial port is ${what}`, async () => {
      rigWith(ports.map((p) => portInfo(p.split(':')[0], { state: { state: p.split(':')[1] } })));
      await rig.open({ storage: saved });
      const s = await rig.socket(0);
      s.send(WELCOME);
      if (want) {
        assert.equal((await s.request('attach')).port, want);
        assert.equal(await rig.page.locator('#portSel').inputValue(), want);
        assert.equal(await rig.page.title(), `${want} · Zarv`);
      } else {
        await rig.waitTerm((t) => t.includes('No serial ports available.'));
        assert.deepEqual(await options(), [['', 'no ports', true]]);
        assert.equal(await rig.page.locator('#portSel').isDisabled(), true);
        assert.equal(await rig.page.locator('#stateLabel').textContent(), 'no port');
        assert.equal(await rig.page.title(), 'Zarv');
      }
      assert.equal(await rig.page.evaluate(() => localStorage.getItem('zarv.port')), saved, 'the first choice is not saved');
      await rig.close();
    });
  }

  test('configured and detected ports are grouped; detected alone form a flat list', async () => {
    rigWith([portInfo('a'), portInfo('usb1', { configured: false, state: { state: 'idle' } }), portInfo('b', { state: 'absent' })]);
    await rig.open();
    await until('the list', async () => (await options()).length === 3);
    assert.deepEqual(await options(), [['Configured', 'a — open', true], ['Configured', 'b — absent', false],
      ['Detected', 'usb1 — idle', false]]);
    await rig.close();

    rigWith([portInfo('usb1', { configured: false }), portInfo('usb2', { configured: false, state: { state: 'opening' } })]);
    await rig.open();
    await until('the list', async () => (await options()).length === 2);
    assert.deepEqual(await options(), [['', 'usb1 — open', true], ['', 'usb2 — opening…', false]]);
    await rig.close();
  });

  test('port list refreshes: order by request number, newer socket states win, the focused selector waits', async () => {
    rigWith([portInfo('board'), portInfo('spare', { state: { state: 'idle' } })]);
    const held = [];
    await rig.open({
      clock: T0, paused: true,
      portsHook: (route, answer) => (rig.portCalls > 1 && rig.hold ? held.push([route, answer]) : answer(rig.ports, route)),
    });
    const s = await rig.socket(0);
    await s.welcome();
    await until('attached', async () => (await rig.state()).attached);

    // Two refreshes; the first answer arrives last and is dropped.
    rig.hold = true;
    await run(15000);
    await run(15000);
    await until('two held refreshes', () => held.length === 2);
    rig.hold = false;
    const [first, second] = held;
    await second[1]({ status: 200, body: { ports: [portInfo('board'), portInfo('spare', { state: { state: 'open' } })] } }, second[0]);
    await until('spare open', async () => (await options()).some((o) => o[1] === 'spare — open'));
    await first[1]({ status: 200, body: { ports: [portInfo('board', { state: { state: 'idle' } })] } }, first[0]);
    await sleep(150);
    assert.deepEqual(await options(), [['', 'board — open', true], ['', 'spare — open', false]]);

    // A refresh under way loses to port, floor and freeze states that arrive over the socket meanwhile.
    held.length = 0;
    rig.hold = true;
    await run(15000);
    await until('a held refresh', () => held.length === 1);
    s.send({ type: 'port_state', port: portInfo('board', { state: { state: 'busy', holders: ['alice', 'bob'] }, clients: 2 }), cursor: 0 });
    s.send({ type: 'port_state', port: portInfo('extra', { state: { state: 'idle' } }), cursor: 0 });
    s.send({ type: 'floor', port: 'board', mode: { kind: 'shared' }, frozen: true });
    await until('busy', async () => (await rig.page.locator('#stateLabel').textContent()) === 'busy');
    await held[0][1]({ status: 200, body: { ports: [portInfo('board'), portInfo('spare')] } }, held[0][0]);
    await sleep(150);
    assert.deepEqual(await options(), [['', 'board — busy', true], ['', 'spare — open', false], ['', 'extra — idle', false]]);
    assert.equal(await rig.page.locator('#stateDetail').textContent(), 'held by alice, bob');
    assert.equal(await rig.page.locator('#stateGroup').getAttribute('title'), 'Port state: busy (held by alice, bob) · 2 clients');
    assert.equal(await rig.page.locator('#frozenChip').isVisible(), true, 'the socket freeze stays');

    // The next refresh wins again, but the selector is not rebuilt while focused.
    rig.hold = false;
    rig.ports = { status: 200, body: { ports: [portInfo('board', { configured: false }), portInfo('spare')] } };
    await rig.page.locator('#portSel').focus();
    await run(15000);
    await until('the refresh', () => rig.portCalls >= 5);
    await sleep(150);
    assert.equal((await options()).length, 3, 'not rebuilt under focus');
    await rig.page.locator('#term .xterm-helper-textarea').focus();
    await until('rebuilt on blur', async () => (await options()).length === 2);
    await rig.close();
  });

  test('a selected port that leaves the list stays as unknown', async () => {
    rigWith([portInfo('board'), portInfo('spare')]);
    await rig.open({ clock: T0, paused: true });
    const s = await rig.socket(0);
    await s.welcome();
    rig.ports = { status: 200, body: { ports: [portInfo('spare')] } };
    await run(15000);
    await until('unknown', async () => (await rig.page.locator('#stateLabel').textContent()) === 'unknown');
    assert.deepEqual(await options(), [['', 'spare — open', false], ['', 'board — unknown', true]]);
    await rig.close();
  });

  test('port states: labels, details, identity, chips', async () => {
    rigWith([portInfo('board')]);
    await rig.open();
    const s = await rig.socket(0);
    await s.welcome();
    const label = () => rig.page.locator('#stateLabel').textContent();
    for (const [state, want, detail] of [
      ['open', 'open', ''],
      [{ state: 'faulted', error: 'device vanished' }, 'faulted', 'device vanished'],
      [{ state: 'quarantined', error: 'too many failures' }, 'quarantined', 'too many failures'],
      [{ state: 'busy', holders: ['minicom (pid 7)'] }, 'busy', 'held by minicom (pid 7)'],
      [{ state: 'mystery' }, 'mystery', ''],
      [{ state: 'opening' }, 'opening…', ''],
    ]) {
      s.send({ type: 'port_state', port: portInfo('board', { state, context: 'uboot', baud: 0, identity: 'Ada <b>board</b>', node: null }), cursor: 0 });
      await until(want, async () => (await label()) === want);
      assert.equal(await rig.page.locator('#stateDetail').textContent(), detail);
      assert.equal(await rig.page.locator('#dot').getAttribute('data-state'), typeof state === 'string' ? state : state.state);
    }
    assert.equal(await rig.page.locator('#ident').textContent(), 'Ada <b>board</b>');
    assert.equal(await rig.page.locator('#ident').getAttribute('title'), 'Ada <b>board</b>\nno device node');
    assert.equal(await rig.page.locator('#baud').isVisible(), false);
    assert.equal(await rig.page.locator('#ctx').textContent(), 'uboot');
    assert.equal(await rig.page.locator('#ctx').getAttribute('title'), 'Detected console context: uboot');
    await rig.close();
  });

  test('device and process texts in the status bar show their control and hidden characters as marks', async () => {
    // A chip outside the table names itself: its product string reaches the bar as it is.
    const port = portInfo('board', {
      identity: 'Evil\x07\x1b[31m\u202Epihc\u200B (ZB1)', node: '/dev/tty\u2066x',
      state: { state: 'busy', holders: ['mini\u202Ecom[7]'] }, context: 'li\u200Dnux',
    });
    rigWith([port]);
    await rig.open();
    await (await rig.socket(0)).welcome({ port });
    const ident = rig.page.locator('#ident');
    await until('the identity', async () => (await ident.textContent()) !== '');
    const marked = 'Evil^GESC[31m\\u{202e}pihc\\u{200b} (ZB1)';
    assert.equal(await ident.textContent(), marked);
    assert.equal(await ident.getAttribute('title'), marked + '\ndevice /dev/tty\\u{2066}x');
    assert.equal(await rig.page.locator('#stateDetail').textContent(), 'held by mini\\u{202e}com[7]');
    assert.equal(await rig.page.locator('#ctx').textContent(), 'li\\u{200d}nux');
    await rig.close();
  });

  test('the floor chip counts down with fmtLeft on the daemon clock', async () => {
    rigWith([portInfo('board')]);
    const daemonAhead = 60000;
    await rig.open({ clock: T0, paused: true, date: () => new Date(NOW + daemonAhead).toUTCString() });
    const s = await rig.socket(0);
    await s.welcome();
    await until('attached', async () => (await rig.state()).attached);
    const chip = rig.page.locator('#floor');
    const daemonSec = SEC + daemonAhead / 1000;
    await run(999);  // now = 1.999 s past a whole second
    for (const [left, want] of [[61, '1:00'], [62, '1:01'], [3602, '1h 00m'], [3727, '1h 02m'], [2, '0:01'], [-5, '0:00']]) {
      s.send({ type: 'floor', port: 'board', mode: { kind: 'delegated', agent: 'claude', until: daemonSec + left - 1 } });
      await until(want, async () => (await chip.textContent()) === `claude is driving · ${want}`);
    }
    assert.equal(await rig.page.getByRole('button', { name: 'Take back the floor from claude' }).isVisible(), true);
    await rig.page.getByRole('button', { name: 'Take back the floor from claude' }).click();
    assert.deepEqual(await s.request('take_back'), { type: 'take_back', port: 'board' });
    s.send({ type: 'floor', port: 'board', mode: { kind: 'observe' } });
    await until('observe', async () => (await chip.textContent()) === 'observe');
    assert.equal(await chip.getAttribute('title'), 'Floor mode: observe');
    assert.equal(await rig.page.locator('#takeBack').isVisible(), false);
    await rig.close();
  });

  test('notices: repeats merge into ×N, at most five show', async () => {
    rigWith([portInfo('board')]);
    await rig.open();
    const s = await rig.socket(0);
    await s.welcome();
    for (let i = 0; i < 3; i++) s.send({ type: 'error', message: 'same' });
    await until('×3', async () => (await rig.notices()).includes('same×3'));
    assert.deepEqual(await rig.notices(), ['same×3']);
    for (let i = 1; i <= 6; i++) s.send({ type: 'error', message: `n${i}` });
    await until('six sent', async () => (await rig.notices()).includes('n6'));
    assert.deepEqual(await rig.notices(), ['n2', 'n3', 'n4', 'n5', 'n6']);
    await rig.page.locator('.notice', { hasText: 'n4' }).getByRole('button', { name: 'Dismiss' }).click();
    assert.deepEqual(await rig.notices(), ['n2', 'n3', 'n5', 'n6']);
    s.send({ type: 'agent_activity', port: 'spare', principal: 'codex', kind: 'exec', payload: 'ls\r' });
    await until('activity', async () => (await rig.notices()).length === 5);
    assert.equal((await rig.notices())[4], 'spare: codex ▶ ls\\r');
    await rig.close();
  });

  test('a scoped owner has no Freeze all; a viewer has no controls', async () => {
    rigWith([portInfo('board')], { name: 'carol', role: 'owner', scoped: true, frozen: false });
    await rig.open();
    await (await rig.socket(0)).welcome();
    assert.equal(await rig.page.locator('#freezeBtn').isVisible(), false);
    assert.equal(await rig.page.getByRole('button', { name: 'Send serial break' }).isVisible(), true);
    assert.equal(await rig.page.locator('#viewOnly').isVisible(), false);
    assert.equal(await rig.page.locator('#who').getAttribute('title'), 'carol (owner)\nzarvd 1.1.2 · pid 4242');
    await rig.close();

    rigWith([portInfo('board', { frozen: true })], { name: 'bob', role: 'viewer', scoped: false, frozen: true });
    await rig.open();
    await (await rig.socket(0)).welcome({ port: portInfo('board', { frozen: true, mode: { kind: 'delegated', agent: 'claude' } }) });
    for (const sel of ['#breakBtn', '#resetBtn', '#freezeBtn', '#takeBack', '#touch']) {
      assert.equal(await rig.page.locator(sel).isVisible(), false, sel);
    }
    assert.equal(await rig.page.locator('#viewOnly').textContent(), 'view only');
    assert.equal(await rig.page.locator('#frozenChip').isVisible(), true);
    await rig.close();
  });

  test('at 600 px and below the brand and name hide; reduced motion stops the pulse and the blink', async () => {
    rigWith([portInfo('board')]);
    await rig.open({ viewport: { width: 600, height: 700 }, reducedMotion: 'reduce' });
    await rig.socket(0);
    for (const sel of ['.brand', '.gap', '#who']) assert.equal(await rig.page.locator(sel).isVisible(), false, sel);
    assert.equal(await rig.page.locator('#conn .dot').evaluate((e) => getComputedStyle(e).animationName), 'none');
    await rig.page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal(await rig.page.locator('#conn .dot').evaluate((e) => getComputedStyle(e).animationName), 'pulse');
    assert.match(await rig.page.locator('#term .xterm-cursor').evaluate((e) => getComputedStyle(e).animationName), /^blink_/);
    await rig.page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await rig.page.locator('#term .xterm-cursor').evaluate((e) => getComputedStyle(e).animationName), 'none');
    assert.equal(await rig.page.evaluate(() => window.__zarv.term.options.fontSize), 12);
    await rig.page.setViewportSize({ width: 601, height: 700 });
    await until('the wide font', () => rig.page.evaluate(() => window.__zarv.term.options.fontSize === 13));
    for (const sel of ['.brand', '#who']) assert.equal(await rig.page.locator(sel).isVisible(), true, sel);
    await rig.close();
  });

  test('a 401 from the port list signs out and nothing connects', async () => {
    rigWith([]);
    rig.ports = { status: 401 };
    await rig.open();
    await rig.page.locator('#signin').waitFor();
    assert.equal(await rig.page.locator('#connText').textContent(), 'signed out');
    await sleep(300);
    assert.equal(rig.sockets.length, 0);
    await rig.close();
  });

  test('the sign-in form ignores blanks and sends a token by address', async () => {
    rigWith([]);
    rig.whoami = { status: 401 };
    await rig.open();
    const field = rig.page.getByLabel('Access token');
    await rig.page.locator('#signin').waitFor();
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await field.getAttribute('data-1p-ignore'), '');
    await field.fill('   ');
    await rig.page.getByRole('button', { name: 'Sign in' }).click();
    await sleep(150);
    assert.equal(rig.page.url(), suite.server.url);
    await field.fill(' a b/c+d ');
    const nav = rig.page.waitForURL('**/?token=*');
    await field.press('Enter');
    await nav;
    assert.equal(rig.page.url(), `${suite.server.url}?token=a%20b%2Fc%2Bd`);
    await rig.close();
  });

  const shot = async (name) => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await rig.page.screenshot({ path: path.join(ARTIFACTS, name) });
  };

  for (const scheme of ['dark', 'light']) {
    for (const width of [1280, 390]) {
      test(`screenshot: ${scheme}, ${width} px`, async () => {
        rigWith([portInfo('board'), portInfo('usb1', { configured: false })]);
        await rig.open({ colorScheme: scheme, viewport: { width, height: width > 600 ? 720 : 780 },
          hasTouch: width < 600, isMobile: width < 600, reducedMotion: 'reduce' });
        const s = await rig.socket(0);
        await s.welcome({ port: portInfo('board', { mode: { kind: 'delegated', agent: 'claude', until: Math.floor(Date.now() / 1000) + 300 } }) });
        s.data(0, '\x1b[1;32mU-Boot\x1b[0m 2024.01\r\nHit any key to stop autoboot:  0\r\n=> printenv bootcmd\r\nbootcmd=run distro_bootcmd\r\n=> ');
        const now = Math.floor(Date.now() / 1000);
        s.send({ type: 'ticket', ticket: { id: 1, port: 'board', principal: 'claude', kind: 'exec', payload: 'cat /proc/cpuinfo\n', context: 'uboot', created: now - 5, expires: now + 55 } });
        s.send({ type: 'ticket', ticket: { id: 2, port: 'board', principal: 'codex', kind: 'secret', payload: 'log in as root', context: 'password', created: now - 50, expires: now + 10 } });
        s.send({ type: 'agent_activity', port: 'board', principal: 'claude', kind: 'exec', payload: 'uname -a' });
        await rig.waitTerm((t) => t.includes('bootcmd='));
        await until('two cards', async () => (await rig.page.locator('.ticket').count()) === 2);
        await sleep(300);
        await shot(`page-${scheme}-${width}.png`);
        // Nothing spills sideways, and the terminal has room.
        const overflow = await rig.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `horizontal overflow of ${overflow} px`);
        const term = await rig.page.locator('#term').boundingBox();
        assert.ok(term.height > 120 && term.width > 300, JSON.stringify(term));
        await rig.close();
      });
    }
  }
});
