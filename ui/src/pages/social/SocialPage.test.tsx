// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, type Fakes } from '../../test/fakes';
import { act } from 'react';

import { advance, click, render, settle, typeInto, until, type Rendered } from '../../test/render';

// Types into a React-controlled text area.
async function typeArea(area: HTMLTextAreaElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, value);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const API = '/api/addons/social';
let fakes: Fakes;
let view: Rendered | undefined;
let accounts: unknown[];
let posts: unknown[];
let alerts: string[];
const notice = () => view!.container.querySelector('[data-testid="social-notice"] [data-testid="failure-words"]')?.textContent ?? null;

const HOUR = 3_600_000;
const account = (over = {}) => ({ id: 'a1', platform: 'instagram', accountId: '1784', accountName: 'Bakery', ...over });
const post = (over = {}) => ({ id: 'p1', platform: 'facebook', caption: 'Fresh bread', status: 'DRAFT', ...over });

beforeEach(() => {
  accounts = [account()];
  posts = [];
  alerts = [];
  history.replaceState(null, '', '/social');
  fakes = installFakes(
    { 'plugin:shell|open': () => null },
    {
      [`GET ${API}/accounts`]: () => json(200, accounts),
      [`GET ${API}/posts`]: () => json(200, posts),
    },
  );
  vi.stubGlobal('alert', (t: string) => alerts.push(t));
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  document.body.innerHTML = '';
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function mountPage() {
  vi.resetModules();
  const { default: SocialPage } = await import('./SocialPage');
  view = await render(<SocialPage />);
  await settle(5);
  return view;
}

const qa = (sel: string) => Array.from(view!.container.querySelectorAll<HTMLElement>(sel));
const button = (name: string) => qa('button').find((b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name);
const text = () => view!.text();
const requests = (method: string, path: string) => fakes.requests.filter((r) => r.method === method && new URL(r.url).pathname === `${API}${path}`);

describe('account chips', () => {
  it('a token expiring in 36 hours is amber with 2 days; one expired an hour ago asks to reconnect', async () => {
    accounts = [
      account({ id: 'a1', platform: 'linkedin', accountName: '', accountId: 'urn:li:person:Zx', tokenExpiresAt: new Date(Date.now() + 36 * HOUR).toISOString() }),
      account({ id: 'a2', tokenExpiresAt: new Date(Date.now() - HOUR).toISOString() }),
    ];
    await mountPage();
    const [soon, expired] = qa('.account-chip');
    expect(soon.className).toContain('amber');
    expect(soon.textContent).toContain('urn:li:person:Zx');
    expect(soon.textContent).toContain('expires in 2d');
    expect(expired.className).toContain('red');
    expect(expired.textContent).toContain('TOKEN EXPIRED — reconnect');
  });

  it('with no account: the notice and the composer\'s hint', async () => {
    accounts = [];
    await mountPage();
    expect(text()).toContain('No platforms connected');
    expect(text()).toContain('Connect a platform account first.');
    expect((button('Save Draft') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('composer', () => {
  it('a 2,201-character Instagram caption turns the counter red and is still sent', async () => {
    let sent: FormData | undefined;
    fakes.routes[`POST ${API}/posts`] = (init) => {
      sent = init!.body as FormData;
      return json(200, post());
    };
    await mountPage();
    const caption = 'x'.repeat(2201);
    const area = view!.container.querySelector<HTMLTextAreaElement>('.composer-main textarea')!;
    await typeArea(area, caption);
    expect(view!.container.querySelector('.counter')!.className).toContain('over');
    expect(view!.container.querySelector('.counter')!.textContent).toBe('2201/2200');
    await click(button('Save Draft')!);
    await until(() => sent !== undefined, 'the post');
    expect([sent!.get('platformAccountId'), sent!.get('platform'), sent!.get('caption'), sent!.get('scheduledAt')]).toEqual(['a1', 'instagram', caption, null]);
  });

  it('a schedule is sent as UTC; a refusal shows the backend\'s text', async () => {
    let sent: FormData | undefined;
    fakes.routes[`POST ${API}/posts`] = (init) => {
      sent = init!.body as FormData;
      return json(400, { error: 'scheduledAt must be in the future.' });
    };
    await mountPage();
    await typeArea(view!.container.querySelector<HTMLTextAreaElement>('.composer-main textarea')!, 'hi');
    await typeInto(view!.container.querySelector<HTMLInputElement>('input[type="datetime-local"]')!, '2026-03-10T14:30');
    await click(button('Schedule Post')!);
    await until(() => text().includes('scheduledAt must be in the future.'), 'the refusal');
    expect(sent!.get('scheduledAt')).toBe(new Date('2026-03-10T14:30').toISOString());
  });

  it.each([
    ['refused', () => json(503, { error: { code: 'AI_UNAVAILABLE', message: 'The local AI model is not running.' } }), 'The local AI model is not running.'],
    ['answered', () => json(200, { captions: ['One <b>bold</b>', 'Two'] }), null],
  ])('"Generate 3 Options" %s', async (_, answer, error) => {
    fakes.routes[`POST ${API}/captions`] = answer;
    await mountPage();
    await typeArea(view!.container.querySelector<HTMLTextAreaElement>('.composer-side textarea')!, 'bread');
    await click(button('Generate 3 Options')!);
    if (error) {
      await until(() => view!.container.querySelector('.composer-error')?.textContent === error, 'the message');
      return;
    }
    await until(() => qa('.suggestion').length === 2, 'the captions');
    expect(qa('.suggestion p')[0].textContent).toBe('One <b>bold</b>');
    expect(view!.container.querySelector('.suggestion b')).toBeNull();
    await click(qa('.suggestion button')[0]);
    expect(view!.container.querySelector<HTMLTextAreaElement>('.composer-main textarea')!.value).toBe('One <b>bold</b>');
  });

  it('recent posts: publish only for drafts and failures, hostile captions as text', async () => {
    posts = [post({ id: 'p1', caption: '<img src=x onerror="globalThis.__pwned=1">' }), post({ id: 'p2', status: 'PUBLISHED' }), post({ id: 'p3', status: 'FAILED' })];
    fakes.routes[`POST ${API}/posts/p1/publish`] = () => json(200, {});
    await mountPage();
    const rows = qa('.recent-posts li');
    expect(rows.map((r) => Array.from(r.querySelectorAll('button')).some((b) => b.textContent === 'Publish now'))).toEqual([true, false, true]);
    expect(rows[0].querySelector('img')).toBeNull();
    const before = requests('GET', '/posts').length;
    await click(Array.from(rows[0].querySelectorAll('button')).find((b) => b.textContent === 'Publish now')!);
    await until(() => requests('GET', '/posts').length > before, 'the reload');
    expect(requests('POST', '/posts/p1/publish')).toHaveLength(1);
  });
});

describe('calendar and analytics', () => {
  it('March 2026 has 31 day cells and no blanks; three posts on a day show two and "+1 more"', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 2, 15, 12));
    const at = (h: number) => new Date(2026, 2, 12, h).toISOString();
    posts = [post({ id: 'p1', scheduledAt: at(9), caption: 'A caption longer than eighteen' }), post({ id: 'p2', scheduledAt: at(10) }), post({ id: 'p3', scheduledAt: at(11) })];
    await mountPage();
    await click(button('📅 Calendar')!);
    expect(text()).toContain('March 2026');
    expect(qa('.cell.blank')).toHaveLength(0);
    expect(qa('.cell.day')).toHaveLength(31);
    expect(qa('.cell.today').map((c) => c.dataset.day)).toEqual(['15']);
    const day = qa('.cell.day').find((c) => c.dataset.day === '12')!;
    expect(day.querySelectorAll('.cell-post')).toHaveLength(2);
    expect(day.querySelector('.cell-post')!.textContent).toContain('A caption longer t');
    expect(day.querySelector('.cell-post')!.textContent).not.toContain('A caption longer th');
    expect(day.querySelector('.more')!.textContent).toBe('+1 more');
    await click(button('Next month')!);
    expect(text()).toContain('April 2026');
  });

  it('figures: a figure the platform does not report shows a dash', async () => {
    posts = [post({ id: 'p2', status: 'PUBLISHED', publishedAt: '2026-03-10T12:00:00Z' }), post({ id: 'p1' })];
    fakes.routes[`GET ${API}/posts/p2/analytics`] = () => json(200, { impressions: 130, likes: 0, comments: 2, shares: null });
    await mountPage();
    await click(button('📊 Analytics')!);
    expect(qa('.analytics-card')).toHaveLength(1);
    await click(button('Fetch analytics')!);
    await until(() => qa('.tile').length === 4, 'the tiles');
    expect(qa('.tile strong').map((t) => t.textContent)).toEqual(['130', '0', '2', '—']);
  });
});

describe('sign-in', () => {
  it('returning with social_error=invalid_state shows its text and leaves the address bare', async () => {
    history.replaceState(null, '', '/social?social_error=invalid_state');
    await mountPage();
    expect(notice()).toBe('OAuth state mismatch — please try again.');
    expect(alerts).toEqual([]);
    expect(location.pathname + location.search).toBe('/social');
  });

  it('returning with social_connected reloads the accounts and clears the query', async () => {
    history.replaceState(null, '', '/social?social_connected=linkedin');
    await mountPage();
    expect(alerts).toEqual([]);
    expect(notice()).toBe(null);
    expect(location.search).toBe('');
    expect(requests('GET', '/accounts').length).toBeGreaterThanOrEqual(2);
  });

  it('a LinkedIn sign-in never completed stops waiting after 61 polls two seconds apart', async () => {
    fakes.routes[`GET ${API}/oauth/linkedin/url`] = () => json(200, { url: 'https://auth.example/authorization?state=s' });
    fakes.routes[`GET ${API}/oauth/status`] = () => json(200, { accounts });
    await mountPage();
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await click(button('Connect Account')!);
    await click(qa('.connect-dialog button').find((b) => b.textContent?.includes('LinkedIn'))!);
    await click(button('Sign in with LinkedIn')!);
    await until(() => !!button('Waiting for authorization…'), 'the wait');
    expect(fakes.calls.find((c) => c.command === 'plugin:shell|open')!.args).toEqual({ path: 'https://auth.example/authorization?state=s' });
    await advance(vi, 60 * 2000);
    await settle(5);
    expect(requests('GET', '/oauth/status')).toHaveLength(60);
    expect(view!.container.querySelector('.connect-dialog')).not.toBeNull();
    await advance(vi, 2000);
    await settle(5);
    expect(requests('GET', '/oauth/status')).toHaveLength(61);
    expect(view!.container.querySelector('.connect-dialog')).toBeNull();
    await advance(vi, 10_000);
    expect(requests('GET', '/oauth/status')).toHaveLength(61);
  });

  it('without client settings: the backend\'s text on the page, no browser alert', async () => {
    fakes.routes[`GET ${API}/oauth/linkedin/url`] = () => json(503, { error: 'LinkedIn sign-in is not available in this build of ZEMBRA (no LinkedIn OAuth client is configured).' });
    await mountPage();
    await click(button('Connect Account')!);
    await click(qa('.connect-dialog button').find((b) => b.textContent?.includes('LinkedIn'))!);
    await click(button('Sign in with LinkedIn')!);
    await until(() => notice() !== null, 'the notice');
    expect(notice()).toBe('LinkedIn sign-in is not available in this build of ZEMBRA (no LinkedIn OAuth client is configured).');
    expect(alerts).toEqual([]);
    expect(fakes.calls.some((c) => c.command === 'plugin:shell|open')).toBe(false);
  });

  it('Verify fills the account from Meta; a refused token is reported; Connect sends the form', async () => {
    let verified = 0;
    fakes.routes[`POST ${API}/oauth/meta/verify`] = (init) => {
      verified += 1;
      const b = JSON.parse(String(init!.body));
      return b.accessToken === 'good' ? json(200, { accountId: '1020', accountName: 'Bakery Page' }) : json(400, { error: 'Invalid OAuth access token.' });
    };
    let connected: unknown;
    fakes.routes[`POST ${API}/accounts`] = (init) => {
      connected = JSON.parse(String(init!.body));
      return json(200, account({ id: 'a2', platform: 'facebook' }));
    };
    await mountPage();
    await click(button('Connect Account')!);
    await click(qa('.connect-dialog button').find((b) => b.textContent?.includes('Facebook'))!);
    const token = view!.container.querySelector<HTMLInputElement>('.connect-dialog input[type="password"]')!;
    await typeInto(token, 'bad');
    await click(button('Verify')!);
    await until(() => notice() !== null, 'the notice');
    expect(notice()).toBe('Token validation failed: Invalid OAuth access token.');
    expect(alerts).toEqual([]);
    await typeInto(token, 'good');
    await click(button('Verify')!);
    await until(() => verified === 2 && view!.container.querySelector<HTMLInputElement>('.connect-dialog input[placeholder="123456789"]')!.value === '1020', 'the fill');
    await click(qa('.connect-dialog button').find((b) => b.textContent === 'Connect Account')!);
    await until(() => connected !== undefined, 'the connect');
    expect(connected).toEqual({ platform: 'facebook', accountId: '1020', accountName: 'Bakery Page', accessToken: 'good' });
    await until(() => !view!.container.querySelector('.connect-dialog'), 'the dialog to close');
  });
});
