// Pieces every settings section uses.
import { invoke as bridgeInvoke } from '../../lib/bridge';
import { Glyphs } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return bridgeInvoke<T>(command, args);
}

// `onRetry` runs the failed thing again; `onDismiss` only closes the message (for a refusal that a retry
// would only repeat, such as invalid input).
export function SettingsError({ message, onRetry, onDismiss }: { message: string; onRetry?: () => void; onDismiss?: () => void }) {
  return (
    <div className="settings-error" role="alert">
      <span aria-hidden="true">⚠</span> <ErrorText error={message} />
      {onRetry ? (
        <button onClick={onRetry}>
          <span aria-hidden="true">↻</span> Retry
        </button>
      ) : null}
      {onDismiss ? <button onClick={onDismiss}>Dismiss</button> : null}
    </div>
  );
}

interface SwitchProps {
  checked: boolean;
  onChange(value: boolean): void;
  label: string;
  disabled?: boolean;
  busy?: boolean;
}

export function Switch({ checked, onChange, label, disabled = false, busy = false }: SwitchProps) {
  return (
    <button
      role="switch"
      aria-checked={checked}
      aria-label={label}
      aria-busy={busy || undefined}
      disabled={disabled || busy}
      className={checked ? 'switch on' : 'switch'}
      onClick={() => onChange(!checked)}
    >
      <span className="knob" />
    </button>
  );
}

export function Bar({ wide = false }: { wide?: boolean }) {
  return <div className={wide ? 'loading-bar wide' : 'loading-bar'} />;
}

export function Section({ id, title, text, icon, children }: { id?: string; title: string; text?: string; icon?: string; children?: React.ReactNode }) {
  return (
    <section className="settings-block" id={id}>
      <h3>
        {icon ? <span aria-hidden="true"><Glyphs text={icon} /> </span> : null}
        {title}
      </h3>
      {text ? <p className="muted">{text}</p> : null}
      {children}
    </section>
  );
}

/** Text of a failure as the program or a request gives it. */
export function failureText(e: unknown, fallback = ''): string {
  if (e instanceof Error) return e.message || fallback;
  const t = e === undefined || e === null ? '' : String(e);
  return t || fallback;
}
