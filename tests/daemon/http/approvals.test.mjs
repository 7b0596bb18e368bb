// The console page's approvals panel on its own: tickets scripted over the WebSocket, the
// clock under the test's control and the daemon's clock told through the Date header.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageSuite, sleep, until } from './harness.mjs';

// The page's paused clock reads T0 + 1000 ms, a whole second.
const T0 = Date.parse('2026-03-01T12:00:00Z');
const NOW = T0 + 1000;
const SEC = NOW / 1000;

function ticket(id, extra = {}) {
  return { id, port: 'board', principal: 'claude', kind: 'exec', payload: 'uname -a', context: 'linux',
    created: SEC - 60, expires: SEC + 60, ...extra };
}

pageSuite('approvals panel', (suite) => {
  let rig;

  async function open(opts = {}) {
    rig = suite.rig();
    if (opts.whoami) rig.whoami = opts.whoami;
    await rig.open({ clock: T0, paused: true, ...opts });
    const s = await rig.socket(0);
    await s.welcome();
    await until('attached', async () => (await rig.state()).attached);
    return s;
  }
  const run = async (ms) => { await rig.page.clock.runFor(ms); await sleep(60); };
  const card = (id) => rig.page.locator('.ticket').nth(id);
  const count = (i = 0) => card(i).locator('.count').textContent();

  for (const [what, date, t] of [
    ['clocks agree', null, ticket(1)],
    ['the browser 5 minutes behind', new Date(NOW + 300000).toUTCString(),
      ticket(1, { created: SEC + 300 - 60, expires: SEC + 300 + 60 })],
    ['an expiry 10 minutes ahead with a 60 s lifetime', null, ticket(1, { created: SEC + 540, expires: SEC + 600 })],
    ['clocks 2 s apart (counted as none)', new Date(NOW + 2000).toUTCString(), ticket(1)],
  ]) {
    test(`a ticket with 60 s left shows 1:00: ${what}`, async () => {
      const s = await open({ date: date && (() => date) });
      s.send({ type: 'ticket', ticket: t });
      await card(0).waitFor();
      assert.equal(await count(), '1:00');
      assert.equal(await card(0).locator('.count').getAttribute('aria-label'), 'expires in 1:00');
      await run(1000);
      assert.equal(await count(), '0:59');
      await rig.close();
    });
  }

  test('urgent at 15 s, "expiring…" at 0, removed by the page more than 15 s past its deadline', async () => {
    const s = await open();
    s.send({ type: 'ticket', ticket: ticket(7, { expires: SEC + 20, created: SEC - 40 }) });
    await card(0).waitFor();
    const urgent = () => card(0).evaluate((e) => e.classList.contains('is-urgent'));
    assert.equal(await count(), '0:20');
    assert.equal(await urgent(), false);
    await run(4000);
    assert.equal(await urgent(), false);
    await run(1000);
    assert.equal(await count(), '0:15');
    assert.equal(await urgent(), true);
    await run(15000);
    assert.equal(await count(), 'expiring…');
    await run(15000);
    assert.equal(await rig.page.locator('.ticket').count(), 1, 'exactly 15 s past: still shown');
    await run(1000);
    assert.equal(await rig.page.locator('.ticket').count(), 0);
    assert.deepEqual(await rig.notices(), ['Request from claude expired.']);
    assert.deepEqual((await rig.state()).tickets, []);
    await rig.close();
  });

  test('buttons by kind, a viewer waits, and the title counts tickets', async () => {
    let s = await open();
    s.send({ type: 'ticket', ticket: ticket(1) });
    s.send({ type: 'ticket', ticket: ticket(2, { kind: 'floor', payload: 'fix the boot', principal: '' }) });
    s.send({ type: 'ticket', ticket: ticket(3, { kind: 'reboot_all', payload: '' }) });
    s.send({ type: 'ticket', ticket: ticket(1, { payload: 'duplicate' }) });
    await until('three cards', async () => (await rig.page.locator('.ticket').count()) === 3);
    assert.equal(await rig.page.title(), '(3) board · Zarv');
    const buttons = (i) => card(i).locator('.actions button').allTextContents();
    assert.deepEqual(await buttons(0), ['Approve once', 'Allow for this session', 'Deny']);
    assert.deepEqual(await buttons(1), ['Hand over', 'Deny']);
    assert.deepEqual(await buttons(2), ['Approve once', 'Allow for this session', 'Deny']);
    assert.equal(await card(0).locator('.thead .label').textContent(), 'claude wants to run on board · linux');
    assert.equal(await card(1).locator('.thead .label').textContent(),
      'agent wants temporary control of the console on board · linux');
    assert.equal(await card(2).locator('.thead .label').textContent(), 'claude requests reboot_all on board · linux');
    assert.equal(await card(0).getAttribute('class'), 'ticket exec');
    assert.equal(await card(2).getAttribute('class'), 'ticket reboot_all');
    assert.deepEqual(
      await card(0).locator('.actions button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label'))),
      ['Approve once: claude — uname -a', 'Allow this request for this agent session: claude — uname -a',
        'Deny: claude — uname -a']);
    assert.equal(await card(0).getByRole('button', { name: /^Allow this request/ }).getAttribute('title'),
      'Allow this exact request again while the agent stays connected');
    assert.equal(await card(1).getByRole('button', { name: /^Hand over console control: agent — fix the boot$/ }).count(), 1);
    assert.equal(await rig.page.getByRole('article', { name: 'claude wants to run on board · linux' }).count(), 1);
    s.send({ type: 'ticket_closed', ticket: 2, outcome: 'denied' });
    await until('two cards', async () => (await rig.page.locator('.ticket').count()) === 2);
    assert.equal(await rig.page.title(), '(2) board · Zarv');
    assert.deepEqual(await rig.notices(), []);
    await rig.close();

    s = await open({ whoami: { status: 200, body: { name: 'bob', role: 'viewer', scoped: false, frozen: false } } });
    s.send({ type: 'ticket', ticket: ticket(1) });
    s.send({ type: 'ticket', ticket: ticket(2, { kind: 'secret' }) });
    await until('two cards', async () => (await rig.page.locator('.ticket').count()) === 2);
    for (const i of [0, 1]) {
      assert.equal(await card(i).locator('.actions').textContent(), 'Waiting for an owner to decide.');
      assert.equal(await card(i).locator('button, input').count(), 0);
    }
    await rig.close();
  });

  test('one decision per click until answered; an error reply or 8 s without answer frees it', async () => {
    const s = await open();
    s.send({ type: 'ticket', ticket: ticket(5) });
    const approve = card(0).getByRole('button', { name: /^Approve once/ });
    await approve.waitFor();
    await approve.click();
    await approve.click({ force: true });
    await s.request('decide');
    assert.deepEqual(s.requests('decide'), [{ type: 'decide', ticket: 5, decision: 'once' }]);
    assert.equal(await approve.isDisabled(), true);
    assert.equal(await card(0).evaluate((e) => e.classList.contains('is-busy')), true);
    s.send({ type: 'error', message: 'ticket 5 is gone' });
    await until('enabled', async () => !(await approve.isDisabled()));
    assert.deepEqual(await rig.notices(), ['ticket 5 is gone']);

    await card(0).getByRole('button', { name: /^Deny/ }).click();
    await until('a second decide', () => s.requests('decide').length === 2);
    assert.equal(s.requests('decide')[1].decision, 'deny');
    await run(7900);
    assert.equal(await approve.isDisabled(), true);
    await run(200);
    assert.equal(await approve.isDisabled(), false);

    // A busy ticket that expires goes without the notice; an idle one with it.
    await approve.click();
    s.send({ type: 'ticket', ticket: ticket(6, { principal: 'codex' }) });
    await until('two cards', async () => (await rig.page.locator('.ticket').count()) === 2);
    s.send({ type: 'ticket_closed', ticket: 5, outcome: 'expired' });
    s.send({ type: 'ticket_closed', ticket: 6, outcome: 'expired' });
    await until('no cards', async () => (await rig.page.locator('.ticket').count()) === 0);
    assert.deepEqual(await rig.notices(), ['Request from codex expired.']);
    assert.equal(await rig.page.locator('#approvals').evaluate((e) => e.classList.contains('open')), false);
    await rig.close();
  });

  test('a request withdrawn by a change goes with its reason, also while it is being answered', async () => {
    const s = await open();
    s.send({ type: 'ticket', ticket: ticket(5) });
    s.send({ type: 'ticket', ticket: ticket(6, { principal: 'codex' }) });
    await until('two cards', async () => (await rig.page.locator('.ticket').count()) === 2);
    await card(0).getByRole('button', { name: /^Approve once/ }).click();
    await s.request('decide');
    s.send({ type: 'ticket_closed', ticket: 5, outcome: 'withdrawn', reason: "the port's mode changed to observe" });
    s.send({ type: 'ticket_closed', ticket: 6, outcome: 'cancelled', reason: "the agent's access was revoked" });
    await until('no cards', async () => (await rig.page.locator('.ticket').count()) === 0);
    assert.deepEqual(await rig.notices(), [
      "Request from claude was withdrawn: the port's mode changed to observe",
      "Request from codex was withdrawn: the agent's access was revoked",
    ]);
    await rig.close();
  });

  test('a secret card sends on Enter, empties its field, and the field is emptied when the socket ends', async () => {
    const s = await open();
    s.send({ type: 'ticket', ticket: ticket(9, { kind: 'secret', payload: 'log in as root', context: 'password' }) });
    const c = card(0);
    await c.waitFor();
    assert.equal(await c.getAttribute('class'), 'ticket secret');
    const field = c.getByRole('textbox', { name: 'Secret requested by claude — log in as root' }).or(c.locator('input'));
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await field.getAttribute('placeholder'), 'Typed straight to the device');
    const sendBtn = c.getByRole('button', { name: 'Send secret to the device for claude — log in as root' });
    assert.equal(await sendBtn.isDisabled(), true);
    await field.fill('hunter2');
    assert.equal(await sendBtn.isDisabled(), false);
    await field.press('Enter');
    assert.deepEqual(await s.request('secret_input'), { type: 'secret_input', ticket: 9, data: 'hunter2' });
    assert.equal(await field.inputValue(), '');
    assert.equal(await sendBtn.isDisabled(), true);
    assert.equal(await field.isDisabled(), true);
    s.send({ type: 'error', message: 'wrong' });
    await until('field enabled', async () => !(await field.isDisabled()));
    assert.equal(await sendBtn.isDisabled(), true, 'Send stays off while the field is empty');
    await c.getByRole('button', { name: 'Decline secret request from claude — log in as root' }).click();
    assert.deepEqual(await s.request('decide'), { type: 'decide', ticket: 9, decision: 'deny' });
    s.send({ type: 'error', message: 'again' });
    await until('field enabled', async () => !(await field.isDisabled()));
    await field.fill('typed-but-not-sent');
    const input = await field.elementHandle();
    s.close();
    await until('no cards', async () => (await rig.page.locator('.ticket').count()) === 0);
    assert.equal(await input.evaluate((e) => e.value), '');
    assert.ok(!rig.console.some((l) => l.includes('hunter2') || l.includes('typed-but-not-sent')));
    await rig.close();
  });

  test('what zarv adds to a command is shown after it, said to be zarv\'s', async () => {
    const s = await open();
    s.send({ type: 'ticket', ticket: ticket(5, { payload: 'uname -a', added: '; echo "__ZARV_""XXXX_$?"' }) });
    s.send({ type: 'ticket', ticket: ticket(6, { payload: 'uptime' }) });
    await card(1).waitFor();
    assert.equal(await card(0).locator('.payload').textContent(), 'uname -a');
    assert.equal(await card(0).locator('.added').textContent(),
      '+ ; echo "__ZARV_""XXXX_$?" (added by zarv to read the exit status)');
    assert.equal(await card(1).locator('.added').count(), 0);
    await rig.close();
  });

  test('agent text is shown as text with control marks, and announced', async () => {
    const s = await open();
    const payload = 'a\rb\nc\x07\x1b\x7f\x85<b>x</b>';
    s.send({ type: 'ticket', ticket: ticket(4, { principal: '<img src=x onerror=alert(1)>', payload }) });
    const c = card(0);
    await c.waitFor();
    assert.deepEqual(await c.locator('.payload .ctl').allTextContents(), ['\\r', '\\n', '^G', 'ESC', 'DEL', '\\x85']);
    assert.equal(await c.locator('.payload br').count(), 1);
    assert.equal(await c.locator('.payload').evaluate((e) => e.innerHTML.includes('<b>')), false);
    assert.equal(await c.locator('img').count(), 0);
    assert.equal(await c.locator('.principal').textContent(), '<img src=x onerror=alert(1)>');
    await run(60);
    assert.equal(await rig.page.locator('#announcer').textContent(),
      'Approval requested: <img src=x onerror=alert(1)> wants to run: a\\rb\\nc^GESCDEL\\x85<b>x</b>. Alt+Shift+A to focus.');
    // Alt+Shift+A from the terminal reaches the first enabled control of the panel.
    await rig.page.locator('#term .xterm-helper-textarea').focus();
    await rig.page.keyboard.press('Alt+Shift+KeyA');
    assert.equal(await rig.page.evaluate(() => document.activeElement.textContent), 'Approve once');
    assert.deepEqual(s.binaries, [], 'the shortcut does not reach the device');
    await rig.page.keyboard.press('Escape');
    assert.equal(await rig.page.evaluate(() => document.activeElement.className), 'xterm-helper-textarea');
    await rig.close();
  });

  // What a card's payload box holds but does not show, and what panels around it cut off without a
  // scroll bar of their own (the ticket list scrolls: its buttons lie below the payload).
  const unseen = (c) => c.locator('.payload').evaluate((box) => {
    const out = [];
    if (box.scrollHeight > box.clientHeight + 1 || box.scrollWidth > box.clientWidth + 1) out.push('the payload box');
    for (let e = box.parentElement; e && e !== document.body; e = e.parentElement) {
      const { overflowY } = getComputedStyle(e);
      if ((overflowY === 'hidden' || overflowY === 'clip') && e.scrollHeight > e.clientHeight + 1) out.push(e.id || e.className);
    }
    return out;
  });

  const LONG = 'echo start; ' + Array.from({ length: 250 }, (_, i) => `x${String(i).padStart(3, '0')}=${i * 7}`).join(' ')
    .slice(0, 2000 - 'echo start; '.length - '; touch /tmp/owned-long'.length) + '; touch /tmp/owned-long';
  for (const [what, opts] of [
    ['desktop', { viewport: { width: 1280, height: 720 } }],
    ['phone', { viewport: { width: 390, height: 780 }, hasTouch: true, isMobile: true }],
  ]) {
    test(`a 2,000-character command is shown whole before it can be approved (${what})`, async () => {
      assert.equal(LONG.length, 2000);
      const s = await open(opts);
      s.send({ type: 'ticket', ticket: ticket(11, { payload: LONG }) });
      const c = card(0);
      await c.waitFor();
      const approve = c.getByRole('button', { name: /^Approve once/ });
      const always = c.getByRole('button', { name: /^Allow this request/ });
      // At first: its start, and a plain count of the rest, which opens it.
      const more = c.locator('.payload button');
      const label = await more.textContent();
      const [, count] = label.match(/^Show ([\d,]+) more characters$/) ?? [];
      assert.ok(count, label);
      const head = (await c.locator('.payload').textContent()).replace(/… Show [\d,]+ more characters$/, '');
      assert.ok(LONG.startsWith(head) && head.length > 0, head);
      assert.equal(head.length + Number(count.replace(/,/g, '')), LONG.length);
      assert.deepEqual(await unseen(c), []);
      assert.equal(await approve.isDisabled(), true, 'nothing is approved unseen');
      assert.equal(await always.isDisabled(), true);
      assert.equal(await c.getByRole('button', { name: /^Deny/ }).isDisabled(), false);
      await approve.click({ force: true });
      // Alt+Shift+A lands on what opens it.
      await rig.page.locator('#term .xterm-helper-textarea').focus();
      await rig.page.keyboard.press('Alt+Shift+KeyA');
      assert.equal(await rig.page.evaluate(() => document.activeElement.textContent), label);
      await rig.page.keyboard.press('Enter');
      await until('the whole command', async () => (await c.locator('.payload').textContent()) === LONG);
      assert.deepEqual(await unseen(c), []);
      assert.equal(await approve.isDisabled(), false);
      assert.equal(await always.isDisabled(), false);
      await approve.click();
      assert.deepEqual(await s.request('decide'), { type: 'decide', ticket: 11, decision: 'once' });
      assert.equal(s.requests('decide').length, 1, 'the click before it was opened sent nothing');
      await rig.close();
    });
  }

  test('a payload of many short lines is cut after its fourth, and a short one is shown whole', async () => {
    const s = await open();
    s.send({ type: 'ticket', ticket: ticket(12, { payload: 'a\nb\nc\nd\ne\nf' }) });
    s.send({ type: 'ticket', ticket: ticket(13, { payload: 'x'.repeat(240) }) });
    await until('two cards', async () => (await rig.page.locator('.ticket').count()) === 2);
    assert.equal(await card(0).locator('.payload').textContent(), 'a\\nb\\nc\\nd… Show 4 more characters');
    assert.equal(await card(1).locator('.payload').textContent(), 'x'.repeat(240));
    assert.equal(await card(1).getByRole('button', { name: /^Approve once/ }).isDisabled(), false);
    await rig.close();
  });

  // Bidirectional controls would have the browser draw this as "echo ok #;reboot;x", reboot
  // seemingly commented out; the board would run x, then reboot.
  const TROJAN = '\u2067x\u2066;reboot;\u2069\u2066 echo ok #\u2069\u2069';
  const HIDDEN_RE = /[\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u2028-\u202e\u2060-\u206f\u3164\ufeff\uffa0\ufff9-\ufffb]/u;

  test('a name, kind and context beyond printable ASCII are marks on the card and its announcement', async () => {
    const s = await open();
    s.send({ type: 'ticket', ticket: ticket(8, {
      principal: 'cl\u0430ude\u00a0\u05d0#7034', kind: 'ex\u0435c', context: 'li\u200bn\u00fcx', payload: 'ls\u2800#' }) });
    await card(0).waitFor();
    assert.equal(await card(0).locator('.thead .label').textContent(),
      'cl\\u{430}ude\\u{a0}\\u{5d0}#7034 requests ex\\u{435}c on board · li\\u{200b}n\\u{fc}x');
    assert.equal(await card(0).locator('.payload').textContent(), 'ls\\u{2800}#');
    await run(60);
    assert.equal(await rig.page.locator('#announcer').textContent(),
      'Approval requested: cl\\u{430}ude\\u{a0}\\u{5d0}#7034 requests ex\\u{435}c: ls\\u{2800}#. Alt+Shift+A to focus.');
    await rig.close();
  });

  test('hidden and reordering characters are marks on the card: what reads first runs first', async () => {
    const s = await open();
    s.send({ type: 'ticket', ticket: ticket(8, { principal: 'k\u202Eedualc#7034', payload: TROJAN, context: 'li\u200Bnux' }) });
    s.send({ type: 'ticket', ticket: ticket(9, { principal: 'k\u200B\u200Cx#7035', payload: 'ok\u2028rm -rf /\uFEFF' }) });
    await until('two cards', async () => (await rig.page.locator('.ticket').count()) === 2);
    assert.deepEqual(await card(0).locator('.payload .ctl').allTextContents(),
      ['\\u{2067}', '\\u{2066}', '\\u{2069}', '\\u{2066}', '\\u{2069}', '\\u{2069}']);
    assert.equal(await card(0).locator('.payload').textContent(),
      '\\u{2067}x\\u{2066};reboot;\\u{2069}\\u{2066} echo ok #\\u{2069}\\u{2069}');
    assert.equal(await card(0).locator('.principal').textContent(), 'k\\u{202e}edualc#7034');
    assert.equal(await card(0).locator('.thead .label').textContent(),
      'k\\u{202e}edualc#7034 wants to run on board · li\\u{200b}nux');
    assert.equal(await card(1).locator('.principal').textContent(), 'k\\u{200b}\\u{200c}x#7035');
    assert.deepEqual(await card(1).locator('.payload .ctl').allTextContents(), ['\\u{2028}', '\\u{feff}']);
    // Nothing hidden is left anywhere a person reads: the cards, their labels, the announcement.
    const texts = await rig.page.evaluate(() => [...document.querySelectorAll('.ticket, .ticket *')]
      .flatMap((e) => [e.textContent, e.getAttribute('aria-label') ?? '', e.getAttribute('title') ?? '']));
    for (const t of texts) assert.doesNotMatch(t, HIDDEN_RE, JSON.stringify(t));
    await run(60);
    assert.doesNotMatch(await rig.page.locator('#announcer').textContent(), HIDDEN_RE);
    // As drawn: "x" comes before "reboot", which comes before "echo".
    const left = (word) => card(0).locator('.payload').evaluate((e, w) => {
      const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const at = n.data.indexOf(w);
        if (at < 0) continue;
        const r = document.createRange();
        r.setStart(n, at);
        r.setEnd(n, at + w.length);
        return r.getBoundingClientRect().left;
      }
      return null;
    }, word);
    const [x, reboot, echo] = [await left('x'), await left('reboot'), await left('echo')];
    assert.ok(x < reboot && reboot < echo, JSON.stringify({ x, reboot, echo }));
    await rig.close();
  });
});
