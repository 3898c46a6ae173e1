// The part both SDK checks share: start a mock program with a script, wait for its "listening"
// line, run named checks in order, stop the mock and report.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// Starts `binary --script FILE`; resolves with { child, exited, addresses } where addresses are the
// groups of `listening`, a regular expression matched against the mock's first output line.
async function startMock(binary, scriptFile, listening) {
  const child = spawn(binary, ['--script', scriptFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = once(child, 'exit');
  const lines = readline.createInterface({ input: child.stdout });
  const started = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      const m = listening.exec(line);
      if (m) resolve(m.slice(1));
      else reject(new Error(`unexpected mock output: ${line}`));
    });
    child.on('error', reject);
    exited.then(([code, signal]) => reject(new Error(`mock exited before listening (${code ?? signal})`)));
    setTimeout(() => reject(new Error('mock did not report listening within 10 s')), 10_000).unref();
  });
  return { child, exited, addresses: await started };
}

async function stopMock({ child, exited }) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
  const [code, signal] = await exited;
  clearTimeout(timer);
  return code ?? signal;
}

// Runs the mock with script, then the checks that makeChecks(addresses) returns as [name, fn]
// pairs, one after another; exits the process with 1 on the first failure.
export async function runChecks({ title, binary, script, listening, makeChecks }) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `orvex-${title}-`));
  let mock;
  let failure;
  try {
    const scriptFile = path.join(tmp, 'script.json');
    fs.writeFileSync(scriptFile, JSON.stringify(script));
    mock = await startMock(binary, scriptFile, listening);
    for (const [name, check] of makeChecks(mock.addresses)) {
      try {
        await check();
        console.log(`ok   ${name}`);
      } catch (err) {
        throw new Error(`${name}: ${err.stack ?? err}`);
      }
    }
  } catch (err) {
    failure = err;
  } finally {
    if (mock) {
      const status = await stopMock(mock);
      if (status !== 0 && !failure) failure = new Error(`mock did not exit cleanly on SIGTERM: ${status}`);
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  if (failure) {
    console.error(`FAIL ${failure.message}`);
    process.exit(1);
  }
  console.log(`${title}: all checks passed`);
}
