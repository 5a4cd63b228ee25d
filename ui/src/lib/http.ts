// Requests to the backend: time limits, failure messages, event streams and downloads.
import { useEffect, useState } from 'react';

import { localSecretValue } from './localSecret';

export const DEFAULT_FAILURE = 'Something went wrong. Please try again.';

/** fetch that aborts when `ms` elapse first (the promise then rejects). */
export async function fetchWithTimeout(url: string, ms: number, options: RequestInit = {}): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    return await fetch(url, { ...options, signal: controller.signal });
  } finally {
    clearTimeout(timer);
  }
}

const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

/** The message of a failed backend answer: its `error` text, or the error object's message or code. */
export function apiErrorMessage(body: unknown, fallback: string = DEFAULT_FAILURE): string {
  const error = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
  if (nonBlank(error)) return error;
  if (error && typeof error === 'object') {
    const { message, code } = error as { message?: unknown; code?: unknown };
    if (nonBlank(message)) return message;
    if (nonBlank(code)) return code;
  }
  return fallback;
}

/** An event stream of the backend; the secret rides in "ls" since streams cannot carry headers. */
export async function createBackendEventSource(url: string): Promise<EventSource> {
  const secret = await localSecretValue();
  if (!secret) return new EventSource(url);
  return new EventSource(`${url}${url.includes('?') ? '&' : '?'}ls=${encodeURIComponent(secret)}`);
}

/** The file name a Content-Disposition header gives, if any. */
export function contentDispositionName(header: string | null): string | undefined {
  if (!header) return undefined;
  const match = /filename\*?\s*=\s*([^;]+)/i.exec(header);
  if (!match) return undefined;
  let value = match[1].trim();
  value = value.replace(/^UTF-8''/i, '').replace(/^"(.*)"$/, '$1');
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

async function fetchFile(url: string): Promise<{ blob: Blob; name?: string }> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`Request failed (${response.status})`);
  return { blob: await response.blob(), name: contentDispositionName(response.headers.get('Content-Disposition')) };
}

/** Fetches a backend file and hands it to the user as a download. */
export async function downloadBackendFile(url: string, name?: string): Promise<void> {
  const file = await fetchFile(url);
  const objectUrl = URL.createObjectURL(file.blob);
  const link = document.createElement('a');
  link.href = objectUrl;
  link.download = name ?? file.name ?? 'download';
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(objectUrl);
}

/** A local object URL of a backend file for display; null while loading, on failure or without a URL. */
export function useBackendObjectUrl(url: string | null | undefined): string | null {
  const [objectUrl, setObjectUrl] = useState<string | null>(null);
  useEffect(() => {
    setObjectUrl(null);
    if (!url) return undefined;
    let current = true;
    let made: string | null = null;
    fetchFile(url).then(
      ({ blob }) => {
        if (!current) return;
        made = URL.createObjectURL(blob);
        setObjectUrl(made);
      },
      () => undefined,
    );
    return () => {
      current = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [url]);
  return objectUrl;
}
