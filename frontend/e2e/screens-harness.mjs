// Plumbing the settings, usage and debug tests need beyond harness.mjs: files in the test's HOME
// before the program starts (mcp.json), more mock model services (a second provider), the real
// MCP peer's script and a record of the arguments the page passed to the bound operations.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { e2e, waitMs } from './harness.mjs';

const here = import.meta.dirname;

// The MCP server the C++ peer tests also use; tests/mcp/peer is set up by scripts/setup.
export const mcpPeerScript = path.resolve(here, '../../tests/mcp/peer/node_modules/@modelcontextprotocol/server-everything/dist/index.js');

// A second scripted model service, stopped by the test that started it.
class Mock {
  constructor(exe, scriptPath) {
    this.output = '';
    this.proc = spawn(exe, ['--script', scriptPath, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    this.proc.on('error', (err) => {
      this.output += `spawn failed: ${err.message}\n`;
    });
  }

  async started() {
    const end = Date.now() + waitMs;
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        this.output += chunk;
      });
    }
    for (;;) {
      const m = this.output.match(/listening (http:\/\/\S+)/);
      if (m) {
        this.url = m[1];
        return this;
      }
      if (this.proc.exitCode !== null || Date.now() > end) throw new Error(`orvex-mock-llm did not start; output:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // Every request received: {method, path, headers, body}.
  async requests() {
    const response = await fetch(`${this.url.replace(/\/v1$/, '')}/_mock/requests`);
    return response.json();
  }

  async chatRequests() {
    return (await this.requests()).filter((r) => String(r.path).endsWith('/chat/completions')).map((r) => JSON.parse(r.body));
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    await this.exited;
  }
}

// What one test adds to the harness; cleaned up when the test ends.
class Extras {
  constructor(dir) {
    this.dir = dir;
    this.mocks = [];
  }

  // Starts another mock model service with the script ({replies, models, default, ...}).
  async mock(script) {
    const scriptPath = path.join(this.dir, `mock-${this.mocks.length}.json`);
    await writeFile(scriptPath, JSON.stringify(script));
    const m = new Mock(process.env.ORVEX_MOCK_LLM, scriptPath);
    this.mocks.push(m);
    return m.started();
  }

  async cleanUp() {
    await Promise.all(this.mocks.map((m) => m.stop()));
    await rm(this.dir, { recursive: true, force: true });
  }
}

// The program as a shell script that first copies the seed folder into the fresh HOME: the
// harness starts the program right after making HOME, and mcp.json is read only at start-up.
async function seedingProgram(dir, seed) {
  const wrapper = path.join(dir, 'orvex-seeded');
  const real = path.resolve(process.env.ORVEX_BIN ?? '');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  await writeFile(wrapper, `#!/bin/sh\ncp -R ${quote(seed)}/. "$HOME/" || exit 97\nexec ${quote(real)} "$@"\n`);
  await chmod(wrapper, 0o755);
  return wrapper;
}

// Like e2e() of the harness; the body also gets the extras. options.home: files (path under
// HOME -> text) in place before the program starts.
export function screensE2e(test, name, options, body) {
  const { home, ...launchOptions } = options;
  let extras;
  const wrappedTest = (testName, testOptions, fn) =>
    test(testName, testOptions, async (t) => {
      extras = new Extras(await mkdtemp(path.join(tmpdir(), 'orvex-ui-extra-')));
      const realBin = process.env.ORVEX_BIN;
      try {
        if (home) {
          if (!realBin || !existsSync(realBin)) throw new Error(`ORVEX_BIN=${realBin ?? ''} does not name the built program`);
          const seed = path.join(extras.dir, 'seed');
          for (const [rel, text] of Object.entries(home)) {
            await mkdir(path.dirname(path.join(seed, rel)), { recursive: true });
            await writeFile(path.join(seed, rel), text);
          }
          process.env.ORVEX_BIN = await seedingProgram(extras.dir, seed);
        }
        await fn(t);
      } finally {
        process.env.ORVEX_BIN = realBin;
        await extras.cleanUp();
      }
    });
  e2e(wrappedTest, name, launchOptions, (h) => body(h, extras));
}

// Records the arguments of every bound operation the page calls: the list of {method, args}.
export function recordCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    if (r.method() !== 'POST' || new URL(r.url()).pathname !== '/api/call') return;
    try {
      calls.push(JSON.parse(r.postData() ?? '{}'));
    } catch {
      // The harness reports malformed calls.
    }
  });
  return calls;
}
