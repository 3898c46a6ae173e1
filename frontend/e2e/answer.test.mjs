// A streamed answer as the user sees it: Markdown with highlighted code, a diagram, a formula and a
// table; the welcome screen before it; the dark theme.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { assertInWindow, e2e, placeholder, send, textStream, waitIdle } from './harness.mjs';

const answerPieces = [
  'Вот пример на Python:\n\n```python\ndef answer():\n    return 42\n```\n\n',
  'Схема:\n\n```mermaid\ngraph TD\n  A[Старт] --> B[Финиш]\n```\n\n',
  'Формула: $E = mc^2$\n\n',
  '| Имя | Значение |\n|---|---|\n| альфа | 1 |\n',
];

e2e(test, 'welcome screen, then a streamed answer with code, diagram, formula and table', { replies: [textStream(answerPieces, 40)] }, async (h) => {
  const { page } = h;
  await h.open();
  await page.getByText('Чем могу помочь?').waitFor();
  await page.getByText('Проанализируй документ').waitFor();
  await assertInWindow(page, page.getByText('Чем могу помочь?'), 'the welcome title');
  await assertInWindow(page, page.getByPlaceholder(placeholder), 'the composer');
  await h.screenshot('welcome.png');

  // A starter card puts its prompt into the composer.
  await page.getByRole('button', { name: /Составь план задачи/ }).click();
  assert.equal(await page.getByPlaceholder(placeholder).inputValue(), 'Помоги составить план задачи с этапами, рисками и критериями готовности.');

  await send(page, 'Покажи notes/demo.md');
  const answer = page.locator('table').filter({ hasText: 'альфа' });
  await answer.waitFor();
  await waitIdle(h);

  await page.getByText('Покажи notes/demo.md').first().waitFor();
  const keyword = page.locator('pre code.hljs .hljs-keyword', { hasText: 'def' });
  await keyword.first().waitFor();
  const diagram = page.locator('svg[aria-roledescription]').filter({ hasText: 'Старт' });
  await diagram.first().waitFor();
  await page.locator('.katex').first().waitFor();
  assert.equal(await page.locator('table th', { hasText: 'Значение' }).count(), 1);
  // 12 prompt tokens and one per streamed piece.
  await page.getByText('16 токенов (12 вх + 4 вых)').waitFor();
  // Nothing of the raw fences is left as text.
  assert.equal(await page.getByText('```').count(), 0, 'a fence was rendered as text');

  const sent = (await h.chatRequests()).at(-1);
  assert.equal(sent.messages.at(-1).content, 'Покажи notes/demo.md');
  // The list follows the stream: the end of the answer is in view.
  await assertInWindow(page, answer, 'the answer table');
  await h.screenshot('answer.png');
});

e2e(test, 'dark theme from the stored choice, switched to light by the theme button', { storage: { 'orvex-theme': 'dark' }, replies: [textStream(['Тёмная **тема** работает.'])] }, async (h) => {
  const { page } = h;
  await h.open();
  await page.getByText('Чем могу помочь?').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  const [bg, text] = await page.evaluate(() => {
    const style = getComputedStyle(document.body);
    return [style.backgroundColor, style.color];
  });
  assert.notEqual(bg, text);
  // A dark background: the sum of its channels is low.
  const channels = bg.match(/\d+/g).slice(0, 3).map(Number);
  assert.ok(channels.reduce((a, b) => a + b, 0) < 3 * 100, `the background ${bg} is not dark`);
  await send(page, 'Проверь notes/theme.md');
  await page.locator('strong', { hasText: 'тема' }).waitFor();
  await waitIdle(h);
  await assertInWindow(page, page.locator('strong', { hasText: 'тема' }), 'the answer');
  await h.screenshot('dark.png');

  // The theme button flips to light, and the choice outlives a reload.
  await page.getByRole('button', { name: 'Сменить тему' }).click();
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
  await page.reload();
  await page.locator('strong', { hasText: 'тема' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
});
