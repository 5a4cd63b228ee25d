// The conversation: the welcome while it is empty, one bubble per message, and the activity chip while a
// question is answered. Memoised, so that a streamed token re-renders only the streaming bubble.
import { memo, useEffect, useRef, useState, type KeyboardEvent } from 'react';

import { invoke } from '../../lib/bridge';
import { FailureText } from '../../shell/FailureText';
import type { Explained } from '../../shell/modelStatus';
import { MarkdownMessage } from './MarkdownMessage';
import { hostLabel, intentChip, TIMES, type Citation, type DisplayedMessage } from './rules';
import { Glyphs, Icon } from '../../components/Icon';

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

interface ListProps {
  messages: DisplayedMessage[];
  sending: boolean;
  welcome: string;
  modelReady: boolean;
  /** What the program reported as failed about the AI engine (null: nothing). */
  engineFailure?: Explained | null;
  intentLabel: string | null;
  onRegenerate(): void;
  onEditMessage(index: number, id: string | undefined, text: string): void;
}

function Sources({ citations }: { citations: Citation[] }) {
  // Several passages of one file are one source: each file (or page) is listed once, in first-cited order.
  const seen = new Set<string>();
  const once = citations.filter((c) => {
    const key = c.source_path || c.filename;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  return (
    <div className="sources" data-testid="sources">
      <span className="sources-label">Sources</span>
      {once.map((c) => {
        const path = c.source_path ?? '';
        const host = path ? hostLabel(path) : null;
        const title = host ? `${c.filename}\n${path}` : `Open: ${path || c.filename}`;
        return (
          <button
            key={c.chunk_id}
            type="button"
            className="source"
            title={title}
            onClick={() => {
              if (path) quiet(invoke('plugin:shell|open', { path }));
            }}
          >
            <span aria-hidden="true">{host ? <Icon ch="🌐" /> : <Icon ch="📄" />}</span>
            <span className="source-label">{host ?? c.filename}</span>
          </button>
        );
      })}
    </div>
  );
}

interface BubbleProps {
  msg: DisplayedMessage;
  index: number;
  isLastAssistant: boolean;
  sending: boolean;
  prevUserContent: string;
  onRegenerate(): void;
  onEditMessage(index: number, id: string | undefined, text: string): void;
}

export const MessageBubble = memo(function MessageBubble({ msg, index, isLastAssistant, sending, prevUserContent, onRegenerate, onEditMessage }: BubbleProps) {
  const [copied, setCopied] = useState(false);
  const [editing, setEditing] = useState(false);
  const [editText, setEditText] = useState('');
  const [choice, setChoice] = useState<'up' | 'down' | null>(null);
  const copyFeedbackSent = useRef(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const editor = useRef<HTMLTextAreaElement>(null);
  useEffect(() => () => clearTimeout(copyTimer.current), []);
  useEffect(() => {
    if (editing) editor.current?.focus();
  }, [editing]);

  const isUser = msg.role === 'user';
  const isAnswer = msg.role === 'assistant';
  const hasQuestion = isAnswer && prevUserContent !== '';

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(msg.content);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), TIMES.copied);
    if (hasQuestion && !copyFeedbackSent.current && choice === null) {
      copyFeedbackSent.current = true;
      quiet(invoke('submit_implicit_feedback', { queryText: prevUserContent, positive: true }));
    }
  };
  const rate = (positive: boolean) => {
    if (choice !== null) return;
    setChoice(positive ? 'up' : 'down');
    quiet(invoke('submit_message_feedback', { queryText: prevUserContent, positive }));
  };
  const commit = () => {
    const t = editText.trim();
    setEditing(false);
    if (t && t !== msg.content) onEditMessage(index, msg.id, t);
  };
  const onEditorKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      commit();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      setEditing(false);
    }
  };

  const showActions = (isUser || isAnswer) && !msg.streaming && !editing;
  return (
    <div className={`msg-row ${msg.role}`} data-testid="message" data-role={msg.role}>
      <div className={`bubble ${msg.role}${msg.streaming ? ' streaming' : ''}`}>
        {editing ? (
          <div className="editor">
            <textarea ref={editor} rows={3} value={editText} onChange={(e) => setEditText(e.target.value)} onKeyDown={onEditorKey} aria-label="Edit question" />
            <div className="editor-buttons">
              <button type="button" onClick={() => setEditing(false)}>
                Cancel
              </button>
              <button type="button" className="primary" onClick={commit}>
                Re-send
              </button>
            </div>
          </div>
        ) : isUser ? (
          <div className="plain-text">{msg.content}</div>
        ) : (
          <MarkdownMessage content={msg.content} streaming={msg.streaming === true} />
        )}
      </div>
      {isAnswer && !msg.streaming && msg.citations.length > 0 ? <Sources citations={msg.citations} /> : null}
      <div className="msg-foot">
        <span className="msg-time">{isAnswer ? `AI · ${msg.timestamp}` : msg.timestamp}</span>
        {showActions ? (
          <span className="msg-actions">
            <button type="button" aria-label={copied ? 'Copied' : 'Copy message'} onClick={() => void copy()}>
              {copied ? <Icon ch="✓" /> : <Icon ch="⧉" />}
            </button>
            {isUser && !sending ? (
              <button
                type="button"
                aria-label="Edit and re-send"
                onClick={() => {
                  setEditText(msg.content);
                  setEditing(true);
                }}
              >
                ✎
              </button>
            ) : null}
            {isAnswer && isLastAssistant && !sending ? (
              <button type="button" aria-label="Regenerate response" onClick={onRegenerate}>
                ↻
              </button>
            ) : null}
            {hasQuestion ? (
              <>
                <button type="button" aria-label="Good response" aria-pressed={choice === 'up'} className={choice === 'up' ? 'chosen up' : ''} disabled={choice !== null} onClick={() => rate(true)}>
                  <Icon ch="👍" />
                </button>
                <button type="button" aria-label="Bad response" aria-pressed={choice === 'down'} className={choice === 'down' ? 'chosen down' : ''} disabled={choice !== null} onClick={() => rate(false)}>
                  <Icon ch="👎" />
                </button>
              </>
            ) : null}
          </span>
        ) : null}
      </div>
    </div>
  );
});

export const MessageList = memo(function MessageList({ messages, sending, welcome, modelReady, engineFailure, intentLabel, onRegenerate, onEditMessage }: ListProps) {
  if (messages.length === 0) {
    if (!modelReady && engineFailure) {
      return (
        <div className="welcome" data-testid="welcome">
          <div className="welcome-icon" aria-hidden="true">⚠</div>
          <h2>{engineFailure.cause === 'engine' || engineFailure.cause === 'setup' ? 'AI Engine Failed' : 'AI Model Not Available'}</h2>
          <div>
            <FailureText failure={engineFailure} />
          </div>
        </div>
      );
    }
    return modelReady ? (
      <div className="welcome" data-testid="welcome">
        <div className="welcome-icon" aria-hidden="true"><Icon ch="🛡" /></div>
        <h2>Assistant</h2>
        <p>{welcome}</p>
      </div>
    ) : (
      <div className="welcome" data-testid="welcome">
        <div className="welcome-icon spin" aria-hidden="true">↻</div>
        <h2>Starting Up</h2>
        <p>Initialising AI engine — ready shortly.</p>
      </div>
    );
  }
  let lastAssistant = -1;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (messages[i].role === 'assistant' && !messages[i].streaming) {
      lastAssistant = i;
      break;
    }
  }
  let prevUser = '';
  const chip = intentChip(intentLabel);
  return (
    <>
      {messages.map((m, i) => {
        const before = prevUser;
        if (m.role === 'user') prevUser = m.content;
        return (
          <MessageBubble
            key={m.id ?? `at-${i}`}
            msg={m}
            index={i}
            isLastAssistant={i === lastAssistant}
            sending={sending}
            prevUserContent={m.role === 'user' ? '' : before}
            onRegenerate={onRegenerate}
            onEditMessage={onEditMessage}
          />
        );
      })}
      {sending ? (
        <div className={`activity-chip ${chip.tone}`} data-testid="activity-chip">
          <span className={chip.icon === '↻' ? 'spin' : ''} aria-hidden="true">
            <Glyphs text={chip.icon} />
          </span>{' '}
          {chip.text}
        </div>
      ) : null}
    </>
  );
});
