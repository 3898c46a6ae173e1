import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// For looking at the page while working on it: `ORVEX_API=http://127.0.0.1:PORT vite preview`
// serves the built page and passes the bridge's calls and events on to a program in browser mode.
const api = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env['ORVEX_API'];

export default defineConfig({
  // Relative asset URLs: the page is served from orvex://app/ in the window and from / in
  // browser mode.
  base: './',
  plugins: [react()],
  preview: api ? { proxy: { '/api': { target: api, changeOrigin: true } } } : {},
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
