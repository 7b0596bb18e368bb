// The console page's terminal stream and keystrokes on their own: the real page with /api
// routed and /ws scripted. Gaps and overlaps are decided by cursors; keystrokes leave as one
// binary message each, or not at all.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { WELCOME, pageSuite, portInfo, sleep, until } from './harness.mjs';

const T0 = Date.parse('2026-03-01T12:00:00Z');
const KEY = (bytes) => [0, 0, 0, 0, 0, 0, 0, 0, ...bytes];

pageSuite('terminal stream and keystrokes', (suite) => {
  let rig;

  async function attached(opts = {}, attach = {}) {
    rig = suite.rig();
    if (opts.whoami) rig.whoami = opts.whoami;
    if (opts.ports) rig.ports = opts.ports;
    await rig.open(opts);
    const s = await rig.socket(0);
    const a = await s.welcome(attach);
    await until('attached', async () => (await rig.state()).attached);
    return [s, a];
  }
  const keys = (s) => s.binaries.map((b) => [...b]);

  test('data is trimmed, dropped and gap-noted by cursor alone', async () => {
    const [s, a] = await attached({}, { from: 1000, head: 1000 });
    assert.deepEqual(a, { type: 'attach', port: 'board', from: { kind: 'tail_lines', value: 200 }, read_only: false });
    s.data(900, 'A'.repeat(50));
    s.data(2048, 'D'.repeat(10));
    s.data(2040, 'B'.repeat(18));
    s.data(2050, 'B'.repeat(8) + 'C'.repeat(12));
    await rig.waitTerm((t) => t.includes('C'));
    assert.deepEqual(await rig.termLines(), ['── 1.0 KB not received ──', 'D'.repeat(10) + 'C'.repeat(12)]);
    assert.equal((await rig.state()).shownEnd, 2070);
    await rig.close();
  });

  test('bytes that are not UTF-8 show as U+FFFD, and a character split between chunks stays whole', async () => {
    const [s] = await attached({}, { from: 0, head: 0 });
    const bytes = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
    const e = Buffer.from('é');
    s.data(0, bytes('BAD:', [0xff, 0xfe], 'END caf', e.subarray(0, 1)));
    s.data(14, bytes(e.subarray(1), '\r\n'));
    // Cut short by a gap: the half character is replaced, not glued to what follows the gap.
    s.data(17, bytes('x', e.subarray(0, 1)));
    s.data(40, bytes(e.subarray(1), 'y\r\n'));
    await rig.waitTerm((t) => t.includes('y'));
    assert.deepEqual(await rig.termLines(), ['BAD:\uFFFD\uFFFDEND café', 'x\uFFFD', '── 21 B not received ──', '\uFFFDy']);
    await rig.close();
  });

  test('a recording that stops and resumes is noted, and the output goes on showing', async () => {
    const why = 'writing the recording: No space left on device (os error 28)';
    const [s] = await attached({}, { from: 0, head: 0, port: portInfo('board', { recording_stopped: 'a link\x1b' }) });
    s.data(0, 'before\r\n');
    s.send({ type: 'port_state', port: portInfo('board'), cursor: 0 });
    s.send({ type: 'port_state', port: portInfo('board', { recording_stopped: why }), cursor: 0 });
    s.send({ type: 'port_state', port: portInfo('board', { recording_stopped: why, head: 8 }), cursor: 0 });
    s.data(8, 'unsaved\r\n');
    s.send({ type: 'port_state', port: portInfo('board'), cursor: 0 });
    s.data(17, 'saved\r\n');
    await rig.waitTerm((t) => t.includes('saved'));
    assert.deepEqual(await rig.termLines(), [
      '── recording stopped: a linkESC — output still shows here, but is not saved ──', 'before',
      '── recording resumed ──',
      `── recording stopped: ${why} — output still shows here, but is not saved ──`, 'unsaved',
      '── recording resumed ──', 'saved']);
    await rig.close();
  });

  test('skipped ranges are noted from what was shown, with fmtBytes sizes', async () => {
    const [s] = await attached({}, { from: 300, head: 300 });
    s.send({ type: 'skipped', from: 100, to: 600 });
    s.send({ type: 'skipped', from: 600, to: 600 });
    s.send({ type: 'skipped', from: 200, to: 500 });
    for (const [from, to] of [[600, 1623], [1623, 1623 + 1536], [3159, 3159 + 1572864]]) s.send({ type: 'skipped', from, to });
    s.data(3159 + 1572864, 'tail\r\n');
    await rig.waitTerm((t) => t.includes('tail'));
    assert.deepEqual(await rig.termLines(), [
      '── 300 B skipped ──', '── 1023 B skipped ──', '── 1.5 KB skipped ──', '── 1.5 MB skipped ──', 'tail']);
    await rig.close();
  });

  test('a resumed attach notes what was missed, or trims what repeats; a port switch starts afresh', async () => {
    const [s] = await attached({
      ports: { status: 200, body: { ports: [portInfo('board'), portInfo('other')] } },
    }, { from: 4000, head: 4000 });
    s.data(4000, 'one\r\n');
    await rig.waitTerm((t) => t.includes('one'));
    const end = 4005;
    s.close();
    let s1 = await rig.socket(1);
    s1.send(WELCOME);
    assert.deepEqual((await s1.request('attach')).from, { kind: 'cursor', value: end });
    s1.send({ type: 'attached', port: portInfo('board'), from: end + 1000, head: end + 1000 });
    await rig.waitTerm((t) => t.includes('missed'));
    assert.deepEqual(await rig.termLines(), ['one', '── 1000 B missed while disconnected ──']);
    assert.equal((await rig.state()).shownEnd, end + 1000);

    s1.close();
    s1 = await rig.socket(2);
    s1.send(WELCOME);
    assert.deepEqual((await s1.request('attach')).from, { kind: 'cursor', value: end + 1000 });
    s1.send({ type: 'attached', port: portInfo('board'), from: 3000, head: 9000 });
    s1.data(3000, 'x'.repeat(2005) + 'two\r\n');
    await rig.waitTerm((t) => t.includes('two'));
    assert.deepEqual(await rig.termLines(), ['one', '── 1000 B missed while disconnected ──', 'two']);

    await rig.page.selectOption('#portSel', 'other');
    await until('the new attach', () => s1.requests('attach').length === 2);
    assert.deepEqual(s1.texts.slice(-2), [{ type: 'detach' },
      { type: 'attach', port: 'other', from: { kind: 'tail_lines', value: 200 }, read_only: false }]);
    assert.deepEqual(await rig.termLines(), ['attaching to other…']);
    assert.equal(await rig.page.evaluate(() => localStorage.getItem('zarv.port')), 'other');
    // The answer to the earlier attach (for board) leaves the page unattached.
    s1.send({ type: 'attached', port: portInfo('board'), from: 0, head: 0 });
    await sleep(150);
    assert.equal((await rig.state()).attached, false);
    s1.send({ type: 'attached', port: portInfo('other'), from: 70, head: 70 });
    await until('attached to other', async () => (await rig.state()).attached);
    assert.deepEqual(await rig.termLines(), [], 'a fresh attach resets the terminal');
    await rig.close();
  });

  test('keystrokes while history is parsed are dropped silently, then go out one message each', async () => {
    rig = suite.rig();
    await rig.open({ clock: T0, paused: true });
    const s = await rig.socket(0);
    await s.welcome({ from: 0, head: 100 });
    await until('attached', async () => (await rig.state()).attached);
    s.data(0, 'history\x1b[6n\r\n');
    await sleep(150);
    await rig.type('ab');
    await sleep(150);
    assert.deepEqual(keys(s), []);
    assert.deepEqual(await rig.notices(), []);
    await rig.page.clock.runFor(50);
    await rig.waitTerm((t) => t.includes('history'));
    assert.deepEqual(keys(s), [], "the terminal's answer to a replayed query never leaves");
    await rig.type('ab');
    await until('two keystrokes', () => s.binaries.length === 2);
    assert.deepEqual(keys(s), [KEY([0x61]), KEY([0x62])]);
    await rig.close();
  });

  // Each of these has the emulator answer on its own when it reaches it; none of the answers may
  // leave, live or replayed, while the sequences around them still act and typing still goes out.
  const QUERIES = [
    ['primary device attributes', '\x1b[c'],
    ['primary device attributes, 0', '\x1b[0c'],
    ['secondary device attributes', '\x1b[>c'],
    ['the echo of its own secondary answer', '\x1b[>0;276;0c'],
    ['status report', '\x1b[5n'],
    ['cursor position', '\x1b[6n'],
    ['cursor position, DEC form', '\x1b[?6n'],
    ['ANSI mode', '\x1b[4$p'],
    ['DEC private mode', '\x1b[?1$p'],
    ['background colour, BEL', '\x1b]11;?\x07'],
    ['foreground colour, ST', '\x1b]10;?\x1b\\'],
    ['cursor colour', '\x1b]12;?\x07'],
    ['palette colour', '\x1b]4;1;?\x07'],
    ['setting (graphic rendition)', '\x1bP$qm\x1b\\'],
    ['setting (scroll margins)', '\x1bP$qr\x1b\\'],
  ];

  test("the terminal's answers to the device's queries never reach the device; typing still does", async () => {
    const [s] = await attached();
    let at = 0;
    for (const [what, query] of QUERIES) {
      const line = `${query}\x1b[32m${what}\x1b[0m\r\n`;
      s.data(at, line);
      at += Buffer.byteLength(line);
    }
    await rig.waitTerm((t) => t.includes(QUERIES.at(-1)[0]));
    await rig.type('k');
    await until('the keystroke', () => s.binaries.length > 0);
    assert.deepEqual(keys(s), [KEY([0x6b])], 'only the typed key left the page');
    // The sequences around the queries still act: the colour took, no query showed as text.
    assert.deepEqual(await rig.termLines(), QUERIES.map(([what]) => what));
    assert.equal(await rig.page.evaluate(() => window.__zarv.term.buffer.active.getLine(0).getCell(0).getFgColor()), 2);
    await rig.close();
  });

  test('keystroke warnings: not connected, an agent driving, a port not open; each once until re-armed', async () => {
    rig = suite.rig();
    await rig.open();
    const s = await rig.socket(0);
    s.send(WELCOME);
    await s.request('attach');
    await rig.type('a');
    await rig.type('b');
    const notConnected = 'Not connected — keystrokes typed now are dropped, not queued.';
    await until('a warning', async () => (await rig.notices()).length === 1);
    assert.deepEqual(await rig.notices(), [notConnected]);

    s.send({ type: 'attached', port: portInfo('board', { mode: { kind: 'delegated', agent: 'claude\x1b' } }), from: 0, head: 0 });
    await until('attached', async () => (await rig.state()).attached);
    await rig.type('c');
    await rig.type('d');
    await until('the floor warning', async () => (await rig.notices()).length === 2);
    assert.equal((await rig.notices())[1], 'claudeESC is driving — press Take back to type.');

    s.send({ type: 'floor', port: 'board', mode: { kind: 'shared' } });
    s.send({ type: 'port_state', port: portInfo('board', { state: { state: 'faulted', error: 'gone' } }), cursor: 0 });
    await until('faulted', async () => (await rig.page.locator('#stateLabel').textContent()) === 'faulted');
    await rig.type('e');
    await rig.type('f');
    await until('the state warning', async () => (await rig.notices()).length === 3);
    assert.equal((await rig.notices())[2], 'Port board is faulted — keystrokes are not sent until it is open.');
    assert.deepEqual(keys(s), []);

    s.send({ type: 'port_state', port: portInfo('board'), cursor: 0 });
    await until('open', async () => (await rig.page.locator('#stateLabel').textContent()) === 'open');
    await rig.type('g');
    await until('a keystroke', () => s.binaries.length === 1);
    assert.deepEqual(keys(s), [KEY([0x67])]);

    // After an outage the not-connected warning shows again once the next attach re-arms it.
    s.close();
    await until('down', async () => !(await rig.state()).wsOpen);
    await rig.page.evaluate(() => document.querySelectorAll('#notices .notice').forEach((n) => n.click()));
    await rig.type('h');
    await until('the warning again', async () => (await rig.notices()).length === 1);
    await rig.type('i');
    await sleep(100);
    assert.deepEqual(await rig.notices(), [notConnected], 'once per outage');
    await rig.close();
  });

  test('sticky Ctrl and touch keys send their bytes; Ctrl is off after any input', async () => {
    const [s] = await attached({ hasTouch: true, isMobile: true, viewport: { width: 390, height: 780 } });
    assert.equal(await rig.page.locator('#touch').isVisible(), true);
    const ctrl = rig.page.getByRole('button', { name: 'Control modifier' });
    const cases = [['c', [0x03]], ['?', [0x7f]], ['é', [0xc3, 0xa9]], ['[', [0x1b]], ['A', [0x01]], ['_', [0x1f]]];
    for (const [typed, want] of cases) {
      await ctrl.click();
      assert.equal(await ctrl.getAttribute('aria-pressed'), 'true');
      await rig.type(typed);
      await until(`the bytes of ${typed}`, () => s.binaries.length > 0);
      assert.deepEqual(keys(s).pop(), KEY(want), typed);
      assert.equal(await ctrl.getAttribute('aria-pressed'), 'false', `Ctrl is off after ${typed}`);
      s.binaries.length = 0;
    }
    await rig.type('c');
    await until('plain c', () => s.binaries.length === 1);
    assert.deepEqual(keys(s).pop(), KEY([0x63]));
    s.binaries.length = 0;
    for (const [name, want] of [['Escape', [0x1b]], ['Tab', [0x09]], ['Up arrow', [0x1b, 0x5b, 0x41]],
      ['Down arrow', [0x1b, 0x5b, 0x42]], ['Ctrl+C interrupt', [0x03]]]) {
      await ctrl.click();
      await rig.page.getByRole('button', { name, exact: true }).click();
      await until(name, () => s.binaries.length === 1);
      assert.deepEqual(keys(s).pop(), KEY(want), name);
      assert.equal(await ctrl.getAttribute('aria-pressed'), 'false');
      s.binaries.length = 0;
    }
    const box = await rig.page.locator('#touch button').first().boundingBox();
    assert.ok(box.width >= 44 && box.height >= 36, JSON.stringify(box));
    await rig.close();
  });

  test("a viewer's terminal sends nothing and its attach is read-only", async () => {
    const [s, a] = await attached({ whoami: { status: 200, body: { name: 'bob', role: 'viewer', scoped: false, frozen: false } } });
    assert.equal(a.read_only, true);
    await rig.type('abc');
    await sleep(150);
    assert.deepEqual(keys(s), []);
    assert.deepEqual(await rig.notices(), []);
    assert.equal(await rig.page.locator('#viewOnly').isVisible(), true);
    for (const name of ['Send serial break', 'Reset device…', 'Freeze all agent activity']) {
      assert.equal(await rig.page.getByRole('button', { name }).isVisible(), false, name);
    }
    assert.equal(await rig.page.locator('#touch').isVisible(), false);
    await rig.close();
  });

  test('Freeze all waits for the daemon: a stray ok changes nothing, the next ok shows Thaw', async () => {
    const [s] = await attached();
    const fb = rig.page.locator('#freezeBtn');
    s.send({ type: 'ok' });
    await sleep(100);
    assert.equal(await rig.page.locator('#frozenChip').isVisible(), false);
    await fb.click();
    assert.deepEqual(await s.request('freeze'), { type: 'freeze' });
    assert.equal(await rig.page.locator('#frozenChip').isVisible(), false, 'nothing changes before the answer');
    s.send({ type: 'ok' });
    await rig.page.locator('#frozenChip').waitFor();
    assert.equal(await fb.textContent(), 'Thaw');
    assert.equal(await fb.getAttribute('aria-pressed'), 'true');
    assert.equal(await fb.getAttribute('aria-label'), 'Thaw agent activity');
    await fb.click();
    await s.request('thaw');
    s.send({ type: 'error', message: 'nope' });
    s.send({ type: 'ok' });
    await sleep(150);
    assert.equal(await fb.textContent(), 'Thaw', 'an error clears the pending thaw');
    assert.deepEqual(await rig.notices(), ['nope']);
    s.send({ type: 'floor', port: 'board', mode: { kind: 'shared' }, frozen: false });
    await until('thawed', async () => (await fb.textContent()) === 'Freeze all');
    await rig.close();
  });

  test('control buttons while the socket is down say so and send nothing', async () => {
    const [s] = await attached();
    await rig.page.getByRole('button', { name: 'Send serial break' }).click();
    await s.request('break');
    await until('the notice', async () => (await rig.notices()).includes('Sent BREAK'));
    await rig.page.getByRole('button', { name: 'Reset device…' }).click();
    await rig.page.getByRole('button', { name: 'Reset into bootloader' }).click();
    assert.deepEqual(await s.request('reset'), { type: 'reset', port: 'board', bootloader: true });
    await until('the notice', async () => (await rig.notices()).includes('Sent bootloader reset'));
    s.close();
    await until('down', async () => !(await rig.state()).wsOpen);
    assert.equal(await rig.page.getByRole('button', { name: 'Send serial break' }).isDisabled(), true);
    assert.equal(await rig.page.locator('body').evaluate((b) => b.classList.contains('down')), true);
    await rig.page.locator('#freezeBtn').evaluate((b) => { b.disabled = false; b.click(); });
    await until('the notice', async () => (await rig.notices()).includes('Not connected.'));
    await rig.close();
  });
});
