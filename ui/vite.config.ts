/// <reference types="vitest/config" />
import { readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const root = fileURLToPath(new URL('.', import.meta.url));

// One HTML page per route: every *.html at the top of the project is an entry of the build.
const pages = Object.fromEntries(
  readdirSync(root)
    .filter((name) => name.endsWith('.html'))
    .map((name) => [name.slice(0, -'.html'.length), resolve(root, name)]),
);

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    rollupOptions: { input: pages },
    // Everything is served from the embedded bundle under 'self'; no data: scripts or inlined assets.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    // The machines that run these are shared and often busy: the first test of a file also compiles it.
    testTimeout: 30_000,
    // Files that render components choose happy-dom with a comment; the page's own address:
    environmentOptions: { happyDOM: { url: 'http://127.0.0.1:1420/' } },
  },
});
