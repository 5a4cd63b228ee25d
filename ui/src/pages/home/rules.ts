// The home page's rules: greeting, ages, counts, the summary sentence, setup progress, storage colour.

/** "1 chat", "3 chats": the noun takes an "s" unless the count is exactly 1. */
export function counted(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}

export function greeting(hour: number): string {
  if (hour < 12) return 'Good Morning';
  if (hour < 18) return 'Good Afternoon';
  return 'Good Evening';
}

/** The age of a message; "" when its time cannot be read. */
export function ageLabel(receivedAt: unknown, now: number): string {
  const t = typeof receivedAt === 'string' || typeof receivedAt === 'number' ? new Date(receivedAt).getTime() : Number.NaN;
  if (!Number.isFinite(t)) return '';
  const minutes = Math.floor((now - t) / 60000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

export interface Activity {
  icon: string;
  title: string;
  description: string;
  time: string;
  color: 'indigo' | 'purple' | 'emerald';
  sortKey: number;
}

export interface InboxMessage {
  subject?: string;
  senderName?: string;
  senderEmail?: string;
  receivedAt?: string;
}

/** At most 3 mail entries from the inbox answer. */
export function mailEntries(inbox: unknown, now: number): Activity[] {
  if (!Array.isArray(inbox)) return [];
  return (inbox as InboxMessage[]).slice(0, 3).map((m) => {
    const t = m.receivedAt ? new Date(m.receivedAt).getTime() : Number.NaN;
    return {
      icon: '✉',
      title: m.subject || '(No subject)',
      description: `From ${m.senderName || m.senderEmail || 'Unknown'}`,
      time: ageLabel(m.receivedAt, now),
      color: 'indigo',
      sortKey: Number.isFinite(t) ? t : 0,
    };
  });
}

export function sortActivity(entries: Activity[]): Activity[] {
  return [...entries].sort((a, b) => b.sortKey - a.sortKey);
}

export interface HomeState {
  loading: boolean;
  mailLinked: boolean;
  whatsapp: 'LOADING' | 'CONNECTED' | 'DISCONNECTED';
  whatsappAvailable: boolean;
  chatCount: number;
  docCount: number;
  vaultReady: boolean;
  storagePercent: number;
  storageUsedMb: number;
  activity: Activity[];
}

export function setupProgress(s: HomeState): { done: number; total: number } {
  const checks = [s.mailLinked, ...(s.whatsappAvailable ? [s.whatsapp === 'CONNECTED'] : []), s.vaultReady];
  return { done: checks.filter(Boolean).length, total: checks.length };
}

export function secondLine(s: HomeState): string {
  if (s.loading) return 'Everything is in order.';
  const { done, total } = setupProgress(s);
  if (done === 0) return "Let's get you set up.";
  if (done < total) return 'Getting there.';
  return 'Everything is in order.';
}

export function summary(s: HomeState): string {
  const parts: string[] = [];
  if (s.mailLinked) parts.push(`${counted(s.activity.filter((a) => a.color === 'indigo').length, 'email')} in inbox`);
  if (s.whatsapp === 'CONNECTED') parts.push(`${counted(s.chatCount, 'WhatsApp chat')} active`);
  if (s.docCount > 0) parts.push(`${counted(s.docCount, 'vault document')} indexed`);
  if (parts.length === 0) return 'ZEMBRA is running on this computer. Connect your accounts to start receiving briefings.';
  return `ZEMBRA has ${parts.join(', ')}, all on this computer.`;
}

export function storageTone(percent: number): 'red' | 'amber' | 'blue' {
  if (percent > 95) return 'red';
  if (percent > 80) return 'amber';
  return 'blue';
}

export function whatsappStatusText(s: HomeState): string {
  if (s.whatsapp === 'LOADING') return 'Checking…';
  if (s.whatsapp === 'CONNECTED') return 'Online';
  return s.whatsappAvailable ? 'Not Linked' : 'Not available';
}
