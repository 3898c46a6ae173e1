// Size of the page build: gzip sizes of what index.html loads at once (its scripts, style sheets
// and module preloads, and the static imports they pull in) against the chunks loaded on demand.
//
//   node bench/ui/bundle.mjs [--dist=DIR] [--no-build]
//
// Builds the page with `vite build` into DIR (a temporary directory by default) unless --no-build,
// then prints one JSON line of figures and a short human line.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

import { machine, option, root } from './harness.mjs';

const targetKB = 500;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

// Static imports of a built ES module: `import ... from "./x.js"`, `import "./x.js"` and the
// bundler's `export ... from`; dynamic import() calls are left out.
function staticImports(code) {
  const found = new Set();
  const re = /(?:^|[;\n}])\s*(?:import|export)\s*(?:[\w*{}\s,$]+from\s*)?["']([^"']+\.js)["']/g;
  for (let m = re.exec(code); m; m = re.exec(code)) found.add(m[1]);
  return [...found];
}

function main() {
  const ownDir = option('dist', '') === '';
  const dist = ownDir ? mkdtempSync(join(tmpdir(), 'orvex-ui-bundle-')) : resolve(option('dist'));
  try {
    if (!process.argv.includes('--no-build')) {
      execFileSync(process.execPath, [join(root, 'frontend/node_modules/vite/bin/vite.js'), 'build', '--outDir', dist, '--emptyOutDir'], {
        cwd: join(root, 'frontend'),
        stdio: ['ignore', 'ignore', 'inherit'],
      });
    }
    const all = files(dist).filter((f) => /\.(js|css)$/.test(f));
    const size = new Map(all.map((f) => [f, { raw: statSync(f).size, gzip: gzipSync(readFileSync(f), { level: 9 }).length }]));

    // What index.html names, then everything those scripts import statically.
    const html = readFileSync(join(dist, 'index.html'), 'utf8');
    const initial = new Set();
    const queue = [];
    for (const m of html.matchAll(/(?:src|href)="([^"]+\.(?:js|css))"/g)) queue.push(resolve(dist, m[1]));
    while (queue.length) {
      const f = queue.pop();
      if (initial.has(f) || !size.has(f)) continue;
      initial.add(f);
      if (f.endsWith('.js')) for (const i of staticImports(readFileSync(f, 'utf8'))) queue.push(resolve(f, '..', i));
    }
    const sum = (list, key) => list.reduce((a, f) => a + size.get(f)[key], 0);
    const kb = (n) => +(n / 1024).toFixed(1);
    const initialList = [...initial];
    const lazyList = all.filter((f) => !initial.has(f));
    const biggest = (list, n) =>
      list
        .sort((a, b) => size.get(b).gzip - size.get(a).gzip)
        .slice(0, n)
        .map((f) => ({ file: relative(dist, f), gzipKB: kb(size.get(f).gzip), rawKB: kb(size.get(f).raw) }));
    const result = {
      bench: 'ui-bundle',
      date: new Date().toISOString(),
      machine: machine(),
      initial: { files: initialList.length, gzipKB: kb(sum(initialList, 'gzip')), rawKB: kb(sum(initialList, 'raw')) },
      lazy: { files: lazyList.length, gzipKB: kb(sum(lazyList, 'gzip')), rawKB: kb(sum(lazyList, 'raw')) },
      targetKB,
      met: sum(initialList, 'gzip') / 1024 < targetKB,
      initialFiles: biggest(initialList, 20),
      largestLazy: biggest(lazyList, 10),
    };
    console.log(JSON.stringify(result));
    console.log(
      `bundle: initial ${result.initial.gzipKB} KB gzip in ${result.initial.files} files (target < ${targetKB} KB: ${result.met ? 'met' : 'MISSED'}), ` +
        `lazy ${result.lazy.gzipKB} KB gzip in ${result.lazy.files} files`,
    );
  } finally {
    if (ownDir) rmSync(dist, { recursive: true, force: true });
  }
}

main();
