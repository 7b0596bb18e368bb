#!/usr/bin/env node
// Checks the web page's script modules (the .js files at the top of assets/): every relative
// import names one of them, and no chain of imports comes back to the module it started from.
// A cycle loads only while no module uses another's export during loading, and it hides which
// module drives which.
//
//     node tools/check_imports.mjs [ASSETS_DIR]     exit status 0 when clean, 1 with a list otherwise
import { readFileSync, readdirSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = resolve(process.argv[2] || join(dirname(fileURLToPath(import.meta.url)), '..', 'assets'));

// Static imports and re-exports stand at the start of a line: `import 'x'`, `import … from 'x'`,
// `export … from 'x'`, the list in between possibly over several lines.
const IMPORT = /^[ \t]*(?:import\s*(['"])([^'"\n]+)\1|(?:import|export)\b[^;'"]*?\bfrom\s*(['"])([^'"\n]+)\3)/gm;

function importsOf(source) {
  const out = [];
  for (const m of source.matchAll(IMPORT)) out.push(m[2] ?? m[4]);
  return out;
}

const modules = readdirSync(dir).filter((f) => f.endsWith('.js')).sort();
const problems = [];
const edges = new Map();
for (const file of modules) {
  const deps = [];
  for (const imported of importsOf(readFileSync(join(dir, file), 'utf8'))) {
    // The page is served from /assets/, so an absolute import names the same folder.
    const target = imported.startsWith('/assets/') ? imported.slice('/assets/'.length)
      : imported.startsWith('.') ? relative(dir, resolve(dir, imported)) : null;
    if (target === null || !modules.includes(target)) {
      problems.push(`${file} imports '${imported}', which is none of the page's modules in ${dir}`);
      continue;
    }
    if (!deps.includes(target)) deps.push(target);
  }
  edges.set(file, deps);
}

// Depth first; an import of a module still on the path closes a cycle.
const done = new Set();
const path = [];
function visit(file) {
  if (done.has(file)) return;
  path.push(file);
  for (const dep of edges.get(file)) {
    const at = path.indexOf(dep);
    if (at >= 0) problems.push('import cycle: ' + [...path.slice(at), dep].join(' -> '));
    else visit(dep);
  }
  path.pop();
  done.add(file);
}
modules.forEach(visit);

if (problems.length) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
console.log(`${modules.length} modules in ${basename(dir)}/, no import cycle`);
