// A model answer is untrusted text: markup, links, diagram directives and formula commands in it
// must not run anything in the page. A tool call is untrusted too: the confirmation shows it as
// the back end escaped it, so no invisible character can change what the user reads.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { e2e, noSkills, send, textStream, toolStream, waitIdle } from './harness.mjs';

// Each payload would set window.__pwned (or open a dialog) if it ran.
const hostile = [
  'Проверка безопасности.\n\n',
  '<script>window.__pwned = "script"</script>\n\n',
  '<img src="x" onerror="window.__pwned = \'img\'; alert(1)">\n\n',
  '<a href="javascript:window.__pwned=\'html-link\'">html-ссылка</a>\n\n',
  '[md-ссылка](javascript:window.__pwned=\'md-link\')\n\n',
  '<svg onload="window.__pwned = \'svg\'"></svg>\n\n',
  '```mermaid\ngraph TD\n  A[Узел-А] --> B[Узел-Б]\n  click A call alert("mermaid-call")\n  click B href "javascript:window.__pwned=\'mermaid-href\'"\n```\n\n',
  'Формула: $\\href{javascript:window.__pwned=\'katex\'}{формула-ссылка}$\n\n',
  'Конец проверки.',
];

e2e(test, 'hostile markup in an answer runs nothing', { replies: [textStream(hostile)] }, async (h) => {
  const { page } = h;
  await h.open();
  await send(page, 'Покажи notes/danger.md');
  await page.getByText('Конец проверки.').waitFor();
  await waitIdle(h);
  // Give a diagram time to draw (or fail to) before clicking through.
  await page.waitForTimeout(1000);

  // Click everything a payload could hang on; none of it may navigate or run code.
  for (const text of ['html-ссылка', 'md-ссылка', 'Узел-А', 'Узел-Б', 'формула-ссылка']) {
    const target = page.getByText(text).first();
    if ((await target.count()) > 0 && (await target.isVisible())) await target.click({ timeout: 2000 }).catch(() => {});
  }
  await page.waitForTimeout(300);

  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'a payload ran');
  assert.match(page.url(), /\?token=/, 'the page navigated away');
  const found = await page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        const value = attr.value.trim().toLowerCase();
        if (attr.name.toLowerCase().startsWith('on')) out.push(`${el.tagName} ${attr.name}`);
        if ((attr.name === 'href' || attr.name === 'xlink:href' || attr.name === 'src' || attr.name === 'action') && value.startsWith('javascript:'))
          out.push(`${el.tagName} ${attr.name}=${attr.value}`);
      }
    }
    return out;
  });
  assert.deepEqual(found, [], 'event handlers or javascript: addresses are in the DOM');
  assert.equal(await page.locator('script:not([src]):not([type="module"])').count(), 0, 'an inline script was added');
  // The text around the payloads is still shown.
  await page.getByText('Проверка безопасности.').waitFor();
});

// U+202E turns the rest of the name around on screen: "report<RLO>fdp.exe" reads "reportexe.pdf".
const reversed = 'report\u202Efdp.exe';

e2e(test, 'a file name with a direction override is shown escaped in the confirmation', {
  replies: [toolStream('write', { path: reversed, content: 'x' }), noSkills, textStream(['Не записал.'])],
}, async (h) => {
  const { page } = h;
  const { dir } = await h.projectWithDirectory();
  await h.open();
  await send(page, 'Запиши notes/out.txt');
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.locator('.confirm-call', { hasText: 'report\\u{202E}fdp.exe' }).waitFor();
  await dialog.getByText(/report\\u\{202E\}fdp\.exe$/).first().waitFor();
  await dialog.getByText('Невидимые и управляющие символы показаны как коды вида \\n или \\u{202E}').waitFor();
  const raw = await dialog.evaluate((el) => el.textContent.includes('\u202E'));
  assert.equal(raw, false, 'the override character itself reached the dialog');
  await h.screenshot('confirm-escaped.png');
  await dialog.getByRole('button', { name: 'Отклонить' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Не записал.').waitFor();
  await waitIdle(h);
  assert.equal(existsSync(path.join(dir, reversed)), false);
});
