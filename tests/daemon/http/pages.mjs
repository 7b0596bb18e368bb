// Every *.test.mjs of this folder in one process, so that they share one browser (harness.mjs):
//   node --test pages.mjs         all of them
//   node --test ui.test.mjs       one file on its own
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
for (const name of fs.readdirSync(here).filter((n) => n.endsWith('.test.mjs')).sort()) {
  await import(path.join(here, name));
}
