// The chat page's left column: "New Chat", the conversations grouped by day (pinned first), each with its
// options menu and inline rename, and the way to the full history.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';

import { groupConversations, menuPosition, type ConversationSummary } from './rules';
import { Icon } from '../../components/Icon';

interface ItemProps {
  conv: ConversationSummary;
  isActive: boolean;
  renamingId: string | null;
  renameValue: string;
  setRenameValue(v: string): void;
  onLoad(id: string): void;
  onDelete(id: string): void;
  onArchive(id: string): void;
  onPin(id: string, pinned: boolean): void;
  onStartRename(conv: ConversationSummary): void;
  onCommitRename(id: string): void;
  onCancelRename(): void;
}

export function ConversationItem(p: ItemProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [pos, setPos] = useState({ top: 0, left: 0 });
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const renaming = p.renamingId === p.conv.id;

  useEffect(() => {
    if (!menuOpen) return undefined;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (menu.current?.contains(t) || button.current?.contains(t)) return;
      setMenuOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [menuOpen]);

  const toggle = () => {
    if (!menuOpen && button.current) {
      const r = button.current.getBoundingClientRect();
      setPos(menuPosition(r, window.innerWidth));
    }
    setMenuOpen((o) => !o);
  };
  const choose = (fn: () => void) => {
    setMenuOpen(false);
    fn();
  };
  const onRenameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      p.onCommitRename(p.conv.id);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      p.onCancelRename();
    }
  };

  return (
    <div
      className={p.isActive ? 'conv-row active' : 'conv-row'}
      data-testid="conversation"
      onClick={() => {
        if (!renaming) p.onLoad(p.conv.id);
      }}
    >
      {renaming ? (
        <div className="rename" onClick={(e) => e.stopPropagation()}>
          <input autoFocus value={p.renameValue} aria-label="Conversation title" onChange={(e) => p.setRenameValue(e.target.value)} onKeyDown={onRenameKey} />
          <button type="button" aria-label="Save title" onClick={() => p.onCommitRename(p.conv.id)}>
            <Icon ch="✓" />
          </button>
        </div>
      ) : (
        <span className="conv-title">
          {p.conv.isPinned ? (
            <span className="pin" role="img" aria-label="Pinned">
              <Icon ch="📌" />
            </span>
          ) : null}
          {p.conv.title}
        </span>
      )}
      <button
        ref={button}
        type="button"
        className={menuOpen ? 'conv-options open' : 'conv-options'}
        aria-label="Conversation options"
        onClick={(e) => {
          e.stopPropagation();
          toggle();
        }}
      >
        ⋯
      </button>
      {menuOpen
        ? createPortal(
            // Outside the page's root: its own layer carries the page's style scope.
            <div className="chat-layer">
            <div ref={menu} className="conv-menu" role="menu" style={{ top: pos.top, left: pos.left }} onClick={(e) => e.stopPropagation()} onMouseDown={(e) => e.stopPropagation()}>
              <button type="button" role="menuitem" onClick={() => choose(() => p.onStartRename(p.conv))}>
                Rename
              </button>
              <button type="button" role="menuitem" onClick={() => choose(() => p.onPin(p.conv.id, !p.conv.isPinned))}>
                {p.conv.isPinned ? 'Unpin' : 'Pin'}
              </button>
              <button type="button" role="menuitem" onClick={() => choose(() => p.onArchive(p.conv.id))}>
                Archive
              </button>
              <hr />
              <button type="button" role="menuitem" className="danger" onClick={() => choose(() => p.onDelete(p.conv.id))}>
                Delete
              </button>
            </div>
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}

interface SidebarProps {
  conversations: ConversationSummary[];
  activeConvId: string | null;
  renamingId: string | null;
  renameValue: string;
  setRenameValue(v: string): void;
  onNewChat(): void;
  onLoadConversation(id: string): void;
  onDeleteConversation(id: string): void;
  onArchiveConversation(id: string): void;
  onPinConversation(id: string, pinned: boolean): void;
  onStartRename(conv: ConversationSummary): void;
  onCommitRename(id: string): void;
  onCancelRename(): void;
  onShowHistory(): void;
}

export function ConversationSidebar(p: SidebarProps) {
  const groups = groupConversations(p.conversations, new Date());
  return (
    <aside className="conv-sidebar" data-testid="conversation-sidebar">
      <button type="button" className="new-chat" onClick={p.onNewChat}>
        <Icon ch="＋" /> New Chat
      </button>
      <div className="conv-groups">
        {groups.length === 0 ? (
          <div className="conv-empty">
            <span aria-hidden="true"><Icon ch="💬" /></span>
            <p>No conversations yet</p>
          </div>
        ) : (
          groups.map((g) => (
            <section key={g.label} className="conv-group" data-testid="conversation-group" aria-label={g.label}>
              <h3>
                {g.label === 'Pinned' ? <span aria-hidden="true"><Icon ch="📌" /> </span> : null}
                {g.label}
              </h3>
              {g.items.map((c) => (
                <ConversationItem
                  key={c.id}
                  conv={c}
                  isActive={c.id === p.activeConvId}
                  renamingId={p.renamingId}
                  renameValue={p.renameValue}
                  setRenameValue={p.setRenameValue}
                  onLoad={p.onLoadConversation}
                  onDelete={p.onDeleteConversation}
                  onArchive={p.onArchiveConversation}
                  onPin={p.onPinConversation}
                  onStartRename={p.onStartRename}
                  onCommitRename={p.onCommitRename}
                  onCancelRename={p.onCancelRename}
                />
              ))}
            </section>
          ))
        )}
      </div>
      <button type="button" className="view-history" onClick={p.onShowHistory}>
        <Icon ch="🕘" /> View all history
      </button>
    </aside>
  );
}
