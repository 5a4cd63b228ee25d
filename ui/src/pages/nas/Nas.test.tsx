// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { advance, byText, click, press, render, typeInto, until, type Rendered } from '../../test/render';
import { cloudBody, hitKind, searchQuery, sizeText } from './rules';

let fakes: Fakes;
let view: Rendered | undefined;

async function mount() {
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: NasPage } = await import('./NasPage');
  view = await render(<NasPage />);
  return view;
}

const button = (text: string) => byText(view!.container, 'button', text) as HTMLButtonElement | undefined;
const field = (name: string) => view!.container.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
const bodies = (method: string, path: string) =>
  fakes.fetch.mock.calls
    .filter(([u, init]) => new URL(String(u), location.href).pathname === path && (init?.method ?? 'GET') === method)
    .map(([, init]) => JSON.parse(String(init?.body)));
const searches = () => fakes.requests.filter((r) => new URL(r.url).pathname === '/api/nas/search').map((r) => new URL(r.url).searchParams);

const SOURCES = [
  { id: 'l1', label: 'Disk', path: '/mnt/disk', kind: 'local', enabled: true, totalFiles: 1234, lastScannedAt: 1767225600 },
  { id: 'off', label: 'Old share', path: 'smb://nas/old', kind: 'smb', enabled: false, totalFiles: 0 },
  { id: 'b1', label: 'Bucket', path: 's3://archive/', kind: 's3', enabled: true, totalFiles: 2 },
];
const HITS = [
  { id: 'h1', nasPathId: 'l1', filename: 'a.txt', relativePath: 'a.txt', absolutePath: '/mnt/disk/a.txt', extension: 'txt', sizeBytes: 1023 },
  { id: 'h2', nasPathId: 'b1', filename: 'r.PDF', relativePath: 'docs/r.PDF', absolutePath: 's3://archive/docs/r.PDF', extension: 'PDF', sizeBytes: 1024 },
];

beforeEach(() => {
  fakes = installFakes(
    { get_local_secret: () => SECRET, 'plugin:shell|open': () => null },
    {
      'GET /api/nas/paths': () => json(200, SOURCES),
      'GET /api/nas/search': () => json(200, HITS),
      'POST /api/nas/paths': () => json(201, {}),
      'POST /api/nas/paths/cloud': () => json(201, {}),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('NAS rules', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
  ])('%d bytes read %s', (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it.each([
    ['pdf', 'document'],
    ['PDF', 'file'],
    ['jpeg', 'image'],
    ['mkv', 'video'],
    ['flac', 'audio'],
    ['7z', 'archive'],
    [null, 'file'],
    ['', 'file'],
  ])('extension %s gets the %s icon', (ext, kind) => expect(hitKind(ext)).toBe(kind));

  it('blank region and prefix are left out; the search text is sent even when empty', () => {
    expect(cloudBody({ label: ' B ', endpoint: ' https://e ', region: '  ', bucket: ' b ', prefix: '', accessKeyId: ' k ', secretAccessKey: ' s ', addressing: 'auto' }))
      .toEqual({ label: 'B', endpoint: 'https://e', bucket: 'b', accessKeyId: 'k', secretAccessKey: 's', addressing: 'auto' });
    expect(searchQuery('', '', '')).toBe('q=');
    expect(searchQuery(' a ', 'pdf', 'l1')).toBe('q=+a+&ext=pdf&pathId=l1');
  });
});

describe('NAS page', () => {
  it('a label of blanks keeps "Add & Index" disabled; the path is sent trimmed and the list reloads', async () => {
    await mount();
    await until(() => view!.text().includes('Indexed Drives'), 'the sources');
    await click(button('＋ Add Drive')!);
    expect(field('path').placeholder).toBe('e.g. \\\\NAS-SERVER\\Docs or /mnt/share');
    await typeInto(field('label'), '   ');
    await typeInto(field('path'), '  /mnt/share  ');
    expect(button('Add & Index')!.disabled).toBe(true);
    await typeInto(field('label'), ' Share ');
    expect(button('Add & Index')!.disabled).toBe(false);
    const loads = fakes.requests.filter((r) => r.url.endsWith('/api/nas/paths')).length;
    await click(button('Add & Index')!);
    await until(() => !view!.container.querySelector('form'), 'the form to close');
    expect(bodies('POST', '/api/nas/paths')).toEqual([{ label: 'Share', path: '/mnt/share' }]);
    expect(fakes.requests.filter((r) => r.url.endsWith('/api/nas/paths')).length).toBe(loads + 2);
  });

  it.each([
    ['local', json(400, { error: { code: 'X' } }), 'X'],
    ['local', json(400, { error: { message: '  ' } }), 'Failed to add path'],
    ['local', new Response('<html>', { status: 500 }), 'Failed to add path'],
    ['s3', json(400, { error: 7 }), 'Failed to add cloud source'],
    ['s3', json(400, { error: 'The bucket answered 403 (SignatureDoesNotMatch).' }), 'The bucket answered 403 (SignatureDoesNotMatch).'],
  ])('a refused %s add shows its message, or the fallback', async (tab, answer, text) => {
    fakes.routes['POST /api/nas/paths'] = () => answer.clone();
    fakes.routes['POST /api/nas/paths/cloud'] = () => answer.clone();
    await mount();
    await until(() => view!.text().includes('Indexed Drives'), 'the sources');
    await click(button('＋ Add Drive')!);
    if (tab === 's3') {
      await click(byText(view!.container, 'button', '☁ S3 / R2 / B2')!);
      for (const [name, value] of [['label', 'B'], ['endpoint', 'http://127.0.0.1:9'], ['bucket', 'bkt'], ['accessKeyId', 'k'], ['secretAccessKey', 's']]) await typeInto(field(name), value);
    } else {
      await typeInto(field('label'), 'L');
      await typeInto(field('path'), '/x');
    }
    await click(button(tab === 's3' ? 'Connect & Scan' : 'Add & Index')!);
    await until(() => view!.container.querySelector('.nas-form-error')?.textContent === text, 'the form error');
    expect(view!.container.querySelector('form')).not.toBeNull();
    if (tab === 's3') expect(Object.keys(bodies('POST', '/api/nas/paths/cloud')[0])).not.toContain('region');
  });

  it('a drive being scanned shows its figures once the scan ends, without a reload', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let scanned = false;
    fakes.routes['GET /api/nas/paths'] = () =>
      json(200, [scanned ? { ...SOURCES[0], id: 'n1', label: 'New', scanning: false } : { ...SOURCES[0], id: 'n1', label: 'New', totalFiles: 0, lastScannedAt: null, scanning: true }]);
    await mount();
    await until(() => view!.text().includes('New'), 'the source');
    expect(view!.text()).toContain('Scanning…');
    scanned = true;
    await advance(vi, 1_500);
    await until(() => view!.text().includes('1,234 files indexed'), 'the scan\'s figures');
    const reads = fakes.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === '/api/nas/paths').length;
    await advance(vi, 10_000);
    expect(fakes.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === '/api/nas/paths')).toHaveLength(reads);
    vi.useRealTimers();
  });

  it('a disabled source cannot be re-scanned and is missing from the choice; an empty search still sends q', async () => {
    await mount();
    await until(() => view!.text().includes('Old share'), 'the sources');
    const row = view!.container.querySelector('[data-source="off"]')!;
    expect(row.querySelector<HTMLButtonElement>('button[title="Re-scan"]')!.disabled).toBe(true);
    expect(view!.container.querySelector<HTMLButtonElement>('[data-source="l1"] button[title="Re-scan"]')!.disabled).toBe(false);
    expect(Array.from(field('pathId').querySelectorAll('option')).map((o) => o.textContent)).toEqual(['All Drives', 'Disk', 'Bucket']);
    expect(view!.text()).toContain('1,234 files indexed · ');
    expect(view!.text()).toContain('Not yet scanned');
    await press(field('q'), 'Enter');
    await until(() => view!.text().includes('2 results'), 'the hits');
    expect([...searches()[0].entries()]).toEqual([['q', '']]);
    expect(view!.container.querySelector('[data-kind]')!.getAttribute('data-kind')).toBe('document');
    expect(view!.container.querySelectorAll('[data-kind]')[1].getAttribute('data-kind')).toBe('file');
    expect(Array.from(view!.container.querySelectorAll('.nas-size')).map((e) => e.textContent)).toEqual(['1023 B', '1.0 KB']);
  });

  it('a local hit opens with the shell; a bucket hit whose download answers 404 shows the message and saves nothing', async () => {
    fakes.routes['GET /api/nas/paths/b1/download'] = () => json(404, { error: 'No such file in this source.' });
    const made = vi.spyOn(URL, 'createObjectURL');
    await mount();
    await until(() => view!.text().includes('Indexed Drives'), 'the sources');
    await click(button('Search')!);
    await until(() => view!.text().includes('2 results'), 'the hits');
    const [open, download] = Array.from(view!.container.querySelectorAll<HTMLButtonElement>('.nas-hit button'));
    await click(open);
    await until(() => fakes.calls.some((c) => c.command === 'plugin:shell|open'), 'the open');
    expect(fakes.calls.find((c) => c.command === 'plugin:shell|open')!.args).toEqual({ path: '/mnt/disk/a.txt' });
    await click(download);
    await until(() => view!.text().includes('Could not download file from the cloud source.'), 'the page error');
    const asked = fakes.requests.find((r) => r.url.includes('/download'))!;
    expect(new URL(asked.url).searchParams.get('key')).toBe('docs/r.PDF');
    expect(made).not.toHaveBeenCalled();
  });
});
