// The start-up failure screen, and the boundary that shows it for a rendering failure with the
// error's message and stack.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

export function StartupError({ onRetry, message, stack }: { onRetry: () => void; message?: string; stack?: string }) {
  const { t } = useTranslation();
  return (
    <main className="center-screen">
      <section className="panel startup-error" role="alert" aria-labelledby="startup-error-title">
        <h1 id="startup-error-title">{t('app.startupError.title')}</h1>
        <p>{message ?? t('app.startupError.text')}</p>
        {stack && <pre className="stack">{stack}</pre>}
        <button type="button" className="button primary" onClick={onRetry} autoFocus>
          {t('app.startupError.retry')}
        </button>
      </section>
    </main>
  );
}

interface BoundaryProps {
  onRetry: () => void;
  children: ReactNode;
}

export class ErrorBoundary extends Component<BoundaryProps, { error: Error | null }> {
  override state: { error: Error | null } = { error: null };

  static getDerivedStateFromError(error: unknown): { error: Error } {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('render failed:', error, info.componentStack);
  }

  private retry = (): void => {
    this.setState({ error: null });
    this.props.onRetry();
  };

  override render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    return <StartupError onRetry={this.retry} message={error.message || String(error)} {...(error.stack ? { stack: error.stack } : {})} />;
  }
}
