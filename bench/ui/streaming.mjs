// A 200 KB answer streamed as 20,000 token events of 10 bytes (paragraphs and code fences in it,
// so finished blocks split off) through the real program into the page. Main-thread script and
// task time per received event (CDP Performance metrics sampled about every 1,000 events), for the
// first and the last thousand and overall; then checks the rendered text against the sent one.
//
//   node bench/ui/streaming.mjs [BUILD_DIR] [--events=20000] [--delay-ms=2] [--dist=PAGE_BUILD] [--profile]
//     [--accept-encoding=gzip]
//
// Prints one JSON line of figures, then a short human line.
import { buildDir, machine, openBrowser, option, profileTop, round, sendMessage, sleep, startProgram } from './harness.mjs';

const events = Number(option('events', '20000'));
// The mock's pause before each event. Unpaced, the program's event broker (64 queued events per
// subscriber) drops most tokens before they reach the page, so the stream is paced at up to 500
// events/s.
const delayMs = Number(option('delay-ms', '2'));
const pieceBytes = 10;
const start = 'BENCHSTART';
const end = 'BENCHEND';

// ASCII only, so 10-byte pieces never cut a character. Prose paragraphs of ~490 bytes end in a
// blank line; every sixth block is a fenced code block.
function answerText(bytes) {
  const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliet'];
  let text = `${start} `;
  let block = 0;
  let w = 0;
  while (text.length < bytes) {
    if (block % 6 === 5) {
      text += '```js\n';
      for (let i = 0; i < 12; i++) text += `const v${block}_${i} = compute(${i}, "${words[i % 10]}");\n`;
      text += '```\n\n';
    } else {
      let para = '';
      while (para.length < 480) para += `${words[w++ % 10]}${w % 7 === 0 ? '.' : ''} `;
      text += `${para.trimEnd()}\n\n`;
    }
    block++;
  }
  const tail = ` ${end}`;
  return text.slice(0, bytes - tail.length).replace(/\s+$/, (s) => ' '.repeat(s.length)) + tail;
}

const text = answerText(events * pieceBytes);
const pieces = [];
for (let i = 0; i < text.length; i += pieceBytes) pieces.push(text.slice(i, i + pieceBytes));
const script = {
  replies: [
    {
      type: 'stream',
      delay_ms: delayMs,
      events: [
        ...pieces.map((p) => ({ content: p })),
        { finish_reason: 'stop' },
        { usage: { prompt_tokens: 100, completion_tokens: events, total_tokens: 100 + events } },
      ],
    },
  ],
  default: { type: 'chat', content: 'ok' },
  models: ['mock-model'],
};

// Whitespace collapsed, as the page's text compares with the sent one.
const flat = (s) => s.replace(/\s+/g, ' ').trim();
const contentLines = (s) =>
  s
    .split('\n')
    .filter((l) => !/^\s*```/.test(l))
    .map(flat)
    .filter((l) => l !== '');

async function main() {
  const build = buildDir();
  const app = await startProgram(build, script);
  const { browser, page, cdp, metrics } = await openBrowser();
  try {
    await page.goto(app.pageURL);
    await page.waitForFunction(() => document.querySelector('.chat-layout') !== null, null, { timeout: 30_000 });
    await sleep(500); // let the start-up calls settle

    const samples = [];
    const sample = async () => {
      const count = await page.evaluate(() => window.__bench.tokens);
      samples.push({ count, t: performance.now(), ...(await metrics()) });
      return count;
    };
    await sample();
    const sentAt = await page.evaluate(() => performance.now());
    const via = await sendMessage(page, 'Show ./notes.txt');
    const run = async () => {
      const deadline = Date.now() + 600_000;
      let next = 1000;
      for (;;) {
        const count = await page.evaluate(() => window.__bench.tokens);
        if (count >= next || count >= events) {
          await sample();
          next = Math.floor(count / 1000) * 1000 + 1000;
        }
        if (count >= events) break;
        // The run's end arrived with events missing: the program dropped them on the way.
        const ended = await page.evaluate(() => window.__bench.ended?.type ?? null);
        if (ended === 'chat:error') throw new Error(`the run failed after ${count} of ${events} events`);
        if (ended !== null) {
          await sleep(200);
          if ((await page.evaluate(() => window.__bench.tokens)) === count) {
            await sample();
            break;
          }
        }
        if (Date.now() > deadline) throw new Error(`only ${count} of ${events} events arrived`);
        await sleep(5);
      }
    };
    let profile;
    if (process.argv.includes('--profile')) profile = await profileTop(cdp, run, 25);
    else await run();
    // Let the last events' renders finish before the final sample and the check.
    await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true), 0))));
    await sleep(300);
    await sample();

    const found = await page.evaluate(
      ({ start, end }) => {
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (!n.data.includes(end)) continue;
          for (let e = n.parentElement; e; e = e.parentElement) if (e.textContent.includes(start)) return e.innerText;
        }
        return null;
      },
      { start, end },
    );
    // Every line of the sent text, in order, without Markdown's fences; the page may add its own
    // labels (a code block's language, buttons) between them, counted in extraChars.
    const rendered = found === null ? null : flat(found);
    const lines = contentLines(text);
    let textMatches = rendered !== null;
    let firstMissing;
    for (let i = 0, at = 0; textMatches && i < lines.length; i++) {
      const next = rendered.indexOf(lines[i], at);
      if (next < 0) {
        textMatches = false;
        firstMissing = { line: i, text: lines[i].slice(0, 80), near: rendered.slice(at, at + 80) };
      } else at = next + lines[i].length;
    }
    const extraChars = rendered === null ? undefined : rendered.length - flat(lines.join(' ')).length;

    const first = samples[0];
    const last = samples[samples.length - 1];
    const per = (a, b) => ({
      events: b.count - a.count,
      scriptMs: round((b.script - a.script) / (b.count - a.count)),
      taskMs: round((b.task - a.task) / (b.count - a.count)),
    });
    // The window ending at the first sample past 1,000 and the one starting at the last sample
    // before the final thousand.
    // Windows of about a thousand events; when the page fell behind, a window spans what arrived
    // between two samples, and its event count says so.
    const lastK = samples[samples.length - 2] ?? last; // the loop's final sample
    const inner = samples.filter((s) => s.count > first.count && s.count < lastK.count);
    const near = (n, fallback) => inner.reduce((a, b) => (Math.abs(b.count - n) < Math.abs(a.count - n) ? b : a), fallback);
    const firstK = near(1000, lastK);
    const lastKStart = near(lastK.count - 1000, first);
    const result = {
      bench: 'ui-streaming',
      date: new Date().toISOString(),
      machine: machine(),
      via,
      events,
      delayMs,
      received: last.count,
      eventDataBytes: await page.evaluate(() => window.__bench.tokenBytes),
      wallMs: round(lastK.t - first.t, 0),
      overall: per(first, lastK),
      firstThousand: per(first, firstK),
      lastThousand: per(lastKStart, lastK),
      afterEndMs: { script: round(last.script - lastK.script, 1), task: round(last.task - lastK.task, 1) },
      heapMB: round(last.heap / 1048576, 1),
      longTasks: await page.evaluate((since) => {
        const list = window.__bench.longTasks.filter((t) => t.start >= since);
        return {
          count: list.length,
          maxMs: Math.round(Math.max(0, ...list.map((t) => t.duration))),
          over200: list.filter((t) => t.duration > 200).map((t) => ({ afterSendMs: Math.round(t.start - since), ms: Math.round(t.duration) })),
        };
      }, sentAt),
      renderedFound: rendered !== null,
      textMatches,
      extraChars,
      ...(firstMissing ? { firstMissing } : {}),
      ...(profile ? { profile } : {}),
    };
    console.log(JSON.stringify(result));
    console.log(
      `streaming: ${result.received}/${events} events in ${result.wallMs} ms via ${via}; script ${result.overall.scriptMs} ms/event ` +
        `(first 1k ${result.firstThousand.scriptMs}, last 1k ${result.lastThousand.scriptMs}), task ${result.overall.taskMs} ms/event; ` +
        `text ${textMatches ? 'matches' : rendered === null ? 'NOT FOUND on the page' : 'DIFFERS'}`,
    );
  } finally {
    await browser.close();
    await app.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
