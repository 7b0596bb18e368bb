// The console page against the real daemon and a board that echoes what it receives and prints
// terminal queries: the answers the terminal would give on its own never reach the board (an
// echoed answer to the secondary attributes query is that query again, and the page would answer
// it without end), while what the person types does.
//   ZARV_BIN=... ZARV_TOOLS=... node --test queries.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Daemon, NO_BROWSER, closeBrowser, launchBrowser, tokenEntry, until } from './harness.mjs';

const OWNER = 'c'.repeat(64);
const QUERIES = '\x1b[>c\x1b[c\x1b[6n\x1b[?6n\x1b[5n\x1b]11;?\x07\x1b]10;?\x1b\\\x1b[?25$p\x1bP$qm\x1b\\';

after(closeBrowser);  // after every file of the run: the browser is shared

describe('terminal queries from an echoing board', { skip: NO_BROWSER }, () => {
  let daemon, context, page, scratch;

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zq'));
    const script = path.join(scratch, 'script.json');
    fs.writeFileSync(script, JSON.stringify([
      { expect: 'go\r', timeout: 60 }, { send: QUERIES + 'queried\r\n' }, { stage: 'shell' },
    ]));
    daemon = new Daemon();
    await daemon.start({ tokens: [tokenEntry('alice', 'owner', OWNER)], boardArgs: ['--script', script] });
    const browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1280, height: 720 }, reducedMotion: 'reduce' });
    page = await context.newPage();
  });

  after(async () => {
    await context?.close();
    await daemon?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  const termText = () => page.evaluate(() => {
    const b = window.__zarv.term.buffer.active;
    const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
    return out.join('\n');
  });
  const waitTerm = async (needle) => {
    try {
      await until(`"${needle}" on the terminal`, async () => (await termText()).includes(needle), 20000);
    } catch (e) {
      throw new Error(`${e.message}; terminal ends:\n${(await termText()).slice(-600)}`);
    }
  };
  const type = async (text) => {
    await page.locator('#term .xterm-helper-textarea').focus();
    await page.keyboard.type(text, { delay: 5 });
  };

  test('the board receives only the typed keys', async () => {
    await page.goto(`${daemon.base}/?token=${OWNER}`);
    await until('attached', () => page.evaluate(() => window.__zarv?.state().attached), 20000);
    await type('go\r');
    await waitTerm('queried\nroot@zboard:~# ');
    // The board echoes what it receives: a typed line that comes back whole came after anything
    // the page sent for the queries.
    await type('echo typed-after\r');
    await waitTerm('\ntyped-after');
    assert.equal(daemon.received(), 'go\recho typed-after\r');
  });
});
