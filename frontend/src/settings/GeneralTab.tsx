// The general tab: theme, interface language and the agent's debug mode. The theme lives in the
// page; the language and debug mode are applied at once and stored in the configuration.
import { Switch } from 'radix-ui';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { useApp, useAppStore } from '../state/context';
import { useTheme } from '../theme/context';
import { themeModes } from '../theme/theme';
import { failureText } from './settings';

const languages = ['ru', 'en'] as const;

export function GeneralTab() {
  const { t, i18n } = useTranslation();
  const store = useAppStore();
  const theme = useTheme();
  const debugMode = useApp((s) => s.debugMode);
  const [error, setError] = useState('');

  const saveConfig = async (patch: Record<string, unknown>): Promise<void> => {
    try {
      await store.getState().saveConfig(patch);
    } catch (err) {
      setError(failureText(err, t('settings.providers.failed')));
    }
  };

  const chooseLanguage = (locale: string): void => {
    setError('');
    store.setState({ locale });
    void saveConfig({ locale });
  };

  const setDebug = async (on: boolean): Promise<void> => {
    setError('');
    const { debugMode: wasDebug, devTools: hadTools, debugPanelOpen: wasOpen } = store.getState();
    // Turning it off also closes the panel, whose button goes away with the developer tools.
    store.setState(on ? { debugMode: true, devTools: true } : { debugMode: false, devTools: false, debugPanelOpen: false });
    try {
      await store.getState().applyDebugMode(on);
    } catch (err) {
      // The agent did not switch: the switch must not claim it did.
      store.setState({ debugMode: wasDebug, devTools: hadTools, debugPanelOpen: wasOpen });
      setError(failureText(err, t('settings.providers.failed')));
      return;
    }
    await saveConfig({ debug: on });
  };

  return (
    <div className="settings-general">
      <h2 className="settings-section-title">{t('settings.general.title')}</h2>
      {error !== '' && (
        <p className="settings-error" role="alert">
          {error}
        </p>
      )}
      {theme && (
        <fieldset className="settings-group">
          <legend>{t('settings.general.theme')}</legend>
          <div className="settings-chips">
            {themeModes.map((mode) => (
              <label key={mode} className={theme.mode === mode ? 'settings-chip active' : 'settings-chip'}>
                <input type="radio" name="settings-theme" value={mode} checked={theme.mode === mode} onChange={() => theme.setMode(mode)} />
                {t(`settings.general.themes.${mode}`)}
              </label>
            ))}
          </div>
        </fieldset>
      )}
      <fieldset className="settings-group">
        <legend>{t('settings.general.language')}</legend>
        <p className="settings-muted">{t('settings.general.languageHint')}</p>
        <div className="settings-chips">
          {languages.map((language) => (
            <label key={language} className={i18n.language === language ? 'settings-chip active' : 'settings-chip'}>
              <input
                type="radio"
                name="settings-language"
                value={language}
                checked={i18n.language === language}
                onChange={() => chooseLanguage(language)}
              />
              {t(`settings.general.languages.${language}`)}
            </label>
          ))}
        </div>
      </fieldset>
      <fieldset className="settings-group">
        <legend>{t('settings.general.agent')}</legend>
        <div className="settings-toggle-row">
          <div>
            <div id="settings-debug-label">{t('settings.general.debugMode')}</div>
            <div id="settings-debug-hint" className="settings-muted">
              {t('settings.general.debugModeHint')}
            </div>
          </div>
          <Switch.Root
            className="settings-switch"
            checked={debugMode}
            aria-labelledby="settings-debug-label"
            aria-describedby="settings-debug-hint"
            onCheckedChange={(on) => void setDebug(on)}
          >
            <Switch.Thumb className="settings-switch-thumb" />
          </Switch.Root>
        </div>
      </fieldset>
    </div>
  );
}
