'use strict';
// Mail against a real dovecot (STARTTLS, our test certificate, trusted through NODE_EXTRA_CA_CERTS) and our
// SMTP receiver; a stand-in model server for drafts and triage.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { ImapFlow } = require('imapflow');
const { start } = require('./helpers');
const { modelStandIn } = require('./standins');
const { startDovecot, selfSignedCert, TEST_CERT } = require('../../tests/support/dovecot');
const { startSmtpReceiver } = require('../../tests/support/smtp_receiver');

const USER = 'owner@example.test';
const PASS = 'secret-pass';

if (!String(process.env.NODE_EXTRA_CA_CERTS || '').endsWith(path.basename(TEST_CERT.cert))) {
  throw new Error('Run the mail tests with NODE_EXTRA_CA_CERTS set to tests/support/mail-test-cert.pem (scripts/test-backend.sh does).');
}

const THREAD_ROOT = `From: Ana Buyer <ana.buyer@client.test>
To: ${USER}, other@client.test
Cc: ${USER}
Subject: Order 42
Message-ID: <root-42@client.test>
Date: Mon, 01 Dec 2025 09:00:00 +0000

Can you quote 40 units?
`;
const THREAD_REPLY = `From: Ana Buyer <ana.buyer@client.test>
To: ${USER}
Subject: Re: Order 42
Message-ID: <reply-42@client.test>
In-Reply-To: <root-42@client.test>
References: <root-42@client.test>
Date: Tue, 02 Dec 2025 09:00:00 +0000

Any news?
`;
const HTML_MAIL = `From: news@shop.test
To: ${USER}
Subject: Weekly deals
Message-ID: <deals@shop.test>
Date: Wed, 03 Dec 2025 09:00:00 +0000
List-Unsubscribe: <mailto:off@shop.test>, <https://shop.test/unsub?u=1>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="b1"

--b1
Content-Type: text/html; charset=utf-8

<p>Deals</p><script>window.ran = 1</script><img src="https://tracker.test/p.gif">
--b1
Content-Type: application/pdf; name="price list.pdf"
Content-Disposition: attachment; filename="../../price list.pdf"
Content-Transfer-Encoding: base64

JVBERi0xLjQKJWZha2UK
--b1--
`;

async function imapCheck(dv, box, work) {
  const c = new ImapFlow({ host: dv.host, port: dv.port, secure: false, doSTARTTLS: true, auth: { user: USER, pass: PASS }, logger: false });
  await c.connect();
  const lock = await c.getMailboxLock(box);
  try {
    return await work(c);
  } finally {
    lock.release();
    await c.logout();
  }
}

async function serverMessages(dv, box) {
  return imapCheck(dv, box, async (c) => {
    const out = [];
    if (c.mailbox.exists === 0) return out;
    for await (const m of c.fetch('1:*', { uid: true, flags: true, envelope: true })) out.push({ subject: m.envelope.subject, flags: [...m.flags] });
    return out;
  });
}

// A server that greets like IMAP but offers no STARTTLS; records what the client sent.
async function plaintextImap() {
  const got = [];
  const server = net.createServer((s) => {
    s.write('* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] plain server\r\n');
    s.on('data', (d) => {
      const text = d.toString();
      got.push(text);
      for (const line of text.split('\r\n').filter(Boolean)) {
        const tag = line.split(' ')[0];
        if (/CAPABILITY/i.test(line)) s.write(`* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n${tag} OK done\r\n`);
        else s.write(`${tag} OK whatever\r\n`);
      }
    });
    s.on('error', () => undefined);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, got, stop: () => new Promise((r) => { server.close(() => r()); }) };
}

const account = (dv, smtp, over = {}) => ({
  emailAddress: USER, imapHost: '127.0.0.1', imapPort: dv.port, imapUser: USER, imapPassword: PASS,
  smtpHost: '127.0.0.1', smtpPort: smtp.port, ...over,
});

function sseReader(t) {
  const events = [];
  const ac = new AbortController();
  const ready = t.req('/api/mail/sse', { signal: ac.signal }).then(async (res) => {
    const decoder = new TextDecoder();
    let buf = '';
    (async () => {
      try {
        for await (const chunk of res.body) {
          buf += decoder.decode(chunk);
          let at;
          while ((at = buf.indexOf('\n\n')) >= 0) {
            const block = buf.slice(0, at);
            buf = buf.slice(at + 2);
            const data = block.split('\n').find((l) => l.startsWith('data: '));
            if (data) events.push(JSON.parse(data.slice(6)));
          }
        }
      } catch { /* closed */ }
    })();
  });
  return { events, ready, close: () => ac.abort() };
}

async function until(check, what, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('adding an account: logs in to IMAP then SMTP over TLS, refuses with the failing step named', async (t) => {
  const dv = await startDovecot();
  const smtp = await startSmtpReceiver({ mode: 'starttls' });
  const plainSmtp = await startSmtpReceiver({ mode: 'plain' });
  const otherSmtp = await startSmtpReceiver({ mode: 'starttls', password: 'another-pass' });
  const plainImap = await plaintextImap();
  const backend = await start();
  t.after(async () => { await backend.stop(); await dv.stop(); await smtp.stop(); await plainSmtp.stop(); await otherSmtp.stop(); await plainImap.stop(); });

  const cases = [
    ['missing password', { imapPassword: '' }, 400, /^imapPassword/],
    ['bad port', { imapPort: 70000 }, 400, /^imapPort/],
    ['bad host', { smtpHost: 'a b' }, 400, /^smtpHost/],
    ['bad address', { emailAddress: 'nobody' }, 400, /^emailAddress/],
    ['wrong IMAP password', { imapPassword: 'wrong' }, 502, /^IMAP login failed: /],
    ['no IMAP server', { imapPort: plainImap.port + 0, imapHost: 'localhost', __closed: true }, 502, /^Could not reach localhost:\d+: /],
    ['IMAP without TLS', { imapPort: plainImap.port }, 502, /^The server does not offer TLS; ZEMBRA will not send your password unencrypted\.$/],
    ['wrong SMTP password', { smtpPort: otherSmtp.port }, 502, /^SMTP login failed: /],
    ['SMTP without TLS', { smtpPort: plainSmtp.port }, 502, /^The server does not offer TLS; ZEMBRA will not send your password unencrypted\.$/],
  ];
  const closed = await new Promise((r) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
  for (const [name, over, status, text] of cases) {
    const body = { ...account(dv, smtp), ...over };
    if (body.__closed) { body.imapPort = closed; delete body.__closed; }
    const before = smtp.logins.length;
    const res = await backend.send('POST', '/api/mail/identities', body);
    assert.equal(res.status, status, name);
    assert.match(typeof res.body.error === 'string' ? res.body.error : res.body.error.message, text, name);
    assert.equal(smtp.logins.length, before, `${name}: no SMTP login after a refusal before it`);
  }
  assert.ok(!plainImap.got.join('').match(/LOGIN|AUTHENTICATE/i), 'no password offered to the plaintext IMAP server');
  assert.deepEqual(plainSmtp.logins, [], 'no password offered to the plaintext SMTP server');

  const ok = await backend.send('POST', '/api/mail/identities', account(dv, smtp));
  assert.equal(ok.status, 201);
  assert.equal((await backend.json('/api/mail/identities')).body.length, 1);
  assert.equal(smtp.logins.at(-1).encrypted, true, 'SMTP login only after STARTTLS');
  const listed = (await backend.json('/api/mail/identities')).body[0];
  assert.equal(listed.imapPassword, undefined);
  for (const f of fs.readdirSync(path.join(backend.dataDir, 'store'))) {
    assert.ok(!fs.readFileSync(path.join(backend.dataDir, 'store', f), 'utf8').includes(PASS), `${f} holds the password in the clear`);
  }
  const twice = await backend.send('POST', '/api/mail/identities', account(dv, smtp));
  assert.equal(twice.status, 409);
});

test('discovery comes from the table, or a marked guess', async (t) => {
  const backend = await start();
  t.after(() => backend.stop());
  const cases = [
    ['me@gmail.com', { imapHost: 'imap.gmail.com', imapPort: 993, smtpHost: 'smtp.gmail.com', smtpPort: 465, discovered: true }],
    ['me@GoogleMail.com', { imapHost: 'imap.gmail.com', discovered: true }],
    ['me@fastmail.com', { discovered: true }],
    ['me@shop.example', { imapHost: 'imap.shop.example', imapPort: 993, smtpHost: 'smtp.shop.example', smtpPort: 465, discovered: false, note: 'Settings guessed from the domain — check them with your provider.' }],
  ];
  for (const [email, want] of cases) {
    const { status, body } = await backend.json(`/api/mail/discover?email=${encodeURIComponent(email)}`);
    assert.equal(status, 200);
    for (const [k, v] of Object.entries(want)) assert.equal(body[k], v, `${email} ${k}`);
  }
  assert.equal((await backend.json('/api/mail/discover?email=nothing')).status, 400);
});

test('mail: cached per identity, threads, attachments, actions on the server first, sending, rules, triage, new mail', async (t) => {
  const dv = await startDovecot();
  const smtp = await startSmtpReceiver({ mode: 'starttls' });
  const model = await modelStandIn((req) => {
    const text = req.messages.map((m) => m.content).join('\n');
    if (/Classify/.test(text)) {
      if (/supplier@parts\.test/.test(text)) return '{"senderType":"SUPPLIER","category":"CAT_ACTION","labels":["invoice"],"folder":"Suppliers","role":"parts supplier","question":"Is this your parts supplier?"}';
      return 'I think this is a customer.'; // not JSON: stays UNKNOWN
    }
    return 'Thanks, we will get back to you.';
  });
  const backend = await start({ llamaServerUrl: model.base });
  t.after(async () => { await backend.stop(); await dv.stop(); await smtp.stop(); await model.stop(); });

  assert.deepEqual((await backend.json('/api/mail/inbox?folder=INBOX')).body, [], 'no identity: an empty list');

  dv.deliver(THREAD_ROOT, '', 'S');
  dv.deliver(THREAD_REPLY);
  dv.deliver(HTML_MAIL);
  const added = await backend.send('POST', '/api/mail/identities', account(dv, smtp));
  assert.equal(added.status, 201);
  const identityId = added.body.id;
  assert.equal((await backend.send('POST', '/api/mail/poll')).status, 200);

  const inbox = (await backend.json('/api/mail/inbox?folder=INBOX')).body;
  assert.deepEqual(inbox.map((m) => m.subject), ['Weekly deals', 'Re: Order 42', 'Order 42'], 'newest first');
  const counted = await backend.req('/api/mail/inbox?folder=INBOX&limit=0');
  assert.deepEqual([counted.headers.get('x-total-count'), await counted.json()], ['3', []], 'a count reads no message');
  assert.deepEqual((await backend.json('/api/mail/inbox?folder=INBOX&offset=1&limit=1')).body.map((m) => m.subject), ['Re: Order 42']);
  assert.equal((await backend.req('/api/mail/inbox?folder=INBOX&limit=x')).status, 400);
  const [deals, reply, root] = inbox;
  assert.equal(reply.threadId, root.threadId, 'a reply joins its thread');
  assert.notEqual(deals.threadId, root.threadId);
  assert.equal(root.isRead, true);
  assert.equal(reply.isRead, false);
  assert.deepEqual(JSON.parse(root.toRecipients), [USER, 'other@client.test']);
  assert.match(deals.bodyHtml, /<script>/, 'the body is kept as sent; the page isolates it');
  assert.match(deals.listUnsubscribe, /https:\/\/shop\.test\/unsub/);
  assert.equal(JSON.parse(deals.rawHeaders).Subject, 'Weekly deals');
  assert.equal(deals.imapPassword, undefined);

  const atts = (await backend.json(`/api/mail/messages/${deals.id}/attachments`)).body;
  assert.deepEqual(atts.map((a) => [a.filename, a.mimeType]), [['price list.pdf', 'application/pdf']], 'the name cut to a base name');
  const dl = await backend.req(`/api/mail/attachments/${atts[0].id}/download`);
  assert.equal(dl.status, 200);
  assert.match(dl.headers.get('content-disposition'), /^attachment; filename="price list.pdf"/);
  assert.equal(Buffer.from(await dl.arrayBuffer()).toString(), '%PDF-1.4\n%fake\n');

  assert.deepEqual((await backend.json('/api/mail/search?q=quote')).body.map((m) => m.subject), ['Order 42']);
  const unknown = '00000000-0000-4000-8000-000000000000';
  for (const [method, p, body] of [['POST', `/api/mail/messages/${unknown}/read`, { isRead: true }], ['DELETE', `/api/mail/${unknown}`], ['GET', `/api/mail/messages/nope/attachments`]]) {
    assert.equal((await backend.send(method, p, body)).status, 404, p);
  }
  for (const [p, body, field] of [
    [`/api/mail/messages/${reply.id}/read`, { isRead: 'yes' }, /^isRead/],
    [`/api/mail/messages/${reply.id}/move`, { targetFolder: 'Drafts' }, /^targetFolder/],
    ['/api/mail/messages/bulk', { ids: [reply.id], action: 'explode' }, /^action/],
    ['/api/mail/folders', { identityId, folderPath: 'Clients' }, /^folderPath/],
  ]) {
    const r = await backend.send('POST', p, body);
    assert.equal(r.status, 400, p);
    assert.match(r.body.error, field);
  }

  // Read and flag reach the server.
  assert.equal((await backend.send('POST', `/api/mail/messages/${reply.id}/read`, { isRead: true })).status, 200);
  assert.equal((await backend.send('POST', `/api/mail/messages/${reply.id}/flag`, { flagged: true })).status, 200);
  const onServer = await serverMessages(dv, 'INBOX');
  const replyFlags = onServer.find((m) => m.subject === 'Re: Order 42').flags;
  assert.ok(replyFlags.includes('\\Seen') && replyFlags.includes('\\Flagged'));

  // Folders and moves: INBOX.Suppliers is Suppliers under INBOX with the server's separator.
  assert.equal((await backend.send('POST', '/api/mail/folders', { identityId, folderPath: 'INBOX.Suppliers' })).status, 201);
  assert.equal((await backend.send('POST', `/api/mail/messages/${deals.id}/move`, { targetFolder: 'INBOX.Missing' })).status, 404);
  assert.equal((await backend.send('POST', `/api/mail/messages/${deals.id}/move`, { targetFolder: 'INBOX.Suppliers' })).status, 200);
  assert.deepEqual((await serverMessages(dv, 'INBOX.Suppliers')).map((m) => m.subject), ['Weekly deals']);
  assert.deepEqual((await backend.json('/api/mail/inbox?folder=INBOX.Suppliers')).body.map((m) => m.subject), ['Weekly deals']);
  const movedAtts = (await backend.json(`/api/mail/messages/${deals.id}/attachments`)).body;
  assert.equal(movedAtts.length, 1, 'a moved message keeps its attachments');

  // Archive goes to the \Archive mailbox, shown as INBOX.Archive; spam to \Junk; delete to \Trash.
  assert.equal((await backend.send('POST', `/api/mail/messages/${root.id}/archive`)).status, 200);
  assert.deepEqual((await serverMessages(dv, 'Archive')).map((m) => m.subject), ['Order 42']);
  assert.deepEqual((await backend.json('/api/mail/inbox?folder=INBOX.Archive')).body.map((m) => m.subject), ['Order 42']);
  assert.equal((await backend.send('POST', `/api/mail/messages/${deals.id}/spam`)).status, 200);
  assert.deepEqual((await serverMessages(dv, 'Junk')).map((m) => m.subject), ['Weekly deals']);
  assert.deepEqual((await backend.json('/api/mail/inbox?folder=INBOX.Suppliers')).body, []);
  assert.deepEqual(await backend.send('DELETE', `/api/mail/${root.id}`), { status: 200, body: { success: true, trashed: true } });
  assert.deepEqual(await serverMessages(dv, 'Archive'), []);
  assert.deepEqual((await serverMessages(dv, 'Trash')).map((m) => m.subject), ['Order 42'], 'deleting keeps the message in the Trash');
  // The Trash is a folder of the page: the message is listed there and moves back to the inbox from it.
  const trashed = (await backend.json('/api/mail/inbox?folder=INBOX.Trash')).body;
  assert.deepEqual(trashed.map((m) => m.subject), ['Order 42']);
  assert.equal((await backend.send('POST', `/api/mail/messages/${trashed[0].id}/move`, { targetFolder: 'INBOX' })).status, 200);
  assert.deepEqual(await serverMessages(dv, 'Trash'), []);
  assert.ok((await backend.json('/api/mail/inbox?folder=INBOX')).body.some((m) => m.subject === 'Order 42'), 'restored to the inbox');

  // Sending: a reply with an attachment carries In-Reply-To and References and lands in Sent.
  const up = await backend.send('POST', '/api/mail/attachments/upload', { filename: 'C:\\temp\\quote.txt', mimeType: 'text/plain', base64: Buffer.from('40 units: 400 EUR').toString('base64') });
  assert.equal(up.status, 201);
  assert.equal(up.body.filename, 'quote.txt');
  const refusals = [
    [{ to: 'ana.buyer@client.test', subject: 'Hi\r\nBcc: victim@x.test', body: 'x' }, /^subject/],
    [{ to: 'ana.buyer@client.test\r\nBcc: victim@x.test', subject: 'Hi', body: 'x' }, /^to/],
    [{ to: 'not an address', subject: 'Hi', body: 'x' }, /^to/],
    [{ to: 'ana.buyer@client.test', subject: 'x'.repeat(999), body: 'x' }, /^subject/],
    [{ to: '', subject: 'Hi', body: 'x' }, /^to is required/],
  ];
  for (const [body, text] of refusals) {
    const r = await backend.send('POST', '/api/mail/send', { ...body, identityId });
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.match(r.body.error, text);
  }
  assert.equal(smtp.messages.length, 0);
  const sent = await backend.send('POST', '/api/mail/send', { messageId: reply.id, to: 'ana.buyer@client.test', subject: 'Re: Order 42', body: 'See the quote.', bodyHtml: '<p>See the quote.</p>', attachmentIds: [up.body.id] });
  assert.equal(sent.status, 200, JSON.stringify(sent.body));
  assert.equal(smtp.messages.length, 1);
  const raw = smtp.messages[0].raw;
  assert.match(raw, /^In-Reply-To: <reply-42@client\.test>/m);
  assert.match(raw, /^References: <root-42@client\.test> <reply-42@client\.test>/m);
  assert.match(raw, /filename=quote\.txt/);
  assert.deepEqual(smtp.messages[0].to, ['ana.buyer@client.test']);
  await until(async () => (await serverMessages(dv, 'Sent')).length === 1, 'the copy in Sent');

  // The AI reply sends the body only: to the sender, "Re: " kept.
  const quick = await backend.send('POST', '/api/mail/send', { messageId: reply.id, body: 'Quick answer' });
  assert.equal(quick.status, 200);
  assert.match(smtp.messages[1].raw, /^Subject: Re: Order 42$/m);
  assert.equal((await backend.send('POST', '/api/mail/draft', { messageId: reply.id })).body.draft, 'Thanks, we will get back to you.');

  // Rules: a bad pattern is refused when saved; a pattern that runs out is skipped; a match moves.
  const rule = (over) => backend.send('POST', '/api/mail/rules', { identityId, name: 'r', field: 'SUBJECT', operator: 'CONTAINS', value: 'x', targetFolder: 'INBOX.Suppliers', ...over });
  for (const [over, text] of [[{ operator: 'MATCHES_REGEX', value: '(' }, /^value is not a valid pattern/], [{ field: 'TO' }, /^field/], [{ operator: 'LIKE' }, /^operator/], [{ value: '  ' }, /^value/], [{ targetFolder: 'Elsewhere' }, /^targetFolder/]]) {
    const r = await rule(over);
    assert.equal(r.status, 400, JSON.stringify(over));
    assert.match(r.body.error, text);
  }
  dv.deliver(`From: slow@x.test\nTo: ${USER}\nSubject: ${'a'.repeat(40)}!\nMessage-ID: <slow@x.test>\n\nbody\n`);
  dv.deliver(`From: Parts <supplier@parts.test>\nTo: ${USER}\nSubject: Invoice 7\nMessage-ID: <inv7@parts.test>\n\nPlease pay invoice 7.\n`);
  const sse = sseReader(backend);
  await sse.ready;
  await backend.send('POST', '/api/mail/poll');
  assert.equal((await rule({ name: 'slow', operator: 'MATCHES_REGEX', value: '^(a+)+$' })).status, 201);
  assert.equal((await rule({ name: 'invoices', field: 'BODY', operator: 'CONTAINS', value: 'INVOICE 7' })).status, 201);
  const applied = await backend.send('POST', '/api/mail/rules/apply', { identityId });
  assert.equal(applied.status, 200);
  assert.equal(applied.body.processedCount, 1);
  assert.deepEqual((await serverMessages(dv, 'INBOX.Suppliers')).map((m) => m.subject), ['Invoice 7']);
  const stillInInbox = (await backend.json('/api/mail/inbox?folder=INBOX')).body.map((m) => m.subject);
  assert.ok(stillInInbox.includes(`${'a'.repeat(40)}!`), 'the message whose pattern ran out stays');

  // New mail was announced; triage classified the supplier and recommends it; a non-JSON reply stays UNKNOWN.
  await until(() => sse.events.some((e) => e.type === 'new_message' && e.senderEmail === 'supplier@parts.test'), 'the new-mail event');
  sse.close();
  const recs = await until(async () => {
    const list = (await backend.json('/api/recommendations/pending')).body.data;
    return list.length > 0 && list;
  }, 'a recommendation');
  assert.equal(recs.length, 1);
  assert.equal(recs[0].senderEmail, 'supplier@parts.test');
  assert.equal(JSON.parse(recs[0].recommendation).folder, 'INBOX.Suppliers');
  const slowMsg = (await backend.json('/api/mail/inbox?folder=INBOX')).body.find((m) => m.senderEmail === 'slow@x.test');
  await until(async () => model.received.length >= 4, 'the model was asked');
  assert.equal(slowMsg.senderType, 'UNKNOWN');
  const accepted = await backend.send('POST', `/api/recommendations/${recs[0].id}/accept`);
  assert.equal(accepted.status, 200);
  assert.equal(accepted.body.data.contactCreated, true);
  const contact = (await backend.json('/api/contacts/search?email=supplier%40parts.test')).body;
  assert.equal(contact.data.source, 'email');
  assert.deepEqual((await backend.json('/api/recommendations/pending')).body.data, []);

  // Removing the identity drops its cached mail.
  assert.equal((await backend.send('DELETE', `/api/mail/identities/${identityId}`)).status, 200);
  assert.deepEqual((await backend.json('/api/mail/inbox?folder=INBOX')).body, []);
  assert.ok(!fs.readdirSync(path.join(backend.dataDir, 'store')).some((f) => /^mail-(cache|part|msg|index)-/.test(f)));
});

test('new mail delivered while the service runs is seen through IDLE and announced', async (t) => {
  const dv = await startDovecot();
  const smtp = await startSmtpReceiver({ mode: 'starttls' });
  const backend = await start();
  t.after(async () => { await backend.stop(); await dv.stop(); await smtp.stop(); });
  assert.equal((await backend.send('POST', '/api/mail/identities', account(dv, smtp))).status, 201);
  const sse = sseReader(backend);
  await sse.ready;
  await new Promise((r) => setTimeout(r, 1000)); // the watcher logs in and idles
  dv.deliver(`From: late@x.test\nTo: ${USER}\nSubject: Arrived <b>late</b>\nMessage-ID: <late@x.test>\n\nhello\n`);
  const ev = await until(() => sse.events.find((e) => e.senderEmail === 'late@x.test'), 'the IDLE announcement', 15_000);
  sse.close();
  assert.deepEqual(ev, { type: 'new_message', senderEmail: 'late@x.test', subject: 'Arrived <b>late</b>' });
});

test('an invoice is mailed from the first account with its PDF and turns SENT only once the server took it', async (t) => {
  const dv = await startDovecot();
  const smtp = await startSmtpReceiver({ mode: 'starttls' });
  const backend = await start();
  t.after(async () => { await backend.stop(); await dv.stop(); await smtp.stop(); });
  const INV = '/api/business/invoices';
  const inv = (await backend.send('POST', INV, { number: 'INV-9', dueDate: '2099-04-01', items: [{ description: 'Work', quantity: '1', unitPrice: '10' }] })).body;
  assert.equal((await backend.send('POST', `${INV}/${inv.id}/send`, { toEmail: 'billing@acme.example' })).status, 409, 'no account yet');
  assert.equal((await backend.send('POST', '/api/mail/identities', account(dv, smtp))).status, 201);
  await smtp.stop(); // the server goes away: the invoice stays as it was
  const refused = await backend.send('POST', `${INV}/${inv.id}/send`, { toEmail: 'billing@acme.example' });
  assert.equal(refused.status, 502);
  assert.match(refused.body.error.message, /^Could not reach 127\.0\.0\.1:/);
  assert.equal((await backend.json(INV)).body.find((x) => x.id === inv.id).status, 'DRAFT');

  const again = await startSmtpReceiver({ mode: 'starttls' });
  t.after(() => again.stop());
  const ident = (await backend.json('/api/mail/identities')).body[0];
  await backend.backend.store.update('mail-identities', (list) => list.map((i) => (i.id === ident.id ? { ...i, smtpPort: again.port } : i)));
  const sent = await backend.send('POST', `${INV}/${inv.id}/send`, { toEmail: 'billing@acme.example' });
  assert.equal(sent.status, 200, JSON.stringify(sent.body));
  assert.equal(sent.body.status, 'SENT');
  assert.deepEqual(again.messages[0].to, ['billing@acme.example']);
  assert.match(again.messages[0].raw, /Content-Type: application\/pdf; name=Invoice-INV-9\.pdf/);
});

test('a server whose certificate is not trusted is refused before any login', async (t) => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'zembra-untrusted-'));
  const dv = await startDovecot({ cert: selfSignedCert(dir) });
  const smtp = await startSmtpReceiver({ mode: 'starttls' });
  const backend = await start();
  t.after(async () => { await backend.stop(); await dv.stop(); await smtp.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const r = await backend.send('POST', '/api/mail/identities', account(dv, smtp));
  assert.equal(r.status, 502);
  assert.match(r.body.error.message, /^Could not reach 127\.0\.0\.1:\d+: .*certificate/i);
  assert.ok(!dv.log().includes('Login:'), 'no login reached the server');

  const trusted = await startDovecot();
  const untrustedSmtp = await startSmtpReceiver({ mode: 'starttls', cert: selfSignedCert(dir) });
  t.after(async () => { await trusted.stop(); await untrustedSmtp.stop(); });
  const s = await backend.send('POST', '/api/mail/identities', account(trusted, untrustedSmtp));
  assert.equal(s.status, 502);
  assert.match(s.body.error.message, /^Could not reach 127\.0\.0\.1:\d+: .*certificate/i);
  assert.deepEqual(untrustedSmtp.logins, []);
});

test('uploads: at most 25 MiB decoded, a base name, Base64 only', async (t) => {
  const backend = await start();
  t.after(() => backend.stop());
  const up = (body) => backend.send('POST', '/api/mail/attachments/upload', body);
  const big = Buffer.alloc(25 * 1024 * 1024 + 1).toString('base64');
  const cases = [
    [{ filename: 'a.bin', base64: big }, 413, /^base64: the file must be at most 25 MiB/],
    [{ filename: 'a.bin', base64: 'not base64!' }, 400, /^base64/],
    [{ filename: '../', base64: '' }, 400, /^filename/],
    [{ base64: 'AA==' }, 400, /^filename/],
  ];
  for (const [body, status, text] of cases) {
    const r = await up(body);
    assert.equal(r.status, status, JSON.stringify(body).slice(0, 60));
    assert.match(r.body.error, text);
  }
  const ok = await up({ filename: '/etc/../x/report.pdf', mimeType: 'text/html; x', base64: Buffer.alloc(25 * 1024 * 1024).toString('base64') });
  assert.equal(ok.status, 201);
  assert.deepEqual([ok.body.filename, ok.body.mimeType, ok.body.size], ['report.pdf', 'application/octet-stream', 25 * 1024 * 1024]);
});
