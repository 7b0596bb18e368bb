// The console page's connection on its own: the real page with /api routed and /ws scripted,
// time under the page clock and Math.random pinned at the jitter's ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { WELCOME, pageSuite, sleep, until } from './harness.mjs';

const T0 = Date.parse('2026-03-01T12:00:00Z');

pageSuite('connection', (suite) => {
  let rig;
  const fresh = () => { rig = suite.rig(); return rig; };
  const done = () => rig.close();

  // Moves the paused clock and gives the page's reaction a moment to reach the test.
  const run = async (ms) => { await rig.page.clock.runFor(ms); await sleep(120); };

  for (const [random, delays] of [
    [0, [500, 850, 1700, 3400, 4250, 4250]],
    [1 - 1e-12, [575, 1150, 2300, 4600, 5000, 5000]],
  ]) {
    test(`reconnect delays with the jitter at ${random < 0.5 ? 'its low' : 'its high'} end: ${delays.join(', ')} ms`, async () => {
      fresh();
      await rig.open({ clock: T0, random, paused: true });
      await rig.socket(0);
      for (let i = 0; i < delays.length; i++) {
        rig.sockets[i].close();
        const next = Math.min(5000, [500, 1000, 2000, 4000, 5000, 5000][i] * 2);
        await until(`backoff ${next}`, async () => (await rig.state()).backoff === next, 2000);
        await run(Math.ceil(delays[i]) - 1);
        assert.equal(rig.sockets.length, i + 1, `no reconnect before ${delays[i]} ms`);
        await run(1);
        await rig.socket(i + 1, 2000);
        assert.equal(await rig.page.locator('#connText').textContent(), 'connecting…', 'never welcomed yet');
      }
      // A welcome takes the delay back to the first one.
      const s = rig.sockets[delays.length];
      s.send(WELCOME);
      await s.request('attach');
      assert.equal((await rig.state()).backoff, 500);
      assert.equal(await rig.page.locator('#conn').isVisible(), false);
      s.close();
      await until('backoff 1000', async () => (await rig.state()).backoff === 1000, 2000);
      await run(delays[0] - 1);
      assert.equal(rig.sockets.length, delays.length + 1);
      await run(1);
      await rig.socket(delays.length + 1, 2000);
      assert.equal(rig.whoamiCalls, 1, 'sockets that opened need no identity check');
      await done();
    });
  }

  test('a socket that opens but sends no welcome is closed after 3 s and replaced', async () => {
    fresh();
    await rig.open({ clock: T0, paused: true });
    const s = await rig.socket(0);
    await run(2990);
    assert.equal(s.closed, false);
    await run(20);
    await until('the close', async () => (await rig.state()).backoff === 1000, 2000);
    await run(600);
    await rig.socket(1, 2000);
    assert.equal(rig.whoamiCalls, 1);
    await done();
  });

  test('a socket that never opens is closed after 8 s and the identity check signs out on 401', async () => {
    fresh();
    await rig.open({ clock: T0, ws: false, paused: true });
    await until('the held upgrade', () => suite.server.held.length === 1);
    await run(7990);
    assert.equal(rig.whoamiCalls, 1);
    rig.whoami = { status: 401 };
    await run(20);
    await until('the identity check', () => rig.whoamiCalls === 2, 2000);
    await rig.page.locator('#signin').waitFor();
    assert.equal(await rig.page.locator('#connText').textContent(), 'signed out');
    await run(30000);
    assert.equal(suite.server.held.length, 1, 'nothing reconnects once signed out');
    await done();
  });

  test('a welcome with another protocol is final; a second welcome on a socket changes nothing', async () => {
    fresh();
    await rig.open({ clock: T0, paused: true });
    let s = await rig.socket(0);
    s.send({ ...WELCOME, proto: 2 });
    await until('the close', () => s.closed);
    assert.equal(await rig.page.locator('#connText').textContent(), 'version mismatch — reload');
    assert.deepEqual(await rig.notices(), ['This page and Zarv use different versions. Update Zarv and reload the page.']);
    assert.equal(await rig.page.locator('#notices .notice.error').getAttribute('role'), 'alert');
    await run(60000);
    assert.equal(rig.sockets.length, 1);
    assert.equal(await rig.notices().then((n) => n.length), 1, 'the notice stays for ten minutes');
    await run(540000);
    assert.deepEqual(await rig.notices(), []);
    await done();

    fresh();
    await rig.open();
    s = await rig.socket(0);
    await s.welcome();
    s.send({ ...WELCOME, proto: 2 });
    s.send(WELCOME);
    await sleep(200);
    assert.equal(s.requests('attach').length, 1);
    assert.equal(s.closed, false);
    assert.equal((await rig.state()).attached, true);
    assert.equal(await rig.page.locator('#conn').isVisible(), false);
    await done();
  });

  test('coming back online or visible reconnects at once with the first delay', async () => {
    fresh();
    await rig.open({ clock: T0, paused: true });
    const s = await rig.socket(0);
    s.close();
    await until('backoff 1000', async () => (await rig.state()).backoff === 1000, 2000);
    await run(575);
    rig.sockets[1].close();
    await until('backoff 2000', async () => (await rig.state()).backoff === 2000, 2000);
    await rig.page.evaluate(() => window.dispatchEvent(new Event('online')));
    await rig.socket(2, 2000);
    assert.equal((await rig.state()).backoff, 500);
    await done();
  });

  test('text that is not JSON and unknown types are dropped with a console line', async () => {
    fresh();
    await rig.open();
    const s = await rig.socket(0);
    await s.welcome();
    s.sendRaw('{not json');
    s.send({ type: 'mystery' });
    s.sendRaw('[1,2]');
    await until('console lines', () => rig.console.some((l) => l.includes('unhandled message')));
    assert.ok(rig.console.includes('warning: zarv: bad JSON frame'), rig.console.join('\n'));
    assert.ok(rig.console.includes('debug: zarv: unhandled message mystery'), rig.console.join('\n'));
    assert.equal((await rig.state()).attached, true);
    await done();
  });
});
