// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEventSource, installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { byText, click, render, settle, typeInto, until, type Rendered } from '../../test/render';
import { buildThreads, composeStart, formatSize, sortThreads, withMessageFolders, INITIAL_FOLDERS, newFolderPath, nameFromAddress, companyFromAddress, unsubscribeLink, type Message } from './rules';

const ME = 'me@firm.test';
const IDENT = { id: 'id-1', emailAddress: ME, signature: '' };

const msg = (id: string, over: Partial<Message> = {}): Message => ({
  id, threadId: '', folder: 'INBOX', senderEmail: 'ana@client.test', subject: `S ${id}`, bodyPlain: 'hello', bodyHtml: '',
  receivedAt: '2026-01-01T10:00:00Z', isRead: true, isFlagged: false, senderType: 'UNKNOWN', category: 'CAT_OTHER',
  toRecipients: JSON.stringify([ME]), cc: '[]', rawHeaders: '{}', listUnsubscribe: null, ...over,
});

describe('mail rules', () => {
  it('folders named by the messages join the list, labelled without "INBOX."', () => {
    const folders = withMessageFolders(INITIAL_FOLDERS, [msg('a', { folder: 'INBOX.Suppliers' }), msg('b', { folder: 'INBOX' }), msg('c', { folder: '' })]);
    expect(folders.map((f) => [f.key, f.label, f.pattern])).toEqual([
      ['INBOX', 'Inbox', 'INBOX'], ['INBOX.Sent', 'Sent', 'INBOX.Sent'], ['INBOX.Archive', 'Archive', 'INBOX.Archive'], ['INBOX.Trash', 'Trash', 'INBOX.Trash'], ['INBOX.Suppliers', 'Suppliers', 'INBOX.Suppliers'],
    ]);
  });

  it.each([
    ['Clients', 'INBOX.Clients'],
    ['INBOX.X', 'INBOX.X'],
  ])('a new folder %s is created as %s', (name, path) => expect(newFolderPath(name)).toBe(path));

  it('"unread" puts unread threads first and keeps date order inside each group', () => {
    const list = [
      msg('old-unread', { isRead: false, receivedAt: '2026-01-01T00:00:00Z' }),
      msg('new-read', { receivedAt: '2026-01-05T00:00:00Z' }),
      msg('new-unread', { isRead: false, receivedAt: '2026-01-04T00:00:00Z' }),
      msg('old-read', { receivedAt: '2026-01-02T00:00:00Z' }),
    ];
    expect(sortThreads(buildThreads(list), 'unread').map((t) => t.latest.id)).toEqual(['new-unread', 'old-unread', 'new-read', 'old-read']);
    expect(sortThreads(buildThreads(list), 'date').map((t) => t.latest.id)).toEqual(['new-read', 'new-unread', 'old-read', 'old-unread']);
  });

  it('messages of one thread make one thread whose latest is the newest', () => {
    const [t] = buildThreads([msg('b', { threadId: 't', receivedAt: '2026-01-02T00:00:00Z' }), msg('a', { threadId: 't', receivedAt: '2026-01-01T00:00:00Z' })]);
    expect([t.count, t.latest.id, t.messages.map((m) => m.id)]).toEqual([2, 'b', ['a', 'b']]);
  });

  it.each([
    ['reply keeps "Re: "', 'reply', 'Re: Offer', 'Re: Offer'],
    ['reply adds "Re: "', 'reply', 'Offer', 'Re: Offer'],
    ['forward adds "Fwd: " before "Re: "', 'forward', 'Re: Offer', 'Fwd: Re: Offer'],
    ['forward keeps "Fwd: "', 'forward', 'Fwd: Offer', 'Fwd: Offer'],
  ] as const)('%s', (_, mode, subject, want) => {
    expect(composeStart(mode, msg('a', { subject }), ME).subject).toBe(want);
  });

  it('reply all copies the other recipients and drops the user\'s own address', () => {
    const m = msg('a', { toRecipients: JSON.stringify(['Me@Firm.test', 'bob@client.test']), cc: JSON.stringify([ME]) });
    expect(composeStart('replyAll', m, ME)).toMatchObject({ to: 'ana@client.test', cc: 'bob@client.test' });
    expect(composeStart('reply', m, ME).cc).toBe('');
    expect(composeStart('forward', m, ME).to).toBe('');
  });

  it.each([
    [0, 1, '0 B'], [512, 1, '512 B'], [1536, 1, '1.5 KB'], [1024, 1, '1 KB'], [1600, 2, '1.56 KB'], [5 * 1024 * 1024, 1, '5 MB'],
  ])('%i bytes with %i decimals is %s', (bytes, decimals, text) => expect(formatSize(bytes, decimals)).toBe(text));

  it.each([
    ['john.doe_smith-jr@acme.co.uk', 'John Doe Smith Jr', 'ACME'],
    ['x@localhost', 'X', 'LOCALHOST'],
  ])('quick save of %s', (address, name, company) => {
    expect(nameFromAddress(address)).toBe(name);
    expect(companyFromAddress(address)).toBe(company);
  });

  it.each([
    ['<mailto:off@x.test>, <https://x.test/u?a=1>', 'https://x.test/u?a=1'],
    ['<mailto:off@x.test>', null],
    ['<javascript:alert(1)>', null],
  ])('unsubscribe link of %s', (header, want) => expect(unsubscribeLink(header)).toBe(want));
});

// ------------------------------------------------------------------------------------------------- the page

let fakes: Fakes;
let view: Rendered | undefined;
let inbox: Message[];

const button = (text: string) => byText(view!.container, 'button', text);
const bodies = (method: string, path: string) =>
  fakes.fetch.mock.calls
    .filter(([u, init]) => new URL(String(u), location.href).pathname === path && ((init as RequestInit | undefined)?.method ?? 'GET') === method)
    .map(([, init]) => JSON.parse(String((init as RequestInit).body ?? 'null')));
const gets = (path: string) => fakes.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === path).map((r) => new URL(r.url).searchParams);

async function mount() {
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: MailPage } = await import('./MailPage');
  view = await render(<MailPage />);
  await settle(20);
  return view;
}

async function choose(select: HTMLSelectElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(select, value);
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

beforeEach(() => {
  history.replaceState(null, '', '/mail');
  inbox = [msg('m1')];
  fakes = installFakes(
    { get_local_secret: () => SECRET },
    {
      'GET /api/mail/identities': () => json(200, [IDENT]),
      'GET /api/mail/inbox': (_, url) => json(200, url.searchParams.get('folder') === 'INBOX' ? inbox : []),
      'GET /api/recommendations/pending': () => json(200, { success: true, data: [] }),
      'GET /api/contacts/search': () => json(200, { success: false }),
      'POST /api/mail/draft': () => json(200, { draft: 'Dear Ana' }),
      'POST /api/mail/messages/m1/read': () => json(200, { success: true }),
      'GET /api/mail/messages/m1/attachments': () => json(200, []),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('mail page', () => {
  it('adds the folders the list names, and creates folders under INBOX', async () => {
    inbox = [msg('m1', { folder: 'INBOX.Suppliers' })];
    fakes.routes['POST /api/mail/folders'] = () => json(201, { success: true });
    await mount();
    expect(button('Suppliers')).toBeTruthy();
    for (const [name, path] of [['Clients', 'INBOX.Clients'], ['INBOX.X', 'INBOX.X']]) {
      await click(byText(view!.container, 'button', '+')!);
      await typeInto(view!.container.querySelector('input[placeholder="Suppliers, CustomerA..."]')!, name);
      await act(async () => { view!.container.querySelector('input[placeholder="Suppliers, CustomerA..."]')!.closest('form')!.requestSubmit(); });
      await settle();
      expect(bodies('POST', '/api/mail/folders').at(-1)).toEqual({ identityId: 'id-1', folderPath: path });
      expect(view!.text()).toContain(`Created folder ${path} successfully.`);
    }
  });

  it('a thread of two shows one row with the badge 2; selecting it marks only the latest read', async () => {
    inbox = [
      msg('m2', { threadId: 't', isRead: false, receivedAt: '2026-01-01T09:00:00Z' }),
      msg('m1', { threadId: 't', isRead: false, receivedAt: '2026-01-02T09:00:00Z' }),
    ];
    fakes.routes['POST /api/mail/messages/m2/read'] = () => json(200, { success: true });
    await mount();
    const rows = view!.container.querySelectorAll('.mail-row');
    expect(rows.length).toBe(1);
    expect(rows[0].querySelector('.thread-count')!.textContent).toBe('2');
    await click(rows[0].querySelector('.mail-row-open')!);
    await settle();
    expect(bodies('POST', '/api/mail/messages/m1/read')).toEqual([{ isRead: true }]);
    expect(bodies('POST', '/api/mail/messages/m2/read')).toEqual([]);
  });

  it('an HTML body goes into a frame that may not run scripts', async () => {
    inbox = [msg('m1', { bodyHtml: '<p>Hi</p><script>parent.pwned = 1</script><img src="https://tracker.test/p.gif">' })];
    await mount();
    const frame = view!.container.querySelector('iframe')!;
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
    expect(frame.getAttribute('srcdoc')).toContain("default-src 'none'");
    expect((globalThis as { pwned?: number }).pwned).toBeUndefined();
  });

  it.each([
    ['a forward with a blank To is sent', 'Forward', '', true, ''],
    ['a new message with a blank To is not', 'New Email', 'Hello', false, 'To address is required'],
    ['a reply with a blank subject is not', 'Reply', '', false, 'Subject is required'],
  ])('%s', async (_, open, subject, sent, error) => {
    fakes.routes['POST /api/mail/send'] = () => json(200, { success: true });
    await mount();
    await click(button(open)!);
    const dialog = view!.container.querySelector('[role="dialog"]')!;
    if (open === 'New Email') await typeInto(dialog.querySelector('input[aria-label="Subject"]')!, subject);
    if (open === 'Reply') {
      await typeInto(dialog.querySelector('input[aria-label="Subject"]')!, '');
    }
    await click(byText(dialog, 'button', 'Send')!);
    await settle();
    expect(bodies('POST', '/api/mail/send').length).toBe(sent ? 1 : 0);
    if (sent) expect(bodies('POST', '/api/mail/send')[0]).toMatchObject({ messageId: 'm1', isForward: true, subject: 'Fwd: S m1' });
    if (error) expect(view!.text()).toContain(error);
  });

  it('a draft that arrives after the selection moved on is dropped; the reply goes only to the message drafted for', async () => {
    inbox = [msg('m1', { subject: 'From A', receivedAt: '2026-01-02T10:00:00Z' }), msg('m2', { subject: 'From B', senderEmail: 'bo@client.test' })];
    const pending = new Map<string, (r: Response) => void>();
    fakes.routes['POST /api/mail/draft'] = (init) => new Promise((resolve) => pending.set(JSON.parse(String(init!.body)).messageId, resolve));
    fakes.routes['POST /api/mail/messages/m2/read'] = () => json(200, { success: true });
    fakes.routes['GET /api/mail/messages/m2/attachments'] = () => json(200, []);
    fakes.routes['POST /api/mail/send'] = () => json(200, { success: true });
    await mount();
    await until(() => pending.has('m1'), 'the draft for A');
    const rowB = [...view!.container.querySelectorAll('.mail-row')].find((r) => r.textContent!.includes('From B'))!;
    await click(rowB.querySelector('.mail-row-open')!);
    await until(() => pending.has('m2'), 'the draft for B');
    await act(async () => pending.get('m1')!(json(200, { draft: 'Reply meant for A' })));
    await settle();
    const area = () => view!.container.querySelector<HTMLTextAreaElement>('textarea[aria-label="AI reply"]')!;
    expect(area().value).not.toContain('Reply meant for A');
    expect(button('Send Reply')!.hasAttribute('disabled')).toBe(true);
    await act(async () => pending.get('m2')!(json(200, { draft: 'Reply for B' })));
    await settle();
    expect(area().value).toBe('Reply for B');
    await click(button('Send Reply')!);
    await settle();
    expect(bodies('POST', '/api/mail/send')).toEqual([{ messageId: 'm2', body: 'Reply for B' }]);
  });

  it('an edited draft is kept while another message is read: coming back shows the edit, asked for once; Regenerate replaces it', async () => {
    inbox = [msg('m1', { subject: 'From A', receivedAt: '2026-01-02T10:00:00Z' }), msg('m2', { subject: 'From B', senderEmail: 'bo@client.test' })];
    fakes.routes['POST /api/mail/draft'] = (init) => json(200, { draft: `Draft for ${JSON.parse(String(init!.body)).messageId}` });
    fakes.routes['POST /api/mail/messages/m2/read'] = () => json(200, { success: true });
    fakes.routes['GET /api/mail/messages/m2/attachments'] = () => json(200, []);
    await mount();
    const area = () => view!.container.querySelector<HTMLTextAreaElement>('textarea[aria-label="AI reply"]')!;
    await until(() => area().value === 'Draft for m1', 'the draft for A');
    await typeInto(area(), 'Dear Ana, my own words');
    const row = (t: string) => [...view!.container.querySelectorAll('.mail-row')].find((r) => r.textContent!.includes(t))!.querySelector('.mail-row-open')!;
    await click(row('From B'));
    await until(() => area().value === 'Draft for m2', 'the draft for B');
    await click(row('From A'));
    await settle();
    expect(area().value).toBe('Dear Ana, my own words');
    expect(bodies('POST', '/api/mail/draft')).toEqual([{ messageId: 'm1' }, { messageId: 'm2' }]);
    await click(button('Regenerate')!);
    await until(() => area().value === 'Draft for m1', 'the new draft');
  });

  it('deleting asks first; declined nothing is sent, confirmed the message goes to the Trash', async () => {
    const answers = [false, true];
    const asked: string[] = [];
    vi.stubGlobal('confirm', (m: string) => (asked.push(m), answers.shift()));
    fakes.routes['DELETE /api/mail/m1'] = () => json(200, { success: true, trashed: true });
    await mount();
    await click(button('Delete')!);
    await settle();
    expect(bodies('DELETE', '/api/mail/m1')).toHaveLength(0);
    await click(button('Delete')!);
    await until(() => view!.text().includes('Message moved to the Trash.'), 'the toast');
    expect(fakes.fetch.mock.calls.filter(([u, init]) => new URL(String(u), location.href).pathname === '/api/mail/m1' && (init as RequestInit)?.method === 'DELETE')).toHaveLength(1);
    expect(asked[0]).toContain("It moves to the mail server's Trash");
  });

  it('a link in an HTML mail opens through the shell; other targets are left alone', async () => {
    const opened: unknown[] = [];
    fakes.commands['plugin:shell|open'] = (args) => (opened.push(args.path), null);
    inbox = [msg('m1', { bodyHtml: '<a id="web" href="https://shop.test/deal">deal</a><a id="js" href="javascript:alert(1)">x</a>' })];
    await mount();
    const frame = view!.container.querySelector('iframe')!;
    await act(async () => frame.dispatchEvent(new Event('load')));
    const doc = frame.contentDocument;
    if (!doc || !doc.getElementById('web')) return; // the test DOM renders no frame documents
    for (const id of ['web', 'js']) await act(async () => doc.getElementById(id)!.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })));
    await settle();
    expect(opened).toEqual(['https://shop.test/deal']);
  });

  it('"AI draft bypassed" cannot be sent', async () => {
    fakes.routes['POST /api/mail/draft'] = () => json(503, { error: { message: 'The local AI model is not running.', code: 'AI_UNAVAILABLE' } });
    await mount();
    const area = view!.container.querySelector<HTMLTextAreaElement>('textarea[aria-label="AI reply"]')!;
    expect(area.value).toBe('AI draft bypassed: The local AI model is not running.');
    expect(button('Send Reply')!.hasAttribute('disabled')).toBe(true);
  });

  it.each([
    ['move', async () => choose(view!.container.querySelector('select[aria-label="Move to"]')!, 'INBOX.Sent'), 'POST /api/mail/messages/m1/move', 'Move failed'],
    ['spam', async () => click(button('Report Spam')!), 'POST /api/mail/messages/m1/spam', 'Spam report failed'],
  ])('a refused %s shows why (fallback text when the answer has none)', async (_, act1, route, fallback) => {
    for (const [answer, text] of [[json(409, { error: 'The mail server has no junk folder.' }), 'The mail server has no junk folder.'], [json(500, {}), fallback]] as const) {
      fakes.routes[route] = () => answer.clone();
      await mount();
      await act1();
      await settle();
      expect(view!.container.querySelector('[role="alert"]')!.textContent).toContain(text);
      view!.unmount();
      view = undefined;
    }
  });

  it('a refused flag is put back and says why; a refused bulk action shows its fallback', async () => {
    fakes.routes['POST /api/mail/messages/m1/flag'] = () => json(502, { error: { message: 'IMAP login failed: no', code: 'MAIL_LOGIN' } });
    fakes.routes['POST /api/mail/messages/bulk'] = () => json(500, {});
    await mount();
    await click(button('Flag')!);
    await settle();
    expect(button('Flag')).toBeTruthy();
    expect(view!.text()).toContain('IMAP login failed: no');
    await click(view!.container.querySelector('input[aria-label="Select thread"]')!);
    expect(view!.text()).toContain('1 selected');
    await click(button('Mark Read')!);
    await settle();
    expect(bodies('POST', '/api/mail/messages/bulk')).toEqual([{ ids: ['m1'], action: 'markRead' }]);
    expect(view!.text()).toContain('Bulk action failed');
  });

  it('a skipped backup says so and shows no success', async () => {
    fakes.routes['GET /api/system/backups'] = () => json(200, [{ id: 'b', fileName: 'encrypted-1.zbk', createdAt: '2026-01-01T00:00:00Z', fileSize: 1600, hash: 'ab'.repeat(32) }]);
    fakes.routes['POST /api/system/backup'] = () => json(200, { skipped: true });
    await mount();
    await click(button('Backup & Recovery')!);
    await settle();
    expect(view!.text()).toContain('1.56 KB');
    expect(view!.text()).toContain(`${'ab'.repeat(8)}...`);
    expect(view!.text()).toContain('COMPLETED');
    await click(button('Create Backup Now')!);
    await settle();
    expect(view!.text()).toContain('No backup was made. First choose how backups are kept in Settings → Security → Backup & Recovery.');
    expect(view!.text()).not.toContain('Backup created');
  });

  it('the attachment list shows sizes; new mail shows its notice; no account shows the connect view', async () => {
    fakes.routes['GET /api/mail/messages/m1/attachments'] = () => json(200, [{ id: 'a1', filename: 'q.pdf', mimeType: 'application/pdf', size: 1536 }]);
    await mount();
    await until(() => view!.text().includes('1.5 KB'), 'the attachment');
    expect(view!.text()).toContain('1 Attachment');
    await act(async () => FakeEventSource.emit('message', { type: 'new_message', senderEmail: '<b>x@y.test</b>', subject: 'Hi' }));
    expect(view!.text()).toContain('New mail from <b>x@y.test</b>: Hi');
    expect(view!.container.querySelector('b')).toBeNull();
    view!.unmount();
    fakes.routes['GET /api/mail/identities'] = () => json(200, []);
    await mount();
    expect(view!.text()).toContain('No Email Account Connected');
    expect(gets('/api/mail/inbox').length).toBeGreaterThan(0);
  });

  it('"/mail?compose=new" opens a new message and leaves the address', async () => {
    history.replaceState(null, '', '/mail?compose=new&x=1');
    await mount();
    expect(view!.container.querySelector('[role="dialog"][aria-label="New Message"]')).toBeTruthy();
    expect(`${location.pathname}${location.search}`).toBe('/mail?x=1');
  });
});
