// The sample records the design-system page renders through the real message components: one
// message per look the chat can take. Built from the translations, so the samples read in the
// interface language. Pure.
import { debugMessageText, type Translate } from '../i18n';
import type { AskRequest, ConfirmRequest, Message, Plan, ToolCall } from '../state/types';

export interface Samples {
  user: Message;
  reasoning: Message;
  markdown: Message;
  tools: Message; // still running: its calls show every status, a running one included
  interrupted: Message; // finished with a call that never got its result
  subagentRunning: Message;
  subagentDone: Message;
  plan: Message;
  error: Message;
  debug: Message;
  usage: Message;
  ask: AskRequest;
  sessionTokens: number; // larger than the usage sample's own total, so the line shows both
}

const key = (name: string) => `designSystem.samples.${name}`;

function call(id: string, name: string, formatted: string, status: ToolCall['status'], result?: string): ToolCall {
  return { id, name, formatted, status, ...(result === undefined ? {} : { result, isError: status === 'error' }) };
}

function message(id: string, over: Partial<Message>): Message {
  return { id: `sample-${id}`, role: 'assistant', text: '', createdAt: 0, ...over };
}

export function samplePlan(t: Translate): Plan {
  return {
    goal: t(key('planGoal')),
    steps: [
      { id: '1', description: t(key('planStep1')), status: 'completed' },
      { id: '2', description: t(key('planStep2')), status: 'in_progress' },
      { id: '3', description: t(key('planStep3')), status: 'pending' },
    ],
    notes: t(key('planNotes')),
  };
}

export function buildSamples(t: Translate, now: number): Samples {
  const answer = t(key('answer'));
  const markdown = t(key('markdown'));
  const reads = [
    call('tc-1', 'read', 'read README.md', 'done', '# Project\n...'),
    call('tc-2', 'read', 'read src/core/index.ts', 'done', 'export * from ...'),
    call('tc-3', 'list', 'list tests/', 'done', 'core.test.ts\nchat.test.ts'),
  ];
  const singles = [
    call('tc-4', 'search', 'search "export("', 'done', 'chat/export.ts:12'),
    call('tc-5', 'fetch', 'fetch https://example.com/coverage', 'error', 'HTTP 503'),
    call('tc-6', 'exec', 'exec npm test', 'running'),
  ];
  const task = t(key('subagentTask'));
  const error = t(key('error'));
  const usageText = t(key('toolResult'));
  return {
    user: message('user', { role: 'user', text: t(key('user')), blocks: [{ kind: 'text', content: t(key('user')) }], createdAt: now }),
    reasoning: message('reasoning', {
      text: answer,
      createdAt: now,
      blocks: [
        { kind: 'reasoning', content: t(key('reasoning')), startedAt: now - 4000, duration: 4 },
        { kind: 'text', content: answer },
      ],
    }),
    markdown: message('markdown', { text: markdown, createdAt: now, blocks: [{ kind: 'text', content: markdown }] }),
    tools: message('tools', {
      streaming: true,
      createdAt: now,
      toolCalls: [...reads, ...singles],
      blocks: [...reads, ...singles].map((c) => ({ kind: 'tool', toolCallId: c.id })),
    }),
    interrupted: message('interrupted', {
      createdAt: now,
      toolCalls: [call('tc-7', 'edit', 'edit src/export.ts', 'running')],
      blocks: [{ kind: 'tool', toolCallId: 'tc-7' }],
    }),
    subagentRunning: message('subagent-running', {
      streaming: true,
      createdAt: now,
      toolCalls: [
        {
          ...call('tc-8', 'subagent', `subagent ${task}`, 'running'),
          progress: {
            content: t(key('subagentProgress')),
            reasoning: '',
            toolCalls: [
              { name: 'search', formatted: 'search "export("', status: 'done' },
              { name: 'read', formatted: 'read cli/main.ts', status: 'running' },
            ],
          },
        },
      ],
      blocks: [{ kind: 'tool', toolCallId: 'tc-8' }],
    }),
    subagentDone: message('subagent-done', {
      createdAt: now,
      toolCalls: [call('tc-9', 'subagent', `subagent ${task}`, 'done', t(key('subagentResult')))],
      blocks: [{ kind: 'tool', toolCallId: 'tc-9' }],
    }),
    plan: message('plan', { createdAt: now, plan: samplePlan(t), blocks: [{ kind: 'plan' }] }),
    error: message('error', {
      text: t('chat.errorText', { text: error }),
      createdAt: now,
      blocks: [{ kind: 'error', content: error }],
    }),
    debug: message('debug', {
      role: 'debug',
      createdAt: now,
      text: debugMessageText(t, { messages: 12, tokens: 3840, blocks: 2 }, '## Working memory\n- README.md\n- src/core/index.ts'),
    }),
    usage: message('usage', {
      text: usageText,
      createdAt: now,
      blocks: [{ kind: 'text', content: usageText }],
      usage: { totalTokens: 1840, promptTokens: 1500, completionTokens: 340 },
    }),
    ask: {
      messageId: 'sample-ask',
      id: 'sample-question',
      questions: [
        { text: t(key('question')), options: ['core', 'chat', 'export'], multiple: true },
        { text: t(key('questionScope')), options: [t(key('optionFast')), t(key('optionFull'))] },
      ],
    },
    sessionTokens: 5230,
  };
}

export type ConfirmSample = 'command' | 'write' | 'edit' | 'fetch';

const script = [
  'set -e',
  'cd /srv/app',
  'git fetch --all --prune',
  'git reset --hard origin/main',
  'npm ci --no-audit --no-fund',
  'npm run build -- --mode production',
  'rsync -a --delete dist/ /var/www/app/',
  "find /var/www/app -name '*.map' -delete",
  'curl -fsS -X POST https://deploy.example.com/hooks/notify -H "Content-Type: application/json" -d \'{"status":"ok","host":"web-1"}\'',
  'echo "notes\\u{202E}txt.exe"',
  'rm -rf /tmp/build-cache-*\\u{200B}',
  'for f in logs/*.log; do gzip -9 "$f"; done',
  'tar -czf /var/backups/app-$(date +%F).tar.gz /var/www/app',
  'systemctl --user restart app.service',
  'journalctl --user -u app.service -n 50 --no-pager',
];

const settings = `{
  "theme": "dark",
  "editor": {
    "fontSize": 14,
    "tabSize": 2,
    "wordWrap": "on"
  },
  "telemetry": false,
  "proxy": "http://proxy.internal:3128",
  "extensions": ["spell", "git", "markdown-preview"],
`;

const diff = `--- a/src/export.ts
+++ b/src/export.ts
@@ -10,9 +10,12 @@ import { conversationMarkdown } from './markdown';
 export async function exportConversation(id: string): Promise<void> {
   const target = find(id);
-  if (!target) return;
-  const doc = conversationMarkdown(target);
+  if (!target || target.messages.length === 0) return;
+  const doc = conversationMarkdown(target, { language: currentLanguage() });
+  // Browser mode has no save dialog: the document is downloaded instead.
+  if (!hasSaveDialog()) return download(fileName(target.title), doc);
   await save(doc, target.title);
 }
@@ -40,4 +43,4 @@ export function fileName(title: string): string {
-  return title.replace(/[\\/]/g, '_') + '.md';
+  return title.replace(/[\\/:*?"<>|]/g, '_').slice(0, 120) + '.md';
 }
`;

const noOffers = { folder: '', host: '', remember: false };

function confirmRequest(id: string, over: Partial<ConfirmRequest>): ConfirmRequest {
  return {
    messageId: 'sample-confirm',
    id: `sample-confirm-${id}`,
    name: '',
    formatted: '',
    target: '',
    outside: false,
    warnings: [],
    detail: null,
    offers: noOffers,
    sandbox: '',
    ...over,
  };
}

// One confirmation per look the dialog can take: a long command whose line breaks and invisible
// characters the back end escaped, a write through a symbolic link out of the project with the
// start of the new file, an edit with its diff and a fetch offering its host.
export function sampleConfirms(): Record<ConfirmSample, ConfirmRequest> {
  return {
    command: confirmRequest('command', {
      name: 'exec',
      formatted: `exec ${script.join('\\n')}`,
      warnings: ['escaped', 'dangerous'],
      offers: { ...noOffers, remember: true },
      sandbox: 'none',
    }),
    write: confirmRequest('write', {
      name: 'write',
      formatted: 'write ../shared/config/settings.json',
      target: '/home/user/shared/config/settings.json',
      outside: true,
      warnings: ['symlink', 'outside', 'overwrite'],
      detail: { kind: 'content', text: settings, bytes: 2480, lines: 96, truncated: true },
      offers: { ...noOffers, folder: '/home/user/shared/config' },
    }),
    edit: confirmRequest('edit', {
      name: 'edit',
      formatted: 'edit src/export.ts',
      target: '/home/user/project/src/export.ts',
      detail: { kind: 'diff', text: diff, bytes: diff.length, lines: diff.split('\n').length - 1, truncated: false },
      offers: { ...noOffers, remember: true },
    }),
    fetch: confirmRequest('fetch', {
      name: 'fetch',
      formatted: 'fetch https://docs.example.com/api/v2/changelog',
      offers: { ...noOffers, host: 'docs.example.com' },
    }),
  };
}
