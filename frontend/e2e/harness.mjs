// Runs the real program in browser mode against the scripted mock model service and drives its
// page in Chromium. Each test gets its own mock, HOME, program and browser profile; everything is
// stopped in the test's after hook, where a program that does not exit 0 on SIGTERM, and any
// console error, uncaught page error or CSP violation seen during the test, fails it.
//
// Environment: ORVEX_BIN (the program), ORVEX_MOCK_LLM (the mock service), ORVEX_SCREENSHOTS
// (folder for screenshots; none are written without it), ORVEX_CHROMIUM (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { constants, tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const token = 'e2e-page-token';
export const apiKey = 'sk-e2e-page-Hq4Tz8Wm';
export const model = 'gpt-4o';

// Any one wait for the page or a process; well inside the per-test budget.
export const waitMs = 15_000;

// The skill choice the agent asks for (not streamed) after a first answer with tool calls.
export const noSkills = { type: 'chat', content: '{"skills": []}' };

// A streamed answer made of the given text pieces, each piece delay_ms apart.
export function textStream(pieces, delayMs = 0) {
  const events = pieces.map((content) => ({ content }));
  events.push({ finish_reason: 'stop' });
  events.push({ usage: { prompt_tokens: 12, completion_tokens: pieces.length, total_tokens: 12 + pieces.length } });
  return { type: 'stream', events, delay_ms: delayMs };
}

// A streamed answer asking for one tool call.
export function toolStream(name, args) {
  return {
    type: 'stream',
    events: [
      { tool_calls: [{ index: 0, id: 'c1', name, arguments: JSON.stringify(args) }] },
      { finish_reason: 'tool_calls' },
      { usage: { prompt_tokens: 20, completion_tokens: 4, total_tokens: 24 } },
    ],
  };
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: it must name the built ${name === 'ORVEX_BIN' ? 'orvex program' : 'orvex-mock-llm'}`);
  if (!existsSync(value)) throw new Error(`${name}=${value} does not exist`);
  return value;
}

function chromiumPath() {
  const exe = process.env.ORVEX_CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(exe)) {
    throw new Error(`no Chromium at ${exe}: install Debian's "chromium" package (scripts/setup does) or set ORVEX_CHROMIUM`);
  }
  return exe;
}

// A child process whose output is kept for failure messages and searched for a start line.
class Child {
  constructor(exe, args, env) {
    this.output = '';
    this.exited = new Promise((resolve) => {
      this.proc = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
      this.proc.on('exit', (code, signal) => resolve(code ?? 128 + (constants.signals[signal] ?? 0)));
      this.proc.on('error', (err) => {
        this.output += `\nspawn failed: ${err.message}\n`;
        resolve(-1);
      });
    });
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        this.output += chunk;
        this.onOutput?.();
      });
    }
    this.code = undefined;
    void this.exited.then((code) => {
      this.code = code;
      this.onOutput?.();
    });
  }

  // The first match of pattern in the output, waiting up to waitMs.
  waitFor(pattern, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => done(new Error(`${what}: no start line within ${waitMs} ms; output:\n${this.tail()}`)), waitMs);
      const done = (err, value) => {
        clearTimeout(timer);
        this.onOutput = undefined;
        if (err) reject(err);
        else resolve(value);
      };
      this.onOutput = () => {
        const m = this.output.match(pattern);
        if (m) done(null, m);
        else if (this.code !== undefined) done(new Error(`${what} exited with ${this.code} before starting; output:\n${this.tail()}`));
      };
      this.onOutput();
    });
  }

  tail(chars = 3000) {
    return this.output.slice(-chars);
  }

  // SIGTERM and the exit code; SIGKILL (and -1) when it does not end within waitMs.
  async stop() {
    if (this.code !== undefined) return this.code;
    this.proc.kill('SIGTERM');
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve('timeout'), waitMs);
    });
    const result = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    if (result !== 'timeout') return result;
    this.proc.kill('SIGKILL');
    await this.exited;
    return -1;
  }
}

// Everything one test runs: the mock, the program, the browser. Use through launch().
export class Harness {
  constructor() {
    this.problems = []; // console errors, page errors, CSP violations
    this.cutCalls = []; // calls aborted in flight: { url, started }, a problem unless the page was left after they started
    this.navigations = []; // when the page's main frame navigated (opened, reloaded)
    this.pageCalls = []; // the bound operations the page called, in order
  }

  // Calls a bound operation over the bridge, as the page does; its result, or throws its error.
  async call(method, args = []) {
    const response = await fetch(`${this.base}/api/call`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
    });
    const text = await response.text();
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      throw new Error(`${method}: HTTP ${response.status}: ${text}`);
    }
    if (body && typeof body === 'object' && 'error' in body && body.error) throw new Error(`${method}: ${body.error}`);
    return body?.result;
  }

  // Every request the mock received: {method, path, headers (lower-case names), body}.
  async requests() {
    const response = await fetch(`${this.llm.replace(/\/v1$/, '')}/_mock/requests`);
    return response.json();
  }

  // The chat requests the mock received, their bodies parsed.
  async chatRequests() {
    const all = await this.requests();
    return all.filter((r) => String(r.path).endsWith('/chat/completions')).map((r) => JSON.parse(r.body));
  }

  // Sets the program up with the mock as its "openai" provider, without the first-run screen.
  async setUp() {
    await this.call('SaveBootstrapConfig', [[{ id: 'openai', name: '', api_key: apiKey, endpoint: this.llm }]]);
  }

  // A project with a directory of its own under HOME, made active (file tools need a directory).
  async projectWithDirectory(name = 'Проект') {
    const dir = path.join(this.home, 'work');
    await mkdir(dir, { recursive: true });
    const id = await this.call('CreateProject', [name, dir, '']);
    await this.call('SwitchProject', [id]);
    return { id, dir };
  }

  // Opens (or reloads) the page with the token.
  async open() {
    await this.page.goto(`${this.base}/?token=${token}`);
  }

  async screenshot(name) {
    const folder = process.env.ORVEX_SCREENSHOTS;
    if (!folder) return;
    await mkdir(folder, { recursive: true });
    await this.page.screenshot({ path: path.join(folder, name) });
  }

  // Stops everything; the problems found (exit codes, page errors), empty when all was clean.
  async close() {
    const found = [...this.problems];
    for (const c of this.cutCalls) {
      if (!this.navigations.some((at) => at >= c.started)) found.push(`request failed: ${c.url} (net::ERR_ABORTED)`);
    }
    if (this.context) await this.context.close().catch((err) => found.push(`closing the browser: ${err.message}`));
    if (this.app) {
      const code = await this.app.stop();
      if (code !== 0) found.push(`the program exited with ${code} on SIGTERM (128 + N: signal N; -1: did not end); output:\n${this.app.tail()}`);
      if (this.app.output.includes(apiKey)) found.push('the API key reached the program output');
    }
    if (this.mock) await this.mock.stop();
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
    return found;
  }

  describe() {
    return `program output (tail):\n${this.app?.tail() ?? ''}\npage problems:\n${this.problems.join('\n')}`;
  }
}

const cspListener = `document.addEventListener('securitypolicyviolation', (e) => {
  console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
});`;

// Starts the mock with the script ({replies: [...]}), the program with a fresh HOME and Chromium
// with a fresh profile. setUp: configure the provider through the bridge (false: first run).
// storage: localStorage entries for the page's origin, seeded before the first page script runs
// (a later change by the page is kept across reloads).
export async function launch({ replies = [], setUp = true, storage = {} } = {}) {
  const h = new Harness();
  const bin = required('ORVEX_BIN');
  const mockBin = required('ORVEX_MOCK_LLM');
  const browserExe = chromiumPath();
  h.dir = await mkdtemp(path.join(tmpdir(), 'orvex-ui-'));
  h.home = path.join(h.dir, 'home');
  await mkdir(h.home);
  try {
    const scriptPath = path.join(h.dir, 'script.json');
    await writeFile(scriptPath, JSON.stringify({ replies, models: [model] }));
    h.mock = new Child(mockBin, ['--script', scriptPath, '--port', '0'], process.env);
    h.llm = (await h.mock.waitFor(/listening (http:\/\/\S+)/, 'orvex-mock-llm'))[1];

    const env = { ...process.env, HOME: h.home, ORVEX_BROWSER_ADDR: '127.0.0.1:0', ORVEX_BROWSER_TOKEN: token };
    h.app = new Child(bin, [], env);
    h.base = (await h.app.waitFor(/serving (http:\/\/[^/\s]+)/, 'orvex'))[1];
    if (setUp) await h.setUp();

    h.context = await chromium.launchPersistentContext(path.join(h.dir, 'profile'), {
      executablePath: browserExe,
      args: ['--no-sandbox'],
      viewport: { width: 1280, height: 800 },
      locale: 'ru-RU',
      // The system theme is light, so a dark page comes from the stored choice alone.
      colorScheme: 'light',
      acceptDownloads: true,
    });
    const entries = JSON.stringify(storage);
    await h.context.addInitScript(`(() => {
      const entries = ${entries};
      for (const [k, v] of Object.entries(entries)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v);
      ${cspListener}
    })();`);
    h.page = h.context.pages()[0] ?? (await h.context.newPage());
    h.page.setDefaultTimeout(waitMs);
    // A failed load is reported with its address from the response; the browser's own favicon
    // probe is not the page's request.
    h.page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) h.problems.push(`console error: ${m.text()}`);
    });
    h.page.on('response', (r) => {
      if (r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico') h.problems.push(`HTTP ${r.status()} for ${r.request().method()} ${r.url()}`);
    });
    const started = new WeakMap();
    h.page.on('framenavigated', (f) => {
      if (f === h.page.mainFrame()) h.navigations.push(Date.now());
    });
    h.page.on('request', (r) => {
      started.set(r, Date.now());
      if (r.method() !== 'POST' || new URL(r.url()).pathname !== '/api/call') return;
      try {
        h.pageCalls.push(JSON.parse(r.postData() ?? '{}').method);
      } catch {
        h.problems.push(`the page posted a malformed call: ${r.postData()}`);
      }
    });
    // Leaving or reloading the page cuts its event stream, and the calls in flight then (a state
    // read, a send); that is no failure. Whether a cut call was followed by leaving the page is known
    // only once the test is over.
    h.page.on('requestfailed', (r) => {
      const aborted = r.failure()?.errorText === 'net::ERR_ABORTED';
      const path = new URL(r.url()).pathname;
      if (aborted && path === '/api/events') return;
      if (aborted && path === '/api/call') {
        h.cutCalls.push({ url: r.url(), started: started.get(r) ?? 0 });
        return;
      }
      if (!r.url().startsWith('blob:')) h.problems.push(`request failed: ${r.url()} (${r.failure()?.errorText ?? ''})`);
    });
    h.page.on('pageerror', (err) => h.problems.push(`page error: ${err.message}`));
    h.page.on('dialog', (d) => {
      h.problems.push(`unexpected ${d.type()} dialog: ${d.message()}`);
      void d.dismiss();
    });
    return h;
  } catch (err) {
    const problems = await h.close();
    throw new Error(`${err.message}\n${problems.join('\n')}`);
  }
}

// One test with its own program and browser. The body gets the harness; afterwards everything is
// stopped and the page's problems and the exit status are checked. A failing body leaves
// failed-<name>.png among the screenshots.
export function e2e(test, name, options, body) {
  const failedShot = `failed-${name.replace(/[^\p{L}\p{N}]+/gu, '-')}.png`;
  test(name, { timeout: 60_000 }, async (t) => {
    // A picture from an earlier failure of this test would mislead.
    if (process.env.ORVEX_SCREENSHOTS) await rm(path.join(process.env.ORVEX_SCREENSHOTS, failedShot), { force: true });
    const h = await launch(options);
    t.after(async () => {
      const problems = await h.close();
      if (problems.length > 0) throw new Error(`after the test:\n${problems.join('\n')}`);
    });
    try {
      await body(h);
    } catch (err) {
      await h.screenshot(failedShot).catch(() => {});
      err.message += `\n${h.describe()}`;
      throw err;
    }
  });
}

export const placeholder = 'Спроси, найди или обсуди...';

// Types a message into the composer and sends it with the send button. A short message naming a
// path is answered straight away; any other first asks the model to classify the task, which
// would take the next scripted reply.
export async function send(page, text) {
  if (!/[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+/.test(text)) throw new Error(`"${text}" names no path: the scripted replies would be consumed out of turn`);
  const box = page.getByPlaceholder(placeholder);
  await box.fill(text);
  await page.getByRole('button', { name: 'Отправить' }).click();
}

// Waits until the back end no longer counts a run as going on.
export async function waitIdle(h) {
  const until = Date.now() + waitMs;
  while ((await h.call('IsRunning')) === true) {
    if (Date.now() > until) throw new Error(`the run still counts as running after ${waitMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until cond() (async) holds, polling; what names it in the failure.
export async function until(cond, what) {
  const end = Date.now() + waitMs;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`${what}: not within ${waitMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page is laid out to the window: the document itself does not scroll, and what the user is
// meant to see lies inside the window.
export async function assertInWindow(page, locator, what) {
  const overflow = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
  assert.ok(overflow <= 1, `the page is ${overflow}px taller than the window: its layout does not fit`);
  const box = await locator.boundingBox();
  const { width, height } = page.viewportSize();
  assert.ok(box && box.x < width && box.y < height && box.x + box.width > 0 && box.y + box.height > 0,
    `${what} lies outside the window: ${JSON.stringify(box)}`);
}
