// The dashboard: greeting and summary, setup progress, the backup reminder, Recent Activity or Getting
// Started, the Connections panel with storage, and the health tile. Loaded once per visit.
import { useEffect, useState } from 'react';

import { Analytics } from '../../lib/analytics';
import { backendUrl } from '../../lib/backend';
import { BACKUP_CHANGED, BACKUP_SETTINGS_HREF, getBackupStatus, type BackupStatus } from '../../lib/backup';
import { invoke } from '../../lib/bridge';
import { loadPage, navigate } from '../../shell/router';
import { OPEN_ONBOARDING_EVENT } from '../../shell/session';
import {
  counted,
  greeting,
  mailEntries,
  secondLine,
  setupProgress,
  sortActivity,
  storageTone,
  summary,
  whatsappStatusText,
  type Activity,
  type HomeState,
} from './rules';
import { Glyphs } from '../../components/Icon';

const INITIAL: HomeState = {
  loading: true,
  mailLinked: false,
  whatsapp: 'LOADING',
  whatsappAvailable: true,
  chatCount: 0,
  docCount: 0,
  vaultReady: false,
  storagePercent: 0,
  storageUsedMb: 0,
  activity: [],
};

async function getJson(route: string): Promise<unknown> {
  const r = await fetch(backendUrl(route));
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  return r.json();
}

const openOnboarding = () => globalThis.dispatchEvent(new Event(OPEN_ONBOARDING_EVENT));

/** Runs the four start-up tasks, each settled on its own; resolves with the page state once all settled. */
export async function loadHome(now: () => number = Date.now): Promise<HomeState> {
  const s: HomeState = { ...INITIAL, activity: [] };
  const entries: Activity[] = [];
  await Promise.allSettled([
    (async () => {
      const ids = await getJson('/api/mail/identities');
      if (!Array.isArray(ids) || ids.length === 0) return;
      s.mailLinked = true;
      entries.push(...mailEntries(await getJson('/api/mail/inbox?folder=INBOX'), now()));
    })(),
    (async () => {
      try {
        const st = (await getJson('/api/whatsapp/status')) as { status?: string; personalAvailable?: boolean; mode?: string };
        s.whatsapp = st?.status === 'CONNECTED' ? 'CONNECTED' : 'DISCONNECTED';
        s.whatsappAvailable = st?.mode === 'business' || st?.personalAvailable !== false;
      } catch (e) {
        // A failed status request ends the check as not connected instead of "Checking…" for good.
        s.whatsapp = 'DISCONNECTED';
        throw e;
      }
      if (s.whatsapp !== 'CONNECTED') return;
      const chats = await getJson('/api/whatsapp/chats');
      s.chatCount = Array.isArray(chats) ? chats.length : 0;
      if (s.chatCount > 0) {
        entries.push({ icon: '☏', title: 'WhatsApp Pulse', description: `${counted(s.chatCount, 'active chat')} synced`, time: 'now', color: 'purple', sortKey: now() });
      }
    })(),
    (async () => {
      const st = (await getJson('/api/system/storage')) as { percent?: unknown; usedMb?: unknown };
      if (typeof st?.percent === 'number') {
        s.storagePercent = st.percent;
        s.storageUsedMb = Number(st.usedMb ?? 0);
      }
    })(),
    (async () => {
      const [stats, folders] = await Promise.all([invoke<{ total_documents?: number }>('vault_get_stats'), invoke<unknown[]>('vault_list_folders')]);
      s.docCount = Number(stats?.total_documents ?? 0);
      s.vaultReady = Array.isArray(folders) && folders.length > 0;
      if (s.docCount > 0) {
        entries.push({ icon: '🗂', title: 'Vault', description: `${counted(s.docCount, 'document')} indexed and searchable`, time: 'synced', color: 'emerald', sortKey: now() - 1 });
      }
    })(),
  ]);
  s.activity = sortActivity(entries);
  s.loading = false;
  return s;
}

export default function HomePage() {
  const [s, setS] = useState<HomeState>(INITIAL);
  const [backup, setBackup] = useState<BackupStatus | null>(null);

  useEffect(() => {
    let live = true;
    Analytics.trackEvent('viewed_dashboard', { tab: 'overview' });
    void loadHome().then((state) => live && setS(state));
    const readBackup = () => void getBackupStatus().then((b) => live && setBackup(b));
    readBackup();
    globalThis.addEventListener(BACKUP_CHANGED, readBackup);
    return () => {
      live = false;
      globalThis.removeEventListener(BACKUP_CHANGED, readBackup);
    };
  }, []);

  const { done, total } = setupProgress(s);
  const tone = storageTone(s.storagePercent);
  const connections: { label: string; text: string; dot: string; target: boolean }[] = [
    {
      label: 'WhatsApp',
      text: whatsappStatusText(s),
      dot: s.whatsapp === 'CONNECTED' ? 'emerald' : '',
      target: s.whatsapp !== 'CONNECTED' && s.whatsapp !== 'LOADING' && s.whatsappAvailable,
    },
    { label: 'Mail', text: s.loading ? 'Checking…' : s.mailLinked ? 'Online' : 'Not Linked', dot: s.mailLinked ? 'blue' : '', target: !s.loading && !s.mailLinked },
    { label: 'Vault', text: s.loading ? 'Checking…' : s.vaultReady ? 'Ready' : 'Not Linked', dot: s.vaultReady ? 'purple' : '', target: !s.loading && !s.vaultReady },
  ];
  const checklist = [
    { label: 'Add Email Account', done: s.mailLinked, hint: s.mailLinked ? 'Connected' : 'Connect an IMAP account to read and send mail', href: '/settings?tab=mail', show: true },
    { label: 'Connect WhatsApp', done: s.whatsapp === 'CONNECTED', hint: s.whatsapp === 'CONNECTED' ? 'Connected' : 'Scan a QR code to bridge your WhatsApp', href: '/settings?tab=whatsapp', show: s.whatsappAvailable },
    {
      label: `Vault Ready${s.docCount > 0 ? ` (${counted(s.docCount, 'doc')})` : ''}`,
      done: s.vaultReady,
      hint: s.vaultReady ? 'Documents indexed' : 'Add a local folder to start indexing',
      href: '/vault',
      show: true,
    },
  ];

  return (
    <div className="home-page">
      <section className="home-hero">
        <span className="muted"><Glyphs text="✦ Daily Briefing" /></span>
        <h1 data-testid="greeting">
          {greeting(new Date().getHours())}.
          <br />
          {secondLine(s)}
        </h1>
        <p data-testid="summary">{summary(s)}</p>
        <button className="primary" onClick={() => navigate('/chat?mode=briefing')}>
          Generate Briefing
        </button>{' '}
        <button onClick={() => navigate('/vault')}>Search Vault</button>
      </section>
      {!s.loading && done < total ? (
        <div className="banner" data-testid="setup-banner">
          <span>{counted(total - done, 'service')} left to connect.</span>
          <button onClick={openOnboarding}>Continue Setup</button>
        </div>
      ) : null}
      {backup?.mode === 'undecided' ? (
        <div className="banner" data-testid="backup-reminder">
          <span>ZEMBRA isn&apos;t backing up your data yet. Choose how your backups are kept.</span>
          <button onClick={() => navigate(BACKUP_SETTINGS_HREF)}>Set up backups</button>
        </div>
      ) : backup?.recoveryCheckDue ? (
        <div className="banner" data-testid="backup-reminder">
          <span>Do you still have your recovery code? Without it, your backups can&apos;t be opened on another computer.</span>
          <button onClick={() => navigate(BACKUP_SETTINGS_HREF)}>Check my code</button>
        </div>
      ) : null}
      <div className="home-grid">
        <section className="settings-block">
          <h3>Recent Activity</h3>
          {s.loading ? (
            [0, 1, 2].map((i) => <div key={i} className="loading-bar wide" style={{ height: 48, marginBottom: 8 }} />)
          ) : s.activity.length > 0 ? (
            s.activity.map((a, i) => (
              <div key={i} className="activity" data-testid="activity">
                <span className={`color-${a.color}`} aria-hidden="true"><Glyphs text={a.icon} /></span>
                <div style={{ flex: 1, minWidth: 0 }}>
                  <strong>{a.title}</strong>
                  <div className="desc muted">{a.description}</div>
                </div>
                <small className="muted">{a.time}</small>
              </div>
            ))
          ) : (
            <div className="checklist" data-testid="getting-started">
              <h4>Getting Started</h4>
              {checklist
                .filter((c) => c.show)
                .map((c) => (
                  <button key={c.href} onClick={() => navigate(c.href)}>
                    <span className={c.done ? 'done' : ''}>
                      <Glyphs text={c.done ? '✓ ' : '○ '} />
                      {c.label}
                    </span>
                    <small className="muted">{c.hint}</small>
                    {c.done ? null : <span aria-hidden="true">→</span>}
                  </button>
                ))}
              <button className="link" onClick={openOnboarding}>
                Open Setup Guide →
              </button>
            </div>
          )}
        </section>
        <div>
          <section className="settings-block" data-testid="connections">
            <h3>Connections</h3>
            {connections.map((c) => (
              <div
                key={c.label}
                className="conn-row"
                data-testid={`conn-${c.label}`}
                role={c.target ? 'link' : undefined}
                tabIndex={c.target ? 0 : undefined}
                aria-label={c.target ? `${c.label}: ${c.text}. Go to Settings to connect.` : undefined}
                onClick={c.target ? () => loadPage('/settings') : undefined}
                onKeyDown={c.target ? (e) => (e.key === 'Enter' || e.key === ' ') && loadPage('/settings') : undefined}
              >
                <span>
                  <span className={`dot ${c.dot}`} aria-hidden="true" />
                  {c.label}
                </span>
                <span className="status-text">{c.text}</span>
              </div>
            ))}
            <div className="storage" data-testid="storage">
              <span>Storage Used</span>{' '}
              <strong className={`storage-${tone}`}>{s.loading ? '—' : `${s.storageUsedMb} MB`}</strong>
              <div className="progress">
                <div style={{ width: `${s.storagePercent === 0 ? 1 : s.storagePercent}%` }} className={`storage-bar-${tone}`} />
              </div>
            </div>
          </section>
          <button className="settings-block health-tile" data-testid="health-tile" onClick={() => navigate('/health')}>
            <strong>System health</strong>
            <br />
            <small className="muted">Open the health check</small>
          </button>
        </div>
      </div>
    </div>
  );
}
