// Tool calls that wait for the user: the confirmation dialog and a question in the composer.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { assertInWindow, e2e, noSkills, placeholder, send, textStream, toolStream, waitIdle } from './harness.mjs';

const confirmCases = [
  { button: 'Разрешить', file: 'allowed.txt', written: true },
  { button: 'Отклонить', file: 'refused.txt', written: false },
];

for (const c of confirmCases) {
  const replies = [toolStream('write', { path: c.file, content: 'привет' }), noSkills, textStream(['Готово с файлом.'])];
  e2e(test, `a write waits in the confirmation dialog: ${c.button}`, { replies }, async (h) => {
    const { page } = h;
    const { dir } = await h.projectWithDirectory();
    await h.open();
    await send(page, 'Запиши notes/out.txt');

    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await dialog.getByText('Записать файл').waitFor();
    await dialog.getByText(c.file).first().waitFor();
    // The back end's view of the call: where it writes, and the new file's start and size.
    await dialog.getByText('Путь:').waitFor();
    await dialog.getByText(new RegExp(`/${c.file.replace('.', '\\.')}$`)).waitFor();
    await dialog.getByText('Новое содержимое: 12 байт, 1 строка').waitFor();
    await dialog.locator('.confirm-content', { hasText: 'привет' }).waitFor();
    assert.equal(await dialog.getByText('вне проекта').count(), 0, 'a write inside the project is marked outside it');
    await dialog.getByText('Не спрашивать в этом сеансе').waitFor();
    await page.getByText('Жду подтверждения').waitFor();
    assert.equal(existsSync(path.join(dir, c.file)), false, 'written before the answer');
    await assertInWindow(page, dialog.getByRole('button', { name: c.button }), `the button "${c.button}"`);
    if (c.written) await h.screenshot('confirm.png');

    await dialog.getByRole('button', { name: c.button }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Готово с файлом.').waitFor();
    await waitIdle(h);

    const target = path.join(dir, c.file);
    assert.equal(existsSync(target), c.written);
    if (c.written) assert.equal(readFileSync(target, 'utf8'), 'привет');
    const toolMessage = (await h.chatRequests()).at(-1).messages.find((m) => m.role === 'tool');
    assert.equal(/rejected by user/.test(toolMessage?.content ?? ''), !c.written, JSON.stringify(toolMessage));
  });
}

e2e(test, 'closing the confirmation dialog with Escape refuses', {
  replies: [toolStream('write', { path: 'esc.txt', content: 'x' }), noSkills, textStream(['Не стал.'])],
}, async (h) => {
  const { page } = h;
  const { dir } = await h.projectWithDirectory();
  await h.open();
  await send(page, 'Запиши notes/out.txt');
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForTimeout(300);
  // The key belongs to the dialog: it refuses the call and must not also stop the whole run.
  assert.equal(h.pageCalls.includes('StopAgent'), false, `the page stopped the run: ${h.pageCalls.join(', ')}`);
  assert.equal(h.pageCalls.filter((m) => m === 'ConfirmResponse').length, 1, h.pageCalls.join(', '));
  await page.getByText('Не стал.').waitFor();
  await waitIdle(h);
  assert.equal(existsSync(path.join(dir, 'esc.txt')), false);
});

// "Don't ask again" is the back end's: it covers that exact command line, and the page only
// sends the tick with the answer.
e2e(test, 'a command allowed with "don\'t ask again for this command" runs unasked the second time', {
  replies: [
    toolStream('exec', { command: 'touch log.txt' }),
    noSkills,
    toolStream('exec', { command: 'touch log.txt' }),
    textStream(['Дописал дважды.']),
  ],
}, async (h) => {
  const { page } = h;
  const { dir } = await h.projectWithDirectory();
  await h.open();
  await send(page, 'Создай ./log.txt дважды');
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.getByText('Выполнить команду').waitFor();
  await dialog.getByText('Команда выполнится без изоляции: с вашими правами, с доступом к сети').waitFor();
  await h.screenshot('confirm-command.png');
  await dialog.getByRole('checkbox', { name: 'Не спрашивать об этой команде в этом сеансе' }).check();
  await dialog.getByRole('button', { name: 'Разрешить' }).click();
  await page.getByText('Дописал дважды.').waitFor();
  await waitIdle(h);
  assert.equal(h.pageCalls.filter((m) => m === 'ConfirmResponse').length, 1, h.pageCalls.join(', '));
  assert.equal(existsSync(path.join(dir, 'log.txt')), true);
});

const questions = [
  { text: 'Какой формат выбрать?', options: ['md', 'txt'], multiple: true },
  { text: 'Куда сохранить?', options: ['заметки', 'архив'] },
];

e2e(test, 'questions with options are answered in the composer', {
  replies: [toolStream('ask', { questions }), noSkills, textStream(['Понял, сохраняю.'])],
}, async (h) => {
  const { page } = h;
  await h.open();
  await send(page, 'Сохрани notes/todo.md');

  const box = page.getByPlaceholder('Ответь на вопрос агента...');
  await box.waitFor();
  const panel = page.getByRole('region', { name: 'Ответ агенту' });
  await panel.getByText('Ответ агенту').waitFor();
  await panel.getByText('Куда сохранить?').waitFor();
  await assertInWindow(page, panel, 'the question panel');
  await h.screenshot('question.png');
  // Several choices for the first question, one for the second, and a typed remark.
  const first = panel.getByRole('group', { name: 'Какой формат выбрать?' });
  await first.getByRole('button', { name: 'md', exact: true }).click();
  await first.getByRole('button', { name: 'txt', exact: true }).click();
  await panel.getByRole('group', { name: 'Куда сохранить?' }).getByRole('button', { name: 'архив' }).click();
  await box.fill('срочно');
  await page.getByRole('button', { name: 'Отправить' }).click();

  await page.getByText('Понял, сохраняю.').waitFor();
  await waitIdle(h);
  await page.getByPlaceholder(placeholder).waitFor();
  assert.equal(await panel.count(), 0, 'the question panel stays after the answer');
  await page.getByText('срочно', { exact: true }).waitFor();
  const toolMessage = (await h.chatRequests()).at(-1).messages.find((m) => m.role === 'tool');
  assert.equal(toolMessage?.content, 'Q1: md, txt + срочно\nQ2: архив');
});

e2e(test, 'a question is skipped with the panel close button', {
  replies: [toolStream('ask', { questions }), noSkills, textStream(['Ладно, без ответа.'])],
}, async (h) => {
  const { page } = h;
  await h.open();
  await send(page, 'Сохрани notes/todo.md');
  const panel = page.getByRole('region', { name: 'Ответ агенту' });
  await panel.getByText('Какой формат выбрать?').waitFor();
  await panel.getByRole('button', { name: 'Закрыть' }).click();
  await page.getByText('Ладно, без ответа.').waitFor();
  await waitIdle(h);
  const toolMessage = (await h.chatRequests()).at(-1).messages.find((m) => m.role === 'tool');
  assert.equal(toolMessage?.content, '{"skipped": true}');
});
