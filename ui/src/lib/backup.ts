// The backup policy of the backend service, as the shell, the home page and the settings read it.
import { backendUrl } from './backend';

export const BACKUP_CHANGED = 'zembra-backup-changed';
export const BACKUP_SETTINGS_HREF = '/settings?tab=security#backup';

export interface BackupStatus {
  mode: string;
  recoveryCheckDue: boolean;
  plaintextSince?: string | null;
  plaintextBackups?: number;
  [key: string]: unknown;
}

export function notifyBackupChanged(): void {
  globalThis.dispatchEvent(new Event(BACKUP_CHANGED));
}

async function send(method: string, route: string, body?: unknown): Promise<unknown> {
  const response = await fetch(backendUrl(route), {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`Backup request failed (${response.status})`);
  return response.json();
}

export async function getBackupStatus(): Promise<BackupStatus | null> {
  try {
    const response = await fetch(backendUrl('/api/system/backup/status'), { headers: { 'Content-Type': 'application/json' } });
    if (!response.ok) return null;
    return (await response.json()) as BackupStatus;
  } catch {
    return null;
  }
}

export async function setPlaintextConsent(consent: boolean): Promise<unknown> {
  const answer = await send('PUT', '/api/system/backup/plaintext-consent', { consent });
  notifyBackupChanged();
  return answer;
}

export async function verifyRecoveryCode(recoveryCode: string): Promise<boolean> {
  const answer = (await send('POST', '/api/system/backup/recovery/verify', { recoveryCode })) as { ok?: unknown };
  const ok = answer?.ok === true;
  if (ok) notifyBackupChanged();
  return ok;
}

export async function remindLater(): Promise<void> {
  await send('POST', '/api/system/backup/recovery/remind-later');
  notifyBackupChanged();
}

export async function deletePlaintextBackups(): Promise<unknown> {
  const answer = (await send('POST', '/api/system/backup/delete-plaintext')) as { deleted?: unknown };
  notifyBackupChanged();
  return answer?.deleted;
}
