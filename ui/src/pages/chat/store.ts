// The backend's conversation store. Every call goes through fetch, which carries the local secret.
import { backendUrl } from '../../lib/backend';
import type { Citation, ConversationSummary, StoredMessage } from './rules';

const BASE = '/api/chat/conversations';

export interface StoreAnswer<T> {
  success: boolean;
  data?: T;
  error?: unknown;
}

async function call<T>(method: string, path: string, body?: unknown): Promise<StoreAnswer<T>> {
  const response = await fetch(backendUrl(path), {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = (await response.json().catch(() => ({}))) as StoreAnswer<T>;
  return { ...answer, success: answer?.success === true && response.ok };
}

const at = (id: string) => `${BASE}/${encodeURIComponent(id)}`;

export const conversationStore = {
  listActive: () => call<ConversationSummary[]>('GET', BASE),
  listArchived: () => call<ConversationSummary[]>('GET', `${BASE}/archived`),
  create: () => call<ConversationSummary>('POST', BASE, {}),
  append: (id: string, message: { id?: string; role: string; content: string; model?: string; citations?: Citation[] }) =>
    call<{ id: string }>('POST', `${at(id)}/messages`, message),
  load: (id: string) => call<{ messages: StoredMessage[] }>('GET', at(id)),
  rename: (id: string, title: string) => call('PATCH', at(id), { title }),
  pin: (id: string, pinned: boolean) => call('PATCH', `${at(id)}/pin`, { pinned }),
  archive: (id: string) => call('POST', `${at(id)}/archive`),
  restore: (id: string) => call('POST', `${at(id)}/unarchive`),
  remove: (id: string) => call('DELETE', at(id)),
  removeAllActive: () => call('DELETE', BASE),
  cutFrom: (id: string, messageId: string) => call('DELETE', `${at(id)}/messages?from_id=${encodeURIComponent(messageId)}`),
};
