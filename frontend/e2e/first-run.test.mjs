// The first run: the setup screen from a fresh HOME to the chat, through the page alone.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { apiKey, e2e, send, textStream, waitIdle, waitMs } from './harness.mjs';

e2e(test, 'first run: slides, language, provider card, key, start, chat', { setUp: false, replies: [textStream(['Связь есть.'])] }, async (h) => {
  const { page } = h;
  await h.open();

  // The first slide and the setup side.
  await page.getByText('Любые провайдеры —').waitFor();
  await page.getByText('один интерфейс').waitFor();
  await page.getByRole('heading', { name: 'Подключите провайдера' }).waitFor();
  await page.getByText('Выберите хотя бы одного. Модели загрузятся автоматически.').waitFor();
  await h.screenshot('first-run.png');

  // The language buttons switch the screen's texts both ways.
  await page.getByRole('button', { name: 'English' }).click();
  await page.getByRole('heading', { name: 'Connect a provider' }).waitFor();
  await page.getByRole('button', { name: 'Русский' }).click();
  await page.getByRole('heading', { name: 'Подключите провайдера' }).waitFor();

  const start = page.getByRole('button', { name: 'Начать работу' });
  assert.equal(await start.isDisabled(), true, 'start is enabled before any card has a key');

  // The OpenAI card opens to its fields, the endpoint prefilled from the catalog.
  await page.getByRole('button', { name: /OpenAI/ }).click();
  const endpoint = page.getByLabel('Эндпоинт');
  assert.match(await endpoint.inputValue(), /^https?:\/\//, 'the endpoint is not prefilled');
  await page.getByText('Переменная окружения:').waitFor();
  await page.getByLabel('Ключ').fill(apiKey);
  await endpoint.fill(h.llm);
  assert.equal(await start.isDisabled(), false, 'start stays disabled with a key typed');

  await start.click();
  await page.getByText('Готово! Запускаем Орвекс...').waitFor();
  await page.getByPlaceholder('Спроси, найди или обсуди...').waitFor({ timeout: waitMs });

  // The set-up is stored: a new program start would not ask again, and the key went nowhere else.
  const snapshot = await h.call('GetBootstrapSnapshot');
  assert.equal(snapshot.needs_bootstrap, false);
  const providers = await h.call('GetConfiguredProviders');
  const openai = providers.find((p) => p.id === 'openai');
  assert.ok(openai, `openai is not configured: ${JSON.stringify(providers)}`);
  assert.equal(JSON.stringify(providers).includes(apiKey), false, 'the key came back in the clear');

  // The typed endpoint and key are the ones the chat uses.
  await send(page, 'Проверь notes/link.md');
  await page.getByText('Связь есть.').waitFor();
  await waitIdle(h);
  const chat = (await h.requests()).find((r) => String(r.path).endsWith('/chat/completions'));
  assert.equal(chat?.headers?.authorization, `Bearer ${apiKey}`);
});
