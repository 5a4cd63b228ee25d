// Any failure the program or the backend service reports, in words: the cause a user can act on first,
// the raw text (codes, host names, library messages) kept as the details. Every page shows its errors
// through this one mapping (the AI engine's own failures through `explainError` in modelStatus, which
// this falls back to for model pulls).
import { explainError, type Explained } from './modelStatus';

type Words = string | ((rest: string) => string);

const CHECK_AGAIN = 'Please try again.';

// The program's codes ("CODE: message") and the backend's (`{ error: { code, message } }`), by code.
export const CODE_WORDS: Record<string, Words> = {
  // start-up, storage and keys
  APP_DATA_ERR: "ZEMBRA could not open its data folder. Check that your home folder is not full or read-only.",
  RESOURCE_DIR_ERROR: 'A file ZEMBRA ships with is missing. Reinstalling ZEMBRA puts it back.',
  SETUP_INCOMPLETE: 'Setup has not finished yet. Wait for it to complete, then try again.',
  SINGLE_INSTANCE: 'ZEMBRA is already running. Switch to the open window.',
  UI_HOST_BIND: 'ZEMBRA could not open its window server on this computer.',
  DECRYPT_ERR: 'Stored data could not be decrypted with this device’s key.',
  KEYRING_ERROR: 'The system keyring could not be read. Unlock your keyring and try again.',
  KEYRING_WRITE: 'The system keyring did not accept the key. Unlock your keyring and try again.',
  PROTECTED_KEY: 'That key is protected and cannot be changed here.',
  SENTINEL_ERR: 'ZEMBRA could not check its data folder.',
  VAULT_KEY_ABSENT: 'Your data is not encrypted on this device, so no recovery code is needed.',
  VAULT_KEY_MISSING: 'The key that opens your vault is missing on this device. Enter your recovery code to bring it back.',
  VAULT_KEY_WRITE: 'The vault key could not be saved in the system keyring.',
  VAULT_LOCKED: 'The vault is locked. Unlock it with your PIN first.',
  VAULT_REOPEN: 'The vault could not be opened again. Restart ZEMBRA.',
  VAULT_ROOT_ERR: 'The vault folder could not be found or read.',
  DEMO_VAULT_NOT_FOUND: 'The sample documents are not installed.',
  // PIN and session
  WRONG_PIN: 'That PIN is not correct.',
  PIN_ALREADY_SET: 'A PIN is already set. Use “Change PIN” instead.',
  PIN_NOT_SET: 'No PIN is set yet. Create one first.',
  AUTH_REQUIRED: 'No active session. Unlock the vault to continue.',
  AUTH_RENEW_PARSE: 'Your session could not be renewed. Sign in again.',
  INVALID_CREDENTIALS: 'The sign-in details were not accepted.',
  // recovery code and backups
  RECOVERY_CODE_INVALID: 'That recovery code is not the right one. Check it for typos.',
  RECOVERY_CONFIRM_MISMATCH: 'Those are not the last 4 characters of the new code. Check what you wrote down.',
  RECOVERY_NOT_PENDING: 'This recovery code is no longer waiting to be confirmed. Make a new code.',
  RECOVERY_EXISTS: 'A recovery code is already set up. Make a new one instead.',
  NO_RECOVERY: 'No recovery code is set up yet.',
  ALREADY_ENCRYPTED: 'Your backups are already encrypted with your recovery code.',
  ESCROW_MISSING: 'This backup has no recovery copy of the key, so it can only be restored on the computer that made it.',
  ESCROW_READ: 'The recovery file could not be read.',
  ESCROW_WRITE: 'The recovery file could not be saved. Check that the disk is not full.',
  ESCROW_KDF: 'The recovery code could not be processed.',
  ESCROW_PARSE: 'The recovery file is damaged.',
  ESCROW_CT_DECODE: 'The recovery file is damaged.',
  ESCROW_NONCE_DECODE: 'The recovery file is damaged.',
  ESCROW_NONCE_INVALID: 'The recovery file is damaged.',
  ESCROW_SALT_DECODE: 'The recovery file is damaged.',
  ESCROW_SALT_INVALID: 'The recovery file is damaged.',
  ESCROW_UTF8: 'The recovery file is damaged.',
  ESCROW_VERSION_UNSUPPORTED: 'This recovery file was made by a newer ZEMBRA. Update ZEMBRA to restore it.',
  BACKUP_BUSY: 'A backup is already running. Wait for it to finish.',
  BACKUP_EXISTS: 'A backup with that name already exists.',
  GDRIVE_AUTH_EXPIRED: 'Your Google Drive sign-in has expired. Connect Google Drive again.',
  GDRIVE_NOT_CONFIGURED: 'Google Drive is not connected.',
  GDRIVE_RESTORE_NOT_IMPLEMENTED: 'Restoring from Google Drive is not available in this build.',
  // AI engine, cloud routes and tools
  OLLAMA_UNREACHABLE: 'The AI engine is not ready yet. ZEMBRA starts it automatically; try again in a moment.',
  OLLAMA_EMPTY: 'The AI model gave an empty answer. Try asking again.',
  OLLAMA_PULL_ERR: (rest) => explainError(rest).text,
  OLLAMA_PULL_HTTP_ERR: (rest) => explainError(rest).text,
  PULL_STREAM_ERR: 'The model download was interrupted. Try again.',
  LLM_UNREACHABLE: 'The AI model could not be reached. Check that the AI engine is running.',
  LLM_EMPTY: 'The AI model gave an empty answer. Try asking again.',
  LLM_PARSE: 'The AI model gave an answer ZEMBRA could not read. Try asking again.',
  CLOUD_UNREACHABLE: (rest) =>
    RESOLVE.test(rest)
      ? 'The cloud AI service could not be reached: its name could not be found. Check the internet connection.'
      : 'The cloud AI service could not be reached. Check the internet connection.',
  CLOUD_EMPTY: 'The cloud AI service gave an empty answer. Try asking again.',
  CLOUD_PARSE: 'The cloud AI service gave an answer ZEMBRA could not read.',
  CLOUD_PATH_NOT_ALLOWED: 'That cloud address is not allowed.',
  STREAM_ERR: 'The answer stopped before it was complete. Try asking again.',
  RATE_LIMIT_ERROR: 'Too many requests in a short time. Wait a minute and try again.',
  INJECTION_REJECTED: 'The question was refused because it tries to override ZEMBRA’s instructions.',
  WEB_SEARCH_ERR: 'The web search did not work. Check the internet connection.',
  WEB_SEARCH_SERIALIZE_ERR: 'The web search results could not be read.',
  TOOL_ARG_TOO_LONG: 'The request to the tool was too long.',
  TOOL_BLOCKED: 'That action is not allowed.',
  TOOL_OVERLAY_BLOCKED: 'That action is not allowed while another window covers ZEMBRA.',
  TOOL_ERR: 'A tool the assistant used failed.',
  TOOL_SCHEMA_ERR: 'The assistant asked a tool in a way it does not understand.',
  TOOL_UNKNOWN: 'The assistant asked for a tool that does not exist.',
  STEP_FAILED: 'A step of the task failed.',
  PYTHON_EXEC: 'The calculation could not be run.',
  EMBED_DOCUMENT: 'The document could not be prepared for AI search.',
  PQ_SEARCH: 'The search index could not be read.',
  PQ_TRAIN: 'The search index could not be built.',
  // documents, folders and connectors
  PATH_NOT_FOUND: 'That file or folder does not exist.',
  INVALID_FOLDER: 'That folder cannot be used.',
  INVALID_CONNECTOR_TYPE: 'That kind of source is not supported.',
  INVALID_INDUSTRY: 'That industry is not one ZEMBRA knows.',
  IMPORT_OPEN_FAILED: 'The file to import could not be opened.',
  IMPORT_READ_FAILED: 'The file to import could not be read.',
  JOURNAL_FETCH_ERROR: 'The change journal could not be fetched from the other device.',
  JOURNAL_FETCH_FAILED: 'The change journal could not be fetched from the other device.',
  JOURNAL_PARSE_ERROR: 'The change journal from the other device is damaged.',
  DOCUMENT_CHANGED: 'The document changed since you opened it. Reload it and try again.',
  PENDING_SIGNATURE: 'The document is waiting for a signature.',
  REMOTE_SIGN_DISABLED: 'Remote signing is switched off in Security settings.',
  // devices, sync and updates
  NOT_A_PEER: 'That device is not one of your paired devices.',
  WEAK_ORG_ID: 'That organisation id is too easy to guess. Use the id your organisation was given.',
  NO_MASTER_KNOWN: 'No main device of your organisation is known yet.',
  MASTER_REGISTER_FAILED: 'This device could not register with the main device.',
  DIRECT_CONNECT_FAILED: 'The other device could not be reached directly.',
  DIRECT_CONNECT_TIMEOUT: 'The other device did not answer in time.',
  SYNC_OFF: 'Sync is switched off.',
  PATCH_VERIFY_ERROR: 'The update did not pass its signature check and was not installed.',
  UPDATE_CHECK_FAILED: 'ZEMBRA could not check for updates. Check the internet connection.',
  UPDATE_INSTALL_FAILED: 'The update could not be installed.',
  METRIC_KIND_INVALID: 'That measurement is not known.',
  // generic
  NOT_FOUND: 'It could not be found; it may have been removed.',
  NOT_IMPLEMENTED: 'This is not available in this build.',
  PARSE_ERROR: 'The data could not be read.',
  SERIALIZE_ERROR: 'The data could not be saved.',
  VALIDATION_ERR: (rest) => (rest && !LIBRARY_TEXT.test(rest) ? rest : 'Some of the input is not valid.'),
  // the backend service: mail, messaging and social
  MAIL_LOGIN: 'The mail server did not accept the user name or password.',
  MAIL_NO_TLS: 'The mail server does not offer an encrypted connection, so ZEMBRA did not send your password.',
  MAIL_UNREACHABLE: (rest) => reachWords('The mail server', rest),
  MAIL_SMTP: 'The outgoing mail server refused the message.',
  MAIL_SERVER: 'The mail server reported a problem.',
  ADDRESS_REFUSED: 'The mail server refused one of the addresses.',
  SEND_LIMIT: 'The sending limit for today is reached. Try again tomorrow.',
  RELAY_REFUSED: 'The relay refused the message.',
  RELAY_UNREACHABLE: (rest) => reachWords('The relay', rest),
  GRAPH_ERROR: 'The social network reported a problem.',
  INSTAGRAM_NEEDS_PUBLIC_URL: 'Instagram needs the image at a public web address.',
};

// Codes the program reports that are no failures (log markers and progress), so the mapping skips them.
export const NOT_FAILURES = new Set(['EMBED_SKIP', 'IVF_SKIP', 'IVF_TRAINED', 'PQ_TRAINED', 'P2P_SENT']);

const RESOLVE = /EAI_AGAIN|ENOTFOUND|getaddrinfo|could not resolve|couldn'?t resolve|name or service not known|temporary failure in name resolution/i;
const REFUSED = /ECONNREFUSED|connection refused|connect ECONNREFUSED/i;
const TIMED_OUT = /ETIMEDOUT|timed out|timeout/i;
const CERTIFICATE = /certificate|CERT_|SELF_SIGNED|UNABLE_TO_VERIFY|ALTNAME/i;
const DROPPED = /ECONNRESET|socket hang up|EPIPE|connection reset/i;
const UNREACHABLE_NET = /ENETUNREACH|EHOSTUNREACH|network is unreachable|no route to host/i;
const FETCH_FAILED = /^(TypeError: )?(Failed to fetch|NetworkError|Load failed)/i;

function reachWords(what: string, raw: string): string {
  if (RESOLVE.test(raw)) return `${what} could not be found: check its name and the internet connection.`;
  if (REFUSED.test(raw)) return `${what} refused the connection: check the address and port.`;
  if (TIMED_OUT.test(raw)) return `${what} did not answer in time: check the address and port.`;
  if (CERTIFICATE.test(raw)) return `${what}'s certificate is not trusted, so ZEMBRA did not connect.`;
  if (UNREACHABLE_NET.test(raw)) return `${what} could not be reached: check the internet connection.`;
  if (DROPPED.test(raw)) return `${what} dropped the connection. ${CHECK_AGAIN}`;
  return `${what} could not be reached.`;
}

// Program texts without a code of the usual shape.
const KNOWN_TEXTS: [RegExp, string][] = [
  [/^EMBED: all backends unavailable/, 'No embedding engine was available: neither the model server, llama-server nor the built-in engine could embed it.'],
];

const CODE_AT_START = /^([A-Z][A-Z0-9]+(?:_[A-Z0-9]+)+):\s*([\s\S]*)$/;
// A library's own text: error codes of the system or of Node, or a browser's failed request.
const NODE_CODE = /\bE(?:AI_AGAIN|NOTFOUND|CONNREFUSED|CONNRESET|CONNABORTED|TIMEDOUT|PIPE|HOSTUNREACH|NETUNREACH|ACCES|PERM|NOENT|TLS|AUTH|PROTO)\b/;
const LIBRARY_TEXT = new RegExp([RESOLVE, REFUSED, CERTIFICATE, DROPPED, UNREACHABLE_NET, FETCH_FAILED, NODE_CODE].map((r) => r.source).join('|'), 'i');

/** The text of any thrown value or answer. */
export function rawText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object') {
    const o = e as { error?: unknown; message?: unknown; code?: unknown };
    if (o.error && typeof o.error === 'object') return rawText(o.error);
    const message = typeof o.message === 'string' ? o.message : typeof o.error === 'string' ? o.error : '';
    if (typeof o.code === 'string' && o.code) return message ? `${o.code}: ${message}` : o.code;
    return message;
  }
  return e === undefined || e === null ? '' : String(e);
}

/**
 * Any failure in words: the cause first, the raw text as details (empty when the words are the raw text).
 * `fallback`: the words when nothing was said at all.
 */
export function errorWords(e: unknown, fallback = 'Something went wrong. Please try again.'): Explained {
  const raw = rawText(e).replace(/^Error:\s*/, '').trim();
  if (!raw) return { cause: 'other', text: fallback, details: '' };
  for (const [test, text] of KNOWN_TEXTS) if (test.test(raw)) return { cause: 'other', text, details: raw };
  const coded = CODE_AT_START.exec(raw);
  if (coded && !NOT_FAILURES.has(coded[1])) {
    const words = CODE_WORDS[coded[1]];
    const rest = coded[2].trim();
    if (words) return { cause: 'other', text: typeof words === 'function' ? words(rest) : words, details: raw };
    // An unknown code: its message without the code (in words when it is a library's text).
    return { ...errorWords(rest, fallback), details: raw };
  }
  if (LIBRARY_TEXT.test(raw)) {
    if (FETCH_FAILED.test(raw)) return { cause: 'server-down', text: "ZEMBRA's background service did not answer. It restarts by itself; try again in a moment.", details: raw };
    // "Could not reach host:port: getaddrinfo …": the subject stays, the library text goes to the details.
    const reach = /^(?:Could not reach|Cannot connect to|Failed to connect to)\s+([^\s:]+(?::\d+)?)/i.exec(raw);
    return { cause: 'offline', text: reachWords(reach ? `The server ${reach[1]}` : 'The server', raw), details: raw };
  }
  return { cause: 'other', text: raw, details: '' };
}
