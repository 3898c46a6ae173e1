// The settings screens against the real program: providers (add, replace, test, edit, switch off,
// remove), the model choice and the MCP lists with a real MCP server.
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { apiKey, send, textStream, until, waitIdle } from './harness.mjs';
import { mcpPeerScript, recordCalls, screensE2e } from './screens-harness.mjs';

const secondKey = 'zk-e2e-second-Rv7Lp2Qs';
const thirdKey = 'sk-e2e-third-Nc3Wd9Xe';
const secondName = 'Z.AI (Zhipu)';

async function config(h) {
  return JSON.parse(await readFile(path.join(h.home, '.orvex', 'config.json'), 'utf8'));
}

async function openSettings(page, tab) {
  await page.getByRole('button', { name: 'Настройки' }).click();
  await page.getByRole('heading', { name: 'Настройки', level: 1 }).waitFor();
  if (tab) await page.getByRole('tab', { name: tab }).click();
}

const card = (page, name) => page.getByRole('article', { name });

// No key may sit anywhere in the page: not in its markup, not in a field's value.
async function assertNoKeys(page) {
  const html = await page.content();
  const values = await page.evaluate(() => [...document.querySelectorAll('input, textarea')].map((e) => e.value).join('\n'));
  for (const key of [apiKey, secondKey, thirdKey]) {
    assert.ok(!html.includes(key), `the key ${key.slice(0, 4)}... is in the page's markup`);
    assert.ok(!values.includes(key), `the key ${key.slice(0, 4)}... is in a field of the page`);
  }
}

// The test answers the second service gives; each must reach the card as its error text.
const failures = [
  { name: '401 with a JSON error', reply: { type: 'raw', status: 401, content_type: 'application/json', body: '{"error":{"message":"Invalid API key provided","type":"invalid_request_error"}}' }, text: 'Invalid API key provided' },
  { name: '500 with a page', reply: { type: 'raw', status: 500, content_type: 'text/html', body: '<html><body>upstream exploded</body></html>' }, text: 'Внутренняя ошибка сервера провайдера' },
];

screensE2e(test, 'a provider added from the catalog is tested, failing and succeeding, without the screen getting stuck', {
  replies: [{ type: 'chat', content: 'pong' }, { type: 'chat', content: 'pong' }],
}, async (h, x) => {
  const second = await x.mock({ replies: failures.map((f) => f.reply), models: ['glm-4.6'] });
  const { page } = h;
  const calls = recordCalls(page);
  await h.open();
  await openSettings(page);
  await card(page, 'OpenAI').waitFor();

  await page.getByRole('button', { name: 'Добавить провайдер' }).click();
  const form = page.getByRole('form', { name: 'Добавить провайдер' });
  await form.getByRole('combobox').selectOption({ label: secondName });
  await form.getByText('Поддерживается переменная окружения: $ZAI_API_KEY').waitFor();
  const endpoint = form.getByRole('textbox', { name: 'Эндпоинт' });
  assert.equal(await endpoint.inputValue(), 'https://api.z.ai/api/coding/paas/v4', 'the catalog endpoint is not prefilled');
  await form.getByRole('textbox', { name: 'API ключ' }).fill(`  ${secondKey} `);
  await endpoint.fill(` ${second.url} `);
  await form.getByRole('button', { name: 'Добавить', exact: true }).click();

  const added = card(page, secondName);
  await added.getByText(`${secondKey.slice(0, 4)}...${secondKey.slice(-4)}`).waitFor();
  await added.getByText(second.url, { exact: true }).waitFor();
  const add = calls.find((c) => c.method === 'AddProvider');
  assert.deepEqual(add?.args, ['zai', secondKey, second.url], 'the key and endpoint are not sent trimmed');
  await assertNoKeys(page);

  // The working provider passes; the second one fails in both ways, and the first still passes.
  await card(page, 'OpenAI').getByRole('button', { name: 'Проверить' }).click();
  await card(page, 'OpenAI').getByText('Подключение работает').waitFor();
  for (const f of failures) {
    await added.getByRole('button', { name: 'Проверить' }).click();
    await added.getByRole('alert').filter({ hasText: f.text }).waitFor();
    assert.equal(await added.getByText('Подключение работает').count(), 0, `${f.name}: the failed test also reads as a success`);
    assert.ok(await added.getByRole('button', { name: 'Проверить' }).isEnabled(), `${f.name}: the test button stays disabled`);
  }
  await card(page, 'OpenAI').getByRole('button', { name: 'Проверить' }).click();
  await until(async () => (await h.requests()).filter((r) => r.path.endsWith('/chat/completions')).length === 2, 'the second test of OpenAI');
  await card(page, 'OpenAI').getByText('Подключение работает').waitFor();

  const pings = await second.chatRequests();
  assert.equal(pings.length, failures.length, 'each test is one request to the service');
  assert.deepEqual(pings[0].messages, [{ role: 'user', content: 'ping' }]);
  await h.screenshot('settings-providers.png');
});

screensE2e(test, 'editing a provider sends only the changed fields and a typed key alone replaces the stored one', {}, async (h, x) => {
  const other = await x.mock({ models: ['gpt-4o'] });
  const { page } = h;
  const calls = recordCalls(page);
  await h.open();
  await openSettings(page);

  // Each edit changes one field; the stored key changes only with the last. After an endpoint or
  // key change the program asks the endpoint for its models with the key it now holds.
  const edits = [
    { field: 'Название', value: () => '  Рабочий OpenAI ', patch: { name: 'Рабочий OpenAI' }, key: apiKey },
    { field: 'Эндпоинт', value: () => other.url, patch: { endpoint: other.url }, key: apiKey },
    { field: 'API ключ', value: () => ` ${thirdKey} `, patch: { api_key: thirdKey }, key: thirdKey },
  ];
  let current = card(page, 'OpenAI');
  for (const e of edits) {
    await current.getByRole('button', { name: 'Редактировать' }).click();
    const form = current.getByRole('form', { name: 'Подключение' });
    await form.getByRole('textbox', { name: e.field }).fill(e.value());
    const before = calls.length;
    const modelsAsked = (await other.requests()).length;
    await form.getByRole('button', { name: 'Сохранить' }).click();
    current = card(page, 'Рабочий OpenAI');
    await current.getByRole('form', { name: 'Подключение' }).waitFor({ state: 'detached' });
    const update = calls.slice(before).find((c) => c.method === 'UpdateProvider');
    assert.ok(update, `no UpdateProvider after changing ${e.field}`);
    assert.equal(update.args[0], 'openai');
    assert.deepEqual(JSON.parse(update.args[1]), e.patch, `changing ${e.field} sent other fields too`);
    await current.getByText(`${e.key.slice(0, 4)}...${e.key.slice(-4)}`).waitFor();
    await until(async () => (await config(h)).providers.openai.api_key === e.key, `${e.field}: the stored key`);
    if (e.patch.name) continue;
    await until(async () => (await other.requests()).length > modelsAsked, `${e.field}: the models asked again`);
    const asked = (await other.requests()).slice(modelsAsked).find((r) => r.path.endsWith('/models'));
    assert.equal(asked?.headers.authorization, `Bearer ${e.key}`, `${e.field}: the key sent to the endpoint`);
  }
  await current.getByText(other.url, { exact: true }).waitFor();

  const file = path.join(h.home, '.orvex', 'config.json');
  assert.equal((await stat(file)).mode & 0o777, 0o600, 'config.json is readable by others');
  const saved = (await config(h)).providers.openai;
  assert.equal(saved.name, 'Рабочий OpenAI');
  assert.equal(saved.endpoint, other.url);
  await assertNoKeys(page);
});

screensE2e(test, 'adding OpenAI again replaces the configured one only after the confirmation', {}, async (h, x) => {
  const other = await x.mock({ models: ['gpt-4o-mini'] });
  const { page } = h;
  const calls = recordCalls(page);
  await h.open();
  await openSettings(page);
  await card(page, 'OpenAI').getByText(h.llm, { exact: true }).waitFor();

  await page.getByRole('button', { name: 'Добавить провайдер' }).click();
  const form = page.getByRole('form', { name: 'Добавить провайдер' });
  await form.getByRole('combobox').selectOption({ label: 'OpenAI' });
  await form.getByRole('textbox', { name: 'API ключ' }).fill(thirdKey);
  await form.getByRole('textbox', { name: 'Эндпоинт' }).fill(other.url);
  const ask = form.getByRole('alert').filter({ hasText: 'Провайдер «OpenAI» уже настроен. Заменить его?' });

  await form.getByRole('button', { name: 'Добавить', exact: true }).click();
  await ask.waitFor();
  await form.getByRole('button', { name: 'Отмена' }).first().click();
  await ask.waitFor({ state: 'detached' });
  assert.ok(!calls.some((c) => c.method === 'AddProvider'), 'the provider was replaced without the confirmation');

  await form.getByRole('button', { name: 'Добавить', exact: true }).click();
  await form.getByRole('button', { name: 'Заменить' }).click();
  await form.waitFor({ state: 'detached' });
  const openai = card(page, 'OpenAI');
  await openai.getByText(other.url, { exact: true }).waitFor();
  await openai.getByRole('region', { name: 'Модели' }).getByText('GPT-4o Mini').waitFor();
  assert.equal(await page.getByRole('article').count(), 1, 'the replaced provider shows twice');
  const saved = (await config(h)).providers.openai;
  assert.equal(saved.endpoint, other.url);
  assert.equal(saved.api_key, thirdKey);
  await assertNoKeys(page);
});

screensE2e(test, 'a provider switched off leaves the model menu, and removal asks first', {}, async (h, x) => {
  const second = await x.mock({ models: ['glm-4.6'] });
  await h.call('AddProvider', ['zai', secondKey, second.url]);
  const { page } = h;
  await h.open();
  await openSettings(page);
  const added = card(page, secondName);
  await added.getByRole('region', { name: 'Модели' }).getByText('GLM-4.6').waitFor();

  await added.getByRole('switch', { name: `${secondName}: Включен` }).click();
  await added.getByRole('switch', { name: `${secondName}: Выключен` }).waitFor();
  assert.equal(await added.getByRole('region', { name: 'Модели' }).count(), 0, 'a switched-off provider still lists its models');
  await until(async () => (await config(h)).providers.zai?.enabled !== true, 'zai stored as switched off');
  await page.getByRole('button', { name: 'Закрыть' }).click();
  await page.locator('.top-bar-model').click();
  await page.getByRole('menuitemradio', { name: /GPT-4o/ }).waitFor();
  await until(async () => (await page.getByRole('menuitemradio', { name: /GLM-4\.6/ }).count()) === 0, 'the model menu without the switched-off provider');
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });
  await openSettings(page);

  // "Нет" keeps it; "Да" removes it from the page and the file.
  await added.getByRole('button', { name: 'Удалить' }).click();
  await added.getByRole('group', { name: 'Удалить?' }).getByRole('button', { name: 'Нет' }).click();
  await added.getByRole('button', { name: 'Удалить' }).waitFor();
  assert.ok('zai' in (await config(h)).providers, '"Нет" removed the provider');
  await added.getByRole('button', { name: 'Удалить' }).click();
  await added.getByRole('group', { name: 'Удалить?' }).getByRole('button', { name: 'Да' }).click();
  await added.waitFor({ state: 'detached' });
  await card(page, 'OpenAI').waitFor();
  await until(async () => !('zai' in (await config(h)).providers), 'zai gone from config.json');
});

screensE2e(test, 'the model chosen on the models tab and in the top bar is the one the next request names', {
  replies: [textStream(['Ответ модели ', 'OpenAI.'])],
}, async (h, x) => {
  const second = await x.mock({ replies: [textStream(['Ответ модели ', 'GLM.'])], models: ['glm-4.6'] });
  await h.call('AddProvider', ['zai', secondKey, second.url]);
  const { page } = h;
  await h.open();
  const selector = page.locator('.top-bar-model');
  await selector.getByText('GPT-4o').waitFor();

  await openSettings(page, 'Модели');
  await page.getByRole('region', { name: secondName }).getByRole('button', { name: /GLM-4\.6/ }).click();
  await page.getByRole('region', { name: secondName }).getByRole('button', { name: /GLM-4\.6/, pressed: true }).waitFor();
  await page.locator('.settings-current-model').getByText('GLM-4.6').waitFor();
  await until(async () => (await config(h)).default_model === 'zai:glm-4.6', 'the default model stored');
  await h.screenshot('settings-models.png');

  await page.getByRole('button', { name: 'Закрыть' }).click();
  await selector.getByText('GLM-4.6').waitFor();
  await send(page, 'Прочитай notes/a.md');
  await page.getByText('Ответ модели GLM.').waitFor();
  await waitIdle(h);

  await selector.click();
  await page.getByRole('menuitemradio', { name: /GPT-4o/ }).click();
  await selector.getByText('GPT-4o').waitFor();
  await send(page, 'Прочитай notes/b.md');
  await page.getByText('Ответ модели OpenAI.').waitFor();
  await waitIdle(h);

  const toSecond = await second.chatRequests();
  const toFirst = await h.chatRequests();
  assert.deepEqual(toSecond.map((r) => r.model), ['glm-4.6'], 'the model tab choice did not reach the request');
  assert.deepEqual(toFirst.map((r) => r.model), ['gpt-4o'], 'the top bar choice did not reach the request');
  assert.equal(await h.call('GetModel'), 'openai:gpt-4o');
});

// Waits for the one configured server to connect at start-up; its tool count.
async function connectedServerTools(h) {
  await until(async () => (await h.call('GetMCPConnections'))?.[0]?.connected === true, 'the server connected at start-up');
  const [{ toolCount }] = await h.call('GetMCPConnections');
  return toolCount;
}

const mcpJson = JSON.stringify({ mcpServers: { everything: { command: process.execPath, args: [mcpPeerScript, 'stdio'] } } });

screensE2e(test, 'the MCP tab shows a real server connected with its tools, and disconnects and reconnects it', {
  home: { '.orvex/mcp.json': mcpJson },
}, async (h) => {
  const { page } = h;
  await h.open();
  const toolCount = await connectedServerTools(h);
  assert.ok(toolCount >= 5, `the server registered ${toolCount} tools`);
  await page.getByText('MCP: 1').waitFor();

  await openSettings(page, 'MCP');
  await page.getByText('Model Context Protocol — подключаемые инструменты для агента').waitFor();
  const row = page.locator('.mcp-list-page .mcp-server').filter({ hasText: 'everything' });
  const tools = row.getByText(new RegExp(`^${toolCount} инструмент(а|ов)?$`));
  await tools.waitFor();
  await h.screenshot('mcp.png');

  await row.getByRole('button', { name: 'Отключить' }).click();
  await row.getByRole('button', { name: 'Подключить' }).waitFor();
  assert.equal(await tools.count(), 0, 'a disconnected server still shows its tools');
  assert.equal((await h.call('GetMCPConnections'))[0].connected, false);

  await row.getByRole('button', { name: 'Подключить' }).click();
  await row.getByRole('button', { name: 'Отключить' }).waitFor();
  await tools.waitFor();
  assert.equal((await h.call('GetMCPConnections'))[0].connected, true);
});

// A real server has a dozen tools: its name, tool count and button must all fit the small list
// over the side panel's buttons.
screensE2e(test, 'the side panel\'s MCP list shows a connected server whole, inside the list', {
  home: { '.orvex/mcp.json': mcpJson },
}, async (h) => {
  const { page } = h;
  await h.open();
  const toolCount = await connectedServerTools(h);

  await page.getByRole('button', { name: 'MCP серверы' }).click();
  const popover = page.getByRole('dialog', { name: 'MCP серверы' });
  await popover.getByText(new RegExp(`^${toolCount} инструмент(а|ов)?$`)).waitFor();
  const button = popover.getByRole('button', { name: 'Отключить' });
  await button.waitFor();
  await h.screenshot('mcp-side.png');
  const name = await popover.getByText('everything', { exact: true }).boundingBox();
  assert.ok(name && name.width >= 20, `the server's name is squeezed to ${name?.width ?? 0}px`);
  const list = await popover.boundingBox();
  const box = await button.boundingBox();
  assert.ok(list && box && box.x + box.width <= list.x + list.width, `the button ends at ${box?.x + box?.width}px, past the list's edge at ${list?.x + list?.width}px`);

  await button.click();
  await popover.getByRole('button', { name: 'Подключить' }).waitFor();
  assert.equal((await h.call('GetMCPConnections'))[0].connected, false);
  await page.keyboard.press('Escape');
  await popover.waitFor({ state: 'detached' });
});

screensE2e(test, 'the MCP tab without servers says where to add them', {}, async (h) => {
  const { page } = h;
  await h.open();
  await openSettings(page, 'MCP');
  await page.getByText('MCP серверы не настроены').waitFor();
  await page.locator('.mcp-list-page').getByText('.orvex/mcp.json').waitFor();
});
