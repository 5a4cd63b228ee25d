// The account block of the sidebar (hidden while the account status cannot be read) with its panel and
// the version and update row.
import { useCallback, useEffect, useRef, useState } from 'react';

import { ACCOUNT_CHANGED, getAccountStatus, signIn, signOut, type AccountStatus } from '../lib/account';
import { accountError, displayRole } from './status';
import { Icon } from '../components/Icon';

// The maker's site (a build setting): "Manage account" opens its /account page in the browser.
export const MAKER_SITE = ((import.meta.env?.VITE_MAKER_SITE as string | undefined) ?? 'https://zembra.app').replace(/\/+$/, '');

type Pending = 'signout' | 'switch' | null;

async function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const { invoke } = await import('../lib/bridge');
  return invoke<T>(command, args);
}

export function AccountMenu() {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [pending, setPending] = useState<Pending>(null);
  const panel = useRef<HTMLDivElement>(null);

  const read = useCallback(() => {
    getAccountStatus().then(setStatus, () => setStatus(null));
  }, []);

  useEffect(() => {
    localStorage.removeItem('zembra_token');
    read();
    const timer = setInterval(read, 15 * 60_000);
    globalThis.addEventListener(ACCOUNT_CHANGED, read);
    return () => {
      clearInterval(timer);
      globalThis.removeEventListener(ACCOUNT_CHANGED, read);
    };
  }, [read]);

  const close = useCallback(() => {
    setOpen(false);
    setPending(null);
  }, []);

  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e: MouseEvent) => {
      if (panel.current && !panel.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    document.addEventListener('mousedown', onDown);
    globalThis.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      globalThis.removeEventListener('keydown', onKey);
    };
  }, [open, close]);

  if (!status) return null;

  const email = status.account?.email;
  const run = async (action: () => Promise<void>) => {
    setError('');
    setBusy(true);
    try {
      await action();
      setPending(null);
    } catch (e) {
      setError(accountError(e));
    } finally {
      setBusy(false);
    }
  };
  const waiting = 'Finish signing in in your browser…';

  return (
    <div className="account" ref={panel}>
      {open ? (
        <div className="account-panel" role="dialog" aria-label="Account">
          {status.signedIn && status.account ? (
            <div className="account-details">
              <div className="email">{email}</div>
              <div className="org">
                {status.account.organization?.name ?? ''} · {displayRole(status.account.role ?? '')}
              </div>
              {status.accountFresh === false ? <div className="muted">Offline — showing the last known details.</div> : null}
            </div>
          ) : status.signedIn ? (
            <div className="muted">Your account details appear once ZEMBRA reaches its service.</div>
          ) : null}
          {pending === 'signout' ? (
            <div className="confirm">
              <p>Sign out of {email ?? 'your account'}?</p>
              <p className="muted">Your mail, documents, contacts and chats stay on this computer.</p>
              <button disabled={busy} onClick={() => setPending(null)}>Cancel</button>
              <button disabled={busy} onClick={() => run(signOut)}>Sign out</button>
            </div>
          ) : pending === 'switch' ? (
            <div className="confirm">
              <p>Switch away from {email ?? 'this account'}?</p>
              <p className="muted">
                Everything on this computer (mail, documents, contacts, chats) stays here and will be available to the account
                you sign in with next. Only switch if that account should see this data. Your browser will open to sign in.
              </p>
              <button disabled={busy} onClick={() => setPending(null)}>Cancel</button>
              <button disabled={busy} onClick={() => run(async () => { await signOut(); await signIn(); })}>
                {busy ? waiting : 'Switch'}
              </button>
            </div>
          ) : (
            <div className="actions">
              {!status.signedIn || status.sessionExpired ? (
                <button disabled={busy} onClick={() => run(signIn)}>{busy ? waiting : 'Sign in via browser'}</button>
              ) : null}
              {status.signedIn ? (
                <>
                  <button disabled={busy} onClick={() => void call('plugin:shell|open', { path: `${MAKER_SITE}/account` }).catch(() => undefined)}>
                    Manage account
                  </button>
                  <button disabled={busy} onClick={() => setPending('switch')}>Switch account</button>
                  <button disabled={busy} onClick={() => setPending('signout')}>Sign out</button>
                </>
              ) : null}
            </div>
          )}
          {error ? <p className="error">{error}</p> : null}
          <VersionRow />
        </div>
      ) : null}
      <button className="account-button" onClick={() => (open ? close() : setOpen(true))}>
        <span aria-hidden="true"><Icon ch="👤" /></span> {status.signedIn ? email || 'Signed in' : 'Not signed in'}
      </button>
    </div>
  );
}

type UpdateState = 'idle' | 'checking' | 'current' | 'available' | 'installing' | 'error';

export function VersionRow() {
  const [version, setVersion] = useState('');
  const [offered, setOffered] = useState<string | null>(null);
  const [state, setState] = useState<UpdateState>('idle');
  useEffect(() => {
    call<string>('plugin:app|version').then((v) => setVersion(String(v)), () => setVersion(''));
  }, []);
  const check = async () => {
    setState('checking');
    try {
      const reply = await call<{ available?: boolean; version?: string | null }>('check_update');
      setOffered(reply?.version ?? null);
      setState(reply?.available ? 'available' : 'current');
    } catch {
      setState('error');
    }
  };
  const install = async () => {
    setState('installing');
    try {
      await call('install_update');
    } catch {
      setState('error');
    }
  };
  const labels: Record<UpdateState, string> = {
    idle: 'Check for updates',
    checking: 'Checking…',
    current: 'Up to date',
    error: "Couldn't check — retry",
    installing: 'Installing…',
    available: `Install ${offered ?? 'update'}`,
  };
  return (
    <div className="version-row" data-testid="version-row">
      <span>ZEMBRA {version}</span>
      <button disabled={state === 'checking' || state === 'installing'} onClick={() => void (state === 'available' ? install() : check())}>
        {labels[state]}
      </button>
    </div>
  );
}
