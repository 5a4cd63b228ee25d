// The secretary page: documents from templates or from an AI draft, edited in the rich-text editor with
// every save kept as a version, compared word by word with any earlier version and restored, and sent for
// remote signing, after which the open document is watched until the signature arrives.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { backendUrl } from '../../lib/backend';
import { askConfirm } from '../../lib/confirm';
import { SettingsError } from '../settings/common';
import {
  aiTitle,
  COPIED_MS,
  dateText,
  dateTimeText,
  type DiffOp,
  type DocumentSummary,
  htmlToPlain,
  refusalMessage,
  type SecretaryDocument,
  SIGN_WATCH_MS,
  signRefusalText,
  STATUS,
  type Template,
  TEXTS,
  variableLabel,
  type Version,
  wordDiff,
} from './rules';
import './secretary.css';
import { Glyphs, Icon } from '../../components/Icon';

const RichTextEditor = lazy(() => import('../../components/RichTextEditor'));

const BASE = '/api/addons/secretary';
const api = (path: string, init?: RequestInit) => fetch(backendUrl(`${BASE}${path}`), init);
const jsonInit = (method: string, body: unknown): RequestInit => ({
  method,
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(body),
});
const docPath = (id: string) => `/documents/${encodeURIComponent(id)}`;

type View = 'list' | 'new' | 'edit';

function Spinner() {
  return <span className="spinner small" aria-hidden="true" />;
}

export function StatusBadge({ status }: { status: string }) {
  const s = STATUS[status] ?? { label: status, tone: 'grey' };
  return (
    <span className={`doc-badge ${s.tone}`} data-status={status}>
      {s.icon ? <span aria-hidden="true"><Glyphs text={s.icon} /> </span> : null}
      {s.label}
    </span>
  );
}

function DiffText({ ops }: { ops: DiffOp[] }) {
  return (
    <pre className="diff-text">
      {ops.map((o, i) =>
        o.op === 'add' ? (
          <ins key={i} className="diff-add">{o.text}</ins>
        ) : o.op === 'delete' ? (
          <del key={i} className="diff-delete">{o.text}</del>
        ) : (
          <span key={i}>{o.text}</span>
        ),
      )}
    </pre>
  );
}

export default function SecretaryPage() {
  const [view, setView] = useState<View>('list');
  const [templates, setTemplates] = useState<Template[]>([]);
  const [documents, setDocuments] = useState<DocumentSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  // new view
  const [selected, setSelected] = useState<Template | null>(null);
  const [title, setTitle] = useState('');
  const [values, setValues] = useState<Record<string, string>>({});
  const [creating, setCreating] = useState(false);
  const [description, setDescription] = useState('');
  const [drafting, setDrafting] = useState(false);
  const [aiResult, setAiResult] = useState<string | null>(null);
  const [savingAi, setSavingAi] = useState(false);
  // edit view
  const [openDoc, setOpenDoc] = useState<SecretaryDocument | null>(null);
  const [content, setContent] = useState('');
  // The open document's text as last loaded or saved: Back asks first when the editor's text differs.
  // (Compared as text: the editor rewrites the markup it is given without any edit.)
  const savedText = useRef('');
  const textOf = (html: string) => htmlToPlain(html).replace(/\s+/g, ' ').trim();
  const [saving, setSaving] = useState(false);
  const [signOpen, setSignOpen] = useState(false);
  const [signerName, setSignerName] = useState('');
  const [signerEmail, setSignerEmail] = useState('');
  const [requesting, setRequesting] = useState(false);
  const [signLink, setSignLink] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [versions, setVersions] = useState<Version[]>([]);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [restoringId, setRestoringId] = useState<string | null>(null);
  const [comparingId, setComparingId] = useState<string | null>(null);
  const [comparison, setComparison] = useState<{ ops: DiffOp[]; label: string } | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);

  // Guards that must hold across renders within one event (a second click before the re-render).
  const busy = useRef(new Set<string>());
  const openId = useRef<string | null>(null);
  openId.current = view === 'edit' ? (openDoc?.id ?? null) : null;
  const opening = useRef(0);
  const contentRef = useRef(content);
  contentRef.current = content;

  // A refused request shows the backend's reason (else the fallback).
  const refused = async (r: Response, fallback: string) => setActionError(refusalMessage(await r.json().catch(() => null), fallback));

  const once = async (kind: string, work: () => Promise<void>) => {
    if (busy.current.has(kind)) return;
    busy.current.add(kind);
    try {
      await work();
    } finally {
      busy.current.delete(kind);
    }
  };

  const loadTemplates = useCallback(async () => {
    try {
      const r = await api('/templates');
      if (!r.ok) throw new Error(String(r.status));
      setTemplates((await r.json()) as Template[]);
    } catch {
      setLoadError(TEXTS.loadTemplates);
    } finally {
      setLoading(false);
    }
  }, []);

  const loadDocuments = useCallback(async () => {
    try {
      const r = await api('/documents');
      if (!r.ok) throw new Error(String(r.status));
      setDocuments((await r.json()) as DocumentSummary[]);
    } catch {
      setLoadError(TEXTS.loadDocuments);
    }
  }, []);

  const loadVersions = useCallback(async (id: string) => {
    try {
      const r = await api(`${docPath(id)}/versions`);
      const list = r.ok ? ((await r.json()) as Version[]) : null;
      if (list && openId.current === id) setVersions(list); // versions of a document left meanwhile are dropped
    } catch {
      // versions stay as they were
    }
  }, []);

  useEffect(() => {
    void loadTemplates();
    void loadDocuments();
  }, [loadTemplates, loadDocuments]);

  const openDocument = useCallback(
    async (id: string) => {
      const asked = ++opening.current;
      let doc: SecretaryDocument;
      try {
        const r = await api(docPath(id));
        if (!r.ok) return;
        doc = (await r.json()) as SecretaryDocument;
      } catch {
        return;
      }
      if (asked !== opening.current) return; // another document was opened meanwhile
      openId.current = id;
      savedText.current = textOf(doc.content ?? '');
      setOpenDoc(doc);
      setContent(doc.content ?? '');
      setSignOpen(false);
      setSignLink(null);
      setHistoryOpen(false);
      setVersions([]);
      setComparison(null);
      setActionError(null); // an error of another document or screen is not this one's
      setView('edit');
      void loadVersions(id);
    },
    [loadVersions],
  );

  // The signature watch: only while the open document awaits its signature.
  const watchedId = view === 'edit' && openDoc?.status === 'pending_signature' ? openDoc.id : null;
  useEffect(() => {
    if (!watchedId) return undefined;
    const timer = setInterval(async () => {
      try {
        const r = await api(`${docPath(watchedId)}/remote-sign-status`);
        if (!r.ok) return;
        const s = (await r.json()) as { signed?: boolean };
        if (s.signed !== true) return;
        void loadDocuments();
        const d = await api(docPath(watchedId));
        if (!d.ok) return;
        const doc = (await d.json()) as SecretaryDocument;
        if (openId.current !== watchedId) return;
        savedText.current = textOf(doc.content ?? '');
        setOpenDoc(doc);
        setContent(doc.content ?? '');
      } catch {
        // looked for again at the next tick
      }
    }, SIGN_WATCH_MS);
    return () => clearInterval(timer);
  }, [watchedId, loadDocuments]);

  const retryLoad = () => {
    setLoadError(null);
    void loadTemplates();
    void loadDocuments();
  };

  const chooseTemplate = (t: Template) => {
    setSelected(t);
    setTitle(t.name);
    setValues(Object.fromEntries(t.variables.map((v) => [v, ''])));
  };

  const generate = () =>
    once('create', async () => {
      if (!selected) return;
      setCreating(true);
      try {
        const r = await api('/documents', jsonInit('POST', { templateType: selected.id, title: title || selected.name, variables: values }));
        if (!r.ok) {
          await refused(r, TEXTS.create);
          return;
        }
        const { id } = (await r.json()) as { id: string };
        await loadDocuments();
        await openDocument(id);
      } catch {
        setActionError(TEXTS.create);
      } finally {
        setCreating(false);
      }
    });

  const draft = () =>
    once('draft', async () => {
      if (description.trim() === '') return;
      setDrafting(true);
      setAiResult(null);
      try {
        const r = await api('/draft', jsonInit('POST', { description, ...(selected ? { templateType: selected.id } : {}) }));
        const body: unknown = await r.json().catch(() => null);
        if (r.ok) setAiResult(((body as { draft?: string } | null)?.draft) ?? '');
        else setActionError(refusalMessage(body, TEXTS.draft));
      } catch {
        setActionError(TEXTS.draft);
      } finally {
        setDrafting(false);
      }
    });

  const saveAiResult = () =>
    once('save-ai', async () => {
      setSavingAi(true);
      const docTitle = aiTitle(description);
      try {
        const r = await api('/documents', jsonInit('POST', { templateType: 'nda', title: docTitle, variables: {} }));
        if (!r.ok) throw new Error(String(r.status));
        const { id } = (await r.json()) as { id: string };
        const put = await api(docPath(id), jsonInit('PUT', { content: aiResult ?? '', title: docTitle }));
        if (!put.ok) throw new Error(String(put.status));
        await loadDocuments();
        await openDocument(id);
      } catch {
        setActionError(TEXTS.saveAi);
      } finally {
        setSavingAi(false);
      }
    });

  const save = () =>
    once('save', async () => {
      if (!openDoc) return;
      setSaving(true);
      const savedFrom = contentRef.current;
      try {
        const r = await api(docPath(openDoc.id), jsonInit('PUT', { content: savedFrom }));
        if (!r.ok) {
          await refused(r, TEXTS.save);
          return;
        }
        savedText.current = textOf(savedFrom);
        void loadDocuments();
        void loadVersions(openDoc.id);
      } catch {
        setActionError(TEXTS.save);
      } finally {
        setSaving(false);
      }
    });

  const remove = async (id: string) => {
    if (deletingId !== null || busy.current.has('delete')) return;
    busy.current.add('delete');
    setDeletingId(id);
    try {
      const r = await api(docPath(id), { method: 'DELETE' });
      if (!r.ok) {
        await refused(r, TEXTS.remove);
        return;
      }
      void loadDocuments();
      if (openDoc?.id === id) {
        setView('list');
        setOpenDoc(null);
      }
    } catch {
      setActionError(TEXTS.remove);
    } finally {
      busy.current.delete('delete');
      setDeletingId(null);
    }
  };

  const requestSignature = () =>
    once('sign', async () => {
      if (!openDoc || signerName === '' || signerEmail === '') return;
      const id = openDoc.id;
      setRequesting(true);
      try {
        const r = await api(`${docPath(id)}/sign-request`, jsonInit('POST', { signerName, signerEmail }));
        if (r.ok) {
          const { signLink: link } = (await r.json()) as { signLink: string };
          setSignLink(link);
          void loadDocuments();
          // The document now awaits its signature: take its new status so the watch starts.
          const d = await api(docPath(id)).catch(() => null);
          if (d?.ok && openId.current === id) {
            const fresh = (await d.json()) as SecretaryDocument;
            setOpenDoc((cur) => (cur && cur.id === id ? { ...cur, status: fresh.status, signerName: fresh.signerName, signedAt: fresh.signedAt } : cur));
          }
        } else {
          const body: unknown = await r.json().catch(() => null);
          setActionError(signRefusalText(body));
        }
      } catch {
        setActionError(TEXTS.signFailed);
      } finally {
        setRequesting(false);
      }
    });

  const cancelSignature = () =>
    once('cancel-sign', async () => {
      if (!openDoc) return;
      const id = openDoc.id;
      try {
        const r = await api(`${docPath(id)}/sign-request`, { method: 'DELETE' });
        if (!r.ok) {
          await refused(r, TEXTS.cancelSign);
          return;
        }
        setSignLink(null);
        void loadDocuments();
        if (openId.current === id) setOpenDoc((cur) => (cur && cur.id === id ? { ...cur, status: 'draft', signerName: undefined } : cur));
      } catch {
        setActionError(TEXTS.cancelSign);
      }
    });

  const copyLink = () => {
    if (!signLink) return;
    void navigator.clipboard?.writeText(signLink).catch(() => undefined);
    setCopied(true);
    setTimeout(() => setCopied(false), COPIED_MS);
  };

  const restore = (versionId: string) =>
    once('restore', async () => {
      if (!openDoc) return;
      const id = openDoc.id;
      setRestoringId(versionId);
      try {
        const r = await api(`${docPath(id)}/versions/${encodeURIComponent(versionId)}/restore`, { method: 'POST' });
        if (!r.ok) {
          await refused(r, TEXTS.restore);
          return;
        }
        const { content: restored } = (await r.json()) as { content: string };
        if (openId.current !== id) return; // restored into a document no longer open: the page stays as it is
        savedText.current = textOf(restored ?? '');
        setContent(restored ?? '');
        setComparison(null); // it compared the text the restore replaced
        void loadVersions(id);
        setHistoryOpen(false);
      } catch {
        setActionError(TEXTS.restore);
      } finally {
        setRestoringId(null);
      }
    });

  const compare = (versionId: string, versionNumber: number) =>
    once('compare', async () => {
      if (!openDoc) return;
      setComparingId(versionId);
      try {
        const r = await api(`${docPath(openDoc.id)}/versions/${encodeURIComponent(versionId)}`);
        if (!r.ok) return;
        const { content: old } = (await r.json()) as { content: string };
        if (openId.current !== openDoc.id) return;
        setComparison({ ops: wordDiff(htmlToPlain(old ?? ''), htmlToPlain(contentRef.current)), label: `v${versionNumber}` });
      } catch {
        // the comparison ends silently
      } finally {
        setComparingId(null);
      }
    });

  // Leaving a screen with text the user typed and did not save asks first.
  const leaveUnsaved = async (unsaved: boolean) =>
    !unsaved || (await askConfirm('Leave without saving? The text you entered and did not save will be lost.'));

  const backToList = async () => {
    if (!(await leaveUnsaved(textOf(contentRef.current) !== savedText.current))) return;
    setView('list');
    setOpenDoc(null);
    setSignLink(null);
    setActionError(null); // a refusal about the document stays with the document
  };

  if (loading) {
    return (
      <div className="secretary-page loading-view">
        <span className="spinner" aria-hidden="true" /> Loading…
      </div>
    );
  }

  const actionBanner = actionError ? <SettingsError message={actionError} onDismiss={() => setActionError(null)} /> : null;

  if (view === 'new') {
    return (
      <div className="secretary-page">
        {actionBanner}
        <button
          className="link-button"
          onClick={async () => {
            const typed = description.trim() !== '' || aiResult !== null || Object.values(values).some((v) => v.trim() !== '');
            if (!(await leaveUnsaved(typed))) return;
            setView('list');
            setSelected(null);
            setValues({});
            setDescription('');
            setAiResult(null);
          }}
        >
          <span aria-hidden="true">←</span> Back
        </button>
        <section className="ai-panel">
          <h3>
            <span aria-hidden="true"><Icon ch="✨" /></span> AI-Assisted Drafting
          </h3>
          <p className="muted">Describe what document you need and AI will generate a first draft for you to review and edit.</p>
          <div className="ai-row">
            <input
              type="text"
              value={description}
              placeholder="e.g. A non-disclosure agreement between my company and Jane Doe for a 12-month software project"
              onChange={(e) => setDescription(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void draft();
              }}
            />
            <button disabled={drafting || description.trim() === ''} onClick={() => void draft()}>
              {drafting ? <Spinner /> : null}Draft
            </button>
          </div>
          {aiResult !== null ? (
            <>
              <textarea className="ai-result" rows={8} value={aiResult} onChange={(e) => setAiResult(e.target.value)} />
              <button disabled={savingAi} onClick={() => void saveAiResult()}>
                <span aria-hidden="true"><Icon ch="💾" /></span> Save as Document
              </button>
            </>
          ) : null}
        </section>
        {selected ? (
          <section className="template-form">
            <h2>{selected.name}</h2>
            <label>
              Document Title
              <input type="text" value={title} onChange={(e) => setTitle(e.target.value)} />
            </label>
            {selected.variables.map((v) => (
              <label key={v}>
                {variableLabel(v)}
                <input
                  type="text"
                  data-variable={v}
                  value={values[v] ?? ''}
                  placeholder={`Enter ${variableLabel(v)}`}
                  onChange={(e) => setValues((cur) => ({ ...cur, [v]: e.target.value }))}
                />
              </label>
            ))}
            <div className="row">
              <button
                onClick={async () => {
                  if (!(await leaveUnsaved(Object.values(values).some((v) => v.trim() !== '')))) return;
                  setSelected(null);
                }}
              >
                Back
              </button>
              <button disabled={creating} onClick={() => void generate()}>
                {creating ? <Spinner /> : null}Generate Document
              </button>
            </div>
          </section>
        ) : (
          <section>
            <h3>Or Choose a Template</h3>
            <div className="template-cards">
              {templates.map((t) => (
                <button key={t.id} className="template-card" onClick={() => chooseTemplate(t)}>
                  <strong>{t.name}</strong>
                  <span className="muted">{t.description}</span>
                </button>
              ))}
            </div>
          </section>
        )}
      </div>
    );
  }

  if (view === 'edit' && openDoc) {
    const signed = openDoc.status === 'signed';
    const pending = openDoc.status === 'pending_signature';
    return (
      <div className="secretary-page">
        {actionBanner}
        <div className="edit-bar">
          <button className="link-button" onClick={backToList}>
            <span aria-hidden="true">←</span> Back
          </button>
          <div className="edit-actions">
            <StatusBadge status={openDoc.status} />
            {!signed && versions.length > 0 ? <button onClick={() => setHistoryOpen((o) => !o)}>History ({versions.length})</button> : null}
            {!signed && !pending ? (
              <button disabled={saving} onClick={() => void save()}>
                {saving ? <Spinner /> : null}Save
              </button>
            ) : null}
            {pending ? <button onClick={() => void cancelSignature()}>Cancel Signature Request</button> : null}
            {!signed && !pending ? (
              <button onClick={() => setSignOpen((o) => !o)}>
                <span aria-hidden="true">✍</span> Request Signature
              </button>
            ) : null}
          </div>
        </div>
        <h2 className="doc-title">{openDoc.title}</h2>
        {pending ? <p className="muted" role="status">Waiting for the signature: the document cannot be changed until the request is signed or cancelled.</p> : null}
        {signOpen && !signLink ? (
          <section className="sign-form">
            <h3>Send for Signature</h3>
            <label>
              Signer&apos;s full name
              <input type="text" value={signerName} onChange={(e) => setSignerName(e.target.value)} />
            </label>
            <label>
              Signer&apos;s email
              <input type="email" value={signerEmail} onChange={(e) => setSignerEmail(e.target.value)} />
            </label>
            <button disabled={requesting || signerName === '' || signerEmail === ''} onClick={() => void requestSignature()}>
              {requesting ? <Spinner /> : null}Generate Signature Link
            </button>
          </section>
        ) : null}
        {signLink ? (
          <section className="sign-link">
            <h3>Signature Link — Share with Signer</h3>
            <p className="muted">Share this link with the signer. The OTP is embedded in the URL. Link expires in 48 hours.</p>
            <div className="row">
              <code className="link-text">{signLink}</code>
              <button aria-label="Copy link" onClick={copyLink}>
                {copied ? <span data-copied="true"><Icon ch="✓" /></span> : <span><Icon ch="⧉" /></span>}
              </button>
            </div>
          </section>
        ) : null}
        {signed && openDoc.signedAt ? (
          <p className="signed-line">
            <strong>Signed</strong> by {openDoc.signerName ?? ''} on {dateText(openDoc.signedAt)}
          </p>
        ) : null}
        {historyOpen && versions.length > 0 ? (
          <section className="history">
            <h3>
              <span aria-hidden="true"><Icon ch="🕘" /></span> Version History
            </h3>
            <ul>
              {versions
                .slice()
                .reverse()
                .map((v) => (
                  <li key={v.id} data-version={v.versionNumber}>
                    <span>Version {v.versionNumber}</span>
                    <span className="muted">{v.createdAt ? dateTimeText(v.createdAt) : ''}</span>
                    <button title="Compare with current" onClick={() => void compare(v.id, v.versionNumber)}>
                      {comparingId === v.id ? <Spinner /> : null}Diff
                    </button>
                    <button onClick={() => void restore(v.id)}>
                      {restoringId === v.id ? <Spinner /> : null}Restore
                    </button>
                  </li>
                ))}
            </ul>
            <p className="muted">Restoring a version replaces the current content and saves a new version.</p>
          </section>
        ) : null}
        {comparison ? (
          <section className="comparison">
            <div className="row">
              <h3>Changes from {comparison.label} → current</h3>
              <button aria-label="Close comparison" onClick={() => setComparison(null)}>
                <Icon ch="✕" />
              </button>
            </div>
            <div className="legend">
              <span className="diff-add">
                <span aria-hidden="true">■</span> Added
              </span>
              <span className="diff-delete">
                <span aria-hidden="true">■</span> Removed
              </span>
            </div>
            <DiffText ops={comparison.ops} />
          </section>
        ) : null}
        <Suspense fallback={<div className="editor-loading"><span className="spinner small" aria-hidden="true" /></div>}>
          <RichTextEditor content={content} onChange={setContent} readOnly={signed || pending} />
        </Suspense>
      </div>
    );
  }

  return (
    <div className="secretary-page">
      {loadError ? <SettingsError message={loadError} onRetry={retryLoad} /> : null}
      {actionBanner}
      <div className="title-row">
        <PageTitle title="Secretary" subtitle="Generate, edit, and e-sign business documents." />
        <button onClick={() => { setSelected(null); setValues({}); setActionError(null); setView('new'); }}>
          <span aria-hidden="true"><Icon ch="＋" /></span> New Document
        </button>
      </div>
      {documents.length === 0 ? (
        <p className="muted empty">No documents yet. Use “New Document” to make one.</p>
      ) : (
        <ul className="doc-list">
          {documents.map((d) => (
            <li key={d.id} className="doc-row" data-id={d.id} onClick={() => void openDocument(d.id)}>
              <span aria-hidden="true"><Icon ch="📄" /></span>
              <div className="doc-main">
                <span className="doc-name">{d.title}</span>
                <span className="muted">
                  {dateText(d.createdAt)}
                  {d.signerName ? ` · ${d.signerName}` : ''}
                </span>
              </div>
              <StatusBadge status={d.status} />
              <button
                className="doc-delete"
                aria-label="Delete document"
                disabled={deletingId === d.id}
                onClick={(e) => {
                  e.stopPropagation();
                  void remove(d.id);
                }}
              >
                {deletingId === d.id ? <Spinner /> : <Icon ch="🗑" />}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
