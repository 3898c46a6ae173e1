// The calls screens make for what they keep themselves rather than the store: provider settings,
// the debug dumps, the directory chooser and the first-run setup. Each answers the back end's
// result or rejects with its error, for the screen to show where it happened.
import type { Kit } from './kit';
import type { AppActions } from './store';
import type { ModelInfo } from './types';

// The changes a provider card or its model list makes.
export type ProviderChange = 'ToggleProvider' | 'RemoveProvider' | 'UpdateProvider' | 'SetProviderModelEnabled' | 'UpdateModelConfig';

export type DumpMethod = 'DumpContext' | 'DumpWorkingMemory' | 'DumpBlocks';

export interface ServiceActions {
  configuredProviders(): Promise<unknown>;
  readConfig(): Promise<unknown>;
  catalogProviders(): Promise<unknown>;
  addProvider(id: string, apiKey: string, endpoint: string): Promise<void>;
  changeProvider(change: ProviderChange, args: unknown[]): Promise<void>;
  // The answer names what failed; empty when the provider answered.
  testProvider(id: string): Promise<unknown>;
  // The provider's models as stored, or fetched from the provider again.
  providerModels(providerId: string, refresh?: boolean): Promise<ModelInfo[]>;
  saveConfig(patch: Record<string, unknown>): Promise<void>;
  applyDebugMode(on: boolean): Promise<void>;
  debugDump(method: DumpMethod): Promise<unknown>;
  selectDirectory(): Promise<unknown>;
  saveBootstrapConfig(payload: string): Promise<void>;
}

export function servicesSlice(kit: Kit): Pick<AppActions, keyof ServiceActions> {
  const { call } = kit;
  return {
    configuredProviders: () => call('GetConfiguredProviders'),
    readConfig: () => call('GetConfig'),
    catalogProviders: () => call('GetCatalogProviders'),
    async addProvider(id, apiKey, endpoint) {
      await call('AddProvider', [id, apiKey, endpoint]);
    },
    async changeProvider(change, args) {
      await call(change, args);
    },
    testProvider: (id) => call('TestProvider', [id]),
    async providerModels(providerId, refresh = false) {
      return (await call<ModelInfo[] | null>(refresh ? 'RefreshProviderModels' : 'GetProviderModels', [providerId])) ?? [];
    },
    async saveConfig(patch) {
      await call('UpdateConfig', [JSON.stringify(patch)]);
    },
    async applyDebugMode(on) {
      await call('SetDebugMode', [on]);
    },
    debugDump: (method) => call(method),
    selectDirectory: () => call('SelectDirectory'),
    async saveBootstrapConfig(payload) {
      await call('SaveBootstrapConfig', [payload]);
    },
  };
}
