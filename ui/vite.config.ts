/// <reference types="vitest/config" />
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The production endpoint is written once, in the identity header that CMake generates. The
// agent's build names it in SORVEL_IDENTITY_HEADER; a page built or tested on its own reads the
// dev preset's.
function identityValue(name: string): string {
  const header =
    process.env.SORVEL_IDENTITY_HEADER ??
    fileURLToPath(new URL('../build/dev/generated/sorvel/identity.hpp', import.meta.url));
  if (!existsSync(header))
    throw new Error(`${header} is missing: run "cmake --preset dev" or set SORVEL_IDENTITY_HEADER`);
  const match = readFileSync(header, 'utf8').match(new RegExp(`\\b${name} = "([^"]*)";`));
  if (!match?.[1]) throw new Error(`${header} has no ${name}`);
  return match[1];
}

// The agent embeds dist/ as it is: one page, one script, one stylesheet and the logo.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'react' } },
  define: {
    __SORVEL_PRODUCTION_BACKEND__: JSON.stringify(identityValue('kProductionBackend')),
  },
  server: { port: 3010, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
  },
});
