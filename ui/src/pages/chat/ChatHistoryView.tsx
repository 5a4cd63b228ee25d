// The full history in place of the sidebar: active and archived conversations with their ages, resume,
// archive, restore, delete and "Clear All". It keeps its own lists and talks to the store itself.
import { useCallback, useEffect, useState } from 'react';

import { historyAge, type ConversationSummary } from './rules';
import { conversationStore as store } from './store';
import { Icon } from '../../components/Icon';

interface Props {
  onBack(): void;
  onResumeConversation(id: string): Promise<void> | void;
}

export function ChatHistoryView({ onBack, onResumeConversation }: Props) {
  const [tab, setTab] = useState<'active' | 'archived'>('active');
  const [active, setActive] = useState<ConversationSummary[]>([]);
  const [archived, setArchived] = useState<ConversationSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [confirmClear, setConfirmClear] = useState(false);

  const reload = useCallback(async () => {
    try {
      const [a, b] = await Promise.all([store.listActive(), store.listArchived()]);
      if (a.success && Array.isArray(a.data)) setActive(a.data);
      if (b.success && Array.isArray(b.data)) setArchived(b.data);
    } catch {
      // both lists stay as they were
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  // A change reloads the lists only when it reached the store.
  const change = async (op: () => Promise<unknown>) => {
    try {
      await op();
    } catch {
      return;
    }
    await reload();
  };

  const clearAll = async () => {
    try {
      await store.removeAllActive();
    } catch {
      return;
    }
    setActive([]);
    setConfirmClear(false);
  };

  const list = tab === 'active' ? active : archived;
  const now = Date.now();
  return (
    <aside className="history-view" data-testid="history-view">
      <div className="history-head">
        <button type="button" aria-label="Back to chat" onClick={onBack}>
          ←
        </button>
        <h2>Chat History</h2>
        {tab === 'active' && active.length > 0 ? (
          confirmClear ? (
            <span className="confirm-clear">
              Delete all active?
              <button type="button" className="danger" onClick={() => void clearAll()}>
                Confirm
              </button>
              <button type="button" onClick={() => setConfirmClear(false)}>
                Cancel
              </button>
            </span>
          ) : (
            <button type="button" className="danger" onClick={() => setConfirmClear(true)}>
              ⚠ Clear All
            </button>
          )
        ) : null}
      </div>
      <div className="history-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'active'} onClick={() => setTab('active')}>
          <Icon ch="💬" /> Active ({active.length})
        </button>
        <button type="button" role="tab" aria-selected={tab === 'archived'} onClick={() => setTab('archived')}>
          <Icon ch="🗄" /> Archived ({archived.length})
        </button>
      </div>
      <div className="history-body">
        {loading ? (
          <p className="muted">Loading…</p>
        ) : list.length === 0 ? (
          <div className="history-empty">
            <span aria-hidden="true">{tab === 'active' ? <Icon ch="💬" /> : <Icon ch="🗄" />}</span>
            <p>{tab === 'active' ? 'No conversations yet' : 'No archived conversations'}</p>
          </div>
        ) : (
          list.map((c) => (
            <div key={c.id} className="history-card" data-testid="history-card">
              <div className="history-title">
                {c.isPinned ? (
                  <span role="img" aria-label="Pinned">
                    <Icon ch="📌" />
                  </span>
                ) : null}
                <span>{c.title}</span>
              </div>
              <span className="history-age">{historyAge(c.lastMessageAt, now)}</span>
              {tab === 'active' ? (
                <span className="history-actions">
                  <button
                    type="button"
                    onClick={async () => {
                      await onResumeConversation(c.id);
                      onBack();
                    }}
                  >
                    Resume
                  </button>
                  <button type="button" aria-label="Archive" onClick={() => void change(() => store.archive(c.id))}>
                    <Icon ch="🗄" />
                  </button>
                  <button type="button" aria-label="Delete" onClick={() => void change(() => store.remove(c.id))}>
                    <Icon ch="🗑" />
                  </button>
                </span>
              ) : (
                <span className="history-actions">
                  <button type="button" onClick={() => void change(() => store.restore(c.id))}>
                    ↺ Restore
                  </button>
                  <button type="button" aria-label="Delete" onClick={() => void change(() => store.remove(c.id))}>
                    <Icon ch="🗑" />
                  </button>
                </span>
              )}
            </div>
          ))
        )}
      </div>
    </aside>
  );
}
