// The contacts and accounting pages against the real program and its backend service in Chromium: a
// contact with hostile text registered, edited, noted, exported and imported; a pipeline move that holds
// over a reload; expenses with a receipt in the P&L, a euro expense listed apart; an invoice whose PDF the
// program reads back; sending refused without a mail account. Hostile text shows literally and runs
// nothing; the records are sealed on disk and still there after the backend is stopped and restarted.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { frame, invokeCommand, limit, startBrowser, startProgram, unlockFreshHome, watchText } from './harness.mjs';

const MARKER = 'Mk9e2eQ7731';
const HOSTILE_FIRST = `<img src=x onerror="window.__hostile=1">${MARKER}`;
const HOSTILE_LAST = '<script>window.__hostile=1</script>';
const FORMULA = '=HYPERLINK("http://127.0.0.1:1/","open")';
const INVOICE = 'INV-E2E-0042';

let home;
let program;
let browser;
let page;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'zembra-e2e-crm-'));
  program = await startProgram({ home });
  browser = await startBrowser({ acceptDownloads: true });
  page = await browser.context.newPage();
  await unlockFreshHome(page, program);
});

after(async () => {
  await browser?.stop();
  await program?.stop();
  rmSync(home, { recursive: true, force: true });
});

const backendData = () => join(home, 'data', 'com.zembra.desktop', 'backend-data');

const bridge = (command, args) => invokeCommand(program, command, args);

async function open(path) {
  await page.goto(`${program.origin}${path}`);
  await frame(page).waitFor();
}

async function download(action, name) {
  const [file] = await Promise.all([page.waitForEvent('download'), action()]);
  assert.equal(file.suggestedFilename(), name);
  const target = join(home, `download-${Date.now()}-${name}`);
  await file.saveAs(target);
  return target;
}

const card = (text) => page.getByTestId('contact-card').filter({ hasText: text });
const hostileRan = () => page.evaluate(() => window.__hostile === 1);

function filesUnder(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const full = join(e.parentPath ?? e.path, e.name);
    if (e.isFile() && statSync(full).size < 50 * 1024 * 1024) out.push(full);
  }
  return out;
}

describe('contacts', () => {
  test('a hostile contact is registered, edited and noted; it shows as text and runs nothing', async () => {
    await open('/contacts');
    await page.getByRole('button', { name: 'Add Contact' }).click();
    const drawer = page.getByRole('dialog', { name: 'New Contact' });
    await drawer.getByPlaceholder('Jane').fill(HOSTILE_FIRST);
    await drawer.getByPlaceholder('Doe').fill(HOSTILE_LAST);
    await drawer.getByLabel('Email 1', { exact: true }).fill('hostile@example.org');
    await drawer.getByPlaceholder('Acme Corp').fill(FORMULA);
    const registered = await watchText(page, 'Contact registered.');
    await drawer.getByRole('button', { name: 'Register' }).click();
    await registered();
    await card(MARKER).waitFor();
    assert.ok((await card(MARKER).textContent()).includes(`${HOSTILE_FIRST} ${HOSTILE_LAST}`));

    await card(MARKER).getByRole('button', { name: 'Edit' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit Contact' });
    await editor.getByPlaceholder('CEO').fill('Head of Purchasing');
    const updated = await watchText(page, 'Contact updated.');
    await editor.getByRole('button', { name: 'Save' }).click();
    await updated();
    await card('Head of Purchasing').waitFor();

    await card(MARKER).getByRole('button', { name: 'Edit' }).click();
    await editor.getByRole('tab', { name: 'activity' }).click();
    await editor.getByPlaceholder('Add a note or record an interaction...').fill('<b>called</b> about the order');
    await editor.getByRole('button', { name: 'Add', exact: true }).click();
    await editor.getByTestId('activity').filter({ hasText: '<b>called</b> about the order' }).waitFor();
    await editor.getByRole('button', { name: 'Close' }).click();
    assert.equal(await hostileRan(), false);
  });

  test('"Export CSV" keeps a formula company as text; a CSV with a hostile row is imported', async () => {
    const csvPath = await download(() => page.getByRole('button', { name: 'Export CSV' }).click(), 'contacts.csv');
    const csv = readFileSync(csvPath, 'utf8');
    assert.ok(csv.includes(`"'=HYPERLINK(""http://127.0.0.1:1/"",""open"")"`), csv);
    assert.ok(!/(^|,)=HYPERLINK/m.test(csv));

    const hostileCsv = 'First Name,Last Name,Email,Company\r\n'
      + '"<img src=x onerror=""window.__hostile=1"">",Imported,imported@example.org,Beta Ltd\r\n'
      + 'Again,Dup,hostile@example.org,\r\n';
    const imported = await watchText(page, 'Import complete — 1 added, 1 skipped. Read: First Name, Last Name, Email, Company. Row 3: hostile@example.org is already in your contacts.');
    await page.getByTestId('import-csv').setInputFiles({ name: 'in.csv', mimeType: 'text/csv', buffer: Buffer.from(hostileCsv) });
    await imported();
    await card('imported@example.org').waitFor();
    assert.equal(await hostileRan(), false);
  });

  test('a card moved on the Pipeline tab stays moved after a reload', async () => {
    await page.getByRole('tab', { name: 'Pipeline' }).click();
    const pipelineCard = page.getByTestId('pipeline-card').filter({ hasText: MARKER });
    await pipelineCard.hover();
    await pipelineCard.getByRole('button', { name: '→ Proposal' }).click();
    await page.locator('[data-stage="proposal"]').getByText(MARKER).waitFor();
    assert.equal(await hostileRan(), false);
    await page.reload();
    await frame(page).waitFor();
    await page.getByRole('tab', { name: 'Pipeline' }).click();
    await page.locator('[data-stage="proposal"]').getByTestId('pipeline-card').filter({ hasText: MARKER }).waitFor();
    assert.equal(await page.locator('[data-stage="lead"]').getByText(MARKER).count(), 0);
  });
});

describe('accounting', () => {
  test('an expense with a PDF receipt is in the table and the P&L; a euro expense is listed as not included', async () => {
    await open('/accounting');
    const addExpense = async (amount, currency, description, receipt) => {
      await page.getByRole('button', { name: 'Add Expense' }).click();
      await page.getByPlaceholder('e.g. AWS monthly bill').fill(description);
      await page.getByPlaceholder('0.00').fill(amount);
      await page.locator('form label', { hasText: 'Currency' }).locator('select').selectOption(currency);
      if (receipt) {
        await page.getByTestId('receipt-input').setInputFiles(receipt);
        await page.getByRole('button', { name: receipt.name }).waitFor();
      }
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByTestId('expense-row').filter({ hasText: description }).waitFor();
    };
    const pdf = Buffer.from('%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n');
    await addExpense('12.34', 'USD', 'Printer paper', { name: 'receipt.pdf', mimeType: 'application/pdf', buffer: pdf });
    await addExpense('5', 'EUR', 'Train ticket');
    assert.match(await page.getByTestId('expense-row').filter({ hasText: 'Printer paper' }).textContent(), /USD 12\.34/);

    await page.getByRole('tab', { name: 'P&L' }).click();
    await page.getByTestId('card-expenses').filter({ hasText: '$12.34' }).waitFor();
    assert.equal(await page.getByTestId('other-currencies').textContent(), 'Not included (other currencies): EUR 5.00');
  });

  test('an invoice for the contact\'s company downloads a PDF holding its number and total; sending is refused in the dialog', async () => {
    await page.getByRole('tab', { name: 'Invoices' }).click();
    await page.getByRole('button', { name: 'New Invoice' }).click();
    await page.getByPlaceholder('INV-001').fill(INVOICE);
    await page.locator('form label', { hasText: 'Due Date' }).locator('input').fill('2030-01-31');
    await page.locator('form label', { hasText: 'Entity' }).locator('select').selectOption({ label: FORMULA });
    await page.getByLabel('Item 1 description').fill('Consulting');
    await page.getByLabel('Item 1 quantity').fill('2');
    await page.getByLabel('Item 1 unit price').fill('19.99');
    await page.getByRole('button', { name: 'Create Invoice' }).click();
    const row = page.getByTestId('invoice-row').filter({ hasText: INVOICE });
    await row.waitFor();
    assert.match(await row.textContent(), /\$39\.98/);

    const pdfPath = await download(() => row.getByRole('button', { name: 'Download PDF' }).click(), `Invoice-${INVOICE}.pdf`);
    const text = await bridge('extract_file_text', { path: pdfPath });
    assert.ok(text.includes(INVOICE) && text.includes('39.98'), text);

    await row.getByRole('button', { name: 'Send via Email' }).click();
    const dialog = page.getByRole('dialog', { name: 'Send Invoice via Email' });
    await dialog.locator('input[type="email"]').fill('billing@example.org');
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.getByText('No mail account is connected. Add one in Settings → Mail.').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await hostileRan(), false);
  });
});

describe('at rest', () => {
  test('the marker is not in clear under backend-data; a stopped backend restarts with the contact and the invoice', async () => {
    for (const file of filesUnder(backendData())) {
      assert.ok(!readFileSync(file).includes(MARKER), `${file} holds the marker in clear`);
    }
    const pidFile = join(backendData(), 'zembra-backend.pid');
    const pid = Number(readFileSync(pidFile, 'utf8').trim());
    assert.ok(pid > 1);
    process.kill(pid, 'SIGTERM');
    for (let i = 0; ; i += 1) {
      let next = 0;
      try {
        next = Number(readFileSync(pidFile, 'utf8').trim());
      } catch {
        next = 0;
      }
      if (next > 1 && next !== pid) break;
      assert.ok(i < limit(300), 'the program did not start the backend again');
      await new Promise((ok) => setTimeout(ok, 100));
    }
    // The new service takes a moment to listen: each page is opened again until its records show.
    const shows = async (path, prepare, locator) => {
      for (let i = 0; ; i += 1) {
        await open(path);
        await prepare();
        if (await locator().waitFor({ timeout: limit(3000) }).then(() => true, () => false)) return;
        assert.ok(i < 10, `${path} never showed its records again`);
      }
    };
    await shows('/contacts', async () => undefined, () => card(MARKER));
    await shows('/accounting', () => page.getByRole('tab', { name: 'Invoices' }).click(),
      () => page.getByTestId('invoice-row').filter({ hasText: INVOICE }));
    assert.equal(await hostileRan(), false);
  });
});
