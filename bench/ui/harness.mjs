// What the page benchmarks share: the real program in browser mode with a fresh home against the
// scripted mock model service, a headless chromium on its page, the page-side instrumentation
// (event counter, long tasks, save timing, a handle on the app store) and CDP metrics.
// Single-threaded node scripts; every process started here is stopped by stop().
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { createRequire } from 'node:module';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const requireFromFrontend = createRequire(join(root, 'frontend/package.json'));
const { chromium } = requireFromFrontend('playwright-core');

export const token = 'bench';

// Build directory: the first argument that is not an option, else ORVEX_BUILD, else build/default.
export function buildDir(argv = process.argv) {
  const flag = argv.slice(2).find((a) => !a.startsWith('--'));
  return resolve(flag ?? process.env.ORVEX_BUILD ?? join(root, 'build/default'));
}

export function option(name, fallback, argv = process.argv) {
  const prefix = `--${name}=`;
  const hit = argv.find((a) => a.startsWith(prefix));
  return hit ? hit.slice(prefix.length) : fallback;
}

export function machine() {
  return { cores: cpus().length, cpu: cpus()[0]?.model ?? '', loadavg: loadavg().map((l) => +l.toFixed(2)) };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with the first match of `pattern` in a child's output, or rejects after `ms`.
function waitForLine(child, pattern, ms, what) {
  return new Promise((resolveLine, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no start line within ${ms} ms:\n${seen.slice(-2000)}`)), ms);
    const onData = (chunk) => {
      seen += chunk.toString();
      const m = pattern.exec(seen);
      if (m) {
        clearTimeout(timer);
        // The streams keep flowing (and their output is dropped) once the line is found.
        child.stdout?.off('data', onData);
        child.stderr?.off('data', onData);
        resolveLine(m[1]);
      }
    };
    child.stdout?.on('data', onData);
    child.stderr?.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}:\n${seen.slice(-2000)}`));
    });
  });
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.woff': 'font/woff', '.ttf': 'font/ttf', '.json': 'application/json' };

// Serves a page build from `dist` and passes /api/* on to the program unbuffered, so events reach
// the page as the program sends them.
async function servePage(dist, base) {
  const target = new URL(base);
  const server = createServer((req, res) => {
    if (req.url.startsWith('/api/')) {
      const up = httpRequest(
        { host: target.hostname, port: target.port, path: req.url, method: req.method, headers: { ...req.headers, host: target.host } },
        (r) => {
          res.writeHead(r.statusCode ?? 502, r.headers);
          r.pipe(res);
        },
      );
      up.on('error', () => res.destroy());
      req.pipe(up);
      return;
    }
    const path = new URL(req.url, 'http://x').pathname;
    const file = join(dist, path === '/' ? 'index.html' : decodeURIComponent(path));
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

// Starts the mock with `script` and the program with a fresh home set up with one provider;
// call() reaches the program's bound methods before the page opens.
export async function startProgram(build, script) {
  const home = mkdtempSync(join(tmpdir(), 'orvex-ui-bench-'));
  const scriptPath = join(home, 'script.json');
  writeFileSync(scriptPath, JSON.stringify(script));
  const children = [];
  let server;
  const stop = async () => {
    server?.close();
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    await Promise.all(children.map((c) => (c.exitCode === null && c.signalCode === null ? new Promise((r) => c.once('exit', r)) : null)));
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const mock = spawn(join(build, 'tests/support/orvex-mock-llm'), ['--script', scriptPath, '--port', '0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    children.push(mock);
    const llm = await waitForLine(mock, /listening (http:\/\/\S+)/, 10_000, 'orvex-mock-llm');
    const app = spawn(join(build, 'src/cmd/orvex'), [], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, HOME: home, ORVEX_BROWSER_ADDR: '127.0.0.1:0', ORVEX_BROWSER_TOKEN: token },
    });
    children.push(app);
    let stderr = '';
    app.stderr.on('data', (c) => {
      stderr = (stderr + c.toString()).slice(-20_000);
    });
    const page = await waitForLine(app, /serving (http:\/\/\S+)/, 20_000, 'orvex');
    const base = page.replace(/\/\?.*$/, '').replace(/\/$/, '');
    const mockBase = llm.replace(/\/v1$/, '');
    const call = async (method, args = []) => {
      const res = await fetch(`${base}/api/call`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ method, args }),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method}: HTTP ${res.status}: ${text.slice(0, 500)}`);
      const reply = text === '' ? {} : JSON.parse(text);
      if (reply.error) throw new Error(`${method}: ${reply.error}`);
      return reply.result ?? null;
    };
    await call('SaveBootstrapConfig', [[{ id: 'openai', name: '', api_key: 'bench-key', endpoint: llm }]]);
    const mockRequests = async () => (await fetch(`${mockBase}/_mock/requests`)).json();
    let pageURL = `${base}/?token=${token}`;
    const dist = option('dist', '');
    if (dist !== '') {
      server = await servePage(resolve(dist), base);
      pageURL = `${server.origin}/?token=${token}`;
    }
    return { home, base, pageURL, call, mockRequests, stop, stderrTail: () => stderr, pid: app.pid };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Runs in the page before its own scripts. Counts "chat:token" events as they arrive (before the
// page's handler), keeps long tasks, times every conversation save (message-list JSON, the call's
// envelope and the synchronous part of fetch: all in the one task the save timer runs), and keeps
// the React root so the store can be found when the screen offers no composer.
function instrument() {
  const b = {
    tokens: 0,
    tokenBytes: 0,
    ended: null,
    longTasks: [],
    saves: [],
    root: null,
  };
  window.__bench = b;

  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, options) {
    if ((type === 'chat:error' || type === 'chat:done') && typeof listener === 'function') {
      const inner = listener;
      listener = function (event) {
        b.ended = { type, data: event.data };
        return inner.call(this, event);
      };
    } else if (type === 'chat:token' && typeof listener === 'function') {
      const inner = listener;
      listener = function (event) {
        b.tokens++;
        b.tokenBytes += event.data.length;
        return inner.call(this, event);
      };
    }
    return add.call(this, type, listener, options);
  };

  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) b.longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    // no long-task timing in this browser: the figure stays empty
  }

  const stringify = JSON.stringify;
  let last = null;
  let pending = null;
  JSON.stringify = function (value, ...rest) {
    const t0 = performance.now();
    const out = stringify.call(this, value, ...rest);
    const t1 = performance.now();
    if (value && value.method === 'SaveConversationState' && last && Array.isArray(value.args) && value.args[1] === last.out) {
      pending = { body: out, start: last.t0, listMs: last.t1 - last.t0, envelopeMs: t1 - t0, bytes: out.length };
    }
    last = { t0, t1, out };
    return out;
  };
  const fetch0 = window.fetch;
  window.fetch = function (input, init) {
    const save = pending && init && init.body === pending.body ? pending : null;
    const f0 = performance.now();
    const p = fetch0.call(this, input, init);
    if (save) {
      const end = performance.now();
      pending = null;
      const entry = { at: save.start, bytes: save.bytes, listMs: save.listMs, envelopeMs: save.envelopeMs, fetchMs: end - f0, totalMs: end - save.start };
      b.saves.push(entry);
      p.then(
        () => {
          entry.doneMs = performance.now() - save.start;
        },
        () => {},
      );
    }
    return p;
  };

  // A minimal developer-tools hook: React hands every committed root to it.
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject() {
      return 1;
    },
    onCommitFiberRoot(_id, fiberRoot) {
      b.root = fiberRoot;
    },
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    checkDCE() {},
  };
  b.findStore = () => {
    const stack = b.root ? [b.root.current] : [];
    let seen = 0;
    while (stack.length && seen++ < 100_000) {
      const f = stack.pop();
      const s = f.memoizedProps?.store;
      if (s && typeof s.getState === 'function' && typeof s.getState().sendMessage === 'function') return s;
      if (f.sibling) stack.push(f.sibling);
      if (f.child) stack.push(f.child);
    }
    return null;
  };
}

export async function openBrowser() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(instrument);
  // The program compresses its replies with brotli when the client accepts it, which costs about
  // a second per 2.5 MB reply; --accept-encoding=gzip measures the page without that cost.
  const encoding = option('accept-encoding', '');
  if (encoding !== '') await context.setExtraHTTPHeaders({ 'Accept-Encoding': encoding });
  const page = await context.newPage();
  page.on('crash', () => console.error('the page crashed'));
  page.on('pageerror', (e) => console.error('page error:', e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) console.error('page console:', m.text().slice(0, 300));
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => {
    const { metrics: list } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(list.map((x) => [x.name, x.value]));
    return { script: m.ScriptDuration * 1000, task: m.TaskDuration * 1000, layout: m.LayoutDuration * 1000, style: m.RecalcStyleDuration * 1000, heap: m.JSHeapUsedSize };
  };
  return { browser, page, cdp, metrics };
}

// Sends a chat message the way a user does: the composer's text field and Enter. Until the screen
// has a composer the store's own action stands in; the figure says which was used.
export async function sendMessage(page, text) {
  const field = page.locator('footer textarea, .composer textarea, textarea').first();
  if ((await field.count()) > 0 && (await field.isVisible())) {
    await field.fill(text);
    await field.press('Enter');
    return 'composer';
  }
  const ok = await page.evaluate((t) => {
    const store = window.__bench.findStore();
    if (!store) return false;
    void store.getState().sendMessage(t);
    return true;
  }, text);
  if (!ok) throw new Error('no composer and no store found on the page');
  return 'store';
}

// CPU profile of what the page runs inside `during`: the functions with the most self time.
export async function profileTop(cdp, during, top = 15) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  await during();
  const { profile } = await cdp.send('Profiler.stop');
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const cf = n.callFrame;
    const key = `${cf.functionName || '(anonymous)'} ${cf.url.replace(/^.*\//, '')}:${cf.lineNumber + 1}:${cf.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  }
  const idle = [...self.entries()].filter(([k]) => k.startsWith('(idle)') || k.startsWith('(program)')).reduce((a, [, v]) => a + v, 0);
  const total = [...self.values()].reduce((a, b) => a + b, 0) - idle;
  const topSelf = [...self.entries()]
    .filter(([k]) => !k.startsWith('(idle)') && !k.startsWith('(program)'))
    .sort((a, b) => b[1] - a[1])
    .slice(0, top)
    .map(([fn, ms]) => ({ fn, ms: +ms.toFixed(1), share: +((ms / total) * 100).toFixed(1) }));
  // Each sample charged to the innermost React component on its stack (a capitalised function):
  // the time of that component's own rendering, nested components excluded. Readable with an
  // unminified page build (vite build --minify false).
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const byComponent = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    let id = profile.samples[i];
    let name = null;
    for (; id !== undefined; id = parent.get(id)) {
      const fn = byId.get(id).callFrame.functionName;
      if (/^[A-Z][A-Za-z0-9]+$/.test(fn)) {
        name = fn;
        break;
      }
    }
    const first = byId.get(profile.samples[i]).callFrame.functionName;
    if (first === '(idle)' || first === '(program)') continue;
    const key = name ?? '(outside components)';
    byComponent.set(key, (byComponent.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  }
  const components = [...byComponent.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, top)
    .map(([fn, ms]) => ({ component: fn, ms: +ms.toFixed(1) }));
  return { busyMs: +total.toFixed(0), topSelf, components };
}

export const round = (x, d = 3) => (Number.isFinite(x) ? +x.toFixed(d) : x);
