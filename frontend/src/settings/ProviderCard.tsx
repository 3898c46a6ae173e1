// One configured provider: its state, key hint and endpoint, the connection test, the on/off
// switch, removal (asked first), the edit form and, while it is on, its models.
import { Pencil, Trash2 } from 'lucide-react';
import { Switch } from 'radix-ui';
import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { useAppStore } from '../state/context';
import type { ProviderChange } from '../state/store';
import { ProviderModels } from './ProviderModels';
import { failureText, keyLabelKey, providerPatch, type ProviderCardData } from './settings';

interface ProviderCardProps {
  card: ProviderCardData;
  version: number;
  onChanged: () => Promise<void>;
}

type TestState = { kind: 'idle' } | { kind: 'testing' } | { kind: 'ok' } | { kind: 'failed'; text: string };

export function ProviderCard({ card, version, onChanged }: ProviderCardProps) {
  const { t } = useTranslation();
  const store = useAppStore();
  const [test, setTest] = useState<TestState>({ kind: 'idle' });
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [editing, setEditing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  // Runs one change; a failure stays on the card and the card stays usable.
  const change = async (method: ProviderChange, args: unknown[]): Promise<boolean> => {
    setBusy(true);
    setError('');
    try {
      await store.getState().changeProvider(method, args);
    } catch (err) {
      setError(failureText(err, t('settings.providers.failed')));
      return false;
    } finally {
      setBusy(false);
    }
    await onChanged();
    return true;
  };

  const runTest = async (): Promise<void> => {
    setTest({ kind: 'testing' });
    try {
      const answer = await store.getState().testProvider(card.id);
      const text = typeof answer === 'string' ? answer : '';
      setTest(text === '' ? { kind: 'ok' } : { kind: 'failed', text });
    } catch (err) {
      setTest({ kind: 'failed', text: failureText(err, t('settings.providers.failed')) });
    }
  };

  const stateText = card.enabled ? t('settings.providers.enabled') : t('settings.providers.disabled');

  return (
    <article className="settings-card provider-card-settings" aria-label={card.name}>
      <div className="settings-card-head">
        <div className="settings-card-heading">
          <h3 className="settings-card-title">{card.name}</h3>
          <span className={card.enabled ? 'settings-badge on' : 'settings-badge'}>{stateText}</span>
        </div>
        <Switch.Root
          className="settings-switch"
          checked={card.enabled}
          disabled={busy}
          aria-label={`${card.name}: ${stateText}`}
          onCheckedChange={(on) => void change('ToggleProvider', [card.id, on])}
        >
          <Switch.Thumb className="settings-switch-thumb" />
        </Switch.Root>
      </div>
      <dl className="settings-facts">
        <dt>{t(keyLabelKey(card.id))}</dt>
        <dd className={card.keyHint !== '' ? 'settings-mono' : 'settings-muted'}>{card.keyHint !== '' ? card.keyHint : t('settings.providers.noKey')}</dd>
        <dt>{t('settings.providers.endpoint')}</dt>
        <dd className="settings-mono">{card.endpoint}</dd>
      </dl>
      <div className="settings-buttons">
        <button type="button" className="button small" disabled={test.kind === 'testing'} onClick={() => void runTest()}>
          {test.kind === 'testing' ? t('settings.providers.testing') : t('settings.providers.test')}
        </button>
        <button type="button" className="button small" aria-expanded={editing} onClick={() => setEditing((v) => !v)}>
          <Pencil size={14} aria-hidden />
          {t('settings.providers.edit')}
        </button>
        {confirmRemove ? (
          <span className="settings-inline-confirm" role="group" aria-label={t('settings.providers.removeConfirm')}>
            <span>{t('settings.providers.removeConfirm')}</span>
            <button type="button" className="button small danger" disabled={busy} onClick={() => void change('RemoveProvider', [card.id])}>
              {t('settings.providers.yes')}
            </button>
            <button type="button" className="button small" onClick={() => setConfirmRemove(false)}>
              {t('settings.providers.no')}
            </button>
          </span>
        ) : (
          <button type="button" className="button small" onClick={() => setConfirmRemove(true)}>
            <Trash2 size={14} aria-hidden />
            {t('settings.providers.remove')}
          </button>
        )}
      </div>
      {test.kind === 'ok' && (
        <p className="settings-success" role="status">
          {t('settings.providers.testOk')}
        </p>
      )}
      {test.kind === 'failed' && (
        <p className="settings-error" role="alert">
          {test.text}
        </p>
      )}
      {error !== '' && (
        <p className="settings-error" role="alert">
          {error}
        </p>
      )}
      {editing && (
        <EditForm
          card={card}
          busy={busy}
          onSave={async (patch) => {
            if (await change('UpdateProvider', [card.id, JSON.stringify(patch)])) setEditing(false);
          }}
        />
      )}
      {card.enabled && <ProviderModels providerId={card.id} version={version} />}
    </article>
  );
}

interface EditFormProps {
  card: ProviderCardData;
  busy: boolean;
  onSave: (patch: NonNullable<ReturnType<typeof providerPatch>>) => Promise<void>;
}

function EditForm({ card, busy, onSave }: EditFormProps) {
  const { t } = useTranslation();
  const [name, setName] = useState(card.name);
  const [endpoint, setEndpoint] = useState(card.endpoint);
  const [apiKey, setApiKey] = useState('');
  const patch = providerPatch(card, { name, endpoint, apiKey });
  const label = t(keyLabelKey(card.id));

  const submit = (e: FormEvent): void => {
    e.preventDefault();
    if (patch) void onSave(patch);
  };

  return (
    <form className="settings-form" onSubmit={submit} aria-label={t('settings.providers.connection')}>
      <h4 className="settings-subtitle">{t('settings.providers.connection')}</h4>
      <label className="settings-field">
        <span>{t('settings.providers.name')}</span>
        <input type="text" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="settings-field">
        <span>{t('settings.providers.endpoint')}</span>
        <input type="text" value={endpoint} onChange={(e) => setEndpoint(e.target.value)} />
      </label>
      <label className="settings-field">
        <span>{label}</span>
        <input
          type="password"
          autoComplete="off"
          placeholder={t('settings.providers.newKey', { label })}
          value={apiKey}
          onChange={(e) => setApiKey(e.target.value)}
        />
      </label>
      {card.id === 'sber' && <p className="settings-hint">{t('settings.providers.sberHint')}</p>}
      <div className="settings-buttons">
        <button type="submit" className="button primary small" disabled={busy || patch === null}>
          {t('settings.providers.save')}
        </button>
      </div>
    </form>
  );
}
