// The screens driven by the keyboard alone, as a person without a mouse uses them: every step
// presses keys only, then checks where the focus landed and that a focus ring is drawn there.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { e2e, noSkills, placeholder, textStream, toolStream, until, waitIdle } from './harness.mjs';
import { screensE2e } from './screens-harness.mjs';

// The focused element as a person with a screen reader meets it: role, accessible name, and
// whether the browser treats the focus as keyboard focus with something drawn around it.
async function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { role: 'none', name: '', ring: false, focusVisible: false, tag: 'body' };
    const byIds = (ids) => ids.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
    const implicit = { BUTTON: 'button', TEXTAREA: 'textbox', A: 'link', SELECT: 'combobox' };
    let role = el.getAttribute('role') || implicit[el.tagName] || el.tagName.toLowerCase();
    if (el.tagName === 'INPUT') {
      const type = el.type;
      role = el.getAttribute('role') || ({ checkbox: 'checkbox', radio: 'radio', button: 'button', submit: 'button' }[type] ?? 'textbox');
    }
    const label = el.id ? document.querySelector(`label[for="${CSS.escape(el.id)}"]`)?.textContent : undefined;
    const name = (el.getAttribute('aria-label')
      || (el.getAttribute('aria-labelledby') && byIds(el.getAttribute('aria-labelledby')))
      || label
      || el.closest('label')?.textContent
      || (['INPUT', 'TEXTAREA'].includes(el.tagName) ? el.getAttribute('placeholder') : '')
      || el.textContent
      || el.getAttribute('title')
      || '').replace(/\s+/g, ' ').trim();
    const style = getComputedStyle(el);
    const drawn = (s) => (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || (s.boxShadow !== 'none' && s.boxShadow !== '');
    // A field may leave the ring to the box around it (:focus-within): an outline or shadow, or a
    // border in the focus colour, on a near ancestor counts.
    const probe = document.createElement('span');
    probe.style.color = 'var(--focus)';
    document.body.append(probe);
    const focusColour = getComputedStyle(probe).color;
    probe.remove();
    let around = false;
    for (let a = el.parentElement, i = 0; a && i < 3 && !around; a = a.parentElement, i++) {
      const s = getComputedStyle(a);
      around = drawn(s) || (parseFloat(s.borderTopWidth) > 0 && s.borderTopColor === focusColour);
    }
    return { role, name, checked: el.getAttribute('aria-checked'), tag: el.tagName.toLowerCase(), ring: drawn(style) || around, focusVisible: el.matches(':focus-visible'),
      style: `outline: ${style.outlineStyle} ${style.outlineWidth}; box-shadow: ${style.boxShadow}; ring around it: ${around}` };
  });
}

const describe = (f) => `${f.role} "${f.name}" <${f.tag}>`;

// The focus is on the element of that role whose name matches, and a ring shows it.
async function assertFocus(page, role, name, where) {
  const f = await focused(page);
  const matches = f.role === role && (name instanceof RegExp ? name.test(f.name) : f.name === name);
  assert.ok(matches, `${where}: the focus is on ${describe(f)}, not on ${role} "${name}"`);
  assertRing(f, where);
  return f;
}

function assertRing(f, where) {
  assert.ok(f.focusVisible && f.ring, `${where}: ${describe(f)} has the keyboard focus but no visible focus ring (${f.style}; :focus-visible ${f.focusVisible})`);
}

// Presses key (Tab by default) until the focus is on the wanted element; the stops passed on the
// way, each of which must show a ring as well. Fails with the whole path when it is not reached.
async function tabTo(page, role, name, { key = 'Tab', max = 40, where } = {}) {
  const went = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(key);
    const f = await focused(page);
    went.push(describe(f));
    if (f.tag !== 'body') assertRing(f, `${where ?? `${key} towards ${role} "${name}"`}, stop ${i + 1}`);
    if (f.role === role && (name instanceof RegExp ? name.test(f.name) : f.name === name)) return went;
  }
  assert.fail(`${where ?? ''}: ${max} presses of ${key} never reached ${role} "${name}"; the focus went:\n  ${went.join('\n  ')}`);
}

// Text typed as keys (no fill): each character is a key press in the focused field.
async function typeKeys(page, text) {
  await page.keyboard.type(text, { delay: 5 });
}

e2e(test, 'keyboard: the composer sends with Enter, Ctrl+N starts a conversation, Ctrl+Shift+S hides and shows the side panel', {
  replies: [textStream(['Ответ на клавиатурный вопрос.'])],
}, async (h) => {
  const { page } = h;
  await h.open();
  await page.getByPlaceholder(placeholder).waitFor();

  // From wherever the page starts, Tab reaches the composer.
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await tabTo(page, 'textbox', placeholder, { where: 'reaching the composer' });
  await typeKeys(page, 'Посмотри notes/keys.md');
  await page.keyboard.press('Enter');
  await page.getByText('Ответ на клавиатурный вопрос.').waitFor();
  await waitIdle(h);
  assert.equal(await page.getByPlaceholder(placeholder).inputValue(), '', 'Enter sent, but the text stayed in the composer');
  const asked = (await h.chatRequests()).at(-1)?.messages.at(-1)?.content ?? '';
  assert.match(String(asked), /notes\/keys\.md/, 'the model did not get the typed message');
  await h.screenshot('keyboard-sent.png');

  // Ctrl+N belongs to the page outside text fields: step out of the composer first.
  const created = () => h.pageCalls.filter((m) => m === 'CreateConversation').length;
  const before = created();
  await page.keyboard.press('Shift+Tab');
  const out = await focused(page);
  assert.notEqual(out.tag, 'textarea', 'Shift+Tab did not leave the composer');
  await page.keyboard.press('Control+n');
  await until(async () => created() === before + 1, 'Ctrl+N creating a conversation');
  await page.getByText('Чем могу помочь?').waitFor();

  const side = page.getByRole('button', { name: 'Настройки' });
  await side.waitFor();
  await page.keyboard.press('Control+Shift+S');
  await side.waitFor({ state: 'hidden' });
  await page.keyboard.press('Control+Shift+S');
  await side.waitFor();
});

e2e(test, 'keyboard: the side panel buttons in order, settings opened with Enter, tabs by arrows, left by the close button', {}, async (h) => {
  const { page } = h;
  await h.call('CreateProject', ['Альфа', '', '']);
  await h.open();
  await page.getByRole('button', { name: /Альфа/ }).waitFor();
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());

  // One round of Tab from the top of the page: every stop shows a ring, and the side panel reads
  // top to bottom - header, projects, chats, the bottom buttons - before the main area.
  const stops = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    if (f.tag === 'body' || (stops.length > 0 && describe(f) === stops[0])) break;
    assertRing(f, `Tab stop ${i + 1}`);
    stops.push(describe(f));
  }
  const expected = ['Поиск', 'Проекты', 'Новый проект', 'Альфа', 'Новый чат в проекте', 'Действия с проектом', 'Все чаты', 'Новый чат',
    'Настройки', 'Статистика', 'MCP серверы', 'Боковая панель'];
  const at = expected.map((name) => stops.findIndex((d) => d.startsWith(`button "${name}"`)));
  const trail = `the Tab order:\n  ${stops.join('\n  ')}`;
  for (const [i, name] of expected.entries()) assert.ok(at[i] >= 0, `Tab never reaches "${name}"; ${trail}`);
  for (let i = 1; i < at.length; i++) {
    assert.ok(at[i] > at[i - 1], `"${expected[i]}" comes before "${expected[i - 1]}"; ${trail}`);
  }
  assert.ok(stops.some((d) => d.startsWith(`textbox "${placeholder}"`)), `Tab never reaches the composer; ${trail}`);

  // Back to "Настройки" and open it.
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await tabTo(page, 'button', 'Настройки', { where: 'back to "Настройки"' });
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Настройки', level: 1 }).waitFor();

  // The tab list is one stop; arrows move between the tabs and show their panels.
  await tabTo(page, 'tab', 'Провайдеры', { where: 'reaching the settings tabs' });
  const tabs = ['Модели', 'Общее', 'MCP'];
  for (const name of tabs) {
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(150);
    await assertFocus(page, 'tab', name, `ArrowRight to "${name}"`);
    assert.equal(await page.getByRole('tab', { name }).getAttribute('aria-selected'), 'true', `the arrow focused "${name}" but did not select it`);
  }
  await page.getByText('Model Context Protocol — подключаемые инструменты для агента').waitFor();
  await page.keyboard.press('ArrowLeft');
  await assertFocus(page, 'tab', 'Общее', 'ArrowLeft back to "Общее"');
  await page.getByText('Тема оформления').waitFor();
  await h.screenshot('keyboard-settings.png');

  // Settings is a view, not a dialog: it is left by its close button, reached by Shift+Tab from the tabs.
  await tabTo(page, 'button', 'Закрыть', { key: 'Shift+Tab', max: 10, where: 'reaching the settings close button' });
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Настройки', level: 1 }).waitFor({ state: 'detached' });
  await page.getByPlaceholder(placeholder).waitFor();
});

e2e(test, 'keyboard: a project is created from the dialog with Enter; Escape cancels another', {}, async (h) => {
  const { page } = h;
  await h.open();
  await page.getByPlaceholder(placeholder).waitFor();
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());

  await tabTo(page, 'button', 'Новый проект', { where: 'reaching "Новый проект"' });
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  // The dialog opens on its first field, the name.
  await assertFocus(page, 'textbox', /Имя проекта|Мой проект/, 'the new-project dialog opened');
  await typeKeys(page, 'Клавиатурный');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await until(async () => ((await h.call('ListProjects')) ?? []).some((p) => p.name === 'Клавиатурный'), 'the project created by Enter');
  await page.getByRole('button', { name: /Клавиатурный/ }).first().waitFor();

  // A second dialog is left with Escape: nothing is created, and the focus goes back to the opener.
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await tabTo(page, 'button', 'Новый проект', { where: 'reaching "Новый проект" again' });
  await page.keyboard.press('Enter');
  await dialog.waitFor();
  await typeKeys(page, 'Передумал');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForTimeout(300);
  const names = ((await h.call('ListProjects')) ?? []).map((p) => p.name);
  assert.ok(!names.includes('Передумал'), `Escape created the project: ${names.join(', ')}`);
  assert.equal(await page.getByRole('button', { name: /Передумал/ }).count(), 0, 'the cancelled project is listed');
  // Without a way back the next Tab starts again at the top of the page.
  await assertFocus(page, 'button', 'Новый проект', 'after Escape closed the dialog');
});

e2e(test, 'keyboard: the confirmation dialog starts on "Отклонить" and Enter on "Разрешить" allows the write', {
  replies: [toolStream('write', { path: 'keys.txt', content: 'клавиши' }), noSkills, textStream(['Записал.'])],
}, async (h) => {
  const { page } = h;
  const { dir } = await h.projectWithDirectory();
  await h.open();
  await page.getByPlaceholder(placeholder).waitFor();
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await tabTo(page, 'textbox', placeholder, { where: 'reaching the composer' });
  await typeKeys(page, 'Запиши notes/keys.txt');
  await page.keyboard.press('Enter');

  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.getByText('Записать файл').waitFor();
  // The safe answer is where the focus starts.
  await until(async () => (await focused(page)).name === 'Отклонить', 'the focus on "Отклонить"').catch(() => {});
  await assertFocus(page, 'button', 'Отклонить', 'the confirmation dialog opened');
  await h.screenshot('keyboard-confirm.png');
  await tabTo(page, 'button', 'Разрешить', { max: 4, where: 'inside the confirmation dialog' });
  assert.equal(existsSync(path.join(dir, 'keys.txt')), false, 'written before the answer');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Записал.').waitFor();
  await waitIdle(h);
  assert.equal(readFileSync(path.join(dir, 'keys.txt'), 'utf8'), 'клавиши');
});

for (const opener of ['Enter', 'Space']) {
  screensE2e(test, `keyboard: the model menu opens with ${opener} and arrows pick a model`, {}, async (h, x) => {
    const { page } = h;
    // A second provider, so that the menu has a model to move to.
    const second = await x.mock({ replies: [], models: ['glm-4.6'] });
    await h.call('AddProvider', ['zai', 'zk-e2e-keys-Lm4Pq8Rt', second.url]);
    await h.open();
    await page.getByPlaceholder(placeholder).waitFor();
    const start = await h.call('GetModel').catch(() => null);
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());

    // The selector is the top bar's last control and shows the current model's name.
    const trigger = page.locator('.top-bar-model');
    await trigger.waitFor();
    const label = (await trigger.innerText()).replace(/\s+/g, ' ').trim();
    await tabTo(page, 'button', label, { where: 'reaching the model selector' });
    await page.keyboard.press(opener);
    const menu = page.getByRole('menu');
    await menu.waitFor();
    const items = menu.getByRole('menuitemradio');
    const count = await items.count();
    assert.ok(count >= 2, `the menu offers ${count} model(s); nothing to pick`);

    // The focus enters the menu on a model; the arrows move to one not yet chosen, Enter picks it.
    await until(async () => (await focused(page)).role === 'menuitemradio', 'the focus entering the menu');
    let f = await focused(page);
    assertRing(f, 'the first model in the menu');
    const names = [f.name];
    for (const key of ['ArrowDown', 'ArrowUp', 'ArrowUp']) {
      if (f.checked !== 'true') break;
      await page.keyboard.press(key);
      await page.waitForTimeout(150);
      f = await focused(page);
      names.push(`${key}: ${f.name}`);
    }
    assert.notEqual(f.checked, 'true', `the arrows did not move off the chosen model among ${count}: ${names.join(' | ')}`);
    assert.equal(f.role, 'menuitemradio', `the arrows left the menu: ${describe(f)}`);
    assertRing(f, 'the model the arrows reached');
    const picked = f.name;
    await h.screenshot(`keyboard-model-${opener}.png`);
    await page.keyboard.press('Enter');
    await menu.waitFor({ state: 'detached' });
    await until(async () => {
      const now = (await trigger.innerText()).replace(/\s+/g, '');
      return now !== label.replace(/\s+/g, '') && picked.replace(/\s+/g, '').includes(now);
    }, `the selector showing the picked model "${picked}"`);
    const current = await h.call('GetModel').catch(() => null);
    if (start !== null) assert.notDeepEqual(current, start, 'the back end still has the old model');
    // The focus returns to the selector, not to the page body.
    await assertFocus(page, 'button', /./, 'after the menu closed');
  });
}
