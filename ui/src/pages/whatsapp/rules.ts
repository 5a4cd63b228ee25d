// The WhatsApp page's rules, apart from its views.

export const CHAT_PAGE = 20;
export const MESSAGE_PAGE = 50;
export const TYPING_OFF_MS = 3000;
export const QUICK_REACTIONS = ['👍', '❤️', '😂', '😮', '😢', '🙏'];

export interface Chat {
  id: string;
  name: string;
  isGroup: boolean;
  isPinned: boolean;
  isArchived: boolean;
  isOnline: boolean;
  time: string;
  lastMsg: string;
  unread: number;
}

export interface Quoted {
  id: string;
  body: string;
  fromMe: boolean;
  author: string;
  type: string;
}

export interface Message {
  id: string;
  _serialized?: string;
  body: string;
  fromMe: boolean;
  timestamp: number;
  author: string;
  authorName?: string;
  ack: number;
  hasMedia?: boolean;
  mediaPath?: string;
  mimetype?: string;
  filename?: string;
  type: string;
  hasQuotedMsg?: boolean;
  quotedMsg?: Quoted | null;
  reactions?: Record<string, number>;
  isStarred?: boolean;
  /** Why a send was refused (the page's own entry, offered again with Retry). */
  failed?: string;
}

export interface Preview {
  url: string;
  title?: string;
  description?: string;
  image?: string;
}

/** The first http or https address in a text, up to the first white space. */
export function firstUrl(text: string): string | null {
  const m = /https?:\/\/\S+/i.exec(text ?? '');
  return m ? m[0] : null;
}

/** The delivery mark of an own message: clock, one grey tick, two grey ticks, two blue ticks. */
export function ackMark(ack: number): { text: string; blue: boolean; label: string } {
  if (ack <= 0) return { text: '🕐', blue: false, label: 'Pending' };
  if (ack === 1) return { text: '✓', blue: false, label: 'Sent' };
  if (ack === 2) return { text: '✓✓', blue: false, label: 'Delivered' };
  return { text: '✓✓', blue: true, label: 'Read' };
}

/** "Today", "Yesterday", else the short weekday, month and day in the local format. */
export function dateHeading(seconds: number, now = new Date()): string {
  const d = new Date(seconds * 1000);
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const diff = Math.round((day(now) - day(d)) / 86400000);
  if (diff === 0) return 'Today';
  if (diff === 1) return 'Yesterday';
  return d.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
}

export function clockTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

/** Text with HTML character references decoded (the title of a preview). */
export function decodeEntities(text: string): string {
  const area = document.createElement('textarea');
  area.innerHTML = text;
  return area.value;
}

/** The chats shown: not archived (unless shown), matching the search by name or last message. */
export function visibleChats(chats: Chat[], search: string, showArchived: boolean): Chat[] {
  const q = search.trim().toLowerCase();
  return chats.filter((c) => (showArchived || !c.isArchived) && (!q || c.name.toLowerCase().includes(q) || (c.lastMsg ?? '').toLowerCase().includes(q)));
}
