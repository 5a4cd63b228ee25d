// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { byText, click, render, settle, typeInto, until, type Rendered } from '../../test/render';
import { addPulseTime, templateComponents } from './messaging';

let fakes: Fakes;
let view: Rendered | undefined;
let confirmAnswers: boolean[];
let asked: string[];

const DEFAULTS = { perMinute: 10, firstMessagesPerDay: 5, perDay: 200 };
const MAX = { perMinute: 60, firstMessagesPerDay: 50, perDay: 1000 };

async function mountTab(tab: string) {
  history.replaceState(null, '', `/settings?tab=${tab}`);
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: SettingsPage } = await import('./SettingsPage');
  view = await render(<SettingsPage />);
  await settle(10);
  return view;
}

const button = (label: string) => byText(view!.container, 'button', label) as HTMLButtonElement | undefined;
const sent = (method: string, path: string) => fakes.requests.filter((r) => r.method === method && new URL(r.url).pathname === path);
const field = (label: string) => view!.container.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;

let cloud: Record<string, string>;
let account: { organization?: { id?: unknown } } | null;
let current: typeof DEFAULTS;
let bodies: Record<string, unknown[]>;
let disconnected = false;
let removed: string[] = [];

beforeEach(() => {
  sessionStorage.clear();
  confirmAnswers = [];
  asked = [];
  disconnected = false;
  removed = [];
  vi.stubGlobal('confirm', (q: string) => {
    asked.push(q);
    return confirmAnswers.shift() ?? true;
  });
  cloud = { mode: 'personal', status: 'DISCONNECTED', phoneNumberId: '', wabaId: '' };
  account = { organization: { id: 'org-7' } };
  current = { ...DEFAULTS };
  bodies = {};
  const record = (key: string, init?: RequestInit) => (bodies[key] ??= []).push(init?.body ? JSON.parse(String(init.body)) : null);
  fakes = installFakes(
    { get_local_secret: () => SECRET, account_status: () => ({ signedIn: account !== null, account }) },
    {
      'GET /api/whatsapp/usage': () => json(200, { period: 'July 2026', sent: 1234, sendLimits: { current, defaults: DEFAULTS, max: MAX } }),
      'PUT /api/whatsapp/send-limits': (init) => (record('limits', init), json(200, {})),
      'GET /api/whatsapp/cloud/settings': () => json(200, cloud),
      'GET /api/whatsapp/settings': () => json(200, { ownerPhone: '6591234567', isBotEnabled: false, pulseTimes: [{ time: '08:00', label: '' }, { time: '21:00', label: '' }], pulseTimezone: 'UTC' }),
      'GET /api/whatsapp/status': () => json(200, { personalAvailable: true }),
      'GET /api/whatsapp/auto-draft': () => json(200, { autoDraft: true }),
      'POST /api/whatsapp/cloud/otp/request': () => json(200, { phoneNumberId: '555' }),
      'POST /api/whatsapp/cloud/otp/verify': (init) => (record('verify', init), json(200, { status: 'CONNECTED', pin: '482913' })),
      'GET /api/whatsapp/cloud/numbers': () => json(200, disconnected && removed.length === 0 ? [{ phoneNumberId: '555', registeredAt: null }] : []),
      'DELETE /api/whatsapp/cloud/numbers/555': () => (removed.push('555'), json(200, { success: true })),
      'POST /api/whatsapp/cloud/disconnect': () => ((disconnected = true), json(200, { success: true, keptPinFor: ['555'], message: 'Disconnected. The two-step PIN of the registered number is kept sealed on this computer.' })),
      'GET /api/whatsapp/cloud/templates': () =>
        json(200, [
          { name: 'two_vars', language: 'en_US', status: 'APPROVED', components: [{ type: 'BODY', text: 'Hi {{1}}, your order {{2}}' }] },
          { name: 'plain', language: 'de', status: 'APPROVED', components: [{ type: 'BODY', text: 'Hello' }] },
          { name: 'waiting', language: 'en_US', status: 'PENDING', components: [{ type: 'BODY', text: 'x' }] },
        ]),
      'POST /api/whatsapp/cloud/templates/send': (init) => (record('template', init), json(200, { success: true })),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
});

describe('sending limits', () => {
  it.each([
    [{ perMinute: '0' }, 'Messages per minute: enter a whole number from 1 to 60.'],
    [{ perDay: '2.5' }, 'Messages per 24 hours: enter a whole number from 1 to 1,000.'],
    [{ perDay: '1001', perMinute: '61' }, 'Messages per minute: enter a whole number from 1 to 60.'],
    [{ firstMessagesPerDay: '51', perMinute: '0' }, "First messages per 24 hours, to people who haven't written to you: enter a whole number from 1 to 50."],
  ])('typed %o gives the first error in table order and sends nothing', async (typed, error) => {
    await mountTab('whatsapp');
    const labels = { firstMessagesPerDay: "First messages per 24 hours, to people who haven't written to you", perMinute: 'Messages per minute', perDay: 'Messages per 24 hours' };
    for (const [key, value] of Object.entries(typed)) await typeInto(field(labels[key as keyof typeof labels]), value);
    await click(button('Save')!);
    expect(view!.text()).toContain(error);
    expect(bodies.limits).toBeUndefined();
  });

  it.each([
    [{ 'Messages per 24 hours': '300' }, true],
    [{ 'Messages per 24 hours': '100', 'Messages per minute': '5' }, false],
  ])('%o asks before raising: %s', async (typed, asks) => {
    await mountTab('whatsapp');
    confirmAnswers = [false];
    for (const [label, value] of Object.entries(typed)) await typeInto(field(label), value);
    await click(button('Save')!);
    await settle(5);
    expect(asked.length).toBe(asks ? 1 : 0);
    expect(bodies.limits?.length ?? 0).toBe(asks ? 0 : 1);
  });

  it('"Reset to defaults" is disabled while the saved limits are the defaults, even after editing', async () => {
    await mountTab('whatsapp');
    await typeInto(field('Messages per minute'), '3');
    expect(button('↺ Reset to defaults')!.disabled).toBe(true);
    view!.unmount();
    current = { ...DEFAULTS, perMinute: 3 };
    await mountTab('whatsapp');
    expect(button('↺ Reset to defaults')!.disabled).toBe(false);
  });
});

describe('summary times and templates', () => {
  it('times stay sorted and unique; the last one cannot be removed', async () => {
    expect(addPulseTime([{ time: '08:00', label: '' }, { time: '21:00', label: '' }], '07:30').map((t) => t.time)).toEqual(['07:30', '08:00', '21:00']);
    await mountTab('whatsapp');
    await typeInto(field('New summary time'), '08:00');
    expect(button('+ Add')!.disabled).toBe(true);
    await typeInto(field('New summary time'), '07:30');
    await click(button('+ Add')!);
    expect(Array.from(view!.container.querySelectorAll('.chip')).map((c) => c.textContent?.slice(0, 5))).toEqual(['07:30', '08:00', '21:00']);
    await click(view!.container.querySelector('button[aria-label="Remove 07:30"]')!);
    await click(view!.container.querySelector('button[aria-label="Remove 08:00"]')!);
    const last = view!.container.querySelector<HTMLButtonElement>('button[aria-label="Remove 21:00"]')!;
    expect(last.disabled).toBe(true);
    expect(last.title).toBe('Keep at least one time — switch the assistant off to stop summaries');
  });

  it.each([
    ['Hi {{1}}, your order {{2}}', ['Ann'], [{ type: 'body', parameters: [{ type: 'text', text: 'Ann' }, { type: 'text', text: '' }] }]],
    ['Hello', ['x'], []],
  ])('BODY %s gives %j', (body, values, components) => {
    expect(templateComponents(body, values)).toEqual(components);
  });

  it('the webhook address follows the account: none signed out, shown once signed in, the id kept in its path segment', async () => {
    cloud = { mode: 'business', status: 'CONNECTED', phoneNumberId: '555', wabaId: '777' };
    account = null;
    await mountTab('whatsapp');
    expect(view!.text()).toContain('Sign in to the desktop app to generate your webhook URL.');
    expect(view!.text()).not.toContain('/api/relay/');
    for (const [id, address] of [
      ['org/../admin?x=1', 'https://api.zembra.app/api/relay/org%2F..%2Fadmin%3Fx%3D1/whatsapp/webhook'],
      ['4f1c2a9e-0b7d-4c1e-9a35-0d2e8b7f1a64', 'https://api.zembra.app/api/relay/4f1c2a9e-0b7d-4c1e-9a35-0d2e8b7f1a64/whatsapp/webhook'],
    ]) {
      account = { organization: { id } };
      globalThis.dispatchEvent(new Event('zembra-account-changed'));
      await until(() => view!.text().includes(address), address);
      expect(view!.text()).not.toContain('Sign in to the desktop app');
    }
    account = { organization: { id: 42 } };
    globalThis.dispatchEvent(new Event('zembra-account-changed'));
    await until(() => view!.text().includes('Sign in to the desktop app to generate your webhook URL.'), 'an id that is no text');
  });

  it('templates send their variables, and one not APPROVED cannot be sent', async () => {
    cloud = { mode: 'business', status: 'CONNECTED', phoneNumberId: '555', wabaId: '777' };
    await mountTab('whatsapp');
    expect(view!.text()).toContain('https://api.zembra.app/api/relay/org-7/whatsapp/webhook');
    await click(button('Load Templates')!);
    await settle(5);
    await click(view!.container.querySelector('.settings-template-row')!);
    await typeInto(view!.container.querySelector('input[placeholder="+6591234567"]')!, ' +4915112345678 ');
    await typeInto(field('Variable 1'), 'Ann');
    await typeInto(field('Variable 2'), 'A-17');
    await click(button('➤ Send')!);
    await until(() => Boolean(bodies.template), 'the template send');
    expect(bodies.template[0]).toEqual({ to: '+4915112345678', templateName: 'two_vars', languageCode: 'en_US', components: [{ type: 'body', parameters: [{ type: 'text', text: 'Ann' }, { type: 'text', text: 'A-17' }] }] });
    const rows = view!.container.querySelectorAll('.settings-template-row');
    await click(rows[2]);
    await typeInto(view!.container.querySelector('input[placeholder="+6591234567"]')!, '+4915112345678');
    expect(button('➤ Send')!.disabled).toBe(true);
  });

  it('the OTP code keeps 6 digits; verifying sends the number id from the request step', async () => {
    await mountTab('whatsapp');
    await typeInto(view!.container.querySelector('input[placeholder="WhatsApp Business Account ID"]')!, '777');
    await typeInto(view!.container.querySelector('input[placeholder="Permanent system user token from Meta"]')!, 'tok');
    await click(button('Next →')!);
    await typeInto(view!.container.querySelector('input[placeholder="65"]')!, '+65a');
    await typeInto(view!.container.querySelector('input[placeholder="91234567"]')!, '9123 4567');
    await click(button('Send OTP →')!);
    await settle(5);
    expect(view!.text()).toContain('Enter the 6-digit code sent to +65 91234567 via SMS.');
    const code = field('Verification code');
    await typeInto(code, '12a34');
    expect(button('✓ Verify & Connect')!.disabled).toBe(true);
    await typeInto(code, '1234567');
    expect(code.value).toBe('123456');
    await click(button('✓ Verify & Connect')!);
    await settle(5);
    expect(bodies.verify[0]).toEqual({ phoneNumberId: '555', code: '123456', token: 'tok', wabaId: '777' });
    expect(view!.text()).toContain('Business WhatsApp is active');
    expect(view!.text()).toContain('two-step PIN is 482913');
    await click(button('Disconnect')!);
    await settle(5);
    expect(view!.text()).toContain('The two-step PIN of the registered number is kept sealed on this computer.');
    expect(view!.text()).not.toContain('482913');
    await until(() => !!button('Remove number'), 'the kept number');
    await click(button('Remove number')!);
    await until(() => removed.length === 1, 'the removal');
    expect(removed).toEqual(['555']);
  });
});

describe('Telegram and notifications', () => {
  it('after a disconnect the channel shows whatsapp, and nothing is saved', async () => {
    let tg = { status: 'CONNECTED', chatId: '-100200300' };
    fakes.routes['GET /api/telegram/status'] = () => json(200, tg);
    fakes.routes['POST /api/telegram/disconnect'] = () => ((tg = { status: 'DISCONNECTED', chatId: '' }), json(200, { success: true }));
    fakes.routes['GET /api/system/notification-prefs'] = () => json(200, { enabled: true, recipient: '+6591234567', events: ['urgent_mail'], primaryChannel: 'telegram' });
    fakes.routes['PUT /api/system/notification-prefs'] = () => json(200, {});
    await mountTab('telegram');
    expect(view!.container.querySelector<HTMLInputElement>('input[value="telegram"]')!.checked).toBe(true);
    await click(button('Disconnect Telegram')!);
    await settle(5);
    expect(view!.text()).toContain('Telegram disconnected');
    expect(sent('PUT', '/api/system/notification-prefs').length).toBe(0);
    expect(view!.text()).toContain('Bot Token');
  });

  it('with no WhatsApp number connected: Notifications says so and offers no form; WhatsApp shows no sending limits', async () => {
    fakes.routes['GET /api/whatsapp/status'] = () => json(200, { status: 'DISCONNECTED', personalAvailable: false, mode: 'personal' });
    fakes.routes['GET /api/system/notification-prefs'] = () => json(200, { enabled: false, recipient: '', events: [], primaryChannel: 'whatsapp' });
    await mountTab('notifications');
    await until(() => view!.container.querySelector('[data-testid="notifications-unavailable"]') !== null, 'the notice');
    expect(button('Save preferences')).toBeUndefined();
    expect(view!.container.querySelector('input[type="tel"]')).toBe(null);
    view!.unmount();
    view = undefined;
    await mountTab('whatsapp');
    await settle(5);
    expect(view!.text()).toContain("nothing to set up here");
    expect(view!.text()).not.toContain('Sending limits');
    expect(button('Save')).toBeUndefined();
  });

  it('preferences are saved whole with the typed number; a failed load offers Retry', async () => {
    let fail = true;
    fakes.routes['GET /api/system/notification-prefs'] = () => (fail ? json(500, {}) : json(200, { enabled: false, recipient: '', events: ['urgent_mail'], primaryChannel: 'telegram' }));
    fakes.routes['PUT /api/system/notification-prefs'] = (init) => (((bodies.prefs ??= []).push(JSON.parse(String(init?.body)))), json(200, {}));
    await mountTab('notifications');
    expect(view!.text()).toContain('Could not load notification preferences. Backend may be unreachable.');
    expect(button('Save preferences')!.disabled).toBe(true);
    fail = false;
    await click(byText(view!.container, 'button', '↻ Retry')!);
    await settle(5);
    await typeInto(view!.container.querySelector('input[type="tel"]')!, '+6591234567');
    await click(view!.container.querySelectorAll('.settings-event')[2]);
    await click(button('Save preferences')!);
    await settle(5);
    expect(bodies.prefs[0]).toEqual({ enabled: false, recipient: '+6591234567', events: ['urgent_mail', 'deal_stage'], primaryChannel: 'telegram' });
    fakes.routes['PUT /api/system/notification-prefs'] = () => json(400, { error: 'recipient must be a phone number in international form.' });
    await click(button('✓ Saved')!);
    await settle(5);
    expect(view!.text()).toContain('recipient must be a phone number in international form.');
  });
});
