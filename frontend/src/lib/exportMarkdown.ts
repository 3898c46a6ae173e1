// The Markdown document a conversation is exported as, in the current interface language.
// Pure: texts come through a translate function, times through Intl with the language's locale.

import { errorMessage, localeTag, type Translate } from '../i18n';
import type { Block, Conversation, Message, Role } from '../state/types';

export interface ExportOptions {
  t: Translate;
  language: string;
  timeZone?: string; // the page's own zone unless given
}

const roleKeys: Readonly<Record<Role, string>> = {
  user: 'export.user',
  assistant: 'export.assistant',
  debug: 'export.debug',
};

export function formatCreated(ms: number, language: string, timeZone?: string): string {
  if (!Number.isFinite(ms)) return '';
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(localeTag(language), timeZone ? { timeZone } : undefined);
}

// Drops blank lines around a part but keeps the indentation of its first line (an indented code
// block must stay one).
function tidy(part: string): string {
  return part.replace(/^(?:[ \t]*\r?\n)+/, '').trimEnd();
}

function quote(lines: string): string {
  return lines
    .split(/\r?\n/)
    .map((line) => `> ${line}`)
    .join('\n');
}

function blockParts(t: Translate, blocks: readonly Block[]): string[] {
  const parts: string[] = [];
  // Consecutive text blocks are one stretch of streamed text cut where rendering found it
  // convenient; glued back they give the answer exactly as written.
  let text = '';
  const flushText = () => {
    if (text.trim() !== '') parts.push(text);
    text = '';
  };
  for (const block of blocks) {
    if (block.kind === 'text') {
      text += block.content;
      continue;
    }
    flushText();
    switch (block.kind) {
      case 'error':
        parts.push(`> ${t('export.error')}${errorMessage(t, block.code, block.params, block.content)}`);
        break;
      case 'reasoning':
        if (block.content.trim() !== '') parts.push(`> ${t('export.reasoning')}\n>\n${quote(tidy(block.content))}`);
        break;
      case 'plan':
        parts.push(t('export.planUpdated'));
        break;
      case 'tool':
        break;
    }
  }
  flushText();
  return parts;
}

// One message as Markdown, or '' when it has nothing to show beyond its heading.
export function messageMarkdown(t: Translate, message: Message): string {
  const body =
    message.blocks && message.blocks.length > 0
      ? blockParts(t, message.blocks)
      : message.text.trim() !== ''
        ? [message.text]
        : [];
  const steps = message.plan?.steps ?? [];
  if (steps.length > 0) {
    const lines = steps.map((s) => `- [${s.status === 'completed' ? 'x' : ' '}] ${s.description}`);
    body.push(`### ${t('export.plan')}\n${lines.join('\n')}`);
  }
  const parts = body.map(tidy).filter((p) => p !== '');
  if (parts.length === 0) return '';
  return [`## ${t(roleKeys[message.role] ?? roleKeys.assistant)}`, ...parts].join('\n\n').trim();
}

// A title is one heading line: line breaks in it would end the heading.
function headingText(title: string, t: Translate): string {
  const flat = title.replace(/\s+/g, ' ').trim();
  return flat === '' ? t('chat.newChat') : flat;
}

export function conversationMarkdown(conversation: Conversation, options: ExportOptions): string {
  const { t, language, timeZone } = options;
  const header = [
    `# ${headingText(conversation.title, t)}`,
    '',
    `- ID: \`${conversation.id}\``,
    `- ${t('export.project')}: \`${conversation.projectId}\``,
    `- ${t('export.created')}: ${formatCreated(conversation.createdAt, language, timeZone)}`,
    '',
    '---',
    '',
  ];
  const messages = conversation.messages.map((m) => messageMarkdown(t, m)).filter((m) => m !== '');
  return `${[...header, messages.join('\n\n---\n\n')].join('\n').trimEnd()}\n`;
}
