// The usage page after real runs, and the debug panel switched on from the settings.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { e2e, send, until, waitIdle } from './harness.mjs';
import { recordCalls } from './screens-harness.mjs';

// A streamed answer ending with the given usage.
function answer(text, usage) {
  return { type: 'stream', events: [{ content: text }, { finish_reason: 'stop' }, { usage }] };
}

// The service's total counts more than prompt + completion on purpose: the page's "Всего" is the
// sum of the two, not the reported total.
const runs = [
  { ask: 'Прочитай notes/one.md', text: 'Первый ответ.', usage: { prompt_tokens: 310, completion_tokens: 45, total_tokens: 355 } },
  { ask: 'Прочитай notes/two.md', text: 'Второй ответ.', usage: { prompt_tokens: 420, completion_tokens: 61, total_tokens: 500 } },
  { ask: 'Прочитай notes/three.md', text: 'Третий ответ.', usage: { prompt_tokens: 515, completion_tokens: 28, total_tokens: 543 } },
];

const digits = (s) => s.replace(/\s/g, '');

async function totalsShown(page) {
  const shown = {};
  for (const label of ['Отправлено', 'Получено', 'Всего', 'Запросов']) {
    const item = page.locator('.usage-total').filter({ has: page.getByRole('term').getByText(label, { exact: true }) });
    shown[label] = digits(await item.locator('.usage-total-value').innerText());
  }
  return shown;
}

e2e(test, 'the usage page adds up the tokens of the runs and keeps them across ranges', { replies: runs.map((r) => answer(r.text, r.usage)) }, async (h) => {
  const { page } = h;
  const calls = recordCalls(page);
  await h.open();
  for (const r of runs) {
    await send(page, r.ask);
    await page.getByText(r.text).waitFor();
    await waitIdle(h);
  }
  assert.equal((await h.chatRequests()).length, runs.length, 'the runs made other model requests than the scripted ones');

  const sent = runs.reduce((n, r) => n + r.usage.prompt_tokens, 0);
  const received = runs.reduce((n, r) => n + r.usage.completion_tokens, 0);
  const expected = { Отправлено: String(sent), Получено: String(received), Всего: String(sent + received), Запросов: String(runs.length) };

  await page.getByRole('button', { name: 'Статистика' }).click();
  await page.getByRole('heading', { name: 'Статистика', level: 1 }).waitFor();
  await page.locator('.usage[aria-busy="false"]').waitFor();
  assert.deepEqual(await totalsShown(page), expected, 'the totals of the last 24 hours');
  await page.getByText('Токены по времени').waitFor();
  await page.getByText('Модели', { exact: true }).waitFor();
  assert.equal(await page.getByText('Нет данных за выбранный период').count(), 0);
  await h.screenshot('usage.png');

  const ranges = [
    { button: '7 дней', args: ['7d', 'periodic', 'provider_model'] },
    { button: '90 дней', args: ['90d', 'periodic', 'provider_model'] },
    { button: '24 часа', args: ['24h', 'instant', 'provider_model'] },
  ];
  for (const r of ranges) {
    const before = calls.length;
    await page.getByRole('button', { name: r.button }).click();
    await page.getByRole('button', { name: r.button, pressed: true }).waitFor();
    await until(async () => calls.slice(before).some((c) => c.method === 'GetUsageSeries'), `the series asked for ${r.button}`);
    await page.locator('.usage[aria-busy="false"]').waitFor();
    assert.deepEqual(calls.slice(before).find((c) => c.method === 'GetUsageSeries').args, r.args, `${r.button}: the series query`);
    assert.deepEqual(await totalsShown(page), expected, `${r.button}: the totals`);
    assert.equal(await page.getByRole('button', { pressed: true }).count(), 1, `${r.button}: more than one range reads as chosen`);
  }

  await page.getByRole('button', { name: 'Закрыть' }).click();
  await page.getByText(runs[2].text).waitFor();
});

e2e(test, 'the usage page without runs says there is no data', {}, async (h) => {
  const { page } = h;
  await h.open();
  await page.getByRole('button', { name: 'Статистика' }).click();
  await page.getByText('Нет данных за выбранный период').waitFor();
  assert.deepEqual(await totalsShown(page), { Отправлено: '0', Получено: '0', Всего: '0', Запросов: '0' });
});

e2e(test, 'debug mode from the settings opens the debug panel, whose tabs show the back end dumps', {
  replies: [answer('Ответ для отладки.', { prompt_tokens: 40, completion_tokens: 5, total_tokens: 45 }), answer('Второй ответ для отладки.', { prompt_tokens: 60, completion_tokens: 6, total_tokens: 66 })],
}, async (h) => {
  const { page } = h;
  await h.open();
  await send(page, 'Посмотри notes/debug.md');
  await page.getByText('Ответ для отладки.').waitFor();
  await waitIdle(h);
  assert.equal(await page.getByRole('button', { name: 'Отладка' }).count(), 0, 'the debug button shows before debug mode is on');

  await page.getByRole('button', { name: 'Настройки' }).click();
  await page.getByRole('tab', { name: 'Общее' }).click();
  await page.getByRole('switch', { name: 'Режим отладки' }).click();
  await page.getByRole('switch', { name: 'Режим отладки', checked: true }).waitFor();
  await until(async () => (await h.call('IsDebugMode')) === true, 'debug mode on in the back end');
  await until(async () => JSON.parse(await readFile(path.join(h.home, '.orvex', 'config.json'), 'utf8')).debug === true, 'debug stored in config.json');
  await page.getByRole('button', { name: 'Закрыть' }).click();

  await page.getByRole('button', { name: 'Отладка' }).click();
  const panel = page.getByRole('complementary', { name: 'Отладка' });
  await panel.waitFor();
  const dump = panel.locator('pre');
  await dump.getByText('Посмотри notes/debug.md').waitFor();
  await dump.getByText('Ответ для отладки.').waitFor();

  // Each tab shows what the back end dumps, or "Нет данных" for an empty dump; never an error.
  const tabs = [
    { tab: 'Память', method: 'DumpWorkingMemory' },
    { tab: 'Блоки', method: 'DumpBlocks' },
    { tab: 'Контекст', method: 'DumpContext' },
  ];
  for (const t of tabs) {
    await panel.getByRole('tab', { name: t.tab }).click();
    await panel.getByRole('tab', { name: t.tab, selected: true }).waitFor();
    const expected = String((await h.call(t.method)) ?? '').trim();
    if (expected === '') {
      await panel.getByText('Нет данных').waitFor();
    } else {
      await until(async () => (await dump.count()) === 1 && (await dump.innerText()).trim() === expected, `${t.tab}: the panel shows ${t.method}`);
    }
    assert.equal(await panel.getByRole('alert').count(), 0, `${t.tab}: an error is shown`);
  }

  // A later run shows up after "Обновить".
  await send(page, 'Ещё раз notes/debug.md');
  await page.getByText('Второй ответ для отладки.').first().waitFor();
  await waitIdle(h);
  // With debug mode on, the run ends with a debug notice of the context's size; the first run,
  // made before, has none.
  const notice = page.getByText(/^Контекст: \d+ сообщени/);
  await notice.waitFor();
  assert.equal(await notice.count(), 1, 'a debug notice for a run made with debug mode off');
  await panel.getByRole('button', { name: 'Обновить' }).click();
  await dump.getByText('Второй ответ для отладки.').waitFor();
  await h.screenshot('debug.png');

  await panel.getByRole('button', { name: 'Закрыть' }).click();
  await panel.waitFor({ state: 'detached' });
  await until(async () => (await h.call('IsDebugMode')) === false, 'debug mode off after closing the panel');
});
