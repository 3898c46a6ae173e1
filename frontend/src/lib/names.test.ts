import { describe, expect, it } from 'vitest';

import { createI18n, translatorFor } from '../i18n';
import { conversationTitle, projectName } from './names';

const en = translatorFor(createI18n('en', false));
const ru = translatorFor(createI18n('ru', false));

describe('names the back end gave', () => {
  it('read in the interface language while unchanged, as stored otherwise', () => {
    const cases: [string, string, string][] = [
      // project id, name, English shown
      ['default', 'Общее', 'General'],
      ['default', 'Работа', 'Работа'],
      ['p1', 'Общее', 'Общее'], // only the default project's stored name
    ];
    for (const [id, name, shown] of cases) {
      expect(projectName({ id, name }, en)).toBe(shown);
      expect(projectName({ id, name }, ru)).toBe(name);
    }
    expect(conversationTitle('Новый чат', en)).toBe('New chat');
    expect(conversationTitle('Новый чат', ru)).toBe('Новый чат');
    expect(conversationTitle('Notes', en)).toBe('Notes');
  });
});
