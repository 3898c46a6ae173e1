// The models of one enabled provider: refresh from the service, an on/off switch each and an
// editor for the shown name, context size and reasoning flag. Every change reloads the list here
// and the store's list of available models, which the model selector shows.
import { SlidersHorizontal } from 'lucide-react';
import { Switch } from 'radix-ui';
import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { modelName } from '../chat/top/topBar';
import { useAppStore } from '../state/context';
import type { ProviderChange } from '../state/store';
import type { ModelInfo } from '../state/types';
import { failureText, modelMetaForm, modelMetaPatch, type ModelMetaForm } from './settings';

interface ProviderModelsProps {
  providerId: string;
  version: number; // a new value reloads the list
}

export function ProviderModels({ providerId, version }: ProviderModelsProps) {
  const { t } = useTranslation();
  const store = useAppStore();
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [refreshing, setRefreshing] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [error, setError] = useState('');

  const load = useCallback(async () => {
    try {
      setModels(await store.getState().providerModels(providerId));
    } catch (err) {
      setError(failureText(err, t('settings.providers.failed')));
    }
  }, [store, providerId, t]);

  useEffect(() => {
    void load();
  }, [load, version]);

  const refresh = async (): Promise<void> => {
    setRefreshing(true);
    setError('');
    try {
      setModels(await store.getState().providerModels(providerId, true));
      await store.getState().loadModels();
    } catch (err) {
      setError(failureText(err, t('settings.providers.failed')));
    } finally {
      setRefreshing(false);
    }
  };

  // A change to one model; answers whether it was made.
  const change = async (method: ProviderChange, args: unknown[]): Promise<boolean> => {
    setError('');
    try {
      await store.getState().changeProvider(method, args);
    } catch (err) {
      setError(failureText(err, t('settings.providers.failed')));
      return false;
    }
    await load();
    await store.getState().loadModels();
    return true;
  };

  return (
    <section className="settings-models" aria-label={t('settings.providers.models')}>
      <div className="settings-models-head">
        <h4 className="settings-subtitle">{t('settings.providers.models')}</h4>
        <button type="button" className="button small" disabled={refreshing} onClick={() => void refresh()}>
          {refreshing ? t('settings.providers.refreshing') : t('settings.providers.refreshModels')}
        </button>
      </div>
      {error !== '' && (
        <p className="settings-error" role="alert">
          {error}
        </p>
      )}
      {models.length === 0 ? (
        <p className="settings-muted">{t('settings.providers.noModels')}</p>
      ) : (
        <ul className="settings-model-list">
          {models.map((m) => {
            const name = modelName(m);
            return (
              <li key={m.id} className="settings-model-row">
                <div className="settings-model-line">
                  <Switch.Root
                    className="settings-switch"
                    checked={m.enabled}
                    aria-label={name}
                    onCheckedChange={(on) => void change('SetProviderModelEnabled', [providerId, m.id, on])}
                  >
                    <Switch.Thumb className="settings-switch-thumb" />
                  </Switch.Root>
                  <span className="settings-model-name" title={m.id}>
                    {name}
                  </span>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={t('settings.providers.modelSettings', { name })}
                    title={t('settings.providers.modelSettings', { name })}
                    aria-expanded={editing === m.id}
                    onClick={() => setEditing((current) => (current === m.id ? null : m.id))}
                  >
                    <SlidersHorizontal size={15} aria-hidden />
                  </button>
                </div>
                {editing === m.id && (
                  <ModelEditor
                    model={m}
                    onSave={async (patch) => {
                      if (await change('UpdateModelConfig', [providerId, m.id, JSON.stringify(patch)])) setEditing(null);
                    }}
                  />
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

interface ModelEditorProps {
  model: ModelInfo;
  onSave: (patch: Exclude<ReturnType<typeof modelMetaPatch>, 'invalid' | null>) => Promise<void>;
}

function ModelEditor({ model, onSave }: ModelEditorProps) {
  const { t } = useTranslation();
  const [form, setForm] = useState<ModelMetaForm>(() => modelMetaForm(model));
  const patch = modelMetaPatch(model, form);

  const submit = (e: FormEvent): void => {
    e.preventDefault();
    if (patch !== null && patch !== 'invalid') void onSave(patch);
  };

  return (
    <form className="settings-form settings-model-editor" onSubmit={submit}>
      <label className="settings-field">
        <span>{t('settings.providers.displayName')}</span>
        <input
          type="text"
          value={form.displayName}
          placeholder={model.name}
          onChange={(e) => setForm({ ...form, displayName: e.target.value })}
        />
      </label>
      <label className="settings-field">
        <span>{t('settings.providers.contextWindow')}</span>
        <input
          type="text"
          inputMode="numeric"
          value={form.context}
          placeholder={String(model.context_window)}
          aria-invalid={patch === 'invalid'}
          onChange={(e) => setForm({ ...form, context: e.target.value })}
        />
      </label>
      {patch === 'invalid' && (
        <p className="settings-error" role="alert">
          {t('settings.providers.invalidContext')}
        </p>
      )}
      <label className="settings-check">
        <input type="checkbox" checked={form.canReason} onChange={(e) => setForm({ ...form, canReason: e.target.checked })} />
        <span>{t('settings.providers.reasoning')}</span>
      </label>
      <div className="settings-buttons">
        <button type="submit" className="button primary small" disabled={patch === null || patch === 'invalid'}>
          {t('settings.providers.save')}
        </button>
      </div>
    </form>
  );
}
