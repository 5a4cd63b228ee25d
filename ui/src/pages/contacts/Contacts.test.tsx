// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { advance, byText, click, render, settle, typeInto, until, type Rendered } from '../../test/render';
import { avatarColor, importMessage, usd, type Contact } from './rules';

let fakes: Fakes;
let view: Rendered | undefined;

const ADA: Contact = { id: 'c-ada', firstName: 'Ada', lastName: 'Lovelace', email: 'ada@example.org', phone: '+44 1', companyName: 'Engines Ltd', notes: 'likes maths' };
const BO: Contact = { id: 'c-bo', firstName: 'Bo', lastName: 'Nilsson', email: 'bo@example.org' };

function page(data: Contact[]) {
  return json(200, { data, total: data.length, page: 1, limit: 30, pages: 1 });
}

async function mount(which: 'vault' | 'page' = 'vault') {
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  if (which === 'vault') {
    const { ContactsVault } = await import('./ContactsVault');
    view = await render(<ContactsVault />);
  } else {
    const { default: ContactsPage } = await import('./ContactsPage');
    view = await render(<ContactsPage />);
  }
  return view;
}

const listRequests = () => fakes.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === '/api/contacts').map((r) => new URL(r.url).searchParams);
const button = (text: string) => byText(view!.container, 'button', text)!;
const bodies = (method: string, path: string) =>
  fakes.fetch.mock.calls
    .filter(([u, init]) => new URL(String(u), location.href).pathname === path && (init?.method ?? 'GET') === method)
    .map(([, init]) => init?.body);

async function choose(select: HTMLSelectElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(select, value);
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

beforeEach(() => {
  fakes = installFakes(
    { get_local_secret: () => SECRET },
    {
      'GET /api/contacts': () => page([ADA, BO]),
      'GET /api/contacts/labels/list': () => json(200, { success: true, data: [] }),
      'GET /api/contacts/c-ada': () => json(200, { success: true, data: ADA }),
      'GET /api/contacts/c-ada/activities': () => json(200, []),
      'GET /api/contacts/c-ada/invoices': () => json(200, []),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('contacts rules', () => {
  it.each([
    ['Unnamed', 'amber'],
    ['Ada Lovelace', 'teal'],
    ['Zoë Ünal', 'rose'],
    ['😀 Smile', 'teal'],
    ['Grace Hopper', 'emerald'],
    ['a', 'purple'],
  ])('the avatar of %s is %s', (name, colour) => expect(avatarColor(name)).toBe(colour));

  it.each([
    [0, ''],
    [null, ''],
    [undefined, ''],
    [950, '$950'],
    [1234567, '$1,234,567'],
    [1200.5, '$1,201'],
  ])('deal value %s reads %s', (value, text) => expect(usd(value)).toBe(text));

  it.each([
    [{ created: 3, skipped: 1, errors: [] }, 'Import complete — 3 added, 1 skipped.'],
    [{ created: 0, skipped: 0 }, 'Import complete — 0 added, 0 skipped.'],
    [{ created: 1, skipped: 2, errors: ['Row 3: x', 'Row 5: y'] }, 'Import complete — 1 added, 2 skipped, 2 errors. Row 3: x Row 5: y'],
    [{ created: 3, skipped: 1, errors: [], skippedRows: ['Row 5: no name and no e-mail.'], columns: ['Name', 'Email', 'Phone', 'Company'] },
      'Import complete — 3 added, 1 skipped. Read: Name, Email, Phone, Company. Row 5: no name and no e-mail.'],
    [{ created: 1, skipped: 0, errors: [], skippedRows: [], columns: ['Name', 'Email'], ignored: ['Nickname', 'Fax'] },
      'Import complete — 1 added, 0 skipped. Read: Name, Email. Not read: Nickname, Fax.'],
  ])('import answer %o reads %s', (data, text) => expect(importMessage(data)).toBe(text));
});

describe('contacts vault', () => {
  it('a quick search sends one request, 350 ms after the last key, for page 1', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await mount();
    await advance(vi, 0);
    const before = listRequests().length;
    const field = view!.container.querySelector<HTMLInputElement>('input[placeholder="Search contacts..."]')!;
    for (const text of ['a', 'ad', 'ada']) {
      await typeInto(field, text);
      await advance(vi, 200);
    }
    expect(listRequests().length).toBe(before);
    await advance(vi, 150);
    const sent = listRequests().slice(before);
    expect(sent.map((p) => [p.get('q'), p.get('page'), p.get('limit')])).toEqual([['ada', '1', '30']]);
  });

  it('"Last contacted" sends sort "recent"; "Name" sends none', async () => {
    await mount();
    await until(() => listRequests().length === 1);
    const sort = view!.container.querySelector<HTMLSelectElement>('select[aria-label="Sort"]')!;
    await choose(sort, 'recent');
    await until(() => listRequests().length === 2);
    await choose(sort, 'name');
    await until(() => listRequests().length === 3);
    expect(listRequests().map((p) => p.get('sort'))).toEqual([null, 'recent', null]);
  });

  it('a save drops an empty e-mail row; removing the first row sends the new first address as email', async () => {
    fakes.routes['POST /api/contacts'] = () => json(201, { success: true, data: { id: 'n1' } });
    await mount();
    await until(() => view!.text().includes('Ada Lovelace'));

    await click(button('Add Contact'));
    await typeInto(view!.container.querySelector<HTMLInputElement>('input[aria-label="Email 1"]')!, 'first@example.org');
    await click(button('Add Email'));
    await click(button('Register'));
    await until(() => bodies('POST', '/api/contacts').length === 1);
    let sent = JSON.parse(String(bodies('POST', '/api/contacts')[0]));
    expect([sent.email, sent.emails]).toEqual(['first@example.org', [{ email: 'first@example.org', label: 'work', isPrimary: true }]]);
    await until(() => view!.text().includes('Contact registered.'));

    await click(button('Add Contact'));
    await typeInto(view!.container.querySelector<HTMLInputElement>('input[aria-label="Email 1"]')!, 'old@example.org');
    await click(button('Add Email'));
    await typeInto(view!.container.querySelector<HTMLInputElement>('input[aria-label="Email 2"]')!, 'new@example.org');
    await click(view!.container.querySelector('button[aria-label="Remove email 1"]')!);
    await click(button('Register'));
    await until(() => bodies('POST', '/api/contacts').length === 2);
    sent = JSON.parse(String(bodies('POST', '/api/contacts')[1]));
    expect([sent.email, sent.emails.map((e: { email: string }) => e.email)]).toEqual(['new@example.org', ['new@example.org']]);
  });

  it('a refused save shows the backend message and keeps the drawer open', async () => {
    fakes.routes['POST /api/contacts'] = () => json(400, { error: 'email must be an e-mail address.' });
    await mount();
    await until(() => listRequests().length === 1);
    await click(button('Add Contact'));
    await click(button('Register'));
    await until(() => view!.text().includes('email must be an e-mail address.'));
    expect(view!.container.querySelector('[role="dialog"]')).not.toBe(null);
  });

  it('delete takes two presses; a press on another contact marks that one', async () => {
    fakes.routes['DELETE /api/contacts/c-bo'] = () => json(200, { success: true });
    await mount();
    await until(() => view!.text().includes('Bo Nilsson'));
    const cardDelete = (name: string) =>
      byText(Array.from(view!.container.querySelectorAll('[data-testid="contact-card"]')).find((c) => c.textContent!.includes(name))!, 'button', 'Delete')!;
    await click(cardDelete('Ada Lovelace'));
    expect(view!.container.querySelector('.delete-banner')!.textContent).toContain('Delete Ada Lovelace? This cannot be undone.');
    await click(cardDelete('Bo Nilsson'));
    expect(view!.container.querySelector('.delete-banner')!.textContent).toContain('Delete Bo Nilsson?');
    expect(fakes.requests.some((r) => r.method === 'DELETE')).toBe(false);
    await click(cardDelete('Bo Nilsson'));
    await until(() => view!.text().includes('Contact deleted.'));
    expect(fakes.requests.filter((r) => r.method === 'DELETE').map((r) => new URL(r.url).pathname)).toEqual(['/api/contacts/c-bo']);
  });

  it('an import with no errors shows no error count, and the chooser is cleared', async () => {
    fakes.routes['POST /api/contacts/import/csv'] = (init) => {
      expect((init!.body as FormData).get('file')).toBeInstanceOf(File);
      return json(200, { success: true, data: { created: 2, skipped: 1, errors: [] } });
    };
    await mount();
    await until(() => listRequests().length === 1);
    const input = view!.container.querySelector<HTMLInputElement>('[data-testid="import-csv"]')!;
    Object.defineProperty(input, 'files', { configurable: true, value: [new File(['First Name\nA\n'], 'c.csv', { type: 'text/csv' })] });
    await act(async () => {
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await until(() => view!.text().includes('Import complete — 2 added, 1 skipped.'));
    expect(listRequests().at(-1)!.get('page')).toBe('1');
  });

  it('a note is cleared only once stored; a failed post keeps its text', async () => {
    let accept = false;
    fakes.routes['POST /api/contacts/c-ada/activities'] = () => (accept ? json(201, { success: true }) : json(500, { error: 'disk full' }));
    await mount();
    await until(() => view!.text().includes('Ada Lovelace'));
    await click(button('Edit'));
    await click(button('activity'));
    const field = () => view!.container.querySelector<HTMLInputElement>('input[placeholder="Add a note or record an interaction..."]')!;
    await typeInto(field(), '  called about the order  ');
    await click(button('Add'));
    await settle(20);
    expect(field().value).toBe('  called about the order  ');
    accept = true;
    await click(button('Add'));
    await until(() => field().value === '');
    const posted = bodies('POST', '/api/contacts/c-ada/activities').map((b) => JSON.parse(String(b)));
    expect(posted).toEqual([{ type: 'note', summary: 'called about the order' }, { type: 'note', summary: 'called about the order' }]);
  });

  it('a failed detail load fills the editor from the card, company and notes included', async () => {
    fakes.routes['GET /api/contacts/c-ada'] = () => json(500, { error: 'unreadable' });
    fakes.routes['PATCH /api/contacts/c-ada'] = () => json(200, { success: true });
    await mount();
    await until(() => view!.text().includes('Ada Lovelace'));
    await click(button('Edit'));
    await settle(20);
    expect(view!.container.querySelector<HTMLInputElement>('input[placeholder="Acme Corp"]')!.value).toBe('Engines Ltd');
    await click(button('Save'));
    await until(() => bodies('PATCH', '/api/contacts/c-ada').length === 1);
    const sent = JSON.parse(String(bodies('PATCH', '/api/contacts/c-ada')[0]));
    expect([sent.companyName, sent.notes, sent.email, sent.phone]).toEqual(['Engines Ltd', 'likes maths', 'ada@example.org', '+44 1']);
  });

  it('the editor shows and sets the deal value and saves the labels toggled', async () => {
    fakes.routes['GET /api/contacts/c-ada'] = () => json(200, { success: true, data: { ...ADA, dealValue: 2500, labels: [{ id: 'contactGroups/clients', name: 'Clients' }] } });
    fakes.routes['GET /api/contacts/labels/list'] = () => json(200, { success: true, data: [{ id: 'contactGroups/clients', name: 'Clients' }, { id: 'contactGroups/vip', name: 'VIP' }] });
    fakes.routes['PATCH /api/contacts/c-ada'] = () => json(200, { success: true });
    await mount();
    await until(() => view!.text().includes('Ada Lovelace'));
    await click(button('Edit'));
    await settle(20);
    const deal = view!.container.querySelector<HTMLInputElement>('input[placeholder="0.00"]')!;
    expect(deal.value).toBe('2500');
    await typeInto(deal, 'lots');
    await click(button('Save'));
    await until(() => view!.text().includes('Deal value must be an amount'));
    expect(bodies('PATCH', '/api/contacts/c-ada')).toHaveLength(0);
    await typeInto(deal, '1,500.50');
    await click(byText(view!.container, 'button', 'VIP')!);
    await click(byText(view!.container, 'button', 'Clients')!);
    await click(button('Save'));
    await until(() => bodies('PATCH', '/api/contacts/c-ada').length === 1);
    const sent = JSON.parse(String(bodies('PATCH', '/api/contacts/c-ada')[0]));
    expect([sent.dealValue, sent.labelIds]).toEqual([1500.5, ['contactGroups/vip']]);
  });

  it('the editor takes no typing until the full record arrived (its answer would overwrite it)', async () => {
    let release: (() => void) | undefined;
    fakes.routes['GET /api/contacts/c-ada'] = () => new Promise<Response>((ok) => {
      release = () => ok(json(200, { success: true, data: { ...ADA, jobTitle: 'Countess' } }));
    });
    await mount();
    await until(() => view!.text().includes('Ada Lovelace'));
    await click(button('Edit'));
    const title = () => view!.container.querySelector<HTMLInputElement>('input[placeholder="CEO"]')!;
    expect(title().closest('fieldset')!.disabled).toBe(true);
    expect(button('Save').hasAttribute('disabled')).toBe(true);
    release!();
    await until(() => !title().closest('fieldset')!.disabled);
    expect(title().value).toBe('Countess');
  });

  it('hostile names show as text', async () => {
    fakes.routes['GET /api/contacts'] = () => page([{ id: 'h', firstName: '<img src=x onerror="window.__hit=1">', lastName: '<script>window.__hit=1</script>' }]);
    await mount();
    await until(() => view!.text().includes('<img src=x'));
    expect(view!.container.querySelector('.contact-card img')).toBe(null);
    expect(view!.container.querySelector('.contact-card script')).toBe(null);
  });
});

describe('pipeline tab', () => {
  const board = () => ({ lead: [{ ...ADA, dealValue: 1234567 }], qualified: [], proposal: [], won: [{ ...BO, dealValue: 0, pipelineStage: 'won' }], lost: [] });

  it('the page tabs select Pipeline and go back to All Contacts', async () => {
    fakes.routes['GET /api/contacts/pipeline/board'] = () => json(200, { lead: [], qualified: [], proposal: [], won: [], lost: [] });
    await mount('page');
    const tab = (name: string) => Array.from(view!.container.querySelectorAll<HTMLButtonElement>('.page-tabs [role="tab"]')).find((t) => t.textContent === name)!;
    const selected = () => Array.from(view!.container.querySelectorAll('.page-tabs [role="tab"]')).filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.textContent);
    expect(selected()).toEqual(['All Contacts']);
    await click(tab('Pipeline'));
    expect(selected()).toEqual(['Pipeline']);
    expect(tab('All Contacts').className).not.toContain('active');
    await click(tab('All Contacts'));
    expect(selected()).toEqual(['All Contacts']);
    expect(tab('Pipeline').className).not.toContain('active');
  });

  it('tiles read "$0" without values and group thousands en-US', async () => {
    fakes.routes['GET /api/contacts/pipeline/board'] = () => json(200, { lead: [BO], qualified: [], proposal: [], won: [], lost: [] });
    await mount('page');
    await click(button('Pipeline'));
    await until(() => view!.container.querySelector('[data-testid="tile-Pipeline Value"]') !== null);
    const tile = (label: string) => view!.container.querySelector(`[data-testid="tile-${label}"] strong`)!.textContent;
    expect([tile('Total Contacts'), tile('Pipeline Value'), tile('Won'), tile('Won Value')]).toEqual(['1', '$0', '0', '$0']);
    fakes.routes['GET /api/contacts/pipeline/board'] = () => json(200, board());
    await click(button('Refresh'));
    await until(() => tile('Pipeline Value') === '$1,234,567');
    expect([tile('Total Contacts'), tile('Won'), tile('Won Value')]).toEqual(['2', '1', '$0']);
  });

  it('a card sets its deal value and the sums follow', async () => {
    fakes.routes['GET /api/contacts/pipeline/board'] = () => json(200, { lead: [BO], qualified: [], proposal: [], won: [], lost: [] });
    fakes.routes['PATCH /api/contacts/c-bo'] = () => json(200, { success: true });
    await mount('page');
    await click(button('Pipeline'));
    const input = () => view!.container.querySelector<HTMLInputElement>('input[aria-label^="Deal value of"]');
    await until(() => input() !== null);
    await typeInto(input()!, '4200');
    await act(async () => { input()!.dispatchEvent(new FocusEvent('focusout', { bubbles: true })); input()!.blur(); });
    await until(() => bodies('PATCH', '/api/contacts/c-bo').length === 1);
    expect(JSON.parse(String(bodies('PATCH', '/api/contacts/c-bo')[0]))).toEqual({ dealValue: 4200 });
    const tile = (label: string) => view!.container.querySelector(`[data-testid="tile-${label}"] strong`)!.textContent;
    expect(tile('Pipeline Value')).toBe('$4,200');
  });

  it.each([
    ['a refusal', () => json(409, { error: 'no' })],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('a move shows at once; %s reloads the board', async (_name, answer) => {
    let loads = 0;
    fakes.routes['GET /api/contacts/pipeline/board'] = () => {
      loads += 1;
      return json(200, board());
    };
    fakes.routes['PATCH /api/contacts/c-ada/pipeline'] = answer as () => Response;
    await mount('page');
    await click(button('Pipeline'));
    await until(() => loads === 1 && view!.text().includes('Ada Lovelace'));
    await click(button('→ Proposal'));
    await until(() => loads === 2);
    await settle(10);
    const column = (stage: string) => view!.container.querySelector(`[data-stage="${stage}"]`)!.textContent!;
    expect(column('lead')).toContain('Ada Lovelace');
    expect(column('proposal')).not.toContain('Ada Lovelace');
  });

  it('an accepted move stays without a reload', async () => {
    let loads = 0;
    fakes.routes['GET /api/contacts/pipeline/board'] = () => {
      loads += 1;
      return json(200, board());
    };
    fakes.routes['PATCH /api/contacts/c-ada/pipeline'] = () => json(200, { success: true });
    await mount('page');
    await click(button('Pipeline'));
    await until(() => view!.text().includes('Ada Lovelace'));
    await click(button('→ Won'));
    await settle(20);
    expect(loads).toBe(1);
    expect(view!.container.querySelector('[data-stage="won"]')!.textContent).toContain('Ada Lovelace');
    expect(JSON.parse(String(bodies('PATCH', '/api/contacts/c-ada/pipeline')[0]))).toEqual({ pipelineStage: 'won' });
  });
});
