// The start-up placeholder shown while the first snapshot is on its way.
import { useTranslation } from 'react-i18next';

export function Loading() {
  const { t } = useTranslation();
  return (
    <main className="center-screen" aria-busy="true">
      <p className="muted" role="status">
        {t('app.loading')}
      </p>
    </main>
  );
}
