// The interface in English: what the program says reaches the page in English too — the default
// project's name, a new chat's title and a failed answer's error, which the program sends as a code
// with its parameters (its own text being Russian). The text the user typed is the only Russian
// left on the screen.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { e2e, waitIdle } from './harness.mjs';

const typed = 'Покажи notes/demo.md';

e2e(test, 'an English page shows no Russian text but what the user typed', { replies: [{ type: 'raw', status: 401, body: '' }] }, async (h) => {
  const { page } = h;
  await h.call('UpdateConfig', [JSON.stringify({ locale: 'en' })]);
  await h.open();
  await page.getByText('How can I help?').waitFor();

  await page.getByPlaceholder('Ask, search or discuss...').fill(typed);
  await page.getByRole('button', { name: 'Send' }).click();
  // The service refused the key: the program's error, named by its status, in English.
  await page.getByText('Invalid API key').first().waitFor();
  await waitIdle(h);
  await h.screenshot('english-error.png');
  // A second chat, titled by the page in the interface's language.
  await page.getByRole('button', { name: 'New chat' }).first().click();
  await page.getByText('How can I help?').waitFor();

  const shown = await page.evaluate(() => document.body.innerText);
  const russian = (shown.replaceAll(typed, '').match(/[\u0400-\u04FF]+/g) ?? []).filter((w) => w !== 'Русский');
  assert.deepEqual(russian, [], `Russian words on the English page:\n${shown}`);
  await h.screenshot('english.png');
});
