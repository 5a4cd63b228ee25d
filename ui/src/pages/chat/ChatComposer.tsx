// The footer of the chat panel: model banners, the error box, the attachment chip and the question form.
import { useEffect, useState, type FormEvent, type KeyboardEvent, type RefObject } from 'react';

import { ErrorText, FailureText } from '../../shell/FailureText';
import type { Explained } from '../../shell/modelStatus';
import { attachTooltip, SUGGESTIONS, TIMES, type ChatAttachment } from './rules';
import { Icon } from '../../components/Icon';

interface Props {
  inputRef: RefObject<HTMLTextAreaElement | null>;
  input: string;
  setInput(v: string): void;
  sending: boolean;
  isStreaming: boolean;
  modelReady: boolean;
  modelLoading: boolean;
  modelDownloading: boolean;
  /** What the program reported as failed about the AI engine (null: nothing). */
  engineFailure?: Explained | null;
  error: string;
  mode: 'chat';
  attachment: ChatAttachment | null;
  visionEnabled: boolean;
  onSend(e?: FormEvent): void;
  onStop(): void;
  onVaultNavigate(): void;
  onAttach(): void;
  onClearAttachment(): void;
}

const MAX_HEIGHT = 200;

export function ChatComposer(p: Props) {
  const [suggestion, setSuggestion] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setSuggestion((i) => (i + 1) % SUGGESTIONS.length), TIMES.suggestion);
    return () => clearInterval(t);
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      p.onSend();
    }
  };
  const placeholder = p.modelReady ? SUGGESTIONS[suggestion] : p.engineFailure ? (p.engineFailure.cause === 'engine' ? 'AI engine failed' : 'AI model not available') : p.modelDownloading ? 'Downloading AI model…' : 'Warming up AI engine…';
  const attachDisabled = !p.modelReady || p.sending;
  const auth = p.error.includes('AUTH_REQUIRED');
  return (
    <div className="composer" data-testid="composer">
      {!p.modelReady && p.engineFailure ? (
        <div className="banner red" data-testid="model-banner" role="alert">
          <span aria-hidden="true">⚠</span> {p.engineFailure.cause === 'engine' ? 'AI engine failed: ' : ''}
          <FailureText failure={p.engineFailure} />
        </div>
      ) : !p.modelReady ? (
        <div className="banner amber" data-testid="model-banner">
          <span className="spin" aria-hidden="true">↻</span> {p.modelDownloading ? 'Downloading AI model...' : 'Warming up AI engine...'}
        </div>
      ) : null}
      {p.modelLoading && !p.engineFailure ? (
        <div className="banner blue" data-testid="loading-banner">
          <span className="spin" aria-hidden="true">↻</span> Loading model into memory...
        </div>
      ) : null}
      {p.error ? (
        <div className={auth ? 'error-box blue' : 'error-box red'} role="alert" data-testid="chat-error">
          <span aria-hidden="true">⚠</span> <ErrorText error={p.error} />
          {auth ? (
            <button type="button" className="unlock-vault" onClick={p.onVaultNavigate}>
              <Icon ch="🛡" /> Unlock Vault
            </button>
          ) : null}
        </div>
      ) : null}
      {p.attachment ? (
        <div className="attachment-chip" data-testid="attachment">
          <span aria-hidden="true">{p.attachment.type === 'image' ? <Icon ch="🖼" /> : <Icon ch="📄" />}</span>
          <span className="attachment-name">{p.attachment.name}</span>
          <button type="button" title="Remove attachment" aria-label="Remove attachment" onClick={p.onClearAttachment}>
            <Icon ch="✕" />
          </button>
        </div>
      ) : null}
      <form className="composer-form" onSubmit={(e) => p.onSend(e)}>
        <button
          type="button"
          className={p.attachment ? 'attach active' : 'attach'}
          disabled={attachDisabled}
          title={attachDisabled ? undefined : attachTooltip(p.visionEnabled)}
          aria-label="Attach file"
          onClick={p.onAttach}
        >
          <Icon ch="📎" />
        </button>
        <textarea
          ref={p.inputRef}
          className="composer-input"
          rows={1}
          value={p.input}
          disabled={!p.modelReady}
          placeholder={placeholder}
          aria-label="Message"
          onKeyDown={onKeyDown}
          onChange={(e) => {
            p.setInput(e.target.value);
            const el = e.target;
            el.style.height = 'auto';
            el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT)}px`;
          }}
        />
        {p.isStreaming ? (
          <button type="button" className="stop" aria-label="Stop generating" onClick={p.onStop}>
            ■
          </button>
        ) : (
          <button type="submit" className="send" aria-label="Send message" disabled={(!p.input.trim() && !p.attachment) || p.sending || !p.modelReady}>
            <Icon ch="➤" />
          </button>
        )}
      </form>
    </div>
  );
}
