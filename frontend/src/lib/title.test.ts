import { describe, expect, it } from 'vitest';

import { downloadFileName, titleFromMessage } from './title';

describe('titleFromMessage', () => {
  it('keeps the first 50 characters of a long message', () => {
    const text = 'abcdefghij'.repeat(12);
    expect(titleFromMessage(text)).toBe(text.slice(0, 50));
  });

  it.each([
    ['a short message', 'Привет', 'Привет'],
    ['exactly 50 characters', 'я'.repeat(50), 'я'.repeat(50)],
    ['surrounding white space', '  \n  hello  \n', 'hello'],
    ['an empty message', '', 'Новый чат'],
    ['white space only', ' \n\t ', 'Новый чат'],
  ])('handles %s', (_, text, want) => {
    expect(titleFromMessage(text)).toBe(want);
  });

  it('counts characters, never splitting a surrogate pair', () => {
    const text = `${'x'.repeat(49)}😀😀tail`;
    const title = titleFromMessage(text);
    expect(title).toBe(`${'x'.repeat(49)}😀`);
    expect(Array.from(title)).toHaveLength(50);
    expect(titleFromMessage('😀'.repeat(60))).toBe('😀'.repeat(50));
  });

  it('does not end in white space cut in the middle', () => {
    expect(titleFromMessage(`${'a'.repeat(49)} b`)).toBe('a'.repeat(49));
  });

  it('takes the caller\'s default for the other language', () => {
    expect(titleFromMessage('   ', 'New chat')).toBe('New chat');
  });
});

describe('downloadFileName', () => {
  it.each([
    ['Отчёт за май', 'Отчёт-за-май.md'],
    ['a/b\\c:d', 'a-b-c-d.md'],
    ['  --x--  ', 'x.md'],
    ['日本語 2', '日本語-2.md'],
    ['../../etc/passwd', 'etc-passwd.md'],
    ['', 'chat.md'],
    ['!!!', 'chat.md'],
    ['snake_case-name', 'snake_case-name.md'],
  ])('%j -> %j', (title, want) => {
    expect(downloadFileName(title)).toBe(want);
  });
});
