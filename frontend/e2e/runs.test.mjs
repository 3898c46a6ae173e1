// The life of a run as the page shows it: stopping it, reloading the page after it or in the middle
// of it, switching conversations while it goes on, exporting its conversation. The transcript is
// the back end's: the page shows it and never saves it.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { e2e, placeholder, send, textStream, until, waitIdle } from './harness.mjs';

// Text that keeps coming for several seconds and ends with a word the tests must never see when
// the run is cut short.
const slowStream = textStream(['Начало ответа. ', ...Array.from({ length: 40 }, () => 'слово '), 'КОНЕЦ'], 150);

// The blinking caret after streamed text.
const caret = '[class*="caret"]';

// The back end's state of a conversation, {messages, running, messageId, seq, ...}. Older back
// ends answered the stored list as JSON text.
async function stateOf(h, id) {
  const raw = await h.call('GetConversationState', [id]);
  const value = typeof raw === 'string' ? (raw === '' ? [] : JSON.parse(raw)) : raw;
  return Array.isArray(value) ? { messages: value, running: false } : value;
}

// The id of the only conversation, once the back end's transcript of it contains text.
async function savedWith(h, text) {
  let id = '';
  await until(async () => {
    const snapshot = await h.call('GetBootstrapSnapshot');
    id = snapshot.active_chat_id || snapshot.chats?.[0]?.id || '';
    if (id === '') return false;
    return JSON.stringify((await stateOf(h, id)).messages ?? []).includes(text);
  }, `the conversation stored with "${text}"`);
  return id;
}

// The page only shows the transcript and the run: it neither saves one nor asks whether one runs.
function assertOnlyShown(h) {
  const calls = h.pageCalls.filter((m) => m === 'SaveConversationState' || m === 'IsRunning');
  assert.deepEqual(calls, [], `the page called ${calls.join(', ')}`);
}

// Stopped with the button, or from the keyboard: sent with Enter, stopped with Escape.
const stopCases = [
  { name: 'the stop button', keyboard: false },
  { name: 'Escape', keyboard: true },
];

for (const c of stopCases) {
  e2e(test, `stop during a slow stream with ${c.name} ends the run and keeps the partial text`, { replies: [slowStream] }, async (h) => {
    const { page } = h;
    await h.open();
    if (c.keyboard) {
      await page.getByPlaceholder(placeholder).fill('Расскажи про notes/long.md');
      await page.getByPlaceholder(placeholder).press('Enter');
    } else {
      await send(page, 'Расскажи про notes/long.md');
    }
    await page.getByText('Начало ответа.').waitFor();
    if (c.keyboard) await page.keyboard.press('Escape');
    else await page.getByRole('button', { name: 'Остановить' }).click();
    await page.getByRole('button', { name: 'Отправить' }).waitFor();
    await waitIdle(h);
    await page.waitForTimeout(1000);
    await page.getByText('Начало ответа.').waitFor();
    assert.equal(await page.getByText('КОНЕЦ').count(), 0, 'the stream went on after the stop');
    assert.equal(await page.locator(caret).count(), 0, 'the caret stays after the stop');
  });
}

e2e(test, 'reload after a finished answer shows the conversation intact', { replies: [textStream(['Ответ, ', 'который ', 'сохранится.'])] }, async (h) => {
  const { page } = h;
  await h.open();
  await send(page, 'Запомни notes/keep.md');
  await page.getByText('Ответ, который сохранится.').waitFor();
  await waitIdle(h);
  await savedWith(h, 'сохранится');
  await page.reload();
  await page.getByText('Ответ, который сохранится.').waitFor();
  await page.getByText('Запомни notes/keep.md').first().waitFor();
  assert.equal(await page.getByText('Чем могу помочь?').count(), 0, 'the welcome screen replaced the conversation');
  assertOnlyShown(h);
});

// Sixty pieces 150 ms apart: the run goes on for about nine seconds, long after the reload.
const longPieces = ['Начало ответа. ', ...Array.from({ length: 60 }, (_, i) => `слово${i} `), 'КОНЕЦ'];
const longAnswer = longPieces.join('');
const flat = (text) => text.replace(/\s+/g, ' ').trim();

e2e(test, 'reload while an answer streams: the answer so far is shown, the rest streams in, the run ends and the stored answer is whole', {
  replies: [textStream(longPieces, 150)],
}, async (h) => {
  const { page } = h;
  await h.open();
  await send(page, 'Расскажи про notes/long.md');
  await page.getByText('Начало ответа.').waitFor();
  await page.reload();

  // The page comes back with the answer so far, still going on.
  await page.getByText('Начало ответа.').waitFor();
  await page.locator(caret).first().waitFor();
  await page.getByRole('button', { name: 'Остановить' }).waitFor();
  await h.screenshot('reload-mid-stream.png');

  // The rest arrives as it is streamed, and the run ends as any other.
  await page.getByText('КОНЕЦ').waitFor();
  await page.getByRole('button', { name: 'Отправить' }).waitFor();
  await waitIdle(h);
  assert.equal(await page.locator(caret).count(), 0, 'the caret stays after the end');
  const shown = await page.locator('.message.assistant .text-part').allInnerTexts();
  assert.equal(flat(shown.join(' ')), flat(longAnswer), 'the answer on the page lost or doubled pieces across the reload');

  const snapshot = await h.call('GetBootstrapSnapshot');
  const state = await stateOf(h, snapshot.active_chat_id || snapshot.chats[0].id);
  assert.equal(state.running, false, JSON.stringify(state));
  assert.deepEqual(
    state.messages.map((m) => [m.role, m.text, m.streaming === true]),
    [
      ['user', 'Расскажи про notes/long.md', false],
      ['assistant', longAnswer, false],
    ],
  );
  const stored = state.messages[1].blocks.filter((b) => b.kind === 'text').map((b) => b.content).join('');
  assert.equal(stored, longAnswer, 'the stored blocks do not add up to the answer');

  // Opened once more, the page shows the stored answer whole and finished.
  await page.reload();
  await page.getByText('КОНЕЦ').waitFor();
  assert.equal(await page.locator(caret).count(), 0, 'the finished answer streams again after a reload');
  assertOnlyShown(h);
});

// The stream hangs after its first event: the run waits on the model. Reloaded, the page shows it
// as the back end holds it, still going on, until it is stopped.
const midRunCases = [
  {
    name: 'open reasoning',
    event: { reasoning_content: 'Обдумываю задачу' },
    saved: 'Обдумываю задачу',
    during: (page) => page.getByText('Размышляю...').waitFor(),
    after: async (page) => {
      await page.getByText(/Размышлял/).first().waitFor();
      assert.equal(await page.getByText('Размышляю...').count(), 0, 'the reasoning still reads as open');
    },
  },
  {
    name: 'streaming text',
    event: { content: 'Половина ответа' },
    saved: 'Половина ответа',
    during: (page) => page.locator(caret).first().waitFor(),
    after: async (page) => {
      await page.getByText('Половина ответа').waitFor();
      assert.equal(await page.locator(caret).count(), 0, 'the caret stays after the stop');
    },
  },
];

for (const c of midRunCases) {
  e2e(test, `reload while the run waits on the model shows it going on, and stopping ends it: ${c.name}`, {
    replies: [{ type: 'stream', events: [c.event], hang_after: 1 }],
  }, async (h) => {
    const { page } = h;
    await h.open();
    await send(page, 'Начни notes/wait.md');
    await c.during(page);
    const id = await savedWith(h, c.saved);
    await page.reload();
    await page.getByText('Начни notes/wait.md').first().waitFor();
    await c.during(page);
    await page.getByRole('button', { name: 'Остановить' }).click();
    await page.getByRole('button', { name: 'Отправить' }).waitFor();
    await waitIdle(h);
    await c.after(page);
    const state = await stateOf(h, id);
    assert.equal(state.running, false, JSON.stringify(state));
    assert.equal(state.messages.some((m) => m.streaming === true), false, 'a stored message still streams after the stop');
    assert.ok(JSON.stringify(state.messages).includes(c.saved), 'the partial answer was lost');
  });
}

e2e(test, 'switching conversations during a run stops it and keeps both conversations', {
  replies: [textStream(['Первый ответ готов.']), slowStream],
}, async (h) => {
  const { page } = h;
  await h.open();
  await send(page, 'Первый notes/a.md');
  await page.getByText('Первый ответ готов.').waitFor();
  await waitIdle(h);

  await page.getByRole('button', { name: 'Новый чат' }).first().click();
  await page.getByText('Чем могу помочь?').waitFor();
  await send(page, 'Второй notes/b.md');
  await page.getByText('Начало ответа.').waitFor();

  const side = page.getByRole('navigation', { name: 'Боковая панель' });
  await side.getByRole('button', { name: 'Первый notes/a.md', exact: true }).click();
  await page.getByText('Первый ответ готов.').waitFor();
  assert.equal(await page.getByText('Начало ответа.').count(), 0, 'the other conversation is still shown');
  await waitIdle(h);
  await page.getByRole('button', { name: 'Отправить' }).waitFor();

  await side.getByRole('button', { name: 'Второй notes/b.md', exact: true }).click();
  await page.getByText('Начало ответа.').waitFor();
  await page.waitForTimeout(500);
  assert.equal(await page.getByText('КОНЕЦ').count(), 0, 'the run went on after the switch');
  assert.equal(await page.locator(caret).count(), 0, 'the stopped message still streams');
  assert.equal(await page.getByText('Первый ответ готов.').count(), 0);
});

e2e(test, 'export downloads the conversation as Markdown', { replies: [textStream(['Экспортируемый ', 'ответ.'])] }, async (h) => {
  const { page } = h;
  await h.open();
  await page.getByRole('button', { name: 'Новый чат' }).first().click();
  const exportButton = page.getByRole('button', { name: 'Экспорт в Markdown' });
  assert.equal(await exportButton.isDisabled(), true, 'export is enabled for an empty conversation');

  await send(page, 'Экспорт notes/export.md');
  await page.getByText('Экспортируемый ответ.').waitFor();
  await waitIdle(h);
  const [download] = await Promise.all([page.waitForEvent('download'), exportButton.click()]);
  assert.match(download.suggestedFilename(), /\.md$/);
  const text = await readFile(await download.path(), 'utf8');
  assert.ok(text.startsWith('# Экспорт notes/export.md\n'), `the document starts with ${JSON.stringify(text.slice(0, 80))}`);
  assert.ok(text.includes('Экспортируемый ответ.'), text);
  assert.ok(text.indexOf('Экспорт notes/export.md', 3) > 0, `the user's message is missing: ${text}`);
});
