// The social page's rules: platforms, token expiry, the month calendar and the sign-in return codes.

export type Platform = 'instagram' | 'linkedin' | 'facebook';
export type PostStatus = 'DRAFT' | 'SCHEDULED' | 'PUBLISHED' | 'FAILED';

export interface Account {
  id: string;
  platform: string;
  accountId: string;
  accountName: string;
  tokenExpiresAt?: string | null;
}

export interface Post {
  id: string;
  platform: string;
  caption: string;
  status: PostStatus | string;
  scheduledAt?: string | null;
  publishedAt?: string | null;
  error?: string | null;
}

export interface Figures {
  impressions?: number | null;
  likes?: number | null;
  comments?: number | null;
  shares?: number | null;
}

export const PLATFORMS: Record<Platform, { label: string; icon: string; color: string; limit: number }> = {
  instagram: { label: 'Instagram', icon: '📷', color: 'pink', limit: 2200 },
  linkedin: { label: 'LinkedIn', icon: '💼', color: 'blue', limit: 3000 },
  facebook: { label: 'Facebook', icon: '👥', color: 'blue', limit: 63206 },
};
export const PLATFORM_KEYS = Object.keys(PLATFORMS) as Platform[];
export const OTHER_PLATFORM = { icon: '✈️', color: 'grey' };
export const DEFAULT_LIMIT = 2200;

export const STATUS_TONE: Record<string, string> = { DRAFT: 'grey', SCHEDULED: 'amber', PUBLISHED: 'green', FAILED: 'red' };

export const platformOf = (key: string) => (PLATFORM_KEYS.includes(key as Platform) ? PLATFORMS[key as Platform] : undefined);
export const captionLimit = (platform: string | undefined) => (platform ? platformOf(platform)?.limit : undefined) ?? DEFAULT_LIMIT;

export const LINKEDIN_POLL_MS = 2000;
export const LINKEDIN_POLLS = 61;
const DAY_MS = 86_400_000;

export const TEXTS = {
  linkedinNotConfigured: 'LinkedIn sign-in is not available in this build of ZEMBRA (no LinkedIn OAuth client is configured).',
};

/** A token's state: days left rounded up; none left is expired, up to seven is soon. */
export function tokenState(tokenExpiresAt: string | null | undefined, now: number): { kind: 'none' | 'expired' | 'soon' | 'ok'; days: number } {
  if (!tokenExpiresAt) return { kind: 'none', days: 0 };
  const days = Math.ceil((Date.parse(tokenExpiresAt) - now) / DAY_MS);
  if (Number.isNaN(days)) return { kind: 'none', days: 0 };
  if (days <= 0) return { kind: 'expired', days };
  if (days <= 7) return { kind: 'soon', days };
  return { kind: 'ok', days };
}

/** The text of a sign-in that came back with `social_error`. */
export function signInErrorText(code: string): string {
  switch (code) {
    case 'linkedin_denied':
      return 'LinkedIn authorization was cancelled.';
    case 'linkedin_failed':
      return 'LinkedIn connection failed. Check your app credentials.';
    case 'invalid_state':
      return 'OAuth state mismatch — please try again.';
    default:
      return `OAuth error: ${code}`;
  }
}

export const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
export const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

/** The month's grid (month 0-11): blank cells before the first day's weekday, then one per day. */
export function monthGrid(year: number, month: number): { blanks: number; days: number } {
  return { blanks: new Date(year, month, 1).getDay(), days: new Date(year, month + 1, 0).getDate() };
}

export function shiftMonth(year: number, month: number, by: 1 | -1): { year: number; month: number } {
  const m = month + by;
  if (m > 11) return { year: year + 1, month: 0 };
  if (m < 0) return { year: year - 1, month: 11 };
  return { year, month: m };
}

/** The posts scheduled, in local time, on the given day. */
export function postsOnDay<T extends { scheduledAt?: string | null }>(posts: T[], year: number, month: number, day: number): T[] {
  return posts.filter((p) => {
    if (!p.scheduledAt) return false;
    const d = new Date(p.scheduledAt);
    return d.getFullYear() === year && d.getMonth() === month && d.getDate() === day;
  });
}

/** A local date-time field's value ("2026-03-10T14:30") as an ISO 8601 UTC text. */
export const localToUtc = (local: string) => new Date(local).toISOString();

export const scheduleText = (iso: string) =>
  new Date(iso).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });

/** A figure as its tile shows it: "—" when the platform did not report it. */
export const figureText = (v: number | null | undefined) => (typeof v === 'number' ? v.toLocaleString() : '—');
