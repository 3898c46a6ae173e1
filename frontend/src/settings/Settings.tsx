// The settings view: a header with the way back to the chat and four tabs (providers, models,
// general, MCP). Each tab loads what it shows when it opens, so a tab never shows stale data
// after another tab changed something.
import { X } from 'lucide-react';
import { Tabs } from 'radix-ui';
import { useTranslation } from 'react-i18next';

import { McpList } from '../chat/side/McpList';
import { useAppStore } from '../state/context';
import { GeneralTab } from './GeneralTab';
import { ModelsTab } from './ModelsTab';
import { ProvidersTab } from './ProvidersTab';
import './settings.css';

const tabs = ['providers', 'models', 'general', 'mcp'] as const;

export function Settings() {
  const { t } = useTranslation();
  const store = useAppStore();

  return (
    <section className="settings view" aria-labelledby="settings-title">
      <header className="settings-head view-head">
        <h1 id="settings-title">{t('settings.title')}</h1>
        <button
          type="button"
          className="icon-button"
          aria-label={t('settings.close')}
          title={t('settings.close')}
          onClick={() => store.getState().setView('chat')}
        >
          <X size={18} aria-hidden />
        </button>
      </header>
      <Tabs.Root className="settings-tabs" defaultValue="providers">
        <Tabs.List className="settings-tab-list" aria-label={t('settings.title')}>
          {tabs.map((tab) => (
            <Tabs.Trigger key={tab} value={tab} className="settings-tab">
              {t(`settings.tabs.${tab}`)}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
        <div className="settings-body">
          <Tabs.Content value="providers" className="settings-content">
            <ProvidersTab />
          </Tabs.Content>
          <Tabs.Content value="models" className="settings-content">
            <ModelsTab />
          </Tabs.Content>
          <Tabs.Content value="general" className="settings-content">
            <GeneralTab />
          </Tabs.Content>
          <Tabs.Content value="mcp" className="settings-content">
            <h2 className="settings-section-title">{t('settings.tabs.mcp')}</h2>
            <McpList variant="page" />
          </Tabs.Content>
        </div>
      </Tabs.Root>
    </section>
  );
}
