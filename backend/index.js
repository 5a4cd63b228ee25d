'use strict';
// Entry of the local backend service: started by the desktop program with the settings in its environment.
const { createBackend } = require('./lib/server');

// The program that started this service passes its own process id: a service whose parent is no longer that
// program (it ended before the parent-death signal was asked for) ends at once instead of serving on.
const parentText = process.env.ZEMBRA_PARENT_PID || '';
if (/^[0-9]{1,10}$/.test(parentText) && Number(parentText) !== process.ppid) {
  console.error(`[backend] the program that started this service (${parentText}) has ended; stopping`);
  process.exit(1);
}

// The same rule as the program's: a port number 1-65535, else 4003.
const portText = process.env.ZEMBRA_BACKEND_PORT || '';
const port = /^[0-9]{1,5}$/.test(portText) && Number(portText) >= 1 && Number(portText) <= 65535 ? Number(portText) : 4003;
const backend = createBackend({
  secret: process.env.ZEMBRA_LOCAL_SECRET || '',
  dataDir: process.env.ZEMBRA_BACKEND_DATA_DIR || process.cwd(),
  appDataDir: process.env.ZEMBRA_APP_DATA_DIR || undefined,
  uiOrigins: (process.env.ZEMBRA_UI_ORIGIN || '').split(',').map((s) => s.trim()).filter(Boolean),
  llamaServerUrl: process.env.LLAMA_SERVER_URL || 'http://127.0.0.1:8080',
  modelServerUrl: process.env.OLLAMA_HOST || 'http://127.0.0.1:11434',
  storeSecret: process.env.JWT_SECRET || '',
  settings: {
    chatModel: process.env.ZEMBRA_CHAT_MODEL || '',
    signRelayUrl: process.env.ZEMBRA_SIGN_RELAY_URL || '',
    metaGraphUrl: process.env.ZEMBRA_META_GRAPH_URL || '',
    linkedinAuthUrl: process.env.ZEMBRA_LINKEDIN_AUTH_URL || '',
    linkedinApiUrl: process.env.ZEMBRA_LINKEDIN_API_URL || '',
    linkedinClientId: process.env.LINKEDIN_CLIENT_ID || '',
    linkedinClientSecret: process.env.LINKEDIN_CLIENT_SECRET || '',
    linkedinRedirectUri: process.env.LINKEDIN_REDIRECT_URI || '',
  },
});

backend.listen(port, '127.0.0.1').then(
  (addr) => {
    console.log(`[backend] listening on http://127.0.0.1:${addr.port}`);
    backend.startNightly();
  },
  (err) => {
    console.error(`[backend] cannot listen on port ${port}: ${err.message}`);
    process.exit(1);
  },
);

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => backend.close().finally(() => process.exit(0)));
}
