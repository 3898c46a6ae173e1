import { describe, expect, it } from 'vitest';

import { createI18n, translatorFor } from '../i18n';
import type { Conversation, Message } from '../state/types';
import { conversationMarkdown, formatCreated, messageMarkdown } from './exportMarkdown';

const ruT = translatorFor(createI18n('ru', false));
const enT = translatorFor(createI18n('en', false));
const created = Date.UTC(2026, 11, 16, 9, 5, 7);

function msg(role: Message['role'], fields: Partial<Message> = {}): Message {
  return { id: `m-${role}`, role, text: '', createdAt: created, ...fields };
}

function conversation(messages: Message[], title = 'Разбор логов'): Conversation {
  return { id: 'c-1', title, messages, createdAt: created, projectId: 'default', model: 'openai:gpt-4o' };
}

const ru = { t: ruT, language: 'ru', timeZone: 'UTC' };

describe('conversationMarkdown', () => {
  it('writes the header, the messages and one final newline', () => {
    const doc = conversationMarkdown(
      conversation([
        msg('user', { text: 'Привет', blocks: [{ kind: 'text', content: 'Привет' }] }),
        msg('assistant', { text: 'Здравствуйте!', blocks: [{ kind: 'text', content: 'Здравствуйте!' }] }),
      ]),
      ru,
    );
    expect(doc).toBe(
      [
        '# Разбор логов',
        '',
        '- ID: `c-1`',
        '- Проект: `default`',
        '- Создан: 16.12.2026, 09:05:07',
        '',
        '---',
        '',
        '## Пользователь',
        '',
        'Привет',
        '',
        '---',
        '',
        '## Орвекс',
        '',
        'Здравствуйте!',
        '',
      ].join('\n'),
    );
  });

  it('puts exactly one separator between two messages besides the one under the header', () => {
    const doc = conversationMarkdown(
      conversation([msg('user', { text: 'один\n\n---\n' }), msg('assistant', { text: 'два' })]),
      ru,
    );
    // The user's own "---" line survives; the document adds two of its own.
    expect(doc.split('\n').filter((l) => l === '---')).toHaveLength(3);
    expect(doc).toContain('один\n\n---\n\n---\n\n## Орвекс');
    const plain = conversationMarkdown(conversation([msg('user', { text: 'a' }), msg('assistant', { text: 'b' })]), ru);
    expect(plain.split('\n').filter((l) => l === '---')).toHaveLength(2);
  });

  it('drops messages that render to nothing, with their separators', () => {
    const doc = conversationMarkdown(
      conversation([
        msg('user', { text: 'вопрос' }),
        msg('assistant', { text: '   ', streaming: true }),
        msg('assistant', { blocks: [{ kind: 'tool', toolCallId: 'tc-1' }], toolCalls: [] }),
        msg('assistant', { text: 'ответ' }),
      ]),
      ru,
    );
    expect(doc.split('\n').filter((l) => l === '---')).toHaveLength(2);
    expect(doc.match(/^## /gm)).toHaveLength(2);
  });

  it('ends with one newline also without messages', () => {
    const doc = conversationMarkdown(conversation([]), ru);
    expect(doc.endsWith('---\n')).toBe(true);
    expect(doc.endsWith('\n\n')).toBe(false);
  });

  it('keeps the heading on one line', () => {
    expect(conversationMarkdown(conversation([], 'две\nстроки'), ru).split('\n')[0]).toBe('# две строки');
    expect(conversationMarkdown(conversation([], ' \n '), ru).split('\n')[0]).toBe('# Новый чат');
  });

  it('speaks the current language', () => {
    // Some ICU versions put a narrow no-break space before "AM".
    const doc = conversationMarkdown(conversation([msg('debug', { text: 'Context: 1 message' })]), {
      t: enT,
      language: 'en',
      timeZone: 'UTC',
    }).replace(/\u202f/g, ' ');
    expect(doc).toContain('- Project: `default`\n- Created: 12/16/2026, 9:05:07 AM\n');
    expect(doc).toContain('## Debug\n\nContext: 1 message\n');
  });
});

describe('messageMarkdown', () => {
  it('quotes reasoning line by line and errors on one line', () => {
    const m = msg('assistant', {
      text: 'итог',
      blocks: [
        { kind: 'reasoning', content: 'шаг один\nшаг два\n\nвывод\n', startedAt: created, duration: 3 },
        { kind: 'text', content: 'итог' },
        { kind: 'error', content: 'Достигнут лимит итераций' },
      ],
    });
    expect(messageMarkdown(ruT, m)).toBe(
      [
        '## Орвекс',
        '',
        '> Размышления:',
        '>',
        '> шаг один',
        '> шаг два',
        '> ',
        '> вывод',
        '',
        'итог',
        '',
        '> Ошибка: Достигнут лимит итераций',
      ].join('\n'),
    );
  });

  it('writes a coded error in the document\'s language', () => {
    const m = msg('assistant', {
      text: 'Ошибка: Превышен лимит запросов',
      blocks: [{ kind: 'error', content: 'Превышен лимит запросов', code: 'http_status', params: { status: 429 } }],
    });
    expect(messageMarkdown(enT, m)).toBe('## Orvex\n\n> Error: Rate limit exceeded');
  });

  it('lists plan steps with a mark for completed ones only', () => {
    const m = msg('assistant', {
      text: 'готово',
      blocks: [{ kind: 'plan' }, { kind: 'text', content: 'готово' }],
      plan: {
        goal: 'цель',
        notes: '',
        steps: [
          { id: '1', description: 'собрать', status: 'completed' },
          { id: '2', description: 'проверить', status: 'in_progress' },
          { id: '3', description: 'выкатить', status: 'pending' },
          { id: '4', description: 'отменено', status: 'cancelled' },
        ],
      },
    });
    expect(messageMarkdown(ruT, m)).toBe(
      [
        '## Орвекс',
        '',
        '_План обновлен_',
        '',
        'готово',
        '',
        '### План',
        '- [x] собрать',
        '- [ ] проверить',
        '- [ ] выкатить',
        '- [ ] отменено',
      ].join('\n'),
    );
  });

  it('glues consecutive text blocks back into the text as streamed', () => {
    const text = 'Код:\n```sh\nls -la\n```\nи дальше\n\nещё абзац';
    const m = msg('assistant', {
      text,
      blocks: [
        { kind: 'text', content: 'Код:\n```sh\nls -la\n```\n' },
        { kind: 'text', content: 'и дальше\n\n' },
        { kind: 'text', content: 'ещё абзац' },
        { kind: 'tool', toolCallId: 'tc-1' },
      ],
    });
    expect(messageMarkdown(ruT, m)).toBe(`## Орвекс\n\n${text}`);
  });

  it.each<[string, Partial<Message>, string]>([
    ['text without blocks', { text: 'просто текст' }, '## Пользователь\n\nпросто текст'],
    ['blank text without blocks', { text: ' \n ' }, ''],
    ['only tool blocks', { text: '', blocks: [{ kind: 'tool', toolCallId: 'x' }] }, ''],
    ['blank text and reasoning blocks', { blocks: [{ kind: 'text', content: '\n' }, { kind: 'reasoning', content: ' ', startedAt: 0 }] }, ''],
    ['blocks win over the text', { text: 'старый', blocks: [{ kind: 'text', content: 'новый' }] }, '## Пользователь\n\nновый'],
    ['a plan with no steps', { text: '', plan: { goal: 'g', steps: [], notes: '' } }, ''],
    ['a plan alone', { plan: { goal: 'g', steps: [{ id: '1', description: 'd', status: 'pending' }], notes: '' } }, '## Пользователь\n\n### План\n- [ ] d'],
    ['indented code kept', { text: '    code()\n' }, '## Пользователь\n\n    code()'],
  ])('%s', (_, fields, want) => {
    expect(messageMarkdown(ruT, msg('user', fields))).toBe(want);
  });
});

describe('formatCreated', () => {
  it.each([
    ['ru', created, '16.12.2026, 09:05:07'],
    ['en', created, '12/16/2026, 9:05:07 AM'],
    ['de', created, '16.12.2026, 09:05:07'],
    ['ru', Number.NaN, ''],
    ['ru', 1e20, ''],
  ])('%s %d', (language, ms, want) => {
    expect(formatCreated(ms, language, 'UTC').replace(/\u202f/g, ' ')).toBe(want);
  });
});
