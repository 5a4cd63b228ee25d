'use strict';
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start } = require('./helpers');
const { parseCsv, toCsv } = require('../lib/csv');
const { parseMultipart } = require('../lib/multipart');

const BASE = '/api/contacts';

function allBytes(dir) {
  let out = '';
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out += fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'latin1');
  }
  return out;
}

function csvForm(text, name = 'contacts.csv') {
  const form = new FormData();
  form.append('file', new Blob([text], { type: 'text/csv' }), name);
  return form;
}

describe('csv', () => {
  test('quotes, doubled quotes, line breaks in a field, CRLF or LF, a BOM and blank lines', () => {
    const text = '\ufeffa,b,c\r\n"x, y","say ""hi""","two\nlines"\n\nlast,,\r\n';
    assert.deepEqual(parseCsv(text), [['a', 'b', 'c'], ['x, y', 'say "hi"', 'two\nlines'], ['last', '', '']]);
  });
  test('a quote left open or text after a closing quote is an error naming the row', () => {
    assert.throws(() => parseCsv('a\n"open'), /Row 2/);
    assert.throws(() => parseCsv('a\n"x"y'), /Row 2/);
  });
  test('written cells read back; a formula start gets an apostrophe', () => {
    const rows = [['=1+2', '+1', '-1', '@SUM(A1)', '\tx', '\rx', 'a,"b"\nc', 'plain', '1-2']];
    const text = toCsv(rows);
    assert.deepEqual(parseCsv(text), [["'=1+2", "'+1", "'-1", "'@SUM(A1)", "'\tx", "'\rx", 'a,"b"\nc', 'plain', '1-2']]);
  });
});

describe('multipart reader', () => {
  test('fields and files by name; the first of a repeated name holds; a broken body is a 400', () => {
    const b = 'XyZ';
    const body = Buffer.from([
      `--${b}`, 'Content-Disposition: form-data; name="amount"', '', '12.5',
      `--${b}`, 'Content-Disposition: form-data; name="amount"', '', '99',
      `--${b}`, 'Content-Disposition: form-data; name="receipt"; filename="r \\"1\\".pdf"', 'Content-Type: application/pdf', '', '%PDF-1\r\nbody',
      `--${b}--`, '',
    ].join('\r\n'));
    const { fields, files } = parseMultipart(body, b);
    assert.deepEqual(fields, { amount: '12.5' });
    assert.equal(files.receipt.filename, 'r "1".pdf');
    assert.equal(files.receipt.data.toString(), '%PDF-1\r\nbody');
    assert.throws(() => parseMultipart(Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="a"\r\n\r\nno end`), b), (e) => e.status === 400);
  });
});

describe('contacts', () => {
  let b;
  let now = Date.parse('2026-02-01T09:00:00Z');
  before(async () => { b = await start({ clock: () => now }); });
  after(async () => b.stop());
  beforeEach(async () => { await b.backend.store.remove('contacts'); });

  const add = async (body) => {
    const r = await b.send('POST', BASE, body);
    assert.equal(r.status, 201, JSON.stringify(r.body));
    return r.body.data;
  };
  const list = async (query = '') => (await b.json(`${BASE}${query}`)).body;
  const names = (page) => page.data.map((c) => c.firstName);

  test('texts are stored as given (hostile ones too), sealed on disk, and PATCH changes only what it names', async () => {
    const hostile = '<img src=x onerror=alert(1)> MARKER-7731';
    const c = await add({
      firstName: hostile, lastName: 'Ünal ', email: 'ada@example.org', companyName: '=HYPERLINK("x")',
      emails: [{ email: 'ada@example.org', label: 'work', isPrimary: true }, { email: 'Ada@Home.example', label: 'home' }],
      phones: [{ phone: '+44 (20) 7946-0000', label: 'mobile', isPrimary: true }], labelIds: [],
    });
    assert.match(c.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual([c.firstName, c.lastName, c.companyName, c.starred, c.labels, c.source], [hostile, 'Ünal ', '=HYPERLINK("x")', false, [], null]);
    assert.ok(!allBytes(b.dataDir).includes('MARKER-7731'));

    const patched = await b.send('PATCH', `${BASE}/${c.id}`, { jobTitle: 'CTO', starred: true });
    assert.equal(patched.status, 200);
    const got = (await b.json(`${BASE}/${c.id}`)).body;
    assert.equal(got.success, true);
    assert.deepEqual([got.data.firstName, got.data.jobTitle, got.data.starred, got.data.emails.length], [hostile, 'CTO', true, 2]);
  });

  test('two PATCHes of different fields sent together both take effect', async () => {
    const c = await add({ firstName: 'Bo' });
    const rounds = await Promise.all([
      b.send('PATCH', `${BASE}/${c.id}`, { jobTitle: 'Buyer' }),
      b.send('PATCH', `${BASE}/${c.id}`, { notes: 'met at the fair' }),
      b.send('PATCH', `${BASE}/${c.id}/pipeline`, { pipelineStage: 'won' }),
    ]);
    assert.deepEqual(rounds.map((r) => r.status), [200, 200, 200]);
    const got = (await b.json(`${BASE}/${c.id}`)).body.data;
    assert.deepEqual([got.jobTitle, got.notes, got.pipelineStage], ['Buyer', 'met at the fair', 'won']);
  });

  test('a bad body is refused naming the field, and nothing is stored', async () => {
    const c = await add({ firstName: 'Keep', lastName: 'Me' });
    const cases = [
      [{ firstName: 'x'.repeat(201) }, 'firstName'],
      [{ companyName: 'x'.repeat(201) }, 'companyName'],
      [{ department: 7 }, 'department'],
      [{ notes: 'x'.repeat(20001) }, 'notes'],
      [{ email: 'not-an-address' }, 'email'],
      [{ emails: [{ email: 'a@b.c' }, { email: 'nope' }] }, 'emails[1].email'],
      [{ emails: [{ email: 'a@b.c', label: 'pager' }] }, 'emails[0].label'],
      [{ phone: '555-CALL-NOW' }, 'phone'],
      [{ phone: '1'.repeat(33) }, 'phone'],
      [{ phones: [{ phone: '12;34' }] }, 'phones[0].phone'],
      [{ birthday: '2023-02-29' }, 'birthday'],
      [{ birthday: '12/01/1990' }, 'birthday'],
      [{ pipelineStage: 'negotiation' }, 'pipelineStage'],
      [{ dealValue: -1 }, 'dealValue'],
      [{ dealValue: '100' }, 'dealValue'],
      [{ starred: 'yes' }, 'starred'],
      [{ labelIds: ['nope'] }, 'labelIds'],
      [{ labelIds: 'contactGroups/clients' }, 'labelIds'],
    ];
    for (const [body, field] of cases) {
      for (const [method, route] of [['POST', BASE], ['PATCH', `${BASE}/${c.id}`]]) {
        const r = await b.send(method, route, body);
        assert.equal(r.status, 400, `${method} ${JSON.stringify(body)}`);
        assert.ok(r.body.error.includes(field), `${r.body.error} names ${field}`);
      }
    }
    const page = await list();
    assert.equal(page.total, 1);
    assert.deepEqual([page.data[0].firstName, page.data[0].lastName], ['Keep', 'Me']);
    assert.equal((await b.send('POST', BASE, { birthday: '2024-02-29', dealValue: 0 })).status, 201, 'a leap day is a real date');
  });

  test('labels: known label ids are kept as the labels they name, the list filters by them, an unknown id is refused', async () => {
    await b.backend.store.write('contact-labels', [{ id: 'contactGroups/clients', name: 'Clients' }, { id: 'contactGroups/vip', name: 'VIP' }]);
    const c = await add({ firstName: 'Lab', labelIds: ['contactGroups/clients'] });
    assert.deepEqual(c.labels, [{ id: 'contactGroups/clients', name: 'Clients' }]);
    const r = await b.send('PATCH', `${BASE}/${c.id}`, { notes: 'x', labelIds: ['contactGroups/clients', 'contactGroups/vip'] });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(r.body.data.labels.map((l) => l.name), ['Clients', 'VIP']);
    assert.deepEqual((await list('?labelId=contactGroups%2Fvip')).data.map((x) => x.firstName), ['Lab']);
    const refused = await b.send('PATCH', `${BASE}/${c.id}`, { labelIds: ['contactGroups/gone'] });
    assert.equal(refused.status, 400);
    assert.match(refused.body.error, /labelIds names a label that does not exist/);
    assert.equal((await b.send('PATCH', `${BASE}/${c.id}`, { labelIds: [] })).body.data.labels.length, 0, 'all labels taken off');
    await b.backend.store.remove('contact-labels');
  });

  test('an unknown or malformed id is 404 on every contact route', async () => {
    for (const id of ['3f1b2c4d-0000-4000-8000-000000000000', 'not-an-id']) {
      for (const [method, route, body] of [
        ['GET', `${BASE}/${id}`], ['PATCH', `${BASE}/${id}`, { firstName: 'x' }], ['DELETE', `${BASE}/${id}`],
        ['GET', `${BASE}/${id}/activities`], ['POST', `${BASE}/${id}/activities`, { type: 'note', summary: 'x' }],
        ['PATCH', `${BASE}/${id}/pipeline`, { pipelineStage: 'won' }], ['GET', `${BASE}/${id}/export.vcf`], ['GET', `${BASE}/${id}/invoices`],
      ]) {
        const r = await b.send(method, route, body);
        assert.equal(r.status, 404, `${method} ${route}`);
      }
    }
  });

  test('the list searches names, addresses, phones and company without case, sorts and pages', async () => {
    const ada = await add({ firstName: 'Ada', lastName: 'Lovelace', email: 'ada@analytical.example', companyName: 'Engines Ltd' });
    await add({ firstName: 'charles', lastName: 'Babbage', emails: [{ email: 'cb@Difference.example', label: 'work' }], phone: '+44 1234' });
    now += 60000;
    const grace = await add({ firstName: 'Grace', lastName: 'Hopper', starred: true });
    await add({ email: 'nameless@example.org' });
    const cases = [
      ['?q=LOVE', ['Ada']], ['?q=difference.EXAMPLE', ['charles']], ['?q=1234', ['charles']], ['?q=engines', ['Ada']],
      ['?q=ada%20lovelace', ['Ada']], ['?starred=true', ['Grace']], ['?labelId=any', []],
      ['', ['Ada', 'charles', 'Grace', '']],
    ];
    for (const [query, expected] of cases) assert.deepEqual(names(await list(query)), expected, query);

    now += 60000;
    await b.send('POST', `${BASE}/${ada.id}/activities`, { type: 'note', summary: 'called' });
    now += 60000;
    await b.send('PATCH', `${BASE}/${grace.id}`, { jobTitle: 'Admiral' });
    assert.deepEqual(names(await list('?sort=recent')).slice(0, 2), ['Grace', 'Ada']);

    const p2 = await list('?limit=3&page=2');
    assert.deepEqual([p2.total, p2.page, p2.limit, p2.pages, p2.data.length], [4, 2, 3, 2, 1]);
    assert.equal((await list('?limit=1000')).limit, 100);
    assert.equal((await b.json(`${BASE}?page=0`)).status, 400);
  });

  test('search by e-mail matches any stored address without case', async () => {
    await add({ firstName: 'Lin', companyName: 'Acme', email: 'lin@acme.example', emails: [{ email: 'lin@acme.example', label: 'work' }, { email: 'Lin.Private@Home.example', label: 'home' }] });
    const cases = [
      ['lin.private@home.EXAMPLE', { success: true, first: 'Lin' }],
      ['LIN@acme.example', { success: true, first: 'Lin' }],
      ['nobody@acme.example', { success: false }],
    ];
    for (const [email, want] of cases) {
      const r = (await b.json(`${BASE}/search?email=${encodeURIComponent(email)}`)).body;
      assert.equal(r.success, want.success, email);
      if (want.first) assert.deepEqual([r.data.firstName, r.data.companyName], [want.first, 'Acme']);
    }
    assert.equal((await b.json(`${BASE}/search`)).status, 400);
  });

  test('notes, the board (no stage counts as lead), labels, Google sync and delete', async () => {
    const c = await add({ firstName: 'Noa', dealValue: 1200.5 });
    const won = await add({ firstName: 'Wes', pipelineStage: 'won' });
    assert.equal((await b.send('POST', `${BASE}/${c.id}/activities`, { type: 'note', summary: '   ' })).status, 400);
    assert.equal((await b.send('POST', `${BASE}/${c.id}/activities`, { type: 'call', summary: 'x' })).status, 400);
    now += 1000;
    assert.equal((await b.send('POST', `${BASE}/${c.id}/activities`, { type: 'note', summary: 'first' })).status, 201);
    now += 1000;
    await b.send('POST', `${BASE}/${c.id}/activities`, { type: 'note', summary: 'second' });
    const acts = (await b.json(`${BASE}/${c.id}/activities`)).body;
    assert.deepEqual(acts.map((a) => [a.type, a.summary, a.occurredAt]), [['note', 'second', Math.floor(now / 1000)], ['note', 'first', Math.floor(now / 1000) - 1]]);

    const board = (await b.json(`${BASE}/pipeline/board`)).body;
    assert.deepEqual(Object.keys(board), ['lead', 'qualified', 'proposal', 'won', 'lost']);
    assert.deepEqual([board.lead.map((x) => x.firstName), board.won.map((x) => x.firstName)], [['Noa'], ['Wes']]);
    assert.equal((await b.send('PATCH', `${BASE}/${c.id}/pipeline`, { pipelineStage: 'closed' })).status, 400);

    assert.deepEqual((await b.json(`${BASE}/labels/list`)).body, { success: true, data: [] });
    assert.deepEqual(await b.send('POST', `${BASE}/sync/google`), {
      status: 409, body: { error: 'Google Contacts is not connected. Connect it in Settings → Integrations.' },
    });
    assert.deepEqual(await b.send('DELETE', `${BASE}/${won.id}`), { status: 200, body: { success: true } });
    assert.equal((await b.json(`${BASE}/${won.id}`)).status, 404);
    assert.equal((await list()).total, 1);
  });

  test('CSV import: BOM, quoting, Google names, duplicates, bad rows and empty rows; export guards formulas', async () => {
    await add({ firstName: 'Stored', email: 'dup@example.org' });
    const csv = '\ufeffGiven Name,Family Name,E-mail 1 - Value,Phone 1 - Value,Organization 1 - Name,Birthday,Notes\r\n'
      + '"Quinn, Jr.","O""Neil",quinn@example.org,+1 (555) 010-0000,"=HYPERLINK(""http://x"")",1990-05-04,"line one\nline two"\r\n'
      + 'Again,Stored,DUP@example.org,,,,\r\n'
      + 'Bad,Date,bad@example.org,,,1990-13-01,\r\n'
      + ',,,,Nobody Inc,,\r\n'
      + '<script>window.__x=1</script>,,,,,,\r\n'
      + 'Twice,,quinn@EXAMPLE.org,,,,\r\n';
    const r = await b.req(`${BASE}/import/csv`, { method: 'POST', body: csvForm(csv) });
    assert.equal(r.status, 200);
    const { data } = await r.json();
    assert.deepEqual(data, {
      created: 2, skipped: 3, errors: ['Row 4: birthday must be a real date (YYYY-MM-DD).'],
      skippedRows: ['Row 3: DUP@example.org is already in your contacts.', 'Row 5: no name and no e-mail.', 'Row 7: quinn@EXAMPLE.org is already in your contacts.'],
      columns: ['First Name', 'Last Name', 'Email', 'Phone', 'Company', 'Birthday', 'Notes'],
      ignored: [],
    });
    const all = (await list()).data;
    const quinn = all.find((c) => c.email === 'quinn@example.org');
    assert.deepEqual([quinn.firstName, quinn.lastName, quinn.companyName, quinn.notes, quinn.source, quinn.phones[0].phone],
      ['Quinn, Jr.', 'O"Neil', '=HYPERLINK("http://x")', 'line one\nline two', 'import', '+1 (555) 010-0000']);
    assert.ok(all.some((c) => c.firstName === '<script>window.__x=1</script>'));

    const exp = await b.req(`${BASE}/export/csv`);
    assert.equal(exp.headers.get('content-disposition'), `attachment; filename="contacts.csv"; filename*=UTF-8''contacts.csv`);
    const rows = parseCsv(await exp.text());
    assert.deepEqual(rows[0], ['First Name', 'Last Name', 'Email', 'Phone', 'Company', 'Job Title', 'Department', 'Birthday', 'Notes']);
    const q = rows.find((row) => row[2] === 'quinn@example.org');
    assert.deepEqual([q[0], q[1], q[3], q[4], q[8]], ['Quinn, Jr.', 'O"Neil', "'+1 (555) 010-0000", '\'=HYPERLINK("http://x")', 'line one\nline two']);
    assert.ok(rows.some((row) => row[0] === '<script>window.__x=1</script>'));
  });

  test('CSV import: the usual export headers are read, and the columns not read are named', async () => {
    const cases = [
      // header, row, what is read, what is ignored
      ['Full Name,E-mail Address,Mobile Phone,Organization', 'Ada Lovelace,ada@example.org,+44 20 7946 0000,Engines Ltd', ['Name', 'Email', 'Phone', 'Company'], []],
      ['First Name,Surname,Email Address,Business Phone,Company Name,Nickname,Web Page', 'Ada,Lovelace,ada@example.org,+44 20 7946 0000,Engines Ltd,Countess,x.test', ['First Name', 'Last Name', 'Email', 'Phone', 'Company'], ['Nickname', 'Web Page']],
      ['Given Name,Family Name,E-mail 1 - Value,Phone 1 - Value,Organization 1 - Name', 'Ada,Lovelace,ada@example.org,+44 20 7946 0000,Engines Ltd', ['First Name', 'Last Name', 'Email', 'Phone', 'Company'], []],
      ['First Name,Last Name,Primary Email,Mobile Number,Fax', 'Ada,Lovelace,ada@example.org,+44 20 7946 0000,123', ['First Name', 'Last Name', 'Email', 'Phone'], ['Fax']],
    ];
    for (const [header, row, columns, ignored] of cases) {
      const r = await b.req(`${BASE}/import/csv`, { method: 'POST', body: csvForm(`${header}\n${row}\n`) });
      const { data } = await r.json();
      assert.deepEqual([data.created, data.columns, data.ignored], [1, columns, ignored], header);
      const made = (await list()).data.find((c) => c.email === 'ada@example.org');
      assert.deepEqual([made.firstName, made.lastName, made.phones[0].phone], ['Ada', 'Lovelace', '+44 20 7946 0000'], header);
      assert.deepEqual(await b.send('DELETE', `${BASE}/${made.id}`), { status: 200, body: { success: true } });
    }
  });

  test('CSV import: a whole-name column is split into given and family name', async () => {
    const cases = [
      // header, row, [firstName, lastName]
      ['name,email,phone,company', 'Ada Lovelace,ada@example.org,,Engines Ltd', ['Ada', 'Lovelace']],
      ['Full Name,Email', 'Mary Ann Evans,mary@example.org', ['Mary Ann', 'Evans']],
      ['Name,Email', '"Hopper, Grace",grace@example.org', ['Grace', 'Hopper']],
      ['Name', 'Cher', ['Cher', undefined]],
      ['Name,First Name,Last Name,Email', 'Ignored Whole,Alan,Turing,alan@example.org', ['Alan', 'Turing']],
    ];
    for (const [header, row, [first, last]] of cases) {
      const r = await b.req(`${BASE}/import/csv`, { method: 'POST', body: csvForm(`${header}\n${row}\n`) });
      assert.equal(r.status, 200, header);
      assert.equal((await r.json()).data.created, 1, header);
      const made = (await list()).data.find((c) => c.firstName === first);
      assert.ok(made, `${header}: ${first}`);
      assert.equal(made.lastName || undefined, last, header);
      assert.deepEqual(await b.send('DELETE', `${BASE}/${made.id}`), { status: 200, body: { success: true } });
    }
    // The reported case: three named rows and one with neither name nor e-mail, which is named as skipped.
    const r = await b.req(`${BASE}/import/csv`, { method: 'POST', body: csvForm('name,email,phone,company\nA One,a@example.org,,\nB Two,,+1 555,\nC Three,c@example.org,,Co\n,,+1 556,Nobody\n') });
    const { data } = await r.json();
    assert.deepEqual([data.created, data.skipped, data.skippedRows, data.columns],
      [3, 1, ['Row 5: no name and no e-mail.'], ['Name', 'Email', 'Phone', 'Company']]);
    assert.deepEqual((await list()).data.map((c) => c.firstName).sort(), ['A', 'B', 'C']);
  });

  test('an import that breaks off half-way, or is not a CSV upload, stores nothing', async () => {
    const cases = [
      ['First Name,Email\nAda,ada@example.org\nBo,bo@example.org\n"Cy,cy@example.org\n', 400],
      ['Street,City\nMain,Town\n', 400],
      [Buffer.from([0x46, 0x69, 0x72, 0x73, 0x74, 0x20, 0x4e, 0x61, 0x6d, 0x65, 0x0a, 0xff, 0xfe]), 400],
      [`First Name,Notes\nBig,${'x'.repeat(5 * 1024 * 1024)}\n`, 413],
    ];
    for (const [content, status] of cases) {
      const r = await b.req(`${BASE}/import/csv`, { method: 'POST', body: csvForm(content) });
      assert.equal(r.status, status);
      assert.ok((await r.json()).error);
    }
    const other = new FormData();
    other.append('upload', new Blob(['First Name\nA\n']), 'a.csv');
    assert.equal((await b.req(`${BASE}/import/csv`, { method: 'POST', body: other })).status, 400);
    assert.equal((await b.send('POST', `${BASE}/import/csv`, { file: 'x' })).status, 400);
    assert.equal((await list()).total, 0);
  });

  test('vCard 3.0 escapes its texts, folds long lines, and is named by the contact', async () => {
    const c = await add({
      firstName: 'Zoë', lastName: 'Smith; Jones', companyName: 'A, B & C', jobTitle: 'Lead\\Ops', notes: `line1\nline2 ${'é'.repeat(60)}`,
      emails: [{ email: 'zoe@example.org', label: 'home', isPrimary: true }], phones: [{ phone: '+33 1 23', label: 'mobile' }], birthday: '1988-07-01',
    });
    const r = await b.req(`${BASE}/${c.id}/export.vcf`);
    assert.equal(r.headers.get('content-disposition'), `attachment; filename="Zo_ Smith; Jones.vcf"; filename*=UTF-8''Zo%C3%AB%20Smith%3B%20Jones.vcf`);
    const body = await r.text();
    const lines = body.split('\r\n');
    assert.ok(lines.every((l) => Buffer.byteLength(l) <= 75));
    const unfolded = body.replace(/\r\n /g, '');
    for (const line of ['BEGIN:VCARD', 'VERSION:3.0', 'N:Smith\\; Jones;Zoë;;;', 'FN:Zoë Smith\\; Jones', 'ORG:A\\, B & C',
      'TITLE:Lead\\\\Ops', 'EMAIL;TYPE=INTERNET,HOME,PREF:zoe@example.org', 'TEL;TYPE=CELL:+33 1 23', 'BDAY:1988-07-01',
      `NOTE:line1\\nline2 ${'é'.repeat(60)}`, 'END:VCARD']) {
      assert.ok(unfolded.split('\r\n').includes(line), line);
    }
  });
});
