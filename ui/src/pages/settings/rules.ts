// The settings page's rules, kept apart from the views so they can be checked on their own.

export const TABS = [
  { group: 'Account', id: 'profile', label: 'Profile', icon: '👤', panel: 'Profile settings' },
  { group: 'Account', id: 'team', label: 'Team', icon: '👥', panel: 'Team settings' },
  { group: 'Connections', id: 'mail', label: 'Mail', icon: '✉', panel: 'Mail settings' },
  { group: 'Connections', id: 'whatsapp', label: 'WhatsApp', icon: '💬', panel: 'WhatsApp settings' },
  { group: 'Connections', id: 'telegram', label: 'Telegram', icon: '💬', panel: 'Telegram settings' },
  { group: 'Connections', id: 'integrations', label: 'Integrations', icon: '🔌', panel: 'Integrations settings' },
  { group: 'Connections', id: 'notifications', label: 'Notifications', icon: '🔔', panel: 'Notifications settings' },
  { group: 'Device', id: 'ai', label: 'AI & Models', icon: '▣', panel: 'AI and Models settings' },
  { group: 'Device', id: 'security', label: 'Security', icon: '⛨', panel: 'Security settings' },
] as const;

export type TabId = (typeof TABS)[number]['id'];

const ALIASES: Record<string, string> = { system: 'ai' };

/** The tab a `?tab=` value selects: aliases first, unknown or absent values give "profile". */
export function initialTab(search: string): TabId {
  const raw = new URLSearchParams(search).get('tab') ?? 'profile';
  const id = ALIASES[raw] ?? raw;
  return (TABS.find((t) => t.id === id)?.id ?? 'profile') as TabId;
}

/** Chat models: names (lower-cased) containing none of the embedding markers. */
export function chatModels<T extends { name: string }>(models: T[]): T[] {
  return models.filter((m) => !['embed', 'minilm', 'bge-', 'mxbai'].some((k) => m.name.toLowerCase().includes(k)));
}

/** 8192 → "8K". */
export function sizeLabel(size: number): string {
  return `${Math.round(size / 1024)}K`;
}

export interface ContextChoice {
  size: number;
  kv_mb: number | null;
}

/** " — about 1.5 GB of memory" for a size whose choice has a memory figure, else "". */
export function memorySuffix(size: number, choices: ContextChoice[]): string {
  const c = choices.find((x) => x.size === size);
  if (!c || c.kv_mb === null || c.kv_mb === undefined) return '';
  const amount = c.kv_mb >= 1024 ? `${(c.kv_mb / 1024).toFixed(1)} GB` : `${c.kv_mb} MB`;
  return ` — about ${amount} of memory`;
}

/** A learning tile's value and colour: "—" grey for null, else the percentage, green when good. */
export function learningTile(rate: number | null | undefined, lowerIsBetter: boolean): { text: string; tone: 'grey' | 'green' | 'amber' } {
  if (rate === null || rate === undefined) return { text: '—', tone: 'grey' };
  const pct = Math.round(100 * rate);
  const good = lowerIsBetter ? pct <= 25 : pct >= 50;
  return { text: `${pct}%`, tone: good ? 'green' : 'amber' };
}

/** Bytes in readable units: "0 B", "1.50 KB". */
export function readableBytes(bytes: number): string {
  if (!bytes) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  const i = Math.min(units.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)));
  return `${(bytes / 1024 ** i).toFixed(2)} ${units[i]}`;
}

export const CORE_MODELS = ['qwen2.5:3b', 'llama3.1:8b', 'nomic-embed-text'];
export const EMBEDDING_MODELS = ['nomic-embed-text', 'all-minilm', 'bge-small'];

export interface RowClass {
  active: boolean;
  loading: boolean;
  embedding: boolean;
  core: boolean;
  switchable: boolean;
  deletable: boolean;
}

export function registryRow(name: string, activeName: string | null, loadingName: string | null): RowClass {
  const active = name === activeName;
  const loading = name === loadingName;
  const embedding = EMBEDDING_MODELS.includes(name) || name.includes('embed') || name.includes('minilm');
  const core = CORE_MODELS.includes(name);
  return { active, loading, embedding, core, switchable: !embedding && !active && !loading, deletable: !core && !active };
}

/** Download progress: the percentage shown and the bar's width in per cent (8 while the total is unknown). */
export function downloadProgress(completed: number, total: number): { percent: number; width: number } {
  if (!total) return { percent: 0, width: 8 };
  return { percent: Math.round((completed / total) * 100), width: (completed / total) * 100 };
}

/** A brain's temperature from its field: a decimal number, else 0.7. */
export function parseTemperature(text: string): number {
  const t = text.trim();
  const n = t === '' ? Number.NaN : Number(t);
  return Number.isFinite(n) ? n : 0.7;
}

/** The first 80 characters of a prompt followed by "…". */
export function promptPreview(prompt: string): string {
  return `${prompt.slice(0, 80)}…`;
}

/** A PIN field's text: digits only, at most 6. */
export function pinDigits(text: string): string {
  return text.replace(/\D/g, '').slice(0, 6);
}

/** The check of a new PIN before anything is sent; null when it may be sent. */
export function newPinProblem(pin: string, confirm: string): string | null {
  if (pin.length < 4 || pin.length > 6) return 'New PIN must be 4–6 digits.';
  if (pin !== confirm) return 'New PINs do not match.';
  return null;
}

/** The crash-report opt-in from its stored text: only "true" counts. */
export function crashOptIn(stored: unknown): boolean {
  return stored === 'true';
}

/** Whether the typed confirmation matches the code's last four characters (case does not matter). */
export function confirmsCode(typed: string, code: string): boolean {
  return typed.trim().toUpperCase() === code.slice(-4).toUpperCase();
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

/** "3 older backups on this computer aren't encrypted." */
export function olderPlaintextLine(n: number): string {
  return `${plural(n, 'older backup')} on this computer ${n === 1 ? "isn't" : "aren't"} encrypted.`;
}

/** The question before deleting old unencrypted backups. */
export function deletePlaintextQuestion(n: number): string {
  return `Delete ${plural(n, 'unencrypted backup')}?\n\nThey were made before your backups were encrypted. Your encrypted backups are kept. This can't be undone.`;
}

export const PLAINTEXT_QUESTION =
  "Keep unencrypted backups?\n\nYour data on this computer is encrypted, but these backup copies won't be. Anyone who gets this computer's disk, or a copy of the backup folder, can read your mail, contacts and WhatsApp attachments in them.\n\nYou can set up a recovery code at any time to encrypt your backups.";

/** The GPU tier as shown: capitalised ("none" → "None"); compared without case. */
export function tierLabel(tier: string | undefined | null): string {
  if (!tier) return '…';
  return tier.slice(0, 1).toUpperCase() + tier.slice(1).toLowerCase();
}

export function tierGood(tier: string | undefined | null): boolean {
  return typeof tier === 'string' && tier.toLowerCase() !== 'none';
}
