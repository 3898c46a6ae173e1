// A conversation of 2,000 messages (1,000 request/answer pairs with Markdown, code and tool calls)
// saved through the program before the page opens. Measures: navigation to the last message on
// screen; long tasks (> 50 ms) while scrolling from the bottom to the top with wheel steps; the
// main-thread cost of each conversation save while a new answer streams for a few seconds.
//
//   node bench/ui/conversation.mjs [BUILD_DIR] [--messages=2000] [--dist=PAGE_BUILD] [--profile]
//     [--accept-encoding=gzip] [--open-timeout-ms=60000]
// BENCH_SHOT=FILE.png keeps a screenshot of the opened conversation (or of the page on failure).
//
// Prints one JSON line of figures, then a short human line.
import { request } from 'node:http';

import { buildDir, machine, openBrowser, option, profileTop, round, sendMessage, sleep, startProgram } from './harness.mjs';

const count = Number(option('messages', '2000'));
const marker = 'BENCH-LAST-MESSAGE';
const wheelStep = 800;

function answer(i) {
  const n = i + 1;
  let text = `### Step ${n}\n\nHere is what changed in **module ${n}**: the \`parse${n}\` function now keeps the` +
    ` original spacing, and the caller in _reader ${n}_ checks the result.\n\n- first point of answer ${n}\n- second point, with a [link](https://example.com/${n})\n- third point\n`;
  if (n % 5 === 0) {
    text += `\n\`\`\`ts\nexport function parse${n}(input: string): string[] {\n  const parts = input.split(',');\n  return parts.map((p) => p.trim()).filter((p) => p !== '');\n}\n\`\`\`\n`;
  }
  if (n % 3 === 0) text += `\n| name | value |\n|---|---|\n| size | ${n * 3} |\n| count | ${n} |\n`;
  text += `\nThat finishes answer ${n}.`;
  return text;
}

function messages() {
  const list = [];
  const t0 = Date.UTC(2026, 10, 1);
  for (let i = 0; i < count / 2; i++) {
    const at = t0 + i * 3_600_000;
    const question = `Question ${i + 1}: how does module ${i + 1} handle its input?`;
    list.push({ id: `u-${i}`, role: 'user', text: question, createdAt: at, blocks: [{ kind: 'text', content: question }] });
    let text = answer(i);
    if (i === count / 2 - 1) text += ` ${marker}`;
    const msg = { id: `a-${i}`, role: 'assistant', text, createdAt: at + 5000, usage: { totalTokens: 900, promptTokens: 800, completionTokens: 100 } };
    if (i % 4 === 1) {
      // Two tool calls between a short opening and the answer.
      msg.toolCalls = [
        { id: 'tc-1', name: 'read', formatted: `read(src/module${i}.ts)`, status: 'done', result: `export const m${i} = 1;\n`.repeat(20) },
        { id: 'tc-2', name: 'search', formatted: `search("parse${i}")`, status: 'done', result: `src/a.ts:${i}: parse${i}(x)\n`.repeat(5) },
      ];
      msg.blocks = [
        { kind: 'text', content: 'Let me look at the module first.' },
        { kind: 'tool', toolCallId: 'tc-1' },
        { kind: 'tool', toolCallId: 'tc-2' },
        { kind: 'text', content: text },
      ];
      msg.text = `Let me look at the module first.${text}`;
    } else {
      msg.blocks = [{ kind: 'text', content: text }];
    }
    list.push(msg);
  }
  return list;
}

// A slow answer: a content event every 500 ms, so several 400-ms saves happen while it streams.
const script = {
  replies: [
    {
      type: 'stream',
      delay_ms: 500,
      events: [
        ...Array.from({ length: 10 }, (_, i) => ({ content: `Part ${i + 1} of the new answer, ` })),
        { content: 'done.' },
        { finish_reason: 'stop' },
      ],
    },
  ],
  default: { type: 'chat', content: 'ok' },
  models: ['mock-model'],
};

// How long the program takes to answer GetConversationState with a given Accept-Encoding, from
// node (no page): the reply's compression is the program's work.
function timedLoad(base, id, encoding) {
  const u = new URL(base);
  const t0 = performance.now();
  return new Promise((resolveLoad, reject) => {
    const q = request(
      { host: u.hostname, port: u.port, path: '/api/call', method: 'POST', headers: { Authorization: 'Bearer bench', 'Content-Type': 'application/json', 'Accept-Encoding': encoding } },
      (res) => {
        let bytes = 0;
        res.on('data', (c) => (bytes += c.length));
        res.on('end', () => resolveLoad({ ms: Math.round(performance.now() - t0), encoding: res.headers['content-encoding'] ?? 'identity', kB: Math.round(bytes / 1024) }));
      },
    );
    q.on('error', reject);
    q.end(JSON.stringify({ method: 'GetConversationState', args: [id] }));
  });
}

// Reports when the marker first shows up in the document.
function watchMarker(text) {
  const seen = (node) => node && (node.nodeType === 3 ? node.data : node.textContent ?? '').includes(text);
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const hit = r.type === 'characterData' ? seen(r.target) : [...r.addedNodes].some(seen);
      if (hit) {
        window.__bench.markerAt = performance.now();
        requestAnimationFrame(() => setTimeout(() => (window.__bench.markerPaintedAt = performance.now()), 0));
        observer.disconnect();
        return;
      }
    }
  });
  const start = () => observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  if (document.documentElement) start();
  else document.addEventListener('readystatechange', start, { once: true });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : undefined;
};

async function main() {
  const build = buildDir();
  const app = await startProgram(build, script);
  const { browser, page, cdp, metrics } = await openBrowser();
  try {
    const id = await app.call('CreateConversation');
    const list = messages();
    const stateText = JSON.stringify(list);
    await app.call('SaveConversationState', [id, stateText]);
    await app.call('SwitchConversation', [id]);
    const loadReply = { identity: await timedLoad(app.base, id, 'identity'), browser: await timedLoad(app.base, id, 'gzip, deflate, br, zstd') };

    await page.addInitScript(watchMarker, marker);
    await page.goto(app.pageURL);
    await page.waitForFunction(() => window.__bench.markerPaintedAt !== undefined, null, { timeout: Number(option('open-timeout-ms', '60000')), polling: 50 });
    const open = await page.evaluate(() => ({ inDom: window.__bench.markerAt, painted: window.__bench.markerPaintedAt }));
    const visible = await page.evaluate((m) => {
      const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = w.nextNode(); n; n = w.nextNode()) {
        if (!n.data.includes(m)) continue;
        const r = n.parentElement.getBoundingClientRect();
        return r.bottom > 0 && r.top < window.innerHeight;
      }
      return false;
    }, marker);
    const domNodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    if (process.env.BENCH_SHOT) await page.screenshot({ path: process.env.BENCH_SHOT });
    await sleep(1000);

    // Scroll from the bottom to the top over the message list.
    const box = await page.evaluate(() => {
      for (let e = document.elementFromPoint(640, 400); e; e = e.parentElement) {
        const s = getComputedStyle(e).overflowY;
        if ((s === 'auto' || s === 'scroll') && e.scrollHeight > e.clientHeight) {
          window.__bench.scroller = e;
          return { top: e.scrollTop, height: e.scrollHeight };
        }
      }
      return null;
    });
    let scroll = { found: false };
    if (box) {
      await page.mouse.move(640, 400);
      const since = await page.evaluate(() => performance.now());
      const before = await metrics();
      const t0 = Date.now();
      let steps = 0;
      let still = 0;
      let last = box.top;
      const doScroll = async () => {
        while (steps < 5000 && Date.now() - t0 < 180_000) {
          await page.mouse.wheel(0, -wheelStep);
          steps++;
          const top = await page.evaluate(
            () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(window.__bench.scroller.scrollTop)))),
          );
          still = top === last ? still + 1 : 0;
          last = top;
          if (top === 0 && still >= 3) break;
        }
      };
      const profile = process.argv.includes('--profile') ? await profileTop(cdp, doScroll, 20) : (await doScroll(), undefined);
      const after = await metrics();
      const tasks = await page.evaluate((s) => window.__bench.longTasks.filter((t) => t.start >= s).map((t) => t.duration), since);
      scroll = {
        found: true,
        startTop: Math.round(box.top),
        scrollHeight: Math.round(box.height),
        reachedTop: last === 0,
        steps,
        wallMs: Date.now() - t0,
        scriptMs: round(after.script - before.script, 0),
        longTasks: tasks.length,
        longTaskMaxMs: Math.round(Math.max(0, ...tasks)),
        longTaskTotalMs: Math.round(tasks.reduce((a, b) => a + b, 0)),
        ...(profile ? { profile } : {}),
      };
    }

    // A new message whose answer streams for about six seconds.
    const sentAt = await page.evaluate(() => performance.now());
    const via = await sendMessage(page, 'Show ./notes.txt');
    await page.waitForFunction(() => window.__bench.ended !== null, null, { timeout: 60_000, polling: 100 });
    await sleep(1500);
    const saves = await page.evaluate((s) => window.__bench.saves.filter((x) => x.at >= s), sentAt);
    const totals = saves.map((s) => s.totalMs);
    const result = {
      bench: 'ui-conversation',
      date: new Date().toISOString(),
      machine: machine(),
      messages: list.length,
      stateKB: round(stateText.length / 1024, 0),
      loadReply,
      open: { markerInDomMs: round(open.inDom, 0), markerPaintedMs: round(open.painted, 0), markerVisible: visible, domNodes },
      scroll,
      via,
      saves: {
        count: saves.length,
        bytesKB: round(median(saves.map((s) => s.bytes)) / 1024, 0),
        medianMs: round(median(totals), 1),
        maxMs: round(Math.max(...totals), 1),
        listStringifyMedianMs: round(median(saves.map((s) => s.listMs)), 1),
        envelopeStringifyMedianMs: round(median(saves.map((s) => s.envelopeMs)), 1),
        fetchCallMedianMs: round(median(saves.map((s) => s.fetchMs)), 1),
        roundTripMedianMs: round(median(saves.map((s) => s.doneMs).filter((x) => x !== undefined)), 1),
      },
    };
    console.log(JSON.stringify(result));
    console.log(
      `conversation: ${result.messages} messages, last one in the DOM at ${result.open.markerInDomMs} ms (painted ${result.open.markerPaintedMs} ms, visible ${visible}); ` +
        (scroll.found
          ? `scroll to top in ${scroll.steps} steps: ${scroll.longTasks} long tasks (max ${scroll.longTaskMaxMs} ms); `
          : 'no scrolling list found; ') +
        (saves.length === 0
          ? 'the page saved nothing while the answer streamed (the program keeps the transcript)'
          : `${saves.length} saves of ${result.saves.bytesKB} KB: median ${result.saves.medianMs} ms, max ${result.saves.maxMs} ms main thread`),
    );
  } catch (err) {
    if (process.env.BENCH_SHOT) await page.screenshot({ path: process.env.BENCH_SHOT }).catch(() => {});
    throw err;
  } finally {
    await browser.close();
    await app.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
