// The contacts vault: the searchable, filterable, paged card list of contacts with its editor drawer
// (profile, activity, billing), import and export, the Google sync and a board view of the pipeline.
// The contacts page shows it on "All Contacts"; the mail page shows it as its "Contacts Vault" tool.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { Analytics } from '../../lib/analytics';
import { backendUrl } from '../../lib/backend';
import { apiErrorMessage, downloadBackendFile, useBackendObjectUrl } from '../../lib/http';
import {
  ACTIVITY_ICONS, avatarColor, avatarRoute, displayName, EMAIL_LABELS, emptyForm, FIRST_PAGE, formFromContact, fullBoard,
  type ImportAnswer, importMessage, initials, listQuery, pageInfo, PHONE_LABELS, saveBody, SOURCE_BADGES, STAGES, STATUS_STYLES, sumDeals, usd,
  dealValueOf, type Activity, type Board, type Contact, type ContactForm, type Invoice, type Label, type PageInfo,
} from './rules';
import './contacts.css';
import { Glyphs, Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

const JSON_HEADERS = { 'Content-Type': 'application/json' };

async function readBody(res: Response): Promise<unknown> {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

/** A request whose failure status raises the answer's error message (or `fallback`). */
async function request(path: string, fallback: string, init?: RequestInit): Promise<unknown> {
  const res = await fetch(backendUrl(path), init);
  const body = await readBody(res);
  if (!res.ok) throw new Error(apiErrorMessage(body, fallback));
  return body;
}

const messageOf = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);
const localDateText = (seconds: number) => new Date(seconds * 1000).toLocaleDateString();
const localDateTimeText = (seconds: number) => new Date(seconds * 1000).toLocaleString();

function Avatar({ contact }: { contact: Contact }) {
  const route = avatarRoute(contact.avatarUrl);
  const src = useBackendObjectUrl(route ? backendUrl(route) : null);
  if (src) return <img className="contact-avatar" src={src} alt="" />;
  return <span className={`contact-avatar avatar-${avatarColor(displayName(contact))}`}>{initials(contact)}</span>;
}

function LabelChip({ label }: { label: Label }) {
  return (
    <span className="label-chip" style={{ borderColor: `${label.color}44`, background: `${label.color}18`, color: label.color }}>
      {label.name}
    </span>
  );
}

type DrawerTab = 'profile' | 'activity' | 'billing';

export function ContactsVault() {
  const [info, setInfo] = useState<PageInfo>(FIRST_PAGE);
  const [contacts, setContacts] = useState<Contact[]>([]);
  const [labels, setLabels] = useState<Label[]>([]);
  const [search, setSearch] = useState('');
  const [labelId, setLabelId] = useState<string | null>(null);
  const [starred, setStarred] = useState(false);
  const [sort, setSort] = useState<'name' | 'recent'>('name');
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  const [view, setView] = useState<'list' | 'pipeline'>('list');
  const [board, setBoard] = useState<Board>(() => fullBoard(null));
  const [boardLoading, setBoardLoading] = useState(false);
  const [moving, setMoving] = useState<string | null>(null);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [editing, setEditing] = useState<Contact | null>(null);
  const [tab, setTab] = useState<DrawerTab>('profile');
  const [form, setForm] = useState<ContactForm>(emptyForm);
  const [saving, setSaving] = useState(false);
  // While the full record loads, the form takes no typing (the answer would overwrite it).
  const [detailLoading, setDetailLoading] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<Contact | null>(null);
  const [activities, setActivities] = useState<Activity[]>([]);
  const [invoices, setInvoices] = useState<Invoice[]>([]);
  const [note, setNote] = useState('');
  const [sendingNote, setSendingNote] = useState(false);

  // The current filters, read by loads started from timers and handlers.
  const filters = useRef({ search, labelId, starred, sort, page: 1 });
  filters.current = { search, labelId, starred, sort, page: info.page };
  const fileInput = useRef<HTMLInputElement>(null);
  const editingId = useRef<string | null>(null);

  const loadList = useCallback(async (query: string = filters.current.search, page = 1) => {
    const f = filters.current;
    setLoading(true);
    setError('');
    try {
      const body = (await request(`/api/contacts?${listQuery({ query, page, labelId: f.labelId, starred: f.starred, sort: f.sort })}`, 'Failed to fetch contacts')) as
        (Partial<PageInfo> & { data?: Contact[] }) | null;
      setContacts(Array.isArray(body?.data) ? body!.data : []);
      setInfo(pageInfo(body));
    } catch (e) {
      setError(messageOf(e, 'Failed to fetch contacts'));
    } finally {
      setLoading(false);
    }
  }, []);

  const loadBoard = useCallback(async () => {
    setBoardLoading(true);
    try {
      const res = await fetch(backendUrl('/api/contacts/pipeline/board'));
      if (res.ok) setBoard(fullBoard(await res.json()));
    } catch {
      // the previous board stays
    } finally {
      setBoardLoading(false);
    }
  }, []);

  // Whether this build can sign in to Google: without it "Sync Google Contacts" is not offered.
  const [googleAvailable, setGoogleAvailable] = useState(false);
  useEffect(() => {
    fetch(backendUrl('/api/auth/google/status'))
      .then((res) => res.json())
      .then((body: { data?: { contacts?: { available?: boolean } } }) => setGoogleAvailable(body?.data?.contacts?.available === true))
      .catch(() => undefined);
  }, []);

  // Labels once; the list on opening and whenever a filter or the sort changes.
  useEffect(() => {
    fetch(backendUrl('/api/contacts/labels/list'))
      .then((res) => res.json())
      .then((body: { success?: boolean; data?: Label[] }) => {
        if (body?.success === true && Array.isArray(body.data)) setLabels(body.data);
      })
      .catch(() => undefined);
  }, []);
  useEffect(() => {
    void loadList(filters.current.search, 1);
  }, [labelId, starred, sort, loadList]);
  const typed = useRef(false);
  useEffect(() => {
    if (!typed.current) return undefined;
    const timer = setTimeout(() => void loadList(search, 1), 350);
    return () => clearTimeout(timer);
  }, [search, loadList]);
  useEffect(() => {
    if (!success) return undefined;
    const timer = setTimeout(() => setSuccess(''), 3500);
    return () => clearTimeout(timer);
  }, [success]);
  useEffect(() => {
    if (view === 'pipeline') void loadBoard();
  }, [view, loadBoard]);

  const loadActivities = useCallback(async (id: string) => {
    try {
      const res = await fetch(backendUrl(`/api/contacts/${encodeURIComponent(id)}/activities`));
      const body = await res.json();
      if (res.ok && Array.isArray(body) && editingId.current === id) setActivities(body);
    } catch {
      // silent
    }
  }, []);
  const loadInvoices = useCallback(async (id: string) => {
    try {
      const res = await fetch(backendUrl(`/api/contacts/${encodeURIComponent(id)}/invoices`));
      const body = await res.json();
      if (res.ok && Array.isArray(body) && editingId.current === id) setInvoices(body);
    } catch {
      // silent
    }
  }, []);

  const openNew = () => {
    editingId.current = null;
    setDetailLoading(false);
    setEditing(null);
    setForm(emptyForm());
    setTab('profile');
    setDrawerOpen(true);
  };

  const openEdit = async (card: Contact) => {
    editingId.current = card.id;
    setEditing(card);
    setTab('profile');
    setActivities([]);
    setInvoices([]);
    setNote('');
    setForm(formFromContact(card));
    setDetailLoading(true);
    setDrawerOpen(true);
    // A failed or unsuccessful detail load keeps the card's own record in the form.
    try {
      const res = await fetch(backendUrl(`/api/contacts/${encodeURIComponent(card.id)}`));
      const body = (await res.json()) as { success?: boolean; data?: Contact };
      if (res.ok && body?.success === true && body.data && editingId.current === card.id) setForm(formFromContact(body.data));
    } catch {
      // the card's data stays
    } finally {
      if (editingId.current === card.id) setDetailLoading(false);
    }
    void loadActivities(card.id);
    void loadInvoices(card.id);
  };

  const closeDrawer = () => {
    setDrawerOpen(false);
    editingId.current = null;
  };

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setError('');
    if (dealValueOf(form.dealValue) === null) {
      setError('Deal value must be an amount of 0 or more, such as 1500 or 1500.50.');
      setSaving(false);
      return;
    }
    const body = JSON.stringify(saveBody(form));
    try {
      if (editing) {
        await request(`/api/contacts/${encodeURIComponent(editing.id)}`, 'Failed to save contact', { method: 'PATCH', headers: JSON_HEADERS, body });
      } else {
        await request('/api/contacts', 'Failed to save contact', { method: 'POST', headers: JSON_HEADERS, body });
      }
      setSuccess(editing ? 'Contact updated.' : 'Contact registered.');
      Analytics.trackEvent('contact_created', { source: editing ? 'manual_edit' : 'manual_add' });
      closeDrawer();
      void loadList(filters.current.search, filters.current.page);
    } catch (e) {
      setError(messageOf(e, 'Failed to save contact'));
    } finally {
      setSaving(false);
    }
  };

  const pressDelete = async (c: Contact) => {
    if (pendingDelete?.id !== c.id) {
      setPendingDelete(c);
      return;
    }
    try {
      await request(`/api/contacts/${encodeURIComponent(c.id)}`, 'Failed to delete', { method: 'DELETE' });
      setPendingDelete(null);
      setSuccess('Contact deleted.');
      void loadList(filters.current.search, filters.current.page);
    } catch (e) {
      setError(messageOf(e, 'Failed to delete'));
    }
  };

  const exportVcard = async (c: Contact) => {
    const name = displayName(c);
    try {
      await downloadBackendFile(backendUrl(`/api/contacts/${encodeURIComponent(c.id)}/export.vcf`), `${name}.vcf`);
    } catch {
      setError(`Could not export ${name}.`);
    }
  };

  const exportCsv = async () => {
    try {
      await downloadBackendFile(backendUrl('/api/contacts/export/csv'), 'contacts.csv');
    } catch {
      setError('Could not export contacts.');
    }
  };

  const syncGoogle = async () => {
    try {
      await request('/api/contacts/sync/google', 'Sync failed', { method: 'POST' });
      setSuccess('Google Contacts sync complete.');
      void loadList(filters.current.search, 1);
    } catch (e) {
      setError(messageOf(e, 'Sync failed'));
    }
  };

  const importCsv = async (file: File | undefined, input: HTMLInputElement) => {
    try {
      if (!file) return;
      const data = new FormData();
      data.append('file', file);
      const body = (await request('/api/contacts/import/csv', 'Import failed', { method: 'POST', body: data })) as
        { data?: ImportAnswer } | null;
      setSuccess(importMessage(body?.data));
      void loadList(filters.current.search, 1);
    } catch (e) {
      setError(messageOf(e, 'Import failed'));
    } finally {
      input.value = '';
    }
  };

  const moveOnBoard = async (c: Contact, stage: string) => {
    setMoving(null);
    try {
      await fetch(backendUrl(`/api/contacts/${encodeURIComponent(c.id)}/pipeline`), {
        method: 'PATCH', headers: JSON_HEADERS, body: JSON.stringify({ pipelineStage: stage }),
      });
    } catch {
      // ignored; the reload shows where the card is
    }
    void loadBoard();
  };

  const addNote = async () => {
    const id = editing?.id;
    const summary = note.trim();
    if (!id || !summary || sendingNote) return;
    setSendingNote(true);
    try {
      const res = await fetch(backendUrl(`/api/contacts/${encodeURIComponent(id)}/activities`), {
        method: 'POST', headers: JSON_HEADERS, body: JSON.stringify({ type: 'note', summary }),
      });
      // The field is cleared only once the note is stored.
      if (res.ok) {
        setNote('');
        void loadActivities(id);
      }
    } catch {
      // ignored; the text stays in the field
    } finally {
      setSendingNote(false);
    }
  };

  const set = <K extends keyof ContactForm>(key: K, value: ContactForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const subtitle = `${info.total > 0 ? `${info.total} contacts` : 'No contacts yet'} · Integrated with ZEMBRA Sovereign Triage`;
  const invoiceSum = invoices.reduce((s, inv) => s + (Number(inv.total) || 0), 0);

  return (
    <section className="contacts-vault" data-testid="contacts-vault">
      <div className="vault-head">
        <PageTitle title="Contacts Vault" subtitle={subtitle} />
        <div className="vault-actions">
          {googleAvailable ? <button onClick={() => void syncGoogle()}>Sync Google Contacts</button> : null}
          <button onClick={() => fileInput.current?.click()}>Import CSV</button>
          <input
            ref={fileInput}
            type="file"
            accept=".csv"
            hidden
            data-testid="import-csv"
            onChange={(e) => void importCsv(e.currentTarget.files?.[0], e.currentTarget)}
          />
          <button onClick={() => void exportCsv()}>Export CSV</button>
          <button aria-label="Refresh" onClick={() => void loadList(search, info.page)}>↻</button>
          <button aria-label="List view" aria-pressed={view === 'list'} onClick={() => setView('list')}><Icon ch="☰" /></button>
          <button aria-label="Pipeline view" aria-pressed={view === 'pipeline'} onClick={() => setView('pipeline')}>▥</button>
          <button className="primary" onClick={openNew}>Add Contact</button>
        </div>
      </div>

      <div className="vault-filters">
        <input
          type="search"
          placeholder="Search contacts..."
          value={search}
          onChange={(e) => {
            typed.current = true;
            setSearch(e.target.value);
          }}
        />
        <button aria-label="Starred contacts" aria-pressed={starred} className={starred ? 'star-filter on' : 'star-filter'} onClick={() => setStarred((s) => !s)}>
          <Icon ch="★" />
        </button>
        <select aria-label="Sort" value={sort} onChange={(e) => setSort(e.target.value as 'name' | 'recent')}>
          <option value="name">Name</option>
          <option value="recent">Last contacted</option>
        </select>
        {labels.length > 0 ? (
          <select aria-label="Label filter" value={labelId ?? ''} onChange={(e) => setLabelId(e.target.value || null)}>
            <option value="">All Labels</option>
            {labels.map((l) => (
              <option key={l.id} value={l.id}>{l.name}</option>
            ))}
          </select>
        ) : null}
      </div>

      {error ? <div className="vault-error" role="alert"><ErrorText error={error} /></div> : null}
      {success ? <div className="vault-success" role="status">{success}</div> : null}

      {pendingDelete ? (
        <div className="delete-banner" role="alert">
          <span>Delete {pendingDelete.firstName ?? ''} {pendingDelete.lastName ?? ''}? This cannot be undone.</span>
          <button onClick={() => setPendingDelete(null)}>Cancel</button>
          <button className="danger" onClick={() => void pressDelete(pendingDelete)}>Delete</button>
        </div>
      ) : null}

      {view === 'list' ? (
        <>
          {loading ? (
            <div className="contact-grid">
              {Array.from({ length: 6 }, (_, i) => <div key={i} className="contact-card skeleton" data-testid="contact-skeleton" />)}
            </div>
          ) : contacts.length === 0 ? (
            <div className="vault-empty">
              <h3>No Contacts Found</h3>
              <p className="muted">
                {search ? 'No matches. Try a different query.' : 'Add a contact manually, import a CSV, or connect Google Contacts in Settings → Integrations.'}
              </p>
            </div>
          ) : (
            <div className="contact-grid">
              {contacts.map((c) => (
                <article key={c.id} className={pendingDelete?.id === c.id ? 'contact-card marked' : 'contact-card'} data-testid="contact-card">
                  <div className="contact-top">
                    <Avatar contact={c} />
                    <div className="contact-name">
                      <strong>{displayName(c)}</strong>
                      {c.starred ? <span className="star" aria-label="Starred"><Icon ch="★" /></span> : null}
                      {c.companyName ? <div className="muted">{c.companyName}</div> : null}
                    </div>
                    {c.source && SOURCE_BADGES[c.source] ? <span className="source-badge" title={c.source}>{SOURCE_BADGES[c.source]}</span> : null}
                  </div>
                  <div className="contact-buttons">
                    <button onClick={() => void openEdit(c)}>Edit</button>
                    <button onClick={() => void exportVcard(c)}>Export vCard</button>
                    <button className="danger" onClick={() => void pressDelete(c)}>Delete</button>
                  </div>
                  {c.email ? <div className="contact-line">{c.email}</div> : null}
                  {c.phone ? <div className="contact-line">{c.phone}</div> : null}
                  {c.jobTitle ? <div className="contact-line muted">{c.jobTitle}</div> : null}
                  {c.labels && c.labels.length > 0 ? (
                    <div className="label-row">{c.labels.map((l) => <LabelChip key={l.id} label={l} />)}</div>
                  ) : null}
                  {c.notes ? <p className="contact-notes">“{c.notes}”</p> : null}
                </article>
              ))}
            </div>
          )}
          {info.pages > 1 ? (
            <div className="vault-paging">
              <button disabled={info.page <= 1} onClick={() => void loadList(search, info.page - 1)}>Previous</button>
              <span>Page {info.page} of {info.pages} · {info.total} contacts</span>
              <button disabled={info.page >= info.pages} onClick={() => void loadList(search, info.page + 1)}>Next</button>
            </div>
          ) : null}
        </>
      ) : (
        <div className="board" data-testid="vault-board" aria-busy={boardLoading || undefined}>
          {STAGES.map(([key, label]) => {
            const column = board[key] ?? [];
            const sum = sumDeals(column);
            return (
              <div key={key} className={`board-column stage-${key}`} data-stage={key}>
                <div className="board-head">
                  <strong>{label}</strong> <span className="count">{column.length}</span>
                  {sum > 0 ? <span className="sum">{usd(sum)}</span> : null}
                </div>
                {column.length === 0 ? <p className="muted">No contacts</p> : null}
                {column.map((c) => (
                  <div key={c.id} className="board-card" role="button" tabIndex={0} onClick={() => void openEdit(c)}>
                    <strong>{displayName(c)}</strong>
                    {c.companyName ? <div className="muted">{c.companyName}</div> : null}
                    {c.email ? <div className="muted">{c.email}</div> : null}
                    {usd(c.dealValue) ? <div className="deal">{usd(c.dealValue)}</div> : null}
                    <button
                      className="move-button"
                      onClick={(e) => {
                        e.stopPropagation();
                        setMoving((m) => (m === c.id ? null : c.id));
                      }}
                    >
                      Move stage
                    </button>
                    {moving === c.id ? (
                      <div className="move-menu">
                        {STAGES.filter(([k]) => k !== key).map(([k, l]) => (
                          <button
                            key={k}
                            onClick={(e) => {
                              e.stopPropagation();
                              void moveOnBoard(c, k);
                            }}
                          >
                            {l}
                          </button>
                        ))}
                      </div>
                    ) : null}
                  </div>
                ))}
              </div>
            );
          })}
        </div>
      )}

      {drawerOpen ? (
        <div className="drawer-backdrop" data-testid="drawer-backdrop" onClick={(e) => e.target === e.currentTarget && closeDrawer()}>
          <aside className="drawer" role="dialog" aria-label={editing ? 'Edit Contact' : 'New Contact'}>
            <div className="drawer-head">
              <div>
                <h2>{editing ? 'Edit Contact' : 'New Contact'}</h2>
                <p className="muted">Saved on this computer</p>
              </div>
              <button aria-label="Close" onClick={closeDrawer}>×</button>
            </div>
            {editing ? (
              <div className="drawer-tabs" role="tablist">
                {(['profile', 'activity', 'billing'] as DrawerTab[]).map((t) => (
                  <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? 'active' : ''} onClick={() => setTab(t)}>{t}</button>
                ))}
              </div>
            ) : null}

            {tab === 'profile' ? (
              <form className="contact-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
                <fieldset className="form-body" disabled={detailLoading} aria-busy={detailLoading || undefined}>
                <div className="form-row">
                  <label>First Name<input value={form.firstName} placeholder="Jane" onChange={(e) => set('firstName', e.target.value)} /></label>
                  <label>Last Name<input value={form.lastName} placeholder="Doe" onChange={(e) => set('lastName', e.target.value)} /></label>
                </div>
                <button type="button" className={form.starred ? 'star-toggle on' : 'star-toggle'} onClick={() => set('starred', !form.starred)}>
                  <Icon ch="★" /> {form.starred ? 'Starred' : 'Star Contact'}
                </button>
                <fieldset>
                  <legend>Email Addresses</legend>
                  {form.emails.map((row, i) => (
                    <div className="row-edit" key={i} data-testid="email-row">
                      <input
                        type="email"
                        aria-label={`Email ${i + 1}`}
                        value={row.email}
                        onChange={(e) => set('emails', form.emails.map((r, j) => (j === i ? { ...r, email: e.target.value } : r)))}
                      />
                      <select aria-label={`Email ${i + 1} label`} value={row.label} onChange={(e) => set('emails', form.emails.map((r, j) => (j === i ? { ...r, label: e.target.value } : r)))}>
                        {EMAIL_LABELS.map((l) => <option key={l} value={l}>{l}</option>)}
                      </select>
                      {form.emails.length > 1 ? (
                        <button type="button" aria-label={`Remove email ${i + 1}`} onClick={() => set('emails', form.emails.filter((_, j) => j !== i))}>−</button>
                      ) : null}
                    </div>
                  ))}
                  <button type="button" onClick={() => set('emails', [...form.emails, { email: '', label: 'work', isPrimary: false }])}>Add Email</button>
                </fieldset>
                <fieldset>
                  <legend>Phone Numbers</legend>
                  {form.phones.map((row, i) => (
                    <div className="row-edit" key={i} data-testid="phone-row">
                      <input
                        aria-label={`Phone ${i + 1}`}
                        placeholder="+44 7911 123456"
                        value={row.phone}
                        onChange={(e) => set('phones', form.phones.map((r, j) => (j === i ? { ...r, phone: e.target.value } : r)))}
                      />
                      <select aria-label={`Phone ${i + 1} label`} value={row.label} onChange={(e) => set('phones', form.phones.map((r, j) => (j === i ? { ...r, label: e.target.value } : r)))}>
                        {PHONE_LABELS.map((l) => <option key={l} value={l}>{l}</option>)}
                      </select>
                      {form.phones.length > 1 ? (
                        <button type="button" aria-label={`Remove phone ${i + 1}`} onClick={() => set('phones', form.phones.filter((_, j) => j !== i))}>−</button>
                      ) : null}
                    </div>
                  ))}
                  <button type="button" onClick={() => set('phones', [...form.phones, { phone: '', label: 'mobile', isPrimary: false }])}>Add Phone</button>
                </fieldset>
                <label>Company<input value={form.companyName} placeholder="Acme Corp" onChange={(e) => set('companyName', e.target.value)} /></label>
                <div className="form-row">
                  <label>Job Title<input value={form.jobTitle} placeholder="CEO" onChange={(e) => set('jobTitle', e.target.value)} /></label>
                  <label>Department<input value={form.department} placeholder="Engineering" onChange={(e) => set('department', e.target.value)} /></label>
                </div>
                <label>Birthday<input type="date" value={form.birthday} onChange={(e) => set('birthday', e.target.value)} /></label>
                <label>Deal Value ($)<input inputMode="decimal" placeholder="0.00" value={form.dealValue} onChange={(e) => set('dealValue', e.target.value)} /></label>
                {labels.length > 0 ? (
                  <fieldset>
                    <legend>Labels</legend>
                    <div className="label-row">
                      {labels.map((l) => (
                        <button
                          type="button"
                          key={l.id}
                          aria-pressed={form.labelIds.includes(l.id)}
                          onClick={() => set('labelIds', form.labelIds.includes(l.id) ? form.labelIds.filter((x) => x !== l.id) : [...form.labelIds, l.id])}
                        >
                          <LabelChip label={l} />
                        </button>
                      ))}
                    </div>
                  </fieldset>
                ) : null}
                <label>Notes / Context<textarea rows={3} value={form.notes} placeholder="Add business context, relationship notes..." onChange={(e) => set('notes', e.target.value)} /></label>
                </fieldset>
                <div className="drawer-buttons">
                  <button type="button" onClick={closeDrawer}>Cancel</button>
                  <button type="submit" className="primary" disabled={saving || detailLoading}>{editing ? 'Save' : 'Register'}</button>
                </div>
              </form>
            ) : null}

            {tab === 'activity' ? (
              <div className="activity-tab">
                <div className="note-row">
                  <input
                    placeholder="Add a note or record an interaction..."
                    value={note}
                    onChange={(e) => setNote(e.target.value)}
                    onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
                      if (e.key === 'Enter') {
                        e.preventDefault();
                        void addNote();
                      }
                    }}
                  />
                  <button onClick={() => void addNote()} disabled={sendingNote}>Add</button>
                </div>
                {activities.length === 0 ? <p className="muted">No interactions recorded yet.</p> : null}
                <ul className="activity-list">
                  {activities.map((a) => (
                    <li key={a.id} data-testid="activity">
                      <span aria-hidden="true"><Glyphs text={ACTIVITY_ICONS[a.type] ?? '📝'} /></span> <span className="summary">{a.summary}</span>{' '}
                      <span className="muted">{localDateTimeText(a.occurredAt)}</span>
                    </li>
                  ))}
                </ul>
              </div>
            ) : null}

            {tab === 'billing' ? (
              <div className="billing-tab">
                <div className="billing-head">
                  <h3>Invoice History</h3>
                  <button aria-label="Reload invoices" onClick={() => editing && void loadInvoices(editing.id)}>↻</button>
                </div>
                {invoices.length === 0 ? (
                  <div className="muted">
                    <p>No invoices found for this contact's entity.</p>
                    <p>Invoices are linked at the entity level — create one in Accounting.</p>
                  </div>
                ) : (
                  <>
                    <ul className="invoice-list">
                      {invoices.map((inv) => {
                        const when = inv.dueDate ?? inv.createdAt;
                        return (
                          <li key={inv.id} data-testid="contact-invoice">
                            <span>#{inv.number}</span>
                            {when ? <span className="muted">Due {localDateText(when)}</span> : null}
                            <span className={`status-chip status-${STATUS_STYLES.includes(inv.status) ? inv.status : 'DRAFT'}`}>{inv.status}</span>
                            <span>${(Number(inv.total) || 0).toFixed(2)}</span>
                          </li>
                        );
                      })}
                    </ul>
                    <div className="invoice-total"><span>Total</span> <strong>${invoiceSum.toFixed(2)}</strong></div>
                  </>
                )}
              </div>
            ) : null}
          </aside>
        </div>
      ) : null}
    </section>
  );
}

export default ContactsVault;
