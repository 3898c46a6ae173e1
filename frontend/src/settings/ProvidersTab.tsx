// The providers tab: the configured providers as cards and the form that adds one from the
// catalog. Loads its three sources side by side; whatever loaded is shown, and what failed is
// named, so one failing call never empties the page.
import { useCallback, useEffect, useMemo, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { catalogFrom, type CatalogProvider } from '../screens/firstRun';
import { useAppStore } from '../state/context';
import { ProviderCard } from './ProviderCard';
import {
  addableProviders,
  failureText,
  keyLabelKey,
  loadFailureText,
  providerCards,
  type ConfigDTO,
  type LoadFailures,
  type ProviderStatus,
} from './settings';

interface Loaded {
  configured: ProviderStatus[] | null;
  config: ConfigDTO | null;
  catalog: CatalogProvider[];
  failed: LoadFailures;
}

const nothingFailed: LoadFailures = { configured: false, config: false, catalog: false };

export function ProvidersTab() {
  const { t } = useTranslation();
  const store = useAppStore();
  const [loaded, setLoaded] = useState<Loaded>({ configured: null, config: null, catalog: [], failed: nothingFailed });
  // Grows with every change, so the cards reload their model lists.
  const [version, setVersion] = useState(0);

  const load = useCallback(async () => {
    const s = store.getState();
    const [configured, config, catalog] = await Promise.allSettled([s.configuredProviders(), s.readConfig(), s.catalogProviders()]);
    setLoaded({
      configured: configured.status === 'fulfilled' ? ((configured.value as ProviderStatus[] | null) ?? []) : null,
      config: config.status === 'fulfilled' ? (config.value as ConfigDTO) : null,
      catalog: catalog.status === 'fulfilled' ? catalogFrom(catalog.value) : [],
      failed: { configured: configured.status === 'rejected', config: config.status === 'rejected', catalog: catalog.status === 'rejected' },
    });
  }, [store]);

  useEffect(() => {
    void load();
  }, [load]);

  const changed = useCallback(async () => {
    await load();
    setVersion((v) => v + 1);
    await store.getState().loadModels();
  }, [load, store]);

  const cards = useMemo(() => providerCards(loaded.configured, loaded.config), [loaded]);
  const failure = loadFailureText((key, options) => t(key, options ?? {}), loaded.failed);
  const configuredIds = useMemo(() => new Set(cards.map((c) => c.id)), [cards]);

  return (
    <div className="settings-providers">
      <h2 className="settings-section-title">{t('settings.tabs.providers')}</h2>
      <p className="settings-muted">{t('settings.providers.subtitle')}</p>
      {failure !== '' && (
        <p className="settings-error" role="alert">
          {failure}
        </p>
      )}
      <ul className="settings-cards">
        {cards.map((card) => (
          <li key={card.id}>
            <ProviderCard card={card} version={version} onChanged={changed} />
          </li>
        ))}
      </ul>
      <AddProvider catalog={addableProviders(loaded.catalog, configuredIds)} configuredIds={configuredIds} names={cards} onAdded={changed} />
    </div>
  );
}

interface AddProviderProps {
  catalog: CatalogProvider[];
  configuredIds: ReadonlySet<string>;
  names: { id: string; name: string }[];
  onAdded: () => Promise<void>;
}

function AddProvider({ catalog, configuredIds, names, onAdded }: AddProviderProps) {
  const { t } = useTranslation();
  const store = useAppStore();
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [endpoint, setEndpoint] = useState('');
  const [confirmReplace, setConfirmReplace] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const provider = catalog.find((p) => p.id === chosen) ?? catalog[0];

  const choose = (id: string): void => {
    setChosen(id);
    setEndpoint(catalog.find((p) => p.id === id)?.default_endpoint ?? '');
    setConfirmReplace(false);
    setError('');
  };

  const openForm = (): void => {
    setOpen(true);
    setApiKey('');
    setError('');
    setConfirmReplace(false);
    choose(catalog[0]?.id ?? '');
  };

  if (catalog.length === 0) return null;
  if (!open || !provider) {
    return (
      <button type="button" className="button" onClick={openForm}>
        {t('settings.providers.add')}
      </button>
    );
  }

  const add = async (): Promise<void> => {
    setBusy(true);
    setError('');
    try {
      await store.getState().addProvider(provider.id, apiKey.trim(), endpoint.trim());
      setOpen(false);
      setApiKey('');
      await onAdded();
    } catch (err) {
      setError(failureText(err, t('settings.providers.failed')));
    } finally {
      setBusy(false);
      setConfirmReplace(false);
    }
  };

  const submit = (e: FormEvent): void => {
    e.preventDefault();
    if (configuredIds.has(provider.id) && !confirmReplace) {
      setConfirmReplace(true);
      return;
    }
    void add();
  };

  const keyLabel = t(keyLabelKey(provider.id));
  const existingName = names.find((n) => n.id === provider.id)?.name ?? provider.name;

  return (
    <form className="settings-card settings-form" onSubmit={submit} aria-label={t('settings.providers.add')}>
      <h3 className="settings-card-title">{t('settings.providers.add')}</h3>
      <label className="settings-field">
        <span>{t('settings.providers.provider')}</span>
        <select value={provider.id} onChange={(e) => choose(e.target.value)}>
          {catalog.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <label className="settings-field">
        <span>{keyLabel}</span>
        <input type="password" autoComplete="off" value={apiKey} onChange={(e) => setApiKey(e.target.value)} />
      </label>
      {provider.api_key_env !== '' && <p className="settings-hint">{t('settings.providers.envNote', { env: provider.api_key_env })}</p>}
      {provider.id === 'sber' && <p className="settings-hint">{t('settings.providers.sberHint')}</p>}
      <label className="settings-field">
        <span>{t('settings.providers.endpoint')}</span>
        <input type="text" value={endpoint} onChange={(e) => setEndpoint(e.target.value)} />
      </label>
      {error !== '' && (
        <p className="settings-error" role="alert">
          {error}
        </p>
      )}
      {confirmReplace ? (
        <div className="settings-confirm" role="alert">
          <p>{t('settings.providers.replaceConfirm', { name: existingName })}</p>
          <div className="settings-buttons">
            <button type="submit" className="button primary small" disabled={busy}>
              {t('settings.providers.replace')}
            </button>
            <button type="button" className="button small" onClick={() => setConfirmReplace(false)}>
              {t('settings.providers.cancel')}
            </button>
          </div>
        </div>
      ) : (
        <div className="settings-buttons">
          <button type="submit" className="button primary small" disabled={busy}>
            {t('settings.providers.addSubmit')}
          </button>
          <button type="button" className="button small" onClick={() => setOpen(false)}>
            {t('settings.providers.cancel')}
          </button>
        </div>
      )}
    </form>
  );
}
