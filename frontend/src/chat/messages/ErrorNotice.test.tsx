// A stored error block reads in the page's language: the transcript keeps the back end's Russian
// text, the notice shows the coded ones translated and the rest as stored.
import { act, cleanup, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it } from 'vitest';

import { createI18n } from '../../i18n';
import type { ErrorBlock } from '../../state/types';
import { ErrorNotice } from './AssistantMessage';
import { MessageTextProvider } from './useT';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(cleanup);

function show(blocks: ErrorBlock[]) {
  const i18n = createI18n('en');
  render(
    <I18nextProvider i18n={i18n}>
      <MessageTextProvider>
        {blocks.map((block, i) => (
          <ErrorNotice key={i} block={block} />
        ))}
      </MessageTextProvider>
    </I18nextProvider>,
  );
  return i18n;
}

describe('ErrorNotice', () => {
  it('shows a stored Russian error in English on an English page, and follows a language switch', async () => {
    const i18n = show([
      {
        kind: 'error',
        content: 'модель "gpt-x" отключена в настройках провайдера "openai"',
        code: 'model_disabled',
        params: { model: 'gpt-x', provider: 'openai' },
      },
      { kind: 'error', content: 'Ошибка API (HTTP 503)', code: 'http_status', params: { status: 503 } },
      { kind: 'error', content: 'внутренняя ошибка: x' },
      { kind: 'error', content: 'провайдер "p" не найден', code: 'provider_not_found' },
    ]);
    const shown = () => screen.getAllByText(/./, { selector: '.error-notice span' }).map((e) => e.textContent);
    expect(shown()).toEqual([
      'Model "gpt-x" is disabled in the settings of provider "openai"',
      "The provider's service is overloaded",
      'внутренняя ошибка: x',
      'провайдер "p" не найден',
    ]);
    await act(() => i18n.changeLanguage('ru'));
    expect(shown()[0]).toBe('модель "gpt-x" отключена в настройках провайдера "openai"');
    expect(shown()[1]).toBe('Сервис провайдера перегружен');
  });
});
