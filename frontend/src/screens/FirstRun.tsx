// The first-run screen: the slides on one side, the language choice and the provider cards on
// the other. The rules live in firstRun.ts; this renders them and keeps the typed values.
import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { Language, Translate } from '../i18n';
import { useAppStore } from '../state/context';
import {
  canStart,
  catalogFrom,
  initialCards,
  providerDescription,
  saveBootstrap,
  saveFailureText,
  storeLanguage,
  updateCard,
  type CatalogProvider,
  type ProviderCard,
} from './firstRun';

const slides = ['providers', 'agent', 'security', 'projects'] as const;
const slideMs = 7000;
const restartDelayMs = 900;

function Slides() {
  const { t } = useTranslation();
  const [index, setIndex] = useState(0);
  useEffect(() => {
    const handle = setTimeout(() => setIndex((i) => (i + 1) % slides.length), slideMs);
    return () => clearTimeout(handle);
  }, [index]);
  const slide = slides[index] ?? 'providers';
  return (
    <section className="slides" aria-roledescription="carousel">
      <div className="slide" aria-live="polite">
        <h1>
          {t(`bootstrap.slides.${slide}.title1`)}
          <br />
          <span className="accent">{t(`bootstrap.slides.${slide}.title2`)}</span>
        </h1>
        <p>{t(`bootstrap.slides.${slide}.text`)}</p>
      </div>
      <div className="slide-dots">
        {slides.map((s, i) => (
          <button
            key={s}
            type="button"
            className={i === index ? 'dot active' : 'dot'}
            aria-label={`${t(`bootstrap.slides.${s}.title1`)} ${t(`bootstrap.slides.${s}.title2`)}`}
            aria-current={i === index || undefined}
            onClick={() => setIndex(i)}
          />
        ))}
      </div>
    </section>
  );
}

function Card({
  provider,
  card,
  t,
  onChange,
}: {
  provider: CatalogProvider;
  card: ProviderCard;
  t: Translate;
  onChange: (patch: Partial<Omit<ProviderCard, 'id'>>) => void;
}) {
  const field = (name: string) => `bootstrap-${provider.id}-${name}`;
  return (
    <li className={card.open ? 'provider-card open' : 'provider-card'}>
      <button type="button" className="provider-head" aria-expanded={card.open} aria-controls={field('fields')} onClick={() => onChange({ open: !card.open })}>
        <span className="name">{provider.name}</span>
        <span className="muted">{providerDescription(t, provider)}</span>
      </button>
      {card.open && (
        <div className="provider-fields" id={field('fields')}>
          <label htmlFor={field('name')}>{t('bootstrap.name')}</label>
          <input id={field('name')} value={card.name} onChange={(e) => onChange({ name: e.target.value })} autoComplete="off" />
          <label htmlFor={field('key')}>{t('bootstrap.key')}</label>
          <input
            id={field('key')}
            type="password"
            value={card.apiKey}
            onChange={(e) => onChange({ apiKey: e.target.value })}
            autoComplete="off"
            autoFocus
            aria-describedby={provider.api_key_env ? field('env') : undefined}
          />
          {provider.api_key_env && (
            <p className="hint" id={field('env')}>
              {t('bootstrap.envVar')}
              <code>{provider.api_key_env}</code>
            </p>
          )}
          {provider.id === 'sber' && <p className="hint">{t('settings.providers.sberHint')}</p>}
          <label htmlFor={field('endpoint')}>{t('bootstrap.endpoint')}</label>
          <input id={field('endpoint')} value={card.endpoint} onChange={(e) => onChange({ endpoint: e.target.value })} autoComplete="off" />
        </div>
      )}
    </li>
  );
}

export function FirstRun({
  language,
  onLanguage,
  onDone,
}: {
  language: Language;
  onLanguage: (language: Language) => void;
  onDone: () => void;
}) {
  const { t: rawT } = useTranslation();
  const store = useAppStore();
  const t: Translate = (key, options) => String(rawT(key, options ?? {}));
  const [catalog, setCatalog] = useState<CatalogProvider[]>([]);
  const [cards, setCards] = useState<ProviderCard[]>([]);
  const [chosen, setChosen] = useState<Language | null>(null);
  const [saving, setSaving] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    store.getState().catalogProviders().then(
      (value) => {
        if (!live) return;
        const parsed = catalogFrom(value);
        setCatalog(parsed);
        setCards(initialCards(parsed));
      },
      (err: unknown) => live && setError(err instanceof Error ? err.message : String(err)),
    );
    return () => {
      live = false;
    };
  }, [store]);

  useEffect(() => {
    if (!done) return;
    const handle = setTimeout(onDone, restartDelayMs);
    return () => clearTimeout(handle);
  }, [done, onDone]);

  const chooseLanguage = (next: Language): void => {
    setChosen(next);
    onLanguage(next);
    void storeLanguage(store.getState(), next).then((ok) => ok || console.error('storing the language failed'));
  };

  const submit = async (event: FormEvent): Promise<void> => {
    event.preventDefault();
    if (!canStart(cards, saving) || done) return;
    setSaving(true);
    setError('');
    try {
      const outcome = await saveBootstrap(store.getState(), t, cards, chosen);
      if (outcome.ok) setDone(true);
      else setError(outcome.message);
    } catch (err) {
      setError(saveFailureText(t, err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <main className="first-run">
      <Slides />
      <form className="setup" onSubmit={(e) => void submit(e)} noValidate>
        <div className="languages" role="group" aria-label={t('settings.general.language')}>
          {(['ru', 'en'] as const).map((l) => (
            <button key={l} type="button" className={l === language ? 'chip active' : 'chip'} aria-pressed={l === language} onClick={() => chooseLanguage(l)}>
              {t(`settings.general.languages.${l}`)}
            </button>
          ))}
        </div>
        <h2 className="setup-title">{t('bootstrap.connect')}</h2>
        <p className="muted">{t('bootstrap.connectHint')}</p>
        <ul className="provider-cards">
          {catalog.map((p) => {
            const card = cards.find((c) => c.id === p.id);
            return card ? <Card key={p.id} provider={p} card={card} t={t} onChange={(patch) => setCards((cs) => updateCard(cs, p.id, patch))} /> : null;
          })}
        </ul>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        {done && (
          <p className="success" role="status">
            {t('bootstrap.done')}
          </p>
        )}
        <button type="submit" className="button primary wide" disabled={!canStart(cards, saving) || done}>
          {saving ? t('bootstrap.saving') : t('bootstrap.start')}
        </button>
      </form>
    </main>
  );
}
