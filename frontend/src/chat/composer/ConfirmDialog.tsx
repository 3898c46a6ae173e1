// Asks the user whether a tool call may run. Open while the store holds a pending confirmation;
// every way of closing it other than "Разрешить" denies. The first focus lands on "Отклонить", so
// a key meant for the composer when the dialog pops up can never approve a command.
import { Dialog } from 'radix-ui';
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { toolLabel } from '../../lib/tools';
import { toolIcon } from '../toolIcons';
import { useApp } from '../../state/context';
import type { ConfirmRequest } from '../../state/types';
import './composer.css';

export function ConfirmDialog() {
  const { t } = useTranslation();
  const request = useApp((s) => s.pendingConfirm);
  const autoApproved = useApp((s) => s.autoApproved);
  const confirm = useApp((s) => s.confirm);
  // The tick belongs to the request it was given for: a new request starts unticked, so one
  // "don't ask" never carries over to another tool.
  const [ticked, setTicked] = useState<{ request: ConfirmRequest | null }>({ request: null });
  const remember = request !== null && ticked.request === request;
  const denyButton = useRef<HTMLButtonElement>(null);

  const name = request?.name ?? '';
  const Icon = toolIcon(name);
  const label = toolLabel((key, options) => String(t(key, options ?? {})), name);
  const canRemember = request !== null && !autoApproved.includes(name);

  return (
    <Dialog.Root
      open={request !== null}
      onOpenChange={(open) => {
        if (!open) void confirm(false);
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="confirm-overlay" />
        <Dialog.Content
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
          <Dialog.Description asChild>
            <pre className="confirm-call" tabIndex={0}>
              {request?.formatted ?? ''}
            </pre>
          </Dialog.Description>
          {canRemember && (
            <label className="confirm-remember">
              <input type="checkbox" checked={remember} onChange={(e) => setTicked({ request: e.target.checked ? request : null })} />
              {t('confirm.dontAsk')}
            </label>
          )}
          <div className="confirm-actions">
            <button ref={denyButton} type="button" className="button" onClick={() => void confirm(false)}>
              {t('confirm.deny')}
            </button>
            <button type="button" className="button primary" onClick={() => void confirm(true, canRemember && remember)}>
              {t('confirm.allow')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
