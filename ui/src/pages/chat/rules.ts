// The chat page's rules that need no screen: texts, limits, groupings, ages and the print document.

export interface Citation {
  chunk_id: number;
  content?: string;
  filename: string;
  source_path?: string | null;
  indexed_by_node_id?: string | null;
}

export type Role = 'user' | 'assistant' | 'system';

export interface DisplayedMessage {
  id?: string;
  role: Role;
  content: string;
  model?: string;
  citations: Citation[];
  timestamp: string;
  streaming?: boolean;
}

export interface ConversationSummary {
  id: string;
  title: string;
  isPinned: boolean;
  lastMessageAt: string;
}

export interface StoredMessage {
  id: string;
  role: Role;
  content: string;
  model?: string | null;
  citations?: Citation[] | null;
  createdAt: string;
}

export interface ChatAttachment {
  path: string;
  name: string;
  type: 'image' | 'document';
  dataUri?: string;
}

/** A step of the pipeline's thought trace. */
export interface TraceStep {
  hop_type: string;
  [field: string]: unknown;
}

export const PENDING_KEY = 'zembra_pending_chat';

/** The question being answered, kept while the answer is produced (one at most). */
export interface PendingChatRecord {
  sessionId: string;
  convId: string;
  userText: string;
  ts: number;
  /** The id the answer is stored under, by the request's end or by a recovery: it is stored once. */
  answerId?: string;
  /** The session had been asked before: the newest stored answer may be an earlier one. */
  hadAnswer?: boolean;
  /** With hadAnswer: the session's newest stored answer when the question went out (null: none). */
  before?: string | null;
}

export const TIMES = {
  readinessPoll: 5000,
  modelLoadingGuard: 600_000,
  requestTimeout: 180_000,
  pendingMaxAge: 600_000,
  recoveryTimeout: 300_000,
  rephraseWindow: 60_000,
  hopsClear: 4000,
  menuDelay: 400,
  printDelay: 300,
  suggestion: 4000,
  copied: 1500,
};

export const REPHRASE_THRESHOLD = 0.9;
export const TITLE_LENGTH = 60;
export const WELCOME = "Ask anything. I'll search your files and the web if needed.";
export const BRIEFING_QUESTION = 'Give me a full briefing on recent activity and system status.';
export const TIMEOUT_TEXT = 'The request timed out. The AI engine may be loading — please try again in a moment.';

export const COMMAND_MENU = [
  '',
  '# ZEMBRA Command Menu',
  'How can I assist you today? You can use the following commands or simply describe your task:',
  '',
  '*   **/vault** — Search your private knowledge base',
  '*   **/health** — Check that ZEMBRA is working',
  '*   **/mail** — Communications and summaries',
  '*   **/settings** — Settings and daily summaries',
  '',
  '*Simply type a command or ask a question to begin.*',
].join('\n');

export const SUGGESTIONS = [
  'Search my vault for Q1 contract terms…',
  'What is the Bitcoin price right now?',
  'Summarise my unread emails from today…',
  'Draft a follow-up email to a client…',
  'How does compound interest work?',
  'Who are my top contacts this month?',
  'Explain the difference between TCP and UDP…',
  'What files did I add to the vault last week?',
];

const VISION = /llava|qwen2[_-]?vl|minicpm[_-]?v|moondream|cogvlm|internvl|pixtral|phi3[_-]?vision/i;

/** Whether a chat model accepts images. */
export function isVisionModel(name: unknown): boolean {
  return typeof name === 'string' && VISION.test(name);
}

/** The conversation title a question gives: its first 60 characters, trimmed; the old title when blank. */
export function titleFrom(content: string, old: string): string {
  const t = content.slice(0, TITLE_LENGTH).trim();
  return t || old;
}

/** The text shown for a failed question. `timedOut`: the time limit passed before any token. */
export function errorDisplayText(error: unknown, timedOut = false): string {
  if (timedOut) return TIMEOUT_TEXT;
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error ?? '');
  if (text.startsWith('OLLAMA_UNREACHABLE')) {
    return 'AI engine is not ready yet. ZEMBRA will start it automatically — please wait a moment and try again.';
  }
  if (text.includes('AUTH_REQUIRED')) return 'AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.';
  return text;
}

/** The answer a `submit_query` result carries; a text that is not JSON is the answer itself. */
export function parseResult(result: unknown): { answer: string; citations: Citation[]; model?: string } {
  const text = typeof result === 'string' ? result : JSON.stringify(result);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { answer: text, citations: [] };
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { answer: text, citations: [] };
  const o = parsed as { response?: unknown; citations?: unknown; model?: unknown };
  return {
    answer: typeof o.response === 'string' ? o.response : text,
    citations: Array.isArray(o.citations) ? (o.citations as Citation[]) : [],
    model: typeof o.model === 'string' ? o.model : undefined,
  };
}

/** The local time of day of a moment, as messages show it. */
export function timeOfDay(at: Date | string | number): string {
  const d = at instanceof Date ? at : new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleTimeString();
}

/** The pending record as stored, or null when it is not usable (not JSON). */
export function readPending(raw: string | null): PendingChatRecord | null | 'invalid' {
  if (raw === null) return null;
  try {
    const r = JSON.parse(raw) as PendingChatRecord;
    return r && typeof r === 'object' ? r : 'invalid';
  } catch {
    return 'invalid';
  }
}

/** Whether a pending record is still to be recovered at `now` (600 s old is, 1 ms more is not). */
export function pendingUsable(r: PendingChatRecord, now: number): boolean {
  return typeof r.ts === 'number' && r.ts > 0 && now - r.ts <= TIMES.pendingMaxAge;
}

// ---- attachments

const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp'];
export const DOCUMENT_FILTER = { name: 'Documents', extensions: ['pdf', 'docx', 'txt', 'md', 'csv'] };
export const VISION_FILTER = { name: 'Documents & Images', extensions: ['pdf', 'docx', 'txt', 'md', 'csv', 'jpg', 'jpeg', 'png', 'webp', 'gif'] };

export function attachmentName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

export function attachmentExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function attachmentType(name: string): 'image' | 'document' {
  return IMAGE_EXTENSIONS.includes(attachmentExtension(name)) ? 'image' : 'document';
}

export function imageDataUri(name: string, base64: string): string {
  const ext = attachmentExtension(name);
  return `data:image/${ext === 'jpg' ? 'jpeg' : ext};base64,${base64}`;
}

export function defaultQuestion(name: string): string {
  return `Please analyze "${name}" and tell me about it.`;
}

export function attachTooltip(visionEnabled: boolean): string {
  return visionEnabled ? 'Attach document or image' : 'Attach document (PDF, DOCX, TXT, MD, CSV) — load a vision model to enable images';
}

// ---- sidebar and history

function startOfDay(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** The sidebar group of a conversation by the calendar day of its last message (local time). */
export function dayGroup(lastMessageAt: string, now: Date): string {
  const at = new Date(lastMessageAt);
  if (Number.isNaN(at.getTime())) return 'Today';
  const today = startOfDay(now);
  const day = startOfDay(at);
  if (day >= today) return 'Today';
  const yesterday = startOfDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  if (day >= yesterday) return 'Yesterday';
  const sixBefore = startOfDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6));
  if (day >= sixBefore) return 'Last 7 days';
  return at.toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
}

export interface Group {
  label: string;
  items: ConversationSummary[];
}

/** The sidebar's groups: "Pinned" first when it has entries, then by day, in the order of the list. */
export function groupConversations(list: ConversationSummary[], now: Date): Group[] {
  const groups: Group[] = [];
  const pinned = list.filter((c) => c.isPinned);
  if (pinned.length > 0) groups.push({ label: 'Pinned', items: pinned });
  const byLabel = new Map<string, Group>();
  for (const c of list) {
    if (c.isPinned) continue;
    const label = dayGroup(c.lastMessageAt, now);
    let g = byLabel.get(label);
    if (!g) {
      g = { label, items: [] };
      byLabel.set(label, g);
      groups.push(g);
    }
    g.items.push(c);
  }
  return groups;
}

/** The history view's age: whole 24-hour periods since the last message. */
export function historyAge(lastMessageAt: string, now: number): string {
  const at = new Date(lastMessageAt);
  if (Number.isNaN(at.getTime())) return '';
  const days = Math.max(0, Math.floor((now - at.getTime()) / 86_400_000));
  if (days === 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 7) return `${days} days ago`;
  return at.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

export const MENU_WIDTH = 176;

/** Where a row's menu opens: 4 px below its button, never closer than 184 px to the window's right edge. */
export function menuPosition(button: { bottom: number; left: number }, windowWidth: number): { top: number; left: number } {
  return { top: button.bottom + 4, left: Math.min(button.left, windowWidth - 184) };
}

// ---- message list and thought trace

export function hostLabel(sourcePath: string): string | null {
  if (!/^https?:\/\//i.test(sourcePath)) return null;
  try {
    return new URL(sourcePath).hostname.replace(/^www\./i, '');
  } catch {
    return null;
  }
}

const TOOL_LABELS: Record<string, string> = {
  live_data: 'Fetching live data',
  web_search: 'Searching the web',
  llm_generate: 'Generating response',
};

const toolLabel = (id: unknown) => TOOL_LABELS[String(id)] ?? String(id);

export type StepStatus = 'ok' | 'warning' | 'error';

export function stepStatus(s: TraceStep): StepStatus {
  if (s.hop_type === 'HALLUCINATION_DETECTED') return 'warning';
  if (s.hop_type === 'TOOL_RESULT_RECEIVED' && s.success === false) return 'error';
  return 'ok';
}

export function stepText(s: TraceStep): string {
  switch (s.hop_type) {
    case 'INTENT_CLASSIFIED':
      return `Intent: ${String(s.intent)} (${Math.round(Number(s.confidence) * 100)}%)`;
    case 'RAG_QUERY_ISSUED':
      return `RAG query → top ${String(s.top_k)}`;
    case 'RAG_RESULT_RECEIVED':
      return `RAG: ${Array.isArray(s.chunk_ids) ? s.chunk_ids.length : 0} chunks (${String(s.elapsed_ms)}ms)`;
    case 'TOOL_CALL_EMITTED':
      return String(s.tool_id) in TOOL_LABELS ? toolLabel(s.tool_id) : `Tool: ${String(s.tool_id)}`;
    case 'TOOL_RESULT_RECEIVED':
      return s.success
        ? `${toolLabel(s.tool_id)}: ${String(s.output_bytes)}b (${String(s.elapsed_ms)}ms)`
        : `${toolLabel(s.tool_id)}: failed (${String(s.elapsed_ms)}ms)`;
    case 'HALLUCINATION_DETECTED':
      return `Hallucination detected (retry ${String(s.retry_count)})`;
    case 'MODEL_SWITCHED':
      return `Model switch: ${String(s.from_model)} → ${String(s.to_model)}`;
    case 'COMPLETED':
      return `Done in ${String(s.total_ms)}ms · ${String(s.output_tokens)} tokens`;
    default:
      return String(s.hop_type);
  }
}

export function traceSummary(steps: TraceStep[]): { text: string; tone: 'error' | 'warning' | 'plain' } {
  const warnings = steps.filter((s) => stepStatus(s) === 'warning').length;
  const errors = steps.filter((s) => stepStatus(s) === 'error').length;
  let text = `${steps.length} ${steps.length === 1 ? 'step' : 'steps'}`;
  if (warnings > 0) text += ` · ${warnings} warning`;
  if (errors > 0) text += ` · ${errors} error`;
  return { text, tone: errors > 0 ? 'error' : warnings > 0 ? 'warning' : 'plain' };
}

export function intentChip(intent: string | null | undefined): { icon: string; text: string; tone: string } {
  switch (intent) {
    case 'SEARCH':
      return { icon: '🌐', text: 'Searching web…', tone: 'blue' };
    case 'ACTION':
      return { icon: '⚡', text: 'Running action…', tone: 'amber' };
    case 'CHAT':
      return { icon: '💬', text: 'Generating…', tone: 'grey' };
    default:
      return { icon: '↻', text: 'Thinking…', tone: 'plain' };
  }
}

// ---- print export

function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** A message body for printing: escaped first, then a light Markdown. */
export function printBody(content: string): string {
  let s = escapeHtml(content);
  s = s.replace(/\*\*([^*\n]+)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/```(\w*)\n?([\s\S]*?)```/g, (_m, _lang: string, code: string) => `<pre><code>${code}</code></pre>`);
  s = s.replace(/`([^`\n]+)`/g, '<code>$1</code>');
  s = s
    .split(/\n\s*\n/)
    .map((p) => `<p>${p.replace(/\n/g, '<br>')}</p>`)
    .join('');
  return s;
}

const PRINT_STYLE = `body{font-family:system-ui,-apple-system,'Segoe UI',sans-serif;font-size:13px;background:#fff;color:#111;margin:32px}
h1{font-size:20px;margin:0 0 4px}.meta{color:#666;font-size:11px}hr{border:0;border-top:1px solid #ddd;margin:16px 0}
.msg{padding:12px 14px;border-radius:8px;margin:0 0 12px;break-inside:avoid;page-break-inside:avoid}
.msg.user{background:#eff6ff;border:1px solid #3b82f6}.msg.assistant{background:#f3f4f6;border:1px solid #e5e7eb}
.who{font-size:10px;text-transform:uppercase;letter-spacing:.06em;color:#555;margin-bottom:6px}
pre,code{font-family:ui-monospace,SFMono-Regular,Menlo,monospace;font-size:11px}pre{background:#f8f8f8;padding:8px;border-radius:4px;white-space:pre-wrap}
@media print{body{margin:16px;font-size:12px}}`;

/** The document "Export PDF" prints. */
export function printDocument(messages: DisplayedMessage[], now: Date): string {
  const blocks = messages
    .filter((m) => m.role !== 'system')
    .map(
      (m) =>
        `<div class="msg ${m.role}"><div class="who">${m.role === 'user' ? 'You' : 'ZEMBRA'} · ${escapeHtml(m.timestamp)}</div>${printBody(m.content)}</div>`,
    )
    .join('\n');
  return `<!doctype html><html><head><meta charset="utf-8"><title>Conversation</title><style>${PRINT_STYLE}</style></head><body>
<h1>Conversation</h1><div class="meta">Exported from ZEMBRA&nbsp;·&nbsp;${escapeHtml(now.toLocaleString())}</div><hr>
${blocks}
</body></html>`;
}
