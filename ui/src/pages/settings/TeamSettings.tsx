// Settings → Team: the members of the user's organisation on the maker's web service (cloud_request).
import { useCallback, useEffect, useState } from 'react';

import { ACCOUNT_CHANGED } from '../../lib/account';
import { MAKER_SITE } from '../../shell/AccountMenu';
import { failureText, invoke, SettingsError } from './common';
import { Glyphs, Icon } from '../../components/Icon';

interface Member { id: string; displayName?: string | null; email: string; role: string }

const SIGN_IN_NOTICE = 'Sign in from the account menu to see your team.';
const ROLE_ICON: Record<string, [string, string]> = { OWNER: ['👑', 'amber'], ADMIN: ['🛡', 'blue'], MEMBER: ['👤', 'grey'] };

/** What a failed member-list request shows: the sign-in notice for a missing or expired sign-in, else an error. */
export function teamFailure(text: string): 'sign-in' | 'error' {
  return /^AUTH_/.test(text) || /session|token|sign/i.test(text) ? 'sign-in' : 'error';
}

export function TeamSettings() {
  const [loaded, setLoaded] = useState(false);
  const [members, setMembers] = useState<Member[] | null>(null);
  const [notice, setNotice] = useState('');
  const [error, setError] = useState(false);

  const load = useCallback(async () => {
    setError(false);
    setNotice('');
    try {
      const reply = await invoke<{ status: number; body: unknown }>('cloud_request', { method: 'GET', path: '/team/members', body: null });
      if (reply.status === 200 && Array.isArray(reply.body)) setMembers(reply.body as Member[]);
      else if (reply.status === 403) { setMembers(null); setNotice('Your team is managed by its owner or an admin.'); }
      else if (reply.status === 401) { setMembers(null); setNotice(SIGN_IN_NOTICE); }
      else throw new Error(`status ${reply.status}`);
    } catch (e) {
      setMembers(null);
      if (teamFailure(failureText(e)) === 'sign-in') setNotice(SIGN_IN_NOTICE);
      else setError(true);
    } finally {
      setLoaded(true);
    }
  }, []);

  useEffect(() => {
    void load();
    const again = () => void load();
    globalThis.addEventListener(ACCOUNT_CHANGED, again);
    return () => globalThis.removeEventListener(ACCOUNT_CHANGED, again);
  }, [load]);

  if (!loaded) return <p><span className="spinner" aria-hidden="true" /> Loading team…</p>;
  return (
    <section className="settings-block">
      <button onClick={() => void invoke('plugin:shell|open', { path: `${MAKER_SITE}/account/team` }).catch(() => undefined)}>
        <span aria-hidden="true">↗</span> {MAKER_SITE.replace(/^https?:\/\//, '')}
      </button>
      {notice ? <p className="settings-notice">{notice}</p> : null}
      {error ? <SettingsError message="The member list could not be loaded from the ZEMBRA web service." onRetry={() => void load()} /> : null}
      {members ? (
        <>
          <h4><span aria-hidden="true"><Icon ch="👥" /></span> Members</h4>
          <ul className="team-members">
            {members.map((m) => {
              const [icon, tone] = ROLE_ICON[m.role] ?? ['👤', ''];
              return (
                <li key={m.id}>
                  <strong>{m.displayName || m.email}</strong>
                  {m.displayName ? <div className="muted">{m.email}</div> : null}
                  <span className={`role-badge ${tone}`}><span aria-hidden="true"><Glyphs text={icon} /></span> {m.role}</span>
                </li>
              );
            })}
          </ul>
        </>
      ) : null}
    </section>
  );
}
