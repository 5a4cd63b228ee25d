import { describe, expect, it } from 'vitest';

import { BACKUP_SETTINGS_HREF } from '../lib/backup';
import { decideOnboarding, DEFAULT_FACTS, onboardingSteps } from './onboarding';

const none = { complete: false, dismissed: false, waTosAcked: false };

describe('onboarding completion rule', () => {
  // mail, WhatsApp configured, WhatsApp available, ToS acknowledged, AI path, stored complete, dismissed -> verdict
  it.each([
    [true, false, false, false, 'local', false, false, 'complete'],
    [true, true, true, false, 'cloud', false, false, 'complete'],
    [true, false, true, true, 'local', false, false, 'complete'],
    [true, false, true, false, 'local', false, false, 'open'],
    [true, false, false, false, 'unavailable', false, false, 'open'],
    [false, true, true, false, 'local', false, false, 'open'],
    [false, true, true, false, 'local', true, false, 'closed'],
    [false, true, true, false, 'local', false, true, 'closed'],
    [true, false, false, false, 'local', false, true, 'complete'],
  ])('mail %s, WA %s/%s, ToS %s, AI %s, complete %s, dismissed %s: %s', (mail, wa, waAvail, tos, ai, complete, dismissed, verdict) => {
    const facts = { ...DEFAULT_FACTS, mailConfigured: mail, whatsappConfigured: wa, whatsappAvailable: waAvail, aiPath: ai };
    expect(decideOnboarding(facts, { complete, dismissed, waTosAcked: tos })).toBe(verdict);
  });

  it('with every request failed the defaults open the wizard', () => {
    expect(decideOnboarding(DEFAULT_FACTS, none)).toBe('open');
  });
});

describe('onboarding steps', () => {
  it('seven steps in order, with their links', () => {
    const steps = onboardingSteps(DEFAULT_FACTS);
    expect(steps.map((s) => s.title)).toEqual([
      'Welcome to ZEMBRA',
      'Connect Your Email',
      'Connect WhatsApp',
      'Connect Google Drive',
      'Configure AI',
      'Protect Your Backups',
      'Index Your Knowledge',
    ]);
    expect(steps.map((s) => s.link?.href ?? null)).toEqual([
      null,
      '/settings?tab=mail',
      '/settings?tab=whatsapp',
      '/settings?tab=integrations',
      '/settings?tab=ai',
      BACKUP_SETTINGS_HREF,
      '/vault',
    ]);
    expect(steps.map((s) => s.optional)).toEqual([false, false, true, true, true, true, true]);
  });

  it.each([
    ['local', true, 'llama-server is running — local inference is active. All AI processing stays on this machine.'],
    ['cloud', true, 'Cloud AI is active via your configured API key. Switch to the local model anytime in AI Settings.'],
    ['unavailable', false, 'No AI path is active. Install Ollama for free local inference, or add an Anthropic / OpenAI API key for cloud inference.'],
  ])('AI path %s: done %s', (aiPath, done, text) => {
    const step = onboardingSteps({ ...DEFAULT_FACTS, aiPath })[4];
    expect(step.done).toBe(done);
    expect(step.text).toBe(text);
  });

  it('WhatsApp not available points at Telegram', () => {
    const step = onboardingSteps({ ...DEFAULT_FACTS, whatsappAvailable: false })[2];
    expect(step.link).toEqual({ label: 'Open Telegram Settings', href: '/settings?tab=telegram' });
    expect(step.text).toBe("Linking your own WhatsApp number isn't available in this version of ZEMBRA yet. Telegram works today for messages and alerts.");
  });
});
