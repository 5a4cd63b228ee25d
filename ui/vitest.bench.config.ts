/// <reference types="vitest/config" />
// The UI's benchmarks (bench/*.bench.tsx), run by bench/chat_stream_ui.sh; not part of `npm test`.
import { defineConfig } from 'vite';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  test: {
    include: ['bench/**/*.bench.tsx'],
    environment: 'node',
    environmentOptions: { happyDOM: { url: 'http://127.0.0.1:1420/' } },
    testTimeout: 600_000,
  },
});
