// The MCP servers with their state and a connect or disconnect button each: the small list over
// the side panel's buttons ("popover") and the settings tab ("page"). Reads the store's list;
// the store refreshes it on "mcp:connected", this refreshes it on opening and on request.
import { RefreshCw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { useApp, useAppStore } from '../../state/context';
import './side.css';

export interface McpListProps {
  variant: 'popover' | 'page';
}

export function McpList({ variant }: McpListProps) {
  const { t } = useTranslation();
  const store = useAppStore();
  const servers = useApp((s) => s.mcp);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    void store.getState().refreshMcp();
  }, [store]);

  const toggle = async (name: string, connect: boolean): Promise<void> => {
    setBusy(name);
    try {
      await store.getState().setMcpConnected(name, connect);
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className={`mcp-list mcp-list-${variant}`}>
      <div className="mcp-list-head">
        {variant === 'page' ? <p className="muted">{t('mcp.description')}</p> : <span className="mcp-list-title">{t('sidebar.mcp')}</span>}
        <button type="button" className="icon-button" aria-label={t('mcp.refresh')} title={t('mcp.refresh')} onClick={() => void store.getState().refreshMcp()}>
          <RefreshCw size={14} aria-hidden />
        </button>
      </div>
      {servers.length === 0 ? (
        <div className="mcp-empty muted">
          <p>{t('mcp.none')}</p>
          {variant === 'page' && (
            <p>
              {t('mcp.addServersIn')} <code>.orvex/mcp.json</code>
            </p>
          )}
        </div>
      ) : (
        <ul className="mcp-servers">
          {servers.map((server) => (
            <li key={server.name} className="mcp-server">
              <span className={server.connected ? 'mcp-dot connected' : 'mcp-dot'} aria-hidden />
              <span className="mcp-name" title={server.name}>
                {server.name}
              </span>
              {server.connected && <span className="mcp-tools muted">{t('mcp.tools', { count: server.toolCount })}</span>}
              <button
                type="button"
                className="button small"
                disabled={busy === server.name}
                onClick={() => void toggle(server.name, !server.connected)}
              >
                {server.connected ? t('mcp.disconnect') : t('mcp.connect')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
