// The PIN lock gate: nothing but this gate is mounted until the program accepts the PIN. A page load
// passes straight through only when this window was unlocked before AND the program still agrees (it hands
// out the backend's secret only to an unlocked session); the session flag alone never opens the gate.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import { acquireLocalSecret, forgetLocalSecret } from '../lib/localSecret';
import { DRAG_ATTRIBUTE, NO_DRAG_ATTRIBUTE } from '../lib/window';
import { WindowControls } from './WindowControls';
import { withoutCode } from './modelStatus';
import { LOCK_EVENT, SESSION_UNLOCKED } from './session';
import { Icon } from '../components/Icon';
import { ErrorText } from './FailureText';

const MIN_DIGITS = 4;
// The program's answers that mean the vault itself cannot open (the database stayed closed); with the
// key missing, the recovery code brings it back.
const VAULT_FAILURE = 'VAULT_';
const KEY_MISSING = 'VAULT_KEY_MISSING:';

// The command bridge is loaded on first use.
async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return (await import('../lib/bridge')).invoke<T>(command, args);
}
const MAX_NEW_DIGITS = 6;

export function LoadingScreen() {
  return (
    <div className="loading-screen" data-testid="loading-screen">
      <div className="spinner" aria-hidden="true" />
      <p>Decrypting Security Vault...</p>
    </div>
  );
}

interface Props {
  children: ReactNode;
}

export function Gate({ children }: Props) {
  const [locked, setLocked] = useState(true);
  const [busy, setBusy] = useState(true);
  const [checking, setChecking] = useState(true);
  const [error, setError] = useState('');
  const [unlockLength, setUnlockLength] = useState(4);
  const [setupMode, setSetupMode] = useState(false);
  const [digits, setDigits] = useState('');
  const [firstEntry, setFirstEntry] = useState<string | null>(null);
  const [vaultFailure, setVaultFailure] = useState('');

  const checkPinStatus = useCallback(async () => {
    setBusy(true);
    setChecking(true);
    setError('');
    try {
      const length = await invoke<number>('identity_has_pin');
      setVaultFailure('');
      if (length > 0) {
        setUnlockLength(length);
        setSetupMode(false);
        const open = sessionStorage.getItem(SESSION_UNLOCKED) === 'true' && (await acquireLocalSecret(false));
        if (!open) sessionStorage.removeItem(SESSION_UNLOCKED);
        setLocked(!open);
      } else {
        sessionStorage.removeItem(SESSION_UNLOCKED);
        setSetupMode(true);
        setLocked(true);
      }
    } catch (e) {
      console.error('Failed to check PIN status:', e);
      const text = String(e ?? '');
      setVaultFailure(text.startsWith(VAULT_FAILURE) ? text : '');
      sessionStorage.removeItem(SESSION_UNLOCKED);
      setLocked(true);
    } finally {
      setBusy(false);
      setChecking(false);
    }
  }, []);

  useEffect(() => {
    void checkPinStatus();
  }, [locked, checkPinStatus]);

  const opened = useCallback(() => {
    sessionStorage.setItem(SESSION_UNLOCKED, 'true');
    setDigits('');
    setFirstEntry(null);
    void acquireLocalSecret(true).then(() => setLocked(false));
  }, []);

  useEffect(() => {
    const onLock = async () => {
      try {
        await invoke('identity_lock');
      } catch (e) {
        console.error('Lock failed:', e);
        return;
      }
      sessionStorage.removeItem(SESSION_UNLOCKED);
      forgetLocalSecret();
      setDigits('');
      // The PIN may have changed while unlocked: the dialog shows once its length is read again.
      setChecking(true);
      setLocked(true);
    };
    globalThis.addEventListener(LOCK_EVENT, onLock);
    return () => globalThis.removeEventListener(LOCK_EVENT, onLock);
  }, []);

  const unlock = async (pin: string) => {
    setBusy(true);
    try {
      await invoke('identity_unlock', { pin });
      opened();
    } catch (e) {
      setError(withoutCode(String(e ?? '')) || 'Incorrect PIN or system error.');
      setDigits('');
    } finally {
      setBusy(false);
    }
  };

  const setupStep = async (pin: string) => {
    if (firstEntry === null) {
      setFirstEntry(pin);
      setDigits('');
      return;
    }
    if (pin !== firstEntry) {
      setError('PINs do not match. Restarting setup.');
      setFirstEntry(null);
      setDigits('');
      return;
    }
    setBusy(true);
    try {
      await invoke('identity_set_pin', { pin });
      setUnlockLength(pin.length);
      setSetupMode(false);
      opened();
    } catch (e) {
      setError(withoutCode(String(e ?? '')) || 'Incorrect PIN or system error.');
    } finally {
      setBusy(false);
    }
  };

  const submit = () => {
    if (busy) return;
    if (digits.length < MIN_DIGITS) {
      // Enter on a PIN too short to be one says why nothing happened.
      if (digits.length > 0) setError(`Enter at least ${MIN_DIGITS} digits.`);
      return;
    }
    void (setupMode ? setupStep(digits) : unlock(digits));
  };

  if (!locked) return <>{children}</>;
  if (checking) return <LoadingScreen />;
  if (vaultFailure)
    return (
      <VaultFailureDialog
        reason={vaultFailure}
        canRecover={vaultFailure.startsWith(KEY_MISSING)}
        onRestored={() => void checkPinStatus()}
        onSyncStatus={() => void checkPinStatus()}
      />
    );
  return (
    <PinDialog
      setupMode={setupMode}
      confirming={setupMode && firstEntry !== null}
      maxDigits={setupMode ? (firstEntry !== null ? firstEntry.length : MAX_NEW_DIGITS) : unlockLength}
      digits={digits}
      busy={busy}
      error={error}
      onDigits={(d) => {
        setDigits(d);
        setError('');
      }}
      onSubmit={submit}
      onEscape={() => {
        setError('');
        setDigits('');
        setFirstEntry(null);
      }}
      onSyncStatus={() => void checkPinStatus()}
    />
  );
}

interface FailureProps {
  reason: string;
  canRecover: boolean;
  onRestored(): void;
  onSyncStatus(): void;
}

// The vault cannot open: the program's reason, and with the key missing the recovery code that restores it.
export function VaultFailureDialog(p: FailureProps) {
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const restore = async () => {
    if (busy || !code.trim()) return;
    setBusy(true);
    setError('');
    try {
      await invoke('restore_vault_key_from_escrow', { recoveryCode: code.trim() });
      setCode('');
      p.onRestored();
    } catch (e) {
      setError(String(e ?? '') || 'The vault key could not be restored.');
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="pin-screen" data-testid="vault-failure" {...{ [DRAG_ATTRIBUTE]: '' }}>
      <WindowControls lock={false} />
      <div className="pin-card" role="dialog" aria-modal="true" aria-labelledby="vault-failure-title" {...{ [NO_DRAG_ATTRIBUTE]: '' }}>
        <div className="pin-icon" aria-hidden="true">
          ⚠️
        </div>
        <h2 id="vault-failure-title">Vault Cannot Open</h2>
        <div className="pin-line" data-testid="vault-failure-reason">
          <ErrorText error={p.reason} />
        </div>
        {p.canRecover ? (
          <form
            className="recovery-form"
            onSubmit={(e) => {
              e.preventDefault();
              void restore();
            }}
          >
            <label htmlFor="recovery-code">Recovery code</label>
            <input
              id="recovery-code"
              className="recovery-input"
              type="text"
              autoComplete="off"
              spellCheck={false}
              autoFocus
              placeholder="XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX"
              value={code}
              onChange={(e) => {
                setCode(e.target.value);
                setError('');
              }}
            />
            {error ? (
              <p className="pin-error" role="alert">
                <ErrorText error={error} />
              </p>
            ) : null}
            <button className="primary" type="submit" disabled={busy || !code.trim()}>
              {busy ? <span className="spinner small" aria-hidden="true" /> : null}
              Restore Vault Key
            </button>
          </form>
        ) : null}
        <footer className="pin-footer">
          <button className="link" onClick={p.onSyncStatus}>
            Sync Status
          </button>
        </footer>
      </div>
    </div>
  );
}

interface DialogProps {
  setupMode: boolean;
  confirming: boolean;
  maxDigits: number;
  digits: string;
  busy: boolean;
  error: string;
  onDigits(d: string): void;
  onSubmit(): void;
  onEscape(): void;
  onSyncStatus(): void;
}

export function PinDialog(p: DialogProps) {
  const input = useRef<HTMLInputElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const focus = () => input.current?.focus();
  useEffect(focus, [p.setupMode, p.confirming, p.busy]);

  const [title, line] = p.setupMode
    ? p.confirming
      ? ['Confirm PIN', 'Re-enter your passcode.']
      : ['Create Vault PIN', 'Establish a secure 4-6 digit local PIN.']
    : ['ZEMBRA Vault Locked', 'Provide your master passcode to unlock local intelligence.'];
  const button = p.setupMode ? (p.confirming ? 'Verify & Save' : 'Continue') : 'Unlock Dashboard';

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      p.onSubmit();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      p.onEscape();
    } else if (e.key === 'Tab') {
      // Tab and Shift+Tab stay inside the dialog.
      const items = Array.from(card.current?.querySelectorAll<HTMLElement>('input, button:not([disabled])') ?? []);
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at + 1) % items.length;
      e.preventDefault();
      items[next].focus();
    }
  };

  return (
    // The window has no system title bar: while locked, the screen around the card moves the window and the
    // window buttons (without the lock button) stay reachable.
    <div
      className="pin-screen"
      data-testid="pin-screen"
      {...{ [DRAG_ATTRIBUTE]: '' }}
      onClick={(e) => e.target === e.currentTarget && focus()}
      onKeyDown={onKeyDown}
    >
      <WindowControls lock={false} />
      <div className="pin-card" ref={card} role="dialog" aria-modal="true" aria-labelledby="pin-title" {...{ [NO_DRAG_ATTRIBUTE]: '' }}>
        <div className={p.setupMode ? 'pin-icon pulsing' : 'pin-icon'} aria-hidden="true">
          {p.setupMode ? <Icon ch="⚿" /> : <Icon ch="🔒" />}
        </div>
        <h2 id="pin-title">{title}</h2>
        <p className="pin-line">{line}</p>
        <input
          ref={input}
          className="pin-input"
          type="password"
          inputMode="numeric"
          autoComplete="off"
          autoFocus
          value={p.digits}
          maxLength={p.maxDigits}
          aria-label={`PIN entry. ${p.digits.length} of ${p.maxDigits} digits entered.`}
          onChange={(e) => p.onDigits(e.target.value.replace(/\D/g, '').slice(0, p.maxDigits))}
        />
        <div className="pin-boxes" onClick={focus} data-testid="pin-boxes">
          {Array.from({ length: p.maxDigits }, (_, i) => (
            <span key={i} className={i < p.digits.length ? 'pin-box filled' : 'pin-box'}>
              {i < p.digits.length ? <span className="pin-dot" /> : null}
            </span>
          ))}
        </div>
        {p.error ? (
          <p className="pin-error" role="alert">
            {p.error}
          </p>
        ) : p.setupMode && !p.confirming ? (
          <p className="pin-hint">Enter 4 to 6 digits · Press Enter to confirm</p>
        ) : (
          <p className="sr-only">Enter your PIN digits then press Enter to confirm</p>
        )}
        <button className="primary" disabled={p.busy || p.digits.length < MIN_DIGITS} onClick={p.onSubmit}>
          {p.busy ? <span className="spinner small" aria-hidden="true" /> : null}
          {button}
        </button>
        <footer className="pin-footer">
          <button className="link" onClick={p.onSyncStatus}>
            Sync Status
          </button>
          <span aria-hidden="true"><Icon ch="⛨" /> <Icon ch="⚿" /> ◈</span>
        </footer>
      </div>
    </div>
  );
}
