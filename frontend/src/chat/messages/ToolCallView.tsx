// Tool calls inside an assistant message: a single call, a group of calls of one kind and the
// sub-agent card. Each is memoised on its call objects, which keep their identity until the call
// itself changes.
import {
  Ban,
  Bot,
  Check,
  ChevronRight,
  FileText,
  Globe,
  LoaderCircle,
  Search,
  Terminal,
  Wrench,
  X,
  type LucideIcon,
} from 'lucide-react';
import { memo, useState } from 'react';

import { groupTitle, subagentTitle, toolLabel, type ToolKind } from '../../lib/tools';
import { Markdown } from '../../markdown';
import type { ProgressCall, ToolCall } from '../../state/types';
import { callState, groupState, type CallState } from './messageView';
import { useMessageT } from './useT';
import { toolIcon } from '../toolIcons';

const kindIcons: Readonly<Record<ToolKind, LucideIcon>> = {
  files: FileText,
  search: Search,
  commands: Terminal,
  web: Globe,
  other: Wrench,
};

export function ToolIcon({ name }: { name: string }) {
  const Icon = toolIcon(name);
  return <Icon size={15} className="tool-icon" aria-hidden />;
}

export function StatusMark({ state }: { state: CallState }) {
  const t = useMessageT();
  const label = t(`tools.status.${state}`);
  const Icon = state === 'running' ? LoaderCircle : state === 'done' ? Check : state === 'error' ? X : Ban;
  return (
    <span className={`tool-status ${state}`} role="img" aria-label={label} title={label}>
      <Icon size={14} aria-hidden />
    </span>
  );
}

function Chevron({ open }: { open: boolean }) {
  return <ChevronRight size={14} className={open ? 'chevron open' : 'chevron'} aria-hidden />;
}

export const ToolCallRow = memo(function ToolCallRow({ call, streaming }: { call: ToolCall; streaming: boolean }) {
  const t = useMessageT();
  const [open, setOpen] = useState(false);
  const state = callState(call, streaming);
  const hasResult = call.result !== undefined && call.result !== '';
  return (
    <div className={`tool-call ${state}`}>
      <button
        type="button"
        className="tool-call-head"
        aria-expanded={hasResult ? open : undefined}
        disabled={!hasResult}
        onClick={() => setOpen((v) => !v)}
      >
        <ToolIcon name={call.name} />
        <StatusMark state={state} />
        <span className="tool-label">{toolLabel(t, call.name)}</span>
        <code className="tool-formatted">{call.formatted}</code>
        {hasResult && <Chevron open={open} />}
      </button>
      {open && hasResult && <pre className={call.isError ? 'tool-result error' : 'tool-result'}>{call.result}</pre>}
    </div>
  );
});

export const ToolGroup = memo(function ToolGroup({
  kind,
  calls,
  initiallyOpen,
  streaming,
}: {
  kind: ToolKind;
  calls: ToolCall[];
  initiallyOpen: boolean;
  streaming: boolean;
}) {
  const t = useMessageT();
  // Follows the size rule until the user decides.
  const [chosen, setChosen] = useState<boolean | null>(null);
  const open = chosen ?? initiallyOpen;
  const Icon = kindIcons[kind];
  return (
    <div className="tool-group">
      <button type="button" className="tool-group-head" aria-expanded={open} onClick={() => setChosen(!open)}>
        <Icon size={15} className="tool-icon" aria-hidden />
        <StatusMark state={groupState(calls, streaming)} />
        <span className="tool-label">{groupTitle(t, kind, calls.length)}</span>
        <Chevron open={open} />
      </button>
      {open && (
        <div className="tool-group-calls">
          {calls.map((call) => (
            <ToolCallRow key={call.id} call={call} streaming={streaming} />
          ))}
        </div>
      )}
    </div>
  );
});

function ProgressRow({ call, streaming }: { call: ProgressCall; streaming: boolean }) {
  const t = useMessageT();
  return (
    <li className="subagent-call">
      <ToolIcon name={call.name} />
      <StatusMark state={callState(call, streaming)} />
      <span className="tool-label">{toolLabel(t, call.name)}</span>
      <code className="tool-formatted">{call.formatted}</code>
    </li>
  );
}

export const SubagentCard = memo(function SubagentCard({ call, streaming }: { call: ToolCall; streaming: boolean }) {
  const t = useMessageT();
  const [open, setOpen] = useState(false);
  const state = callState(call, streaming);
  const progress = call.progress;
  const stateText =
    state === 'running'
      ? t('tools.subagent.running')
      : state === 'done'
        ? t('tools.subagent.done')
        : state === 'error'
          ? t('tools.subagent.error')
          : t('tools.status.interrupted');
  return (
    <div className={`subagent-card ${state}`}>
      <button type="button" className="subagent-head" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <Bot size={16} className="tool-icon" aria-hidden />
        <span className="subagent-title">{subagentTitle(t, call.formatted)}</span>
        <span className={`subagent-state ${state}`}>
          {state === 'running' && <LoaderCircle size={13} className="spin" aria-hidden />}
          {stateText}
        </span>
        <Chevron open={open} />
      </button>
      {open && (
        <div className="subagent-body">
          {state === 'running' ? (
            <>
              {progress?.content ? <div className="subagent-progress">{progress.content}</div> : null}
              {progress && progress.toolCalls.length > 0 && (
                <ul className="subagent-calls">
                  {progress.toolCalls.map((c, i) => (
                    <ProgressRow key={i} call={c} streaming={streaming} />
                  ))}
                </ul>
              )}
            </>
          ) : call.result ? (
            call.isError ? (
              <pre className="tool-result error">{call.result}</pre>
            ) : (
              <Markdown text={call.result} />
            )
          ) : null}
        </div>
      )}
    </div>
  );
});
