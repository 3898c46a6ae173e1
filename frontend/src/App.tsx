// A first page over the bridge: the project list with the active project marked.
import { useEffect, useState } from 'react';

import { call, transport } from './backend';

interface Project {
  id: string;
  name: string;
  directory?: string;
}

type State =
  | { kind: 'loading' }
  | { kind: 'failed'; message: string }
  | { kind: 'ready'; projects: Project[]; activeId: string };

async function load(): Promise<State> {
  const [projects, active] = await Promise.all([
    call<Project[] | null>('ListProjects'),
    call<Project>('GetActiveProject'),
  ]);
  return { kind: 'ready', projects: projects ?? [], activeId: active.id };
}

export function App() {
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    let live = true;
    load().then(
      (next) => live && setState(next),
      (err: unknown) =>
        live && setState({ kind: 'failed', message: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="shell">
      <header className="shell-header">
        <h1>Orvex</h1>
        <span className="transport">{transport()}</span>
      </header>
      <section className="panel">
        <h2>Проекты</h2>
        {state.kind === 'loading' && <p className="muted">Загрузка...</p>}
        {state.kind === 'failed' && (
          <p className="error" role="alert">
            {state.message}
          </p>
        )}
        {state.kind === 'ready' && (
          <ul className="projects">
            {state.projects.map((p) => {
              const active = p.id === state.activeId;
              return (
                <li key={p.id} className={active ? 'project active' : 'project'} aria-current={active || undefined}>
                  <span className="name">{p.name}</span>
                  {p.directory && <span className="directory">{p.directory}</span>}
                  {active && <span className="badge">активный</span>}
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </main>
  );
}
