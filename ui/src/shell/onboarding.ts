// The onboarding wizard's facts, its completion rule and its steps.
import { BACKUP_SETTINGS_HREF } from '../lib/backup';
import type { Explained } from './modelStatus';

export interface Facts {
  mailConfigured: boolean;
  whatsappConfigured: boolean;
  whatsappAvailable: boolean;
  driveConnected: boolean;
  aiPath: string;
  backupChosen: boolean;
}

export const DEFAULT_FACTS: Facts = {
  mailConfigured: false,
  whatsappConfigured: false,
  whatsappAvailable: true,
  driveConnected: false,
  aiPath: 'unavailable',
  backupChosen: false,
};

/** 'complete': store the completion and stay closed; 'open' or 'closed' otherwise. */
export function decideOnboarding(
  f: Facts,
  stored: { complete: boolean; dismissed: boolean; waTosAcked: boolean },
): 'complete' | 'open' | 'closed' {
  const whatsappSettled = f.whatsappConfigured || !f.whatsappAvailable || stored.waTosAcked;
  if (f.mailConfigured && whatsappSettled && f.aiPath !== 'unavailable') return 'complete';
  return stored.complete || stored.dismissed ? 'closed' : 'open';
}

export interface Step {
  title: string;
  optional: boolean;
  done: boolean;
  text: string;
  link?: { label: string; href: string };
  icon: string;
}

const settingsTab = (tab: string) => `/settings?tab=${tab}`;

// Step 5's text when no AI path is active: the Part's advice, unless the program reported why the local
// model is missing; then the cause comes first and the advice is what helps with that cause.
function noAiText(failure: Explained | null): string {
  if (!failure) return 'No AI path is active. Install Ollama for free local inference, or add an Anthropic / OpenAI API key for cloud inference.';
  if (failure.cause === 'offline')
    return 'No internet connection: the local AI model could not be downloaded. Once this computer is online, download it from AI Settings.';
  return `No AI path is active. ${failure.text} Retry from AI Settings, or add an Anthropic / OpenAI API key for cloud inference.`;
}

export function onboardingSteps(f: Facts, aiFailure: Explained | null = null): Step[] {
  const aiDone = f.aiPath === 'local' || f.aiPath === 'cloud';
  return [
    {
      title: 'Welcome to ZEMBRA',
      optional: false,
      done: false,
      icon: '✦',
      text: 'ZEMBRA is ready. Complete setup in a few steps — connect your accounts so ZEMBRA can start triaging your inbox, bridging your messages, and running private AI on your machine.',
    },
    {
      title: 'Connect Your Email',
      optional: false,
      done: f.mailConfigured,
      icon: '✉',
      text: f.mailConfigured
        ? 'Your email account is configured. IMAP IDLE is active — messages arrive instantly.'
        : 'Add an IMAP account to read, compose, and triage your mail. Auto-discovery supports Gmail, Outlook, Yahoo, iCloud, FastMail, ProtonMail and 20+ others.',
      link: { label: 'Open Mail Settings', href: settingsTab('mail') },
    },
    {
      title: 'Connect WhatsApp',
      optional: true,
      done: f.whatsappConfigured,
      icon: '☏',
      text: f.whatsappConfigured
        ? 'WhatsApp is connected and syncing.'
        : f.whatsappAvailable
          ? 'Link your WhatsApp by scanning a QR code. Runs a direct bridge on this machine — no third-party servers. Intended for personal use on a number you own.'
          : "Linking your own WhatsApp number isn't available in this version of ZEMBRA yet. Telegram works today for messages and alerts.",
      link: f.whatsappAvailable
        ? { label: 'Open WhatsApp Settings', href: settingsTab('whatsapp') }
        : { label: 'Open Telegram Settings', href: settingsTab('telegram') },
    },
    {
      title: 'Connect Google Drive',
      optional: true,
      done: f.driveConnected,
      icon: '◍',
      text: f.driveConnected
        ? 'Google Drive is connected. Documents are indexed locally for private semantic search.'
        : 'Connect Drive to index your documents in the local Vault. Search happens on this machine — nothing is uploaded.',
      link: { label: 'Open Integrations', href: settingsTab('integrations') },
    },
    {
      title: 'Configure AI',
      optional: true,
      done: aiDone,
      icon: f.aiPath === 'local' ? '▣' : f.aiPath === 'cloud' ? '☁' : '⚠',
      text:
        f.aiPath === 'local'
          ? 'llama-server is running — local inference is active. All AI processing stays on this machine.'
          : f.aiPath === 'cloud'
            ? 'Cloud AI is active via your configured API key. Switch to the local model anytime in AI Settings.'
            : noAiText(aiFailure),
      link: { label: 'Open AI Settings', href: settingsTab('ai') },
    },
    {
      title: 'Protect Your Backups',
      optional: true,
      done: f.backupChosen,
      icon: '⛨',
      text: f.backupChosen
        ? 'Your backup choice is saved. You can change it any time in Settings → Security.'
        : "ZEMBRA won't back up your data until you choose how. Set up a recovery code and your nightly backups are encrypted, and you can restore them on a new computer. Keep the code safe: on another computer, a backup can't be opened without it.",
      link: { label: 'Set up backups', href: BACKUP_SETTINGS_HREF },
    },
    {
      title: 'Index Your Knowledge',
      optional: true,
      done: false,
      icon: '❖',
      text: 'Point ZEMBRA at any folder on this device — contracts, notes, research, reports. The AI will search them privately when you ask questions, cite the source files, and let you open them with one click. Nothing leaves this machine.',
      link: { label: 'Open Knowledge Vault', href: '/vault' },
    },
  ];
}
