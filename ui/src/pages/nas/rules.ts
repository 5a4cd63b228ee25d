// The NAS page's rules: the size text and kind icon of a hit, and the bodies and queries it sends.

/** "1023 B", "1.0 KB", "1.5 MB", "1.00 GB" (1 KB = 1024 bytes). */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${(bytes / 1073741824).toFixed(2)} GB`;
}

export type HitKind = 'image' | 'video' | 'audio' | 'archive' | 'document' | 'file';

const KINDS: [HitKind, string[]][] = [
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg']],
  ['video', ['mp4', 'mov', 'avi', 'mkv']],
  ['audio', ['mp3', 'wav', 'flac', 'aac']],
  ['archive', ['zip', 'rar', '7z', 'tar', 'gz']],
  ['document', ['pdf', 'doc', 'docx', 'txt', 'md', 'csv']],
];

/** The kind of a hit by its extension, compared exactly. */
export function hitKind(extension: string | null | undefined): HitKind {
  if (!extension) return 'file';
  return KINDS.find(([, list]) => list.includes(extension))?.[0] ?? 'file';
}

export const KIND_ICON: Record<HitKind, string> = { image: '🖼', video: '🎞', audio: '🎵', archive: '🗜', document: '📄', file: '📃' };

export interface CloudFields {
  label: string;
  endpoint: string;
  region: string;
  bucket: string;
  prefix: string;
  accessKeyId: string;
  secretAccessKey: string;
  addressing: 'auto' | 'path' | 'virtual';
}

/** The body of "Connect & Scan": fields trimmed, region and prefix left out when blank. */
export function cloudBody(f: CloudFields): Record<string, string> {
  const body: Record<string, string> = {
    label: f.label.trim(),
    endpoint: f.endpoint.trim(),
    bucket: f.bucket.trim(),
    accessKeyId: f.accessKeyId.trim(),
    secretAccessKey: f.secretAccessKey.trim(),
    addressing: f.addressing,
  };
  if (f.region.trim()) body.region = f.region.trim();
  if (f.prefix.trim()) body.prefix = f.prefix.trim();
  return body;
}

/** The search query: `q` always (even empty), `ext` and `pathId` when filled. */
export function searchQuery(q: string, ext: string, pathId: string): string {
  const params = new URLSearchParams({ q });
  if (ext) params.set('ext', ext);
  if (pathId) params.set('pathId', pathId);
  return params.toString();
}
