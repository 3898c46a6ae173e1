// The models tab: the current default model and every available model by provider; choosing one
// makes it the current model and the default for new chats.
import { Brain, Check, Search } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { contextThousands, modelName } from '../chat/top/topBar';
import { useApp, useAppStore } from '../state/context';
import { filterModels, groupByProvider, modelSummary, needsSearch } from './settings';

export function ModelsTab() {
  const { t } = useTranslation();
  const store = useAppStore();
  const models = useApp((s) => s.models);
  const current = useApp((s) => s.currentModel);
  const [query, setQuery] = useState('');

  useEffect(() => {
    void store.getState().loadModels();
  }, [store]);

  const summary = modelSummary(models, current);
  const searching = needsSearch(models);
  const groups = useMemo(() => groupByProvider(searching ? filterModels(models, query) : models), [models, query, searching]);

  return (
    <div className="settings-models-tab">
      <h2 className="settings-section-title">{t('settings.models.default')}</h2>
      <p className="settings-muted">{t('settings.models.defaultHint')}</p>
      {models.length === 0 ? (
        <p className="settings-muted">{t('settings.models.none')}</p>
      ) : (
        <>
          {summary && (
            <div className="settings-card settings-current-model">
              <div className="settings-current-name">{summary.name}</div>
              <div className="settings-current-meta">
                <span>{summary.provider}</span>
                {summary.contextK > 0 && <span>{t('settings.models.context', { value: summary.contextK })}</span>}
                {summary.canReason && (
                  <span className="settings-badge on">
                    <Brain size={12} aria-hidden />
                    {t('settings.models.reasoning')}
                  </span>
                )}
              </div>
            </div>
          )}
          {searching && (
            <label className="settings-search">
              <Search size={15} aria-hidden />
              <input
                type="search"
                value={query}
                placeholder={t('settings.models.search')}
                aria-label={t('settings.models.search')}
                onChange={(e) => setQuery(e.target.value)}
              />
            </label>
          )}
          {groups.length === 0 && <p className="settings-muted">{t('settings.models.nothingFound')}</p>}
          {groups.map((group) => (
            <section key={group.provider} className="settings-model-group" aria-label={group.provider}>
              <h3 className="settings-group-title">{group.provider}</h3>
              <ul className="settings-choice-list">
                {group.models.map((m) => {
                  const chosen = m.id === current;
                  const k = contextThousands(m);
                  return (
                    <li key={m.id}>
                      <button
                        type="button"
                        className={chosen ? 'settings-choice chosen' : 'settings-choice'}
                        aria-pressed={chosen}
                        onClick={() => void store.getState().setModel(m.id, true)}
                      >
                        <span className="settings-choice-name">{modelName(m)}</span>
                        {k > 0 && <span className="settings-muted">{t('settings.models.context', { value: k })}</span>}
                        {m.can_reason && (
                          <span className="settings-reason" role="img" aria-label={t('settings.models.reasoning')} title={t('settings.models.reasoning')}>
                            <Brain size={14} aria-hidden />
                          </span>
                        )}
                        {chosen && <Check size={15} aria-hidden className="settings-choice-check" />}
                      </button>
                    </li>
                  );
                })}
              </ul>
            </section>
          ))}
        </>
      )}
    </div>
  );
}
