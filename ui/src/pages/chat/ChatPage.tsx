// The chat page: the conversation sidebar (or the full history) beside the chat panel.
import { useCallback, useEffect, useRef, useState } from 'react';

import { useEngineFailure } from '../../shell/modelFailure';
import { navigate } from '../../shell/router';
import { ChatComposer } from './ChatComposer';
import { ChatHistoryView } from './ChatHistoryView';
import { ConversationSidebar } from './ConversationSidebar';
import { MessageList } from './MessageList';
import { printDocument, TIMES, WELCOME } from './rules';
import { ThoughtTracePanel } from './ThoughtTracePanel';
import { useChatController } from './useChatController';
import './chat.css';

export default function ChatPage() {
  const c = useChatController();
  const engineFailure = useEngineFailure();
  const [showHistory, setShowHistory] = useState(false);
  const log = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [c.messages]);

  // Stable callbacks: a streamed token re-renders only the streaming bubble.
  const { regenerate, editMessage } = c;
  const onRegenerate = useCallback(() => void regenerate(), [regenerate]);
  const onEditMessage = useCallback((i: number, id: string | undefined, t: string) => void editMessage(i, id, t), [editMessage]);

  const intent = c.hops.find((h) => h.hop_type === 'INTENT_CLASSIFIED');
  const exportPdf = () => {
    const w = window.open('', '_blank', 'width=800,height=900');
    if (!w) return;
    w.document.write(printDocument(c.messages, new Date()));
    w.document.close();
    w.focus();
    setTimeout(() => w.print(), TIMES.printDelay);
  };

  return (
    <div className="chat-page" data-testid="chat-page">
      {showHistory ? (
        <ChatHistoryView
          onBack={() => {
            setShowHistory(false);
            void c.fetchConversations();
          }}
          onResumeConversation={c.loadConversation}
        />
      ) : (
        <ConversationSidebar
          conversations={c.conversations}
          activeConvId={c.activeConvId}
          renamingId={c.renamingId}
          renameValue={c.renameValue}
          setRenameValue={c.setRenameValue}
          onNewChat={c.startNewChat}
          onLoadConversation={(id) => void c.loadConversation(id)}
          onDeleteConversation={(id) => void c.deleteConversation(id)}
          onArchiveConversation={(id) => void c.archiveConversation(id)}
          onPinConversation={(id, pinned) => void c.pinConversation(id, pinned)}
          onStartRename={c.startRename}
          onCommitRename={(id) => void c.commitRename(id)}
          onCancelRename={() => c.setRenamingId(null)}
          onShowHistory={() => setShowHistory(true)}
        />
      )}
      <section className="chat-panel">
        {c.messages.length > 0 ? (
          <div className="chat-tools">
            <button type="button" title="Export conversation to PDF" onClick={exportPdf}>
              Export PDF
            </button>
          </div>
        ) : null}
        <div ref={log} className="chat-log" role="log" aria-label="Conversation" aria-live="polite" data-testid="chat-log">
          <MessageList
            messages={c.messages}
            sending={c.sending}
            welcome={WELCOME}
            modelReady={c.modelReady}
            engineFailure={engineFailure}
            intentLabel={typeof intent?.intent === 'string' ? intent.intent : null}
            onRegenerate={onRegenerate}
            onEditMessage={onEditMessage}
          />
        </div>
        {c.debugMode && c.hops.length > 0 ? (
          <ThoughtTracePanel hops={c.hops} sending={c.sending} traceOpen={c.traceOpen} onToggle={c.setTraceOpen} />
        ) : null}
        <ChatComposer
          inputRef={c.inputRef}
          input={c.input}
          setInput={c.setInput}
          sending={c.sending}
          isStreaming={c.isStreaming}
          modelReady={c.modelReady}
          modelLoading={c.modelLoading}
          modelDownloading={c.modelDownloading}
          engineFailure={engineFailure}
          error={c.error}
          mode="chat"
          attachment={c.attachment}
          visionEnabled={c.visionEnabled}
          onSend={c.send}
          onStop={c.stopStream}
          onVaultNavigate={() => navigate('/vault')}
          onAttach={() => void c.handleAttach()}
          onClearAttachment={c.clearAttachment}
        />
      </section>
    </div>
  );
}
