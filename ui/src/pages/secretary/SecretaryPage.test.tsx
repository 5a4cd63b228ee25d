// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, type Fakes } from '../../test/fakes';
import { advance, byText, click, render, settle, typeInto, until, type Rendered } from '../../test/render';
import { TEXTS } from './rules';

const API = '/api/addons/secretary';
let fakes: Fakes;
let view: Rendered | undefined;

type Doc = { id: string; title: string; content: string; status: string; signerName?: string; signedAt?: number; createdAt: number };
let docs: Doc[];
let bodies: { method: string; path: string; body: unknown }[];

const TEMPLATES = [
  { id: 'nda', name: 'Non-Disclosure Agreement', description: 'Confidentiality', variables: ['disclosing_party'] },
  { id: 'offer_letter', name: 'Offer Letter', description: 'An offer', variables: ['company_name', 'position'] },
];

function record(method: string, path: string, init?: RequestInit) {
  bodies.push({ method, path, body: init?.body ? JSON.parse(String(init.body)) : undefined });
}

function backend(): Fakes['routes'] {
  const routes: Fakes['routes'] = {
    [`GET ${API}/templates`]: () => json(200, TEMPLATES),
    [`GET ${API}/documents`]: () => json(200, docs.map(({ id, title, createdAt, signerName, status }) => ({ id, title, createdAt, signerName, status }))),
  };
  for (const d of docs) {
    routes[`GET ${API}/documents/${d.id}`] = () => json(200, d);
    routes[`GET ${API}/documents/${d.id}/versions`] = () => json(200, [{ id: 'v1', versionNumber: 1, createdAt: 1767225600 }, { id: 'v2', versionNumber: 2, createdAt: 1767229200 }]);
    routes[`GET ${API}/documents/${d.id}/versions/v1`] = () => json(200, { content: '<p>the cat &lt;script&gt;</p>' });
    routes[`PUT ${API}/documents/${d.id}`] = (init) => {
      record('PUT', `/documents/${d.id}`, init);
      return json(200, { id: d.id });
    };
  }
  return routes;
}

beforeEach(() => {
  docs = [{ id: 'd1', title: 'Pact <img src=x onerror="globalThis.__pwned=1">', content: '<p>the dog</p>', status: 'draft', createdAt: 1767225600 }];
  bodies = [];
  history.replaceState(null, '', '/secretary');
  fakes = installFakes({}, backend());
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  document.body.innerHTML = '';
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete (globalThis as { __pwned?: unknown }).__pwned;
});

async function mountPage() {
  vi.resetModules();
  fakes.routes = { ...backend(), ...fakes.routes };
  const { default: SecretaryPage } = await import('./SecretaryPage');
  view = await render(<SecretaryPage />);
  await settle(5);
  return view;
}

const qa = (sel: string) => Array.from(view!.container.querySelectorAll<HTMLElement>(sel));
const button = (name: string) => qa('button').find((b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name);
const text = () => view!.text();
const requests = (method: string, path: string) => fakes.requests.filter((r) => r.method === method && new URL(r.url).pathname === `${API}${path}`);

async function askSignature() {
  await click(button('✍ Request Signature')!);
  const [name, email] = qa('.sign-form input') as HTMLInputElement[];
  await typeInto(name, 'Ada');
  await typeInto(email, 'ada@example.org');
  await click(button('Generate Signature Link')!);
}

async function openDoc(id = 'd1') {
  await click(qa('.doc-row').find((r) => r.dataset.id === id)!);
  await until(() => !!view!.container.querySelector('.ProseMirror'), 'the editor');
}

describe('list view', () => {
  it('shows the documents, hostile titles as text', async () => {
    await mountPage();
    expect(text()).toContain('Secretary');
    expect(text()).toContain('Generate, edit, and e-sign business documents.');
    expect(qa('.doc-name')[0].textContent).toBe(docs[0].title);
    expect(view!.container.querySelector('img')).toBeNull();
  });

  it.each([
    ['templates', `GET ${API}/templates`, TEXTS.loadTemplates],
    ['documents', `GET ${API}/documents`, TEXTS.loadDocuments],
  ])('a failed load of the %s shows its text', async (_, route, message) => {
    fakes.routes[route] = () => json(500, {});
    await mountPage();
    expect(text()).toContain(message);
  });

  it('with no document: the empty notice', async () => {
    docs = [];
    await mountPage();
    expect(text()).toContain('No documents yet. Use “New Document” to make one.');
  });
});

describe('new view', () => {
  it('a template\'s variables are labelled with spaces; an empty title sends the template\'s name', async () => {
    fakes.routes[`POST ${API}/documents`] = (init) => {
      record('POST', '/documents', init);
      return json(200, { id: 'd1' });
    };
    await mountPage();
    await click(button('＋ New Document')!);
    await click(qa('.template-card').find((c) => c.textContent?.includes('Offer Letter'))!);
    const input = qa('input').find((i) => i.getAttribute('data-variable') === 'company_name') as HTMLInputElement;
    expect(input.closest('label')!.textContent).toContain('company name');
    expect(input.placeholder).toBe('Enter company name');
    await typeInto(input, 'Acme <b>');
    await typeInto(qa('.template-form input')[0] as HTMLInputElement, '');
    await click(button('Generate Document')!);
    await until(() => bodies.some((b) => b.method === 'POST'), 'the create request');
    expect(bodies.find((b) => b.method === 'POST')!.body).toEqual({
      templateType: 'offer_letter',
      title: 'Offer Letter',
      variables: { company_name: 'Acme <b>', position: '' },
    });
  });

  it('"Save as Document": a 100-character description titles it with 60; clicks while it runs are ignored', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    fakes.routes[`POST ${API}/draft`] = () => json(200, { draft: 'DRAFT TEXT' });
    fakes.routes[`POST ${API}/documents`] = async (init) => {
      record('POST', '/documents', init);
      await gate;
      return json(200, { id: 'd1' });
    };
    await mountPage();
    await click(button('＋ New Document')!);
    const description = 'd'.repeat(60) + 'e'.repeat(40);
    await typeInto(view!.container.querySelector<HTMLInputElement>('.ai-row input')!, description);
    await click(button('Draft')!);
    await until(() => !!button('💾 Save as Document'), 'the draft');
    await click(button('💾 Save as Document')!);
    await click(button('💾 Save as Document')!);
    release();
    await until(() => bodies.some((b) => b.method === 'PUT'), 'the content');
    expect(bodies.filter((b) => b.method === 'POST')).toHaveLength(1);
    expect(bodies.find((b) => b.method === 'POST')!.body).toEqual({ templateType: 'nda', title: 'd'.repeat(60), variables: {} });
    expect(bodies.find((b) => b.method === 'PUT')!.body).toEqual({ content: 'DRAFT TEXT', title: 'd'.repeat(60) });
  });

  it.each([
    ['refused by the backend', () => json(503, { error: { code: 'AI_UNAVAILABLE', message: 'The local AI model is not running.' } }), 'The local AI model is not running.'],
    ['backend unreachable', () => Promise.reject(new TypeError('Failed to fetch')), TEXTS.draft],
  ])('"Draft" %s shows it in the banner', async (_, answer, message) => {
    fakes.routes[`POST ${API}/draft`] = answer as () => Promise<Response>;
    await mountPage();
    await click(button('＋ New Document')!);
    await typeInto(view!.container.querySelector<HTMLInputElement>('.ai-row input')!, 'an NDA');
    await click(button('Draft')!);
    await until(() => text().includes(message), 'the message');
  });

  it('Back with a draft not saved asks first: declined the draft stays, accepted the list shows; with nothing typed it asks nothing', async () => {
    const asked: string[] = [];
    let answer = false;
    vi.stubGlobal('confirm', (q: string) => {
      asked.push(q);
      return answer;
    });
    fakes.routes[`POST ${API}/draft`] = () => json(200, { draft: 'DRAFT TEXT' });
    await mountPage();
    await click(button('＋ New Document')!);
    await click(button('← Back')!);
    await settle();
    expect(asked).toEqual([]);
    await click(button('＋ New Document')!);
    await typeInto(view!.container.querySelector<HTMLInputElement>('.ai-row input')!, 'An NDA');
    await click(button('Draft')!);
    await until(() => !!button('💾 Save as Document'), 'the draft');
    await click(button('← Back')!);
    await settle();
    expect(asked).toEqual(['Leave without saving? The text you entered and did not save will be lost.']);
    expect(view!.container.querySelector<HTMLTextAreaElement>('.ai-result')!.value).toBe('DRAFT TEXT');
    answer = true;
    await click(button('← Back')!);
    await until(() => !!button('＋ New Document'), 'the list');
    await click(button('＋ New Document')!);
    expect(view!.container.querySelector('.ai-result')).toBe(null);
  });

  it('a failed "Save as Document" is reported', async () => {
    fakes.routes[`POST ${API}/draft`] = () => json(200, { draft: 'x' });
    fakes.routes[`POST ${API}/documents`] = () => Promise.reject(new TypeError('Failed to fetch'));
    await mountPage();
    await click(button('＋ New Document')!);
    await typeInto(view!.container.querySelector<HTMLInputElement>('.ai-row input')!, 'an NDA');
    await click(button('Draft')!);
    await until(() => !!button('💾 Save as Document'), 'the draft');
    await click(button('💾 Save as Document')!);
    await until(() => text().includes('Could not save document — check backend is running.'), 'the message');
  });
});

describe('edit view', () => {
  it.each([
    ['draft', ['History (2)', 'Save', '✍ Request Signature'], false],
    ['pending_signature', ['History (2)'], true],
    ['signed', [], true],
  ])('buttons of a %s document', async (status, shown, readOnly) => {
    docs[0].status = status;
    docs[0].signerName = 'Ada';
    docs[0].signedAt = 1767225600;
    await mountPage();
    await openDoc();
    for (const name of ['History (2)', 'Save', '✍ Request Signature']) expect(!!button(name), name).toBe(shown.includes(name));
    expect(view!.container.querySelector('.ProseMirror')!.getAttribute('contenteditable')).toBe(String(!readOnly));
    expect(!!view!.container.querySelector('.rich-editor.read-only')).toBe(readOnly);
    if (status === 'signed') expect(view!.container.querySelector('.signed-line')!.textContent).toMatch(/^Signed by Ada on /);
  });

  it.each([
    ['REMOTE_SIGN_DISABLED', json(403, { error: { code: 'REMOTE_SIGN_DISABLED', message: 'off' } }), TEXTS.signDisabled],
    ['RELAY_UNREACHABLE', json(502, { error: { code: 'RELAY_UNREACHABLE', message: 'x' } }), TEXTS.relayUnreachable],
  ])('a sign request refused with %s shows its text while editing', async (_, answer, message) => {
    fakes.routes[`POST ${API}/documents/d1/sign-request`] = () => answer;
    await mountPage();
    await openDoc();
    await askSignature();
    await until(() => text().includes(message), 'the message');
    // It concerns that document: not the list, not a new document.
    await click(button('← Back')!);
    await until(() => text().includes('New Document'), 'the list');
    expect(text()).not.toContain(message);
    await openDoc();
    expect(text()).not.toContain(message);
  });

  it('after a sign request the document awaits its signature and turns signed once the watch sees it', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let signed = false;
    fakes.routes[`POST ${API}/documents/d1/sign-request`] = () => {
      docs[0].status = 'pending_signature';
      docs[0].signerName = 'Ada';
      return json(200, { signLink: 'https://sign.example/s/1?otp=2' });
    };
    fakes.routes[`GET ${API}/documents/d1/remote-sign-status`] = () => json(200, { signed });
    await mountPage();
    await openDoc();
    await askSignature();
    await until(() => text().includes('Pending Signature'), 'the new status');
    expect(text()).toContain('Signature Link — Share with Signer');
    expect(text()).toContain('https://sign.example/s/1?otp=2');
    expect(button('✍ Request Signature')).toBeUndefined();

    await advance(vi, 14_999);
    expect(requests('GET', '/documents/d1/remote-sign-status')).toHaveLength(0);
    await advance(vi, 1);
    await settle(5);
    expect(requests('GET', '/documents/d1/remote-sign-status')).toHaveLength(1);
    expect(text()).toContain('Pending Signature');

    signed = true;
    docs[0].status = 'signed';
    docs[0].signedAt = 1767225600;
    await advance(vi, 15_000);
    await until(() => !!view!.container.querySelector('.signed-line'), 'the signature');
    expect(button('Save')).toBeUndefined();
    expect(view!.container.querySelector('.rich-editor.read-only')).not.toBeNull();
    await advance(vi, 60_000);
    expect(requests('GET', '/documents/d1/remote-sign-status')).toHaveLength(2);
  });

  it('copying twice a second apart shows the check mark until two seconds after the first copy', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    fakes.routes[`POST ${API}/documents/d1/sign-request`] = () => json(200, { signLink: 'https://sign.example/s/1' });
    await mountPage();
    await openDoc();
    await askSignature();
    await until(() => !!button('Copy link'), 'the link');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const checked = () => !!view!.container.querySelector('[data-copied]');
    await click(button('Copy link')!);
    await advance(vi, 1000);
    await click(button('Copy link')!);
    await advance(vi, 999);
    expect(checked()).toBe(true);
    await advance(vi, 1);
    expect(checked()).toBe(false);
    expect(writeText).toHaveBeenCalledWith('https://sign.example/s/1');
  });

  it('"Diff" shows the changes as text; hostile content runs nothing', async () => {
    await mountPage();
    await openDoc();
    await click(button('History (2)')!);
    const v1 = qa('.history li').find((li) => li.dataset.version === '1')!;
    await click(Array.from(v1.querySelectorAll('button')).find((b) => b.textContent === 'Diff')!);
    await until(() => text().includes('Changes from v1 → current'), 'the comparison');
    expect(qa('.diff-text del').map((e) => e.textContent)).toEqual([' ', 'cat', '<script>']);
    expect(qa('.diff-text ins').map((e) => e.textContent)).toEqual(['dog']);
    expect(view!.container.querySelector('.diff-text script')).toBeNull();
    // Versions newest first.
    expect(qa('.history li').map((li) => li.dataset.version)).toEqual(['2', '1']);
  });

  it('Restore closes the comparison it made stale', async () => {
    fakes.routes[`POST ${API}/documents/d1/versions/v1/restore`] = () => json(200, { content: '<p>the cat</p>' });
    await mountPage();
    await openDoc();
    await click(button('History (2)')!);
    const v1 = () => qa('.history li').find((li) => li.dataset.version === '1')!;
    await click(Array.from(v1().querySelectorAll('button')).find((b) => b.textContent === 'Diff')!);
    await until(() => text().includes('Changes from v1 → current'), 'the comparison');
    await click(Array.from(v1().querySelectorAll('button')).find((b) => b.textContent === 'Restore')!);
    await until(() => !text().includes('Changes from v1 → current'), 'the comparison closed');
    expect(view!.container.querySelector('.diff-text')).toBeNull();
  });

  it('a failed save shows its text in the edit view', async () => {
    fakes.routes[`PUT ${API}/documents/d1`] = () => Promise.reject(new TypeError('Failed to fetch'));
    await mountPage();
    await openDoc();
    await click(button('Save')!);
    await until(() => text().includes(TEXTS.save), 'the message');
    // A refusal is dismissed, not "retried" (a retry button that only closed it promised what it did not do).
    expect(byText(view!.container, 'button', '↻ Retry')).toBeUndefined();
    await click(byText(view!.container, 'button', 'Dismiss')!);
    expect(text()).not.toContain(TEXTS.save);
  });

  // Each refusal the Secretary can get is shown in the backend's words on the page that caused it.
  const PENDING = 'This document is waiting for a signature and cannot be changed. Cancel the signature request to edit it.';
  it.each([
    ['a title of spaces', `POST ${API}/documents`, 400, 'title must be a text that is not blank.', async () => {
      await click(button('＋ New Document')!);
      await click(qa('.template-card')[0]);
      await typeInto(qa('.template-form input')[0] as HTMLInputElement, '   ');
      await click(button('Generate Document')!);
    }],
    ['a save of a document awaiting its signature', `PUT ${API}/documents/d1`, 409, PENDING, async () => {
      await openDoc();
      await click(button('Save')!);
    }],
    ['a save while the store is locked', `PUT ${API}/documents/d1`, 503, 'The service was started without its storage key; nothing can be stored.', async () => {
      await openDoc();
      await click(button('Save')!);
    }],
    ['a restore of a document awaiting its signature', `POST ${API}/documents/d1/versions/v1/restore`, 409, PENDING, async () => {
      await openDoc();
      await click(button('History (2)')!);
      const v1 = qa('.history li').find((li) => li.dataset.version === '1')!;
      await click(Array.from(v1.querySelectorAll('button')).find((b) => b.textContent === 'Restore')!);
    }],
    ['a delete refused', `DELETE ${API}/documents/d1`, 404, 'No document with the id "d1".', async () => {
      await click(button('Delete document')!);
    }],
  ] as const)('%s shows the reason', async (_, route, status, message, act1) => {
    fakes.routes[route] = () => json(status, { error: status === 400 || status === 404 ? message : { message, code: 'X' } });
    await mountPage();
    await act1();
    await until(() => text().includes(message), message);
  });

  it('a document awaiting its signature offers no Save but a cancel, after which it saves again', async () => {
    docs[0].status = 'pending_signature';
    fakes.routes[`DELETE ${API}/documents/d1/sign-request`] = () => {
      docs[0].status = 'draft';
      return json(200, { success: true });
    };
    await mountPage();
    await openDoc();
    expect(button('Save')).toBeUndefined();
    expect(text()).toContain('Waiting for the signature');
    await click(button('Cancel Signature Request')!);
    await until(() => !!button('Save'), 'the save button');
    expect(requests('DELETE', '/documents/d1/sign-request')).toHaveLength(1);
  });

  it('a restore answered after another document was opened does not fill it', async () => {
    docs.push({ id: 'd2', title: 'Other', content: '<p>other text</p>', status: 'draft', createdAt: 1767225600 });
    let release!: (r: Response) => void;
    fakes.routes[`POST ${API}/documents/d1/versions/v1/restore`] = () => new Promise<Response>((r) => (release = r));
    await mountPage();
    await openDoc();
    await click(button('History (2)')!);
    const v1 = qa('.history li').find((li) => li.dataset.version === '1')!;
    await click(Array.from(v1.querySelectorAll('button')).find((b) => b.textContent === 'Restore')!);
    await until(() => typeof release === 'function', 'the restore request');
    await click(qa('button').find((b) => b.textContent?.includes('Back'))!);
    await openDoc('d2');
    release(json(200, { content: '<p>restored text of d1</p>' }));
    await settle(10);
    expect(text()).toContain('other text');
    expect(text()).not.toContain('restored text of d1');
  });
});
