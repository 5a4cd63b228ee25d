// The social page: connected accounts with their token expiry, the composer (caption, picture, schedule,
// AI caption ideas), recent posts with publishing, the month calendar of scheduled posts and the figures of
// published posts; the connect dialog with LinkedIn's browser sign-in and the Meta token check.
import { useCallback, useEffect, useRef, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { backendUrl } from '../../lib/backend';
import { invoke } from '../../lib/bridge';
import { apiErrorMessage } from '../../lib/http';
import {
  type Account,
  captionLimit,
  type Figures,
  figureText,
  LINKEDIN_POLL_MS,
  LINKEDIN_POLLS,
  localToUtc,
  MONTHS,
  monthGrid,
  OTHER_PLATFORM,
  type Platform,
  PLATFORM_KEYS,
  platformOf,
  PLATFORMS,
  type Post,
  postsOnDay,
  scheduleText,
  shiftMonth,
  signInErrorText,
  STATUS_TONE,
  TEXTS,
  tokenState,
  WEEKDAYS,
} from './rules';
import './social.css';
import { Glyphs, Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

const BASE = '/api/addons/social';
const api = (path: string, init?: RequestInit) => fetch(backendUrl(`${BASE}${path}`), init);
const jsonInit = (method: string, body: unknown): RequestInit => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const failure = (e: unknown) => (e instanceof Error ? e.message : String(e));

type Tab = 'composer' | 'calendar' | 'analytics';
interface ConnectForm {
  platform: Platform;
  accountId: string;
  accountName: string;
  accessToken: string;
}
const EMPTY_FORM: ConnectForm = { platform: 'instagram', accountId: '', accountName: '', accessToken: '' };

const ACCOUNT_FIELD: Record<Platform, { label: string; hint: string }> = {
  instagram: { label: 'Instagram Account ID', hint: '17841400… (auto-filled after Verify)' },
  linkedin: { label: 'LinkedIn URN (urn:li:person:…)', hint: 'urn:li:person:ABC123' },
  facebook: { label: 'Facebook Page ID', hint: '123456789' },
};

function PlatformIcon({ platform }: { platform: string }) {
  const p = platformOf(platform) ?? OTHER_PLATFORM;
  return (
    <span className={`platform-icon ${p.color}`} aria-hidden="true">
      <Glyphs text={p.icon} />
    </span>
  );
}

export default function SocialPage() {
  // What went wrong, told on the page (inside the connect dialog while it is open), never in a browser alert.
  const [notice, say] = useState('');
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [posts, setPosts] = useState<Post[]>([]);
  const [figures, setFigures] = useState<Record<string, Figures>>({});
  const [tab, setTab] = useState<Tab>('composer');
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [caption, setCaption] = useState('');
  const [image, setImage] = useState<File | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [schedule, setSchedule] = useState('');
  const [composerError, setComposerError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [idea, setIdea] = useState('');
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [generating, setGenerating] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [form, setForm] = useState<ConnectForm>(EMPTY_FORM);
  const [connecting, setConnecting] = useState(false);
  const [verifying, setVerifying] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const today = new Date();
  const [calendar, setCalendar] = useState({ year: today.getFullYear(), month: today.getMonth() });
  const fileInput = useRef<HTMLInputElement>(null);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);

  const loadAccounts = useCallback(async () => {
    try {
      const r = await api('/accounts');
      if (r.ok) setAccounts((await r.json()) as Account[]);
    } catch {
      // the list stays as it was
    }
  }, []);

  const loadPosts = useCallback(async () => {
    try {
      const r = await api('/posts');
      if (r.ok) setPosts((await r.json()) as Post[]);
    } catch {
      // the list stays as it was
    }
  }, []);

  const stopWaiting = useCallback(() => {
    if (poll.current) clearInterval(poll.current);
    poll.current = null;
    setWaiting(false);
  }, []);

  useEffect(() => {
    void loadAccounts();
    void loadPosts();
    const query = new URLSearchParams(globalThis.location.search);
    const connected = query.get('social_connected');
    const error = query.get('social_error');
    if (connected !== null || error !== null) {
      history.replaceState(history.state, '', globalThis.location.pathname);
      if (connected !== null) {
        void loadAccounts();
        stopWaiting();
        setDialogOpen(false);
      } else if (error !== null) {
        say(signInErrorText(error));
        stopWaiting();
      }
    }
    return () => {
      if (poll.current) clearInterval(poll.current);
    };
  }, [loadAccounts, loadPosts, stopWaiting]);

  // The first account is selected once accounts arrive, while none (or a removed one) is.
  useEffect(() => {
    if (accounts.length > 0 && !accounts.some((a) => a.id === selectedId)) setSelectedId(accounts[0].id);
  }, [accounts, selectedId]);

  const selected = accounts.find((a) => a.id === selectedId);
  const limit = captionLimit(selected?.platform);

  const removeAccount = async (id: string) => {
    try {
      await api(`/accounts/${encodeURIComponent(id)}`, { method: 'DELETE' });
    } catch {
      return;
    }
    void loadAccounts();
  };

  const chooseImage = (file: File | null) => {
    if (preview) URL.revokeObjectURL(preview);
    setImage(file);
    setPreview(file ? URL.createObjectURL(file) : null);
  };

  const send = async () => {
    if (saving || !selected || caption.trim() === '') return;
    setComposerError(null);
    setSaving(true);
    try {
      const body = new FormData();
      body.set('platformAccountId', selected.id);
      body.set('platform', selected.platform ?? 'instagram');
      body.set('caption', caption);
      if (schedule) body.set('scheduledAt', localToUtc(schedule));
      if (image) body.set('image', image, image.name);
      const r = await api('/posts', { method: 'POST', body });
      if (r.ok) {
        setCaption('');
        setSchedule('');
        chooseImage(null);
        void loadPosts();
      } else {
        setComposerError(apiErrorMessage(await r.json().catch(() => null)));
      }
    } catch (e) {
      setComposerError(failure(e));
    } finally {
      setSaving(false);
    }
  };

  const generate = async () => {
    if (generating || idea.trim() === '') return;
    setGenerating(true);
    setSuggestions([]);
    try {
      const r = await api('/captions', jsonInit('POST', { description: idea, platform: selected?.platform ?? 'instagram' }));
      const body = (await r.json().catch(() => null)) as { captions?: unknown } | null;
      if (r.ok) {
        if (Array.isArray(body?.captions)) setSuggestions(body.captions.filter((c): c is string => typeof c === 'string'));
      } else {
        setComposerError(apiErrorMessage(body));
      }
    } catch {
      // nothing to show
    } finally {
      setGenerating(false);
    }
  };

  const act = async (path: string, method: string) => {
    try {
      await api(path, { method });
    } catch {
      return;
    }
    void loadPosts();
  };

  const fetchFigures = async (id: string) => {
    try {
      const r = await api(`/posts/${encodeURIComponent(id)}/analytics`);
      if (!r.ok) return;
      const body = (await r.json()) as Figures | null;
      if (body && typeof body === 'object' && Object.keys(body).length > 0) setFigures((f) => ({ ...f, [id]: body }));
    } catch {
      // the figures stay as they were
    }
  };

  const choosePlatform = (platform: Platform) => setForm({ platform, accountId: '', accountName: '', accessToken: '' });

  const signInLinkedin = async () => {
    setConnecting(true);
    try {
      const r = await api('/oauth/linkedin/url');
      const body = (await r.json().catch(() => null)) as { url?: string } | null;
      if (!r.ok || typeof body?.url !== 'string') {
        say(apiErrorMessage(body, TEXTS.linkedinNotConfigured));
        return;
      }
      const before = accounts.length;
      await invoke('plugin:shell|open', { path: body.url });
      setConnecting(false);
      setWaiting(true);
      let polls = 0;
      if (poll.current) clearInterval(poll.current);
      poll.current = setInterval(async () => {
        polls += 1;
        const count = polls;
        void loadAccounts();
        let listed = 0;
        try {
          const s = await api('/oauth/status');
          const status = (await s.json()) as { accounts?: unknown[] };
          listed = Array.isArray(status?.accounts) ? status.accounts.length : 0;
        } catch {
          listed = 0;
        }
        if (listed > before || count >= LINKEDIN_POLLS) {
          stopWaiting();
          setDialogOpen(false);
        }
      }, LINKEDIN_POLL_MS);
    } catch (e) {
      say(failure(e));
    } finally {
      setConnecting(false);
    }
  };

  const verify = async () => {
    const token = form.accessToken.trim();
    if (token === '' || verifying) return;
    setVerifying(true);
    try {
      const r = await api('/oauth/meta/verify', jsonInit('POST', { accessToken: token, platform: form.platform }));
      const body = (await r.json().catch(() => null)) as { accountId?: string; accountName?: string } | null;
      if (r.ok) setForm((f) => ({ ...f, accountId: body?.accountId ?? '', accountName: body?.accountName ?? '' }));
      else say(`Token validation failed: ${apiErrorMessage(body)}`);
    } catch (e) {
      say(`Token validation failed: ${failure(e)}`);
    } finally {
      setVerifying(false);
    }
  };

  const connect = async () => {
    if (connecting) return;
    setConnecting(true);
    try {
      const r = await api('/accounts', jsonInit('POST', form));
      if (r.ok) {
        setDialogOpen(false);
        setForm(EMPTY_FORM);
        void loadAccounts();
      } else {
        say(apiErrorMessage(await r.json().catch(() => null)));
      }
    } catch (e) {
      say(failure(e));
    } finally {
      setConnecting(false);
    }
  };

  const now = Date.now();
  const published = posts.filter((p) => p.status === 'PUBLISHED');
  const grid = monthGrid(calendar.year, calendar.month);

  return (
    <div className="social-page">
      <div className="title-row">
        <PageTitle title="Social Media" subtitle="Schedule and publish posts across platforms." />
        <button onClick={() => setDialogOpen(true)}>Connect Account</button>
      </div>
      {dialogOpen ? null : notice ? (
        <div className="social-notice" role="alert" data-testid="social-notice">
          <ErrorText error={notice} />
          <button aria-label="Dismiss" onClick={() => say('')}><Icon ch="✕" /></button>
        </div>
      ) : null}

      {accounts.length === 0 ? (
        <div className="empty-accounts">
          <strong>No platforms connected</strong>
          <p className="muted">Connect Instagram, LinkedIn, or Facebook to start publishing.</p>
          <button onClick={() => setDialogOpen(true)}>Connect Account</button>
        </div>
      ) : (
        <div className="account-chips">
          {accounts.map((a) => {
            const t = tokenState(a.tokenExpiresAt, now);
            return (
              <span key={a.id} className={`account-chip ${t.kind === 'expired' ? 'red' : t.kind === 'soon' ? 'amber' : ''}`} data-id={a.id}>
                <PlatformIcon platform={a.platform} />
                <span>{a.accountName || a.accountId}</span>
                {t.kind === 'expired' ? <span className="token-note">TOKEN EXPIRED — reconnect</span> : null}
                {t.kind === 'soon' ? <span className="token-note">expires in {t.days}d</span> : null}
                <button aria-label="Remove account" onClick={() => void removeAccount(a.id)}>
                  <Icon ch="✕" />
                </button>
              </span>
            );
          })}
        </div>
      )}

      <div className="tabs" role="tablist">
        {(
          [
            ['composer', '✏️ Compose'],
            ['calendar', '📅 Calendar'],
            ['analytics', '📊 Analytics'],
          ] as const
        ).map(([key, label]) => (
          <button key={key} role="tab" aria-selected={tab === key} className={tab === key ? 'active' : undefined} onClick={() => setTab(key)}>
            <Glyphs text={label} />
          </button>
        ))}
      </div>

      {tab === 'composer' ? (
        <div className="composer">
          <div className="composer-main">
            <h4>Post to</h4>
            {accounts.length === 0 ? (
              <p className="muted">Connect a platform account first.</p>
            ) : (
              <div className="post-to">
                {accounts.map((a) => (
                  <button key={a.id} className={a.id === selectedId ? 'active' : undefined} aria-pressed={a.id === selectedId} onClick={() => setSelectedId(a.id)}>
                    <PlatformIcon platform={a.platform} /> {a.accountName || a.accountId}
                  </button>
                ))}
              </div>
            )}
            <div className="caption-head">
              <h4>Caption</h4>
              <span className={caption.length > limit ? 'counter over' : 'counter'}>
                {caption.length}/{limit}
              </span>
            </div>
            <textarea rows={6} value={caption} placeholder="Write your caption here, or use AI to generate one below..." onChange={(e) => setCaption(e.target.value)} />
            <h4>Image (optional)</h4>
            <input ref={fileInput} type="file" accept="image/*" hidden onChange={(e) => chooseImage(e.target.files?.[0] ?? null)} />
            {preview ? (
              <div className="image-preview">
                <img src={preview} alt="" />
                <button aria-label="Remove image" onClick={() => chooseImage(null)}>
                  <Icon ch="✕" />
                </button>
              </div>
            ) : (
              <button onClick={() => fileInput.current?.click()}>Attach image</button>
            )}
            <h4>Schedule (leave empty to save as draft)</h4>
            <input type="datetime-local" value={schedule} onChange={(e) => setSchedule(e.target.value)} />
            {composerError ? (
              <div className="composer-error" role="alert">
                <ErrorText error={composerError} />
              </div>
            ) : null}
            <button className="primary" disabled={saving || !selected || caption.trim() === ''} onClick={() => void send()}>
              {schedule ? 'Schedule Post' : 'Save Draft'}
            </button>
          </div>
          <div className="composer-side">
            <section>
              <h4>AI Caption Generator</h4>
              <textarea rows={3} value={idea} placeholder="Describe your post... e.g. 'New product launch for our eco-friendly water bottle'" onChange={(e) => setIdea(e.target.value)} />
              <button disabled={generating || idea.trim() === ''} onClick={() => void generate()}>
                {generating ? 'Generating…' : 'Generate 3 Options'}
              </button>
              {suggestions.map((s, i) => (
                <div key={i} className="suggestion">
                  <p>{s}</p>
                  <button onClick={() => setCaption(s)}>Use this caption →</button>
                </div>
              ))}
            </section>
            <section>
              <div className="caption-head">
                <h4>Recent Posts</h4>
                <button aria-label="Refresh posts" onClick={() => void loadPosts()}>
                  ↻
                </button>
              </div>
              {posts.length === 0 ? (
                <p className="muted">No posts yet.</p>
              ) : (
                <ul className="recent-posts">
                  {posts.slice(0, 5).map((p) => (
                    <li key={p.id} data-id={p.id}>
                      <PlatformIcon platform={p.platform} />
                      <div className="post-main">
                        <p className="post-caption">{p.caption}</p>
                        <span className={`post-status ${STATUS_TONE[p.status] ?? 'grey'}`} title={p.error ?? undefined}>
                          {p.status}
                        </span>
                        {p.scheduledAt ? <span className="muted"> {scheduleText(p.scheduledAt)}</span> : null}
                      </div>
                      <div className="post-actions">
                        {p.status === 'DRAFT' || p.status === 'FAILED' ? (
                          <button onClick={() => void act(`/posts/${encodeURIComponent(p.id)}/publish`, 'POST')}>Publish now</button>
                        ) : null}
                        <button onClick={() => void act(`/posts/${encodeURIComponent(p.id)}`, 'DELETE')}>Delete</button>
                      </div>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          </div>
        </div>
      ) : null}

      {tab === 'calendar' ? (
        <div className="calendar">
          <div className="calendar-head">
            <button aria-label="Previous month" onClick={() => setCalendar((c) => shiftMonth(c.year, c.month, -1))}>
              ‹
            </button>
            <h3>
              {MONTHS[calendar.month]} {calendar.year}
            </h3>
            <button aria-label="Next month" onClick={() => setCalendar((c) => shiftMonth(c.year, c.month, 1))}>
              ›
            </button>
          </div>
          <div className="calendar-grid">
            {WEEKDAYS.map((d) => (
              <div key={d} className="weekday">
                {d}
              </div>
            ))}
            {Array.from({ length: grid.blanks }, (_, i) => (
              <div key={`b${i}`} className="cell blank" />
            ))}
            {Array.from({ length: grid.days }, (_, i) => {
              const day = i + 1;
              const onDay = postsOnDay(posts, calendar.year, calendar.month, day);
              const isToday = today.getFullYear() === calendar.year && today.getMonth() === calendar.month && today.getDate() === day;
              return (
                <div key={day} className={isToday ? 'cell day today' : 'cell day'} data-day={day}>
                  <span className="day-number">{day}</span>
                  {onDay.slice(0, 2).map((p) => (
                    <span key={p.id} className="cell-post">
                      <PlatformIcon platform={p.platform} /> {p.caption.slice(0, 18)}
                    </span>
                  ))}
                  {onDay.length > 2 ? <span className="more">+{onDay.length - 2} more</span> : null}
                </div>
              );
            })}
          </div>
        </div>
      ) : null}

      {tab === 'analytics' ? (
        <div className="analytics">
          {published.length === 0 ? (
            <p className="muted">No published posts yet. Publish a post to see analytics.</p>
          ) : (
            published.map((p) => {
              const f = figures[p.id];
              return (
                <div key={p.id} className="analytics-card" data-id={p.id}>
                  <div className="caption-head">
                    <PlatformIcon platform={p.platform} />
                    <p className="post-caption">{p.caption}</p>
                    <button aria-label="Refresh analytics" onClick={() => void fetchFigures(p.id)}>
                      ↻
                    </button>
                  </div>
                  <span className="muted">Published {p.publishedAt ? new Date(p.publishedAt).toLocaleString() : ''}</span>
                  {f ? (
                    <div className="tiles">
                      {(
                        [
                          ['Impressions', f.impressions],
                          ['Likes', f.likes],
                          ['Comments', f.comments],
                          ['Shares', f.shares],
                        ] as const
                      ).map(([label, value]) => (
                        <div key={label} className="tile" data-figure={label}>
                          <strong>{figureText(value)}</strong>
                          <span>{label}</span>
                        </div>
                      ))}
                    </div>
                  ) : (
                    <button onClick={() => void fetchFigures(p.id)}>Fetch analytics</button>
                  )}
                </div>
              );
            })
          )}
        </div>
      ) : null}

      {dialogOpen ? (
        <div className="dialog-backdrop">
          <div className="connect-dialog" role="dialog" aria-label="Connect Platform">
            <div className="caption-head">
              <h3>Connect Platform</h3>
              <button aria-label="Close" onClick={() => setDialogOpen(false)}>
                <Icon ch="✕" />
              </button>
            </div>
            {notice ? (
              <div className="social-notice" role="alert" data-testid="social-notice">
                <ErrorText error={notice} />
                <button aria-label="Dismiss" onClick={() => say('')}><Icon ch="✕" /></button>
              </div>
            ) : null}
            <h4>Platform</h4>
            <div className="post-to">
              {PLATFORM_KEYS.map((k) => (
                <button key={k} className={form.platform === k ? 'active' : undefined} aria-pressed={form.platform === k} onClick={() => choosePlatform(k)}>
                  <PlatformIcon platform={k} /> {PLATFORMS[k].label}
                </button>
              ))}
            </div>
            {form.platform === 'linkedin' ? (
              <div className="note">
                <p>LinkedIn supports secure OAuth sign-in. Click below to authenticate in your browser.</p>
                <button disabled={connecting || waiting} onClick={() => void signInLinkedin()}>
                  {connecting ? 'Opening browser…' : waiting ? 'Waiting for authorization…' : 'Sign in with LinkedIn'}
                </button>
                <p className="muted">— or paste an existing access token below —</p>
              </div>
            ) : (
              <p className="note">
                Meta does not allow localhost OAuth redirects. Get a long-lived token from Meta Business Manager → System Users → Generate token. Paste it below and
                click Verify — account ID and name will be filled automatically.
              </p>
            )}
            <label>
              Access Token
              <div className="row">
                <input type="password" value={form.accessToken} placeholder="Paste access token" onChange={(e) => setForm((f) => ({ ...f, accessToken: e.target.value }))} />
                {form.platform !== 'linkedin' ? (
                  <button disabled={verifying || form.accessToken.trim() === ''} onClick={() => void verify()}>
                    {verifying ? 'Verifying…' : 'Verify'}
                  </button>
                ) : null}
              </div>
            </label>
            <label>
              {ACCOUNT_FIELD[form.platform].label}
              <input type="text" value={form.accountId} placeholder={ACCOUNT_FIELD[form.platform].hint} onChange={(e) => setForm((f) => ({ ...f, accountId: e.target.value }))} />
            </label>
            <label>
              Display Name
              <input type="text" value={form.accountName} placeholder="e.g. My Business Page (auto-filled after Verify)" onChange={(e) => setForm((f) => ({ ...f, accountName: e.target.value }))} />
            </label>
            <button className="primary" disabled={connecting} onClick={() => void connect()}>
              {connecting ? 'Connecting…' : 'Connect Account'}
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
