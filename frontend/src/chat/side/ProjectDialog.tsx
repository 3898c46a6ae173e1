// The new and edit project dialogs. The folder chooser is the back end's; where it does not exist
// (browser mode) the directory is typed. The caller's submit resolves to an error text on
// failure, which keeps the dialog open with what was typed.
import { Folder, X } from 'lucide-react';
import { Dialog } from 'radix-ui';
import { useState, type FormEvent, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { useAppStore } from '../../state/context';
import type { Project } from '../../state/types';
import { canSubmitProject, chooserAnswer, chooserFailure, cleanFields, errorText, fieldsOf, type ProjectFields } from './sideLists';
import './side.css';

export interface ProjectDialogProps {
  project: Project | null; // null: a new project
  onSubmit: (fields: ProjectFields) => Promise<string | null>;
  onClose: () => void;
  chooserMissing?: boolean; // known from an earlier dialog: offer the text field at once
  onChooserMissing?: () => void;
}

export function ProjectDialog({ project, onSubmit, onClose, chooserMissing = false, onChooserMissing }: ProjectDialogProps) {
  const { t } = useTranslation();
  const store = useAppStore();
  const [fields, setFields] = useState<ProjectFields>(() => fieldsOf(project));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [typed, setTyped] = useState(chooserMissing);
  const editing = project !== null;
  const set = (patch: Partial<ProjectFields>): void => setFields((f) => ({ ...f, ...patch }));

  const choose = async (): Promise<void> => {
    let outcome;
    try {
      outcome = chooserAnswer(await store.getState().selectDirectory());
    } catch (err) {
      outcome = chooserFailure(err);
    }
    if (outcome.kind === 'chosen') set({ directory: outcome.path });
    else if (outcome.kind === 'unavailable') {
      setTyped(true);
      onChooserMissing?.();
    }
    else if (outcome.kind === 'failed') setError(outcome.message);
  };

  const submit = async (e?: FormEvent): Promise<void> => {
    e?.preventDefault();
    if (!canSubmitProject(fields, busy)) return;
    setBusy(true);
    setError(null);
    let failure: string | null;
    try {
      failure = await onSubmit(cleanFields(fields));
    } catch (err) {
      failure = errorText(err);
    }
    setBusy(false);
    if (failure === null) onClose();
    else setError(failure);
  };

  // Enter in the one-line fields submits; in the instructions it starts a new line.
  const onKeyDown = (e: KeyboardEvent<HTMLFormElement>): void => {
    if (e.key === 'Enter' && !e.shiftKey && !(e.target instanceof HTMLTextAreaElement) && !(e.target instanceof HTMLButtonElement)) {
      e.preventDefault();
      void submit();
    }
  };

  const submitText = editing ? t('projectDialog.save') : busy ? t('projectDialog.creating') : t('projectDialog.create');

  return (
    <Dialog.Root open onOpenChange={(open) => !open && !busy && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="side-overlay" />
        <Dialog.Content className="side-dialog" aria-describedby={undefined}>
          <Dialog.Title className="side-dialog-title">{editing ? t('projectDialog.editTitle') : t('projectDialog.createTitle')}</Dialog.Title>
          <form onSubmit={(e) => void submit(e)} onKeyDown={onKeyDown}>
            <label className="side-field">
              <span>{t('projectDialog.name')}</span>
              <input
                type="text"
                value={fields.name}
                placeholder={t('projectDialog.namePlaceholder')}
                autoFocus
                onChange={(e) => set({ name: e.target.value })}
              />
            </label>

            <div className="side-field">
              <span id="project-directory-label">{t('projectDialog.directory')}</span>
              <div className="directory-row">
                {typed ? (
                  <input
                    type="text"
                    aria-labelledby="project-directory-label"
                    value={fields.directory}
                    placeholder={t('projectDialog.noDirectory')}
                    spellCheck={false}
                    onChange={(e) => set({ directory: e.target.value })}
                  />
                ) : (
                  <span className={fields.directory === '' ? 'directory-value muted' : 'directory-value'} title={fields.directory}>
                    {fields.directory === '' ? t('projectDialog.noDirectory') : fields.directory}
                  </span>
                )}
                {fields.directory !== '' && (
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={t('projectDialog.clearDirectory')}
                    title={t('projectDialog.clearDirectory')}
                    onClick={() => set({ directory: '' })}
                  >
                    <X size={14} aria-hidden />
                  </button>
                )}
                {!typed && (
                  <button type="button" className="button small" onClick={() => void choose()}>
                    <Folder size={14} aria-hidden /> {t('projectDialog.chooseDirectory')}
                  </button>
                )}
              </div>
              {fields.directory.trim() === '' && <p className="side-hint muted">{t('projectDialog.noDirectoryHint')}</p>}
            </div>

            <label className="side-field">
              <span>{t('projectDialog.instructions')}</span>
              <textarea
                rows={4}
                value={fields.instructions}
                placeholder={t('projectDialog.instructionsPlaceholder')}
                onChange={(e) => set({ instructions: e.target.value })}
              />
            </label>

            <div className="side-field">
              <label className="side-check">
                <input
                  type="checkbox"
                  checked={fields.isolateCommands}
                  aria-describedby="project-isolate-hint"
                  onChange={(e) => set({ isolateCommands: e.target.checked })}
                />
                <span>{t('projectDialog.isolate')}</span>
              </label>
              <p id="project-isolate-hint" className="side-hint muted">
                {t('projectDialog.isolateHint')}
              </p>
            </div>

            {error !== null && (
              <p className="error" role="alert">
                {error}
              </p>
            )}

            <div className="side-dialog-buttons">
              <Dialog.Close asChild>
                <button type="button" className="button" disabled={busy}>
                  {t('projectDialog.cancel')}
                </button>
              </Dialog.Close>
              <button type="submit" className="button primary" disabled={!canSubmitProject(fields, busy)}>
                {submitText}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
