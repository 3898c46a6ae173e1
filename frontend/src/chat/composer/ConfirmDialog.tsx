// Asks the user whether a tool call may run. Open while the store holds a pending confirmation;
// every way of closing it other than "Разрешить" denies. The first focus lands on "Отклонить", so
// a key meant for the composer when the dialog pops up can never approve a command. What is shown
// (the escaped call, the resolved path, the warnings, the diff) and which wider approvals are
// offered all come from the back end as they are.
import { ShieldCheck, ShieldOff, TriangleAlert } from 'lucide-react';
import { Dialog } from 'radix-ui';
import { memo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { Translate } from '../../i18n';
import { toolLabel } from '../../lib/tools';
import { offeredGrants } from '../../state/events';
import { toolIcon } from '../toolIcons';
import { useApp } from '../../state/context';
import { activeConfirm } from '../../state/selectors';
import type { ConfirmDetail, ConfirmGrant, ConfirmRequest } from '../../state/types';
import { chosenGrant, contentSummary, diffLines, grantText } from './confirmView';
import './composer.css';

const DiffText = memo(function DiffText({ text }: { text: string }) {
  return (
    <>
      {diffLines(text).map((line, i) => (
        <span key={i} className={`confirm-diff-line diff-${line.kind}`}>
          {line.marker !== '' && <span className="diff-marker">{line.marker}</span>}
          {line.text}
        </span>
      ))}
    </>
  );
});

function Detail({ detail, t }: { detail: ConfirmDetail; t: Translate }) {
  const heading = detail.kind === 'content' ? contentSummary(t, detail.bytes, detail.lines) : t('confirm.diff');
  return (
    <section className="confirm-detail" aria-label={heading}>
      <p className="confirm-detail-head">
        {heading}
        {detail.truncated && <span className="confirm-truncated"> ({t('confirm.truncated')})</span>}
      </p>
      <pre className={`confirm-box confirm-${detail.kind}`} tabIndex={0}>
        {detail.kind === 'diff' ? <DiffText text={detail.text} /> : detail.text}
      </pre>
    </section>
  );
}

function Warnings({ request, t }: { request: ConfirmRequest; t: Translate }) {
  const { warnings, sandbox } = request;
  if (warnings.length === 0 && sandbox === '') return null;
  return (
    <ul className="confirm-notes">
      {warnings.map((code) => (
        <li key={code} className="confirm-warning">
          <TriangleAlert size={14} aria-hidden />
          <span>{t(`confirm.warnings.${code}`)}</span>
        </li>
      ))}
      {sandbox !== '' && (
        <li className={sandbox === 'none' ? 'confirm-warning' : 'confirm-safe'}>
          {sandbox === 'none' ? <ShieldOff size={14} aria-hidden /> : <ShieldCheck size={14} aria-hidden />}
          <span>{t(`confirm.sandbox.${sandbox}`)}</span>
        </li>
      )}
    </ul>
  );
}

export function ConfirmDialog() {
  const { t } = useTranslation();
  const tr: Translate = (key, options) => String(t(key, options ?? {}));
  const request = useApp(activeConfirm);
  const confirm = useApp((s) => s.confirm);
  // Ticks belong to the request they were given for: a new request starts unticked, so a wider
  // approval never carries over to another call.
  const [ticks, setTicks] = useState<{ request: ConfirmRequest | null; grants: ConfirmGrant[] }>({ request: null, grants: [] });
  const ticked = request !== null && ticks.request === request ? ticks.grants : [];
  const denyButton = useRef<HTMLButtonElement>(null);

  const name = request?.name ?? '';
  const Icon = toolIcon(name);
  const label = toolLabel(tr, name);
  const offered = request ? offeredGrants(request) : [];
  const outside = request !== null && request.outside;

  const tick = (grant: ConfirmGrant, on: boolean): void =>
    setTicks({ request, grants: on ? [...ticked.filter((g) => g !== grant), grant] : ticked.filter((g) => g !== grant) });

  return (
    <Dialog.Root
      open={request !== null}
      onOpenChange={(open) => {
        if (!open) void confirm(false);
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="confirm-overlay" />
        {/* A new request is a new dialog: the focus goes back to "Отклонить". */}
        <Dialog.Content
          key={request?.id ?? ''}
          className="confirm-dialog"
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            denyButton.current?.focus();
          }}
        >
          <Dialog.Title className="confirm-title">
            <Icon size={18} aria-hidden />
            {label}
          </Dialog.Title>
          <div className="confirm-body">
            <Dialog.Description asChild>
              <pre className="confirm-box confirm-call" tabIndex={0}>
                {request?.formatted ?? ''}
              </pre>
            </Dialog.Description>
            {request !== null && (request.target !== '' || outside) && (
              <p className="confirm-target">
                {request.target !== '' && (
                  <>
                    <span className="confirm-target-label">{tr('confirm.path')}</span> <code>{request.target}</code>
                  </>
                )}
                {outside && <span className="confirm-badge">{tr('confirm.outside')}</span>}
              </p>
            )}
            {request !== null && <Warnings request={request} t={tr} />}
            {request?.detail && <Detail detail={request.detail} t={tr} />}
            {request !== null &&
              offered.map((grant) => (
                <label key={grant} className="confirm-offer">
                  <input type="checkbox" checked={ticked.includes(grant)} onChange={(e) => tick(grant, e.target.checked)} />
                  <span>{grantText(tr, request, grant)}</span>
                </label>
              ))}
          </div>
          <div className="confirm-actions">
            <button ref={denyButton} type="button" className="button" onClick={() => void confirm(false)}>
              {tr('confirm.deny')}
            </button>
            <button type="button" className="button primary" onClick={() => void confirm(true, chosenGrant(offered, ticked))}>
              {tr('confirm.allow')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
