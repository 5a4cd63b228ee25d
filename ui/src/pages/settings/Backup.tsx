// "Backup & Recovery": the recovery code (vault escrow and nightly backups), the periodic code check,
// unencrypted backups, a local backup archive and restoring one.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

import { backendUrl } from '../../lib/backend';
import {
  BACKUP_CHANGED,
  deletePlaintextBackups,
  getBackupStatus,
  notifyBackupChanged,
  remindLater,
  setPlaintextConsent,
  verifyRecoveryCode,
  type BackupStatus,
} from '../../lib/backup';
import { askConfirm } from '../../lib/confirm';
import { confirmsCode, deletePlaintextQuestion, olderPlaintextLine, PLAINTEXT_QUESTION } from './rules';
import { failureText, invoke } from './common';
import { ErrorText } from '../../shell/FailureText';
import { Glyphs } from '../../components/Icon';

const CODE_PLACEHOLDER = 'XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX';

async function handOver(route: string, recoveryCode: string) {
  try {
    await fetch(backendUrl(route), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ recoveryCode }) });
  } catch {
    // the answer and any failure are ignored
  }
}

export function BackupRecovery() {
  const [recovery, setRecovery] = useState<boolean | null>(null);
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [confirmation, setConfirmation] = useState('');
  const [checkOpen, setCheckOpen] = useState(false);
  const [checkCode, setCheckCode] = useState('');
  const [checkResult, setCheckResult] = useState<'ok' | 'wrong' | null>(null);
  const [running, setRunning] = useState(false);
  const [lastBackup, setLastBackup] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [restorePhase, setRestorePhase] = useState<'idle' | 'code' | 'restoring' | 'done'>('idle');
  const [restorePath, setRestorePath] = useState('');
  const [restoreCode, setRestoreCode] = useState('');
  const [restoreError, setRestoreError] = useState('');
  const block = useRef<HTMLElement>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const readStatus = useCallback(() => {
    void getBackupStatus().then((s) => live.current && setStatus(s));
  }, []);

  useEffect(() => {
    invoke<boolean>('backup_recovery_status').then((v) => live.current && setRecovery(Boolean(v)), () => undefined);
    readStatus();
    globalThis.addEventListener(BACKUP_CHANGED, readStatus);
    return () => globalThis.removeEventListener(BACKUP_CHANGED, readStatus);
  }, [readStatus]);

  useLayoutEffect(() => {
    if (location.hash === '#backup') block.current?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
  }, []);

  // A new code counts only once the user has typed its end back: until then the program keeps it waiting,
  // the backend has not seen it and recovery stays "not set up" here and on the home page.
  const [replacing, setReplacing] = useState(false);
  const showCode = (c: string, replace: boolean) => {
    setCode(c);
    setConfirmation('');
    setReplacing(replace);
  };

  const confirmCode = async () => {
    if (code === null) return;
    setError('');
    try {
      await invoke('confirm_backup_recovery', { lastCharacters: confirmation.trim() });
      await handOver(replacing ? '/api/system/backup/recovery/regenerate' : '/api/system/backup/recovery', code);
      setCode(null);
      setRecovery(true);
      notifyBackupChanged();
    } catch (e) {
      setError(failureText(e, 'Saving the recovery code failed'));
    }
  };

  const setUp = async () => {
    setError('');
    try {
      const c = await invoke<string | null>('ensure_backup_escrow');
      if (c) {
        showCode(c, false);
      } else {
        setRecovery(await invoke<boolean>('backup_recovery_status').then(Boolean, () => true));
      }
    } catch (e) {
      setError(failureText(e, 'Setup failed'));
    }
  };

  const regenerate = async () => {
    setError('');
    try {
      const c = await invoke<string>('regenerate_backup_recovery');
      // The backend already holding a code (or the program an escrow) the new one replaces it once confirmed.
      showCode(c, recovery === true || status?.mode === 'encrypted');
      setCheckOpen(false);
      setCheckResult(null);
    } catch (e) {
      setError(failureText(e, 'Regenerate failed'));
    }
  };

  const check = async () => {
    setError('');
    setCheckResult(null);
    try {
      if (await verifyRecoveryCode(checkCode)) {
        setCheckResult('ok');
        setCheckCode('');
        setCheckOpen(false);
      } else {
        setCheckResult('wrong');
      }
    } catch {
      setError("Couldn't check the code. Please try again.");
    }
  };

  const choosePlaintext = async (consent: boolean) => {
    setError('');
    if (consent && !(await askConfirm(PLAINTEXT_QUESTION))) return;
    try {
      setStatus((await setPlaintextConsent(consent)) as BackupStatus);
    } catch {
      setError("Couldn't save your choice. Please try again.");
    }
  };

  const deleteOld = async (n: number) => {
    setError('');
    if (!(await askConfirm(deletePlaintextQuestion(n)))) return;
    try {
      await deletePlaintextBackups();
    } catch {
      setError("Couldn't delete the old backups. Please try again.");
    }
  };

  const backupNow = async () => {
    setRunning(true);
    setError('');
    setLastBackup(null);
    try {
      setLastBackup(String(await invoke<string>('perform_automated_backup', { target: 'Local' })));
    } catch (e) {
      setError(failureText(e, 'Backup failed'));
    } finally {
      setRunning(false);
    }
  };

  const pickFile = async () => {
    setRestoreError('');
    try {
      const path = await invoke<unknown>('plugin:dialog|open', { multiple: false, filters: [{ name: 'ZEMBRA backup', extensions: ['zmbr'] }] });
      if (typeof path === 'string' && path) {
        setRestorePath(path);
        setRestoreCode('');
        setRestorePhase('code');
      }
    } catch (e) {
      setRestoreError(failureText(e));
    }
  };

  const restore = async () => {
    setRestorePhase('restoring');
    setRestoreError('');
    try {
      await invoke('restore_from_path', { path: restorePath });
      if (restoreCode.trim()) await invoke('restore_vault_key_from_escrow', { recoveryCode: restoreCode.trim() });
      setRestorePhase('done');
    } catch (e) {
      setRestoreError(failureText(e, 'Restore failed'));
      setRestorePhase('code');
    }
  };

  const mode = status?.mode;
  const n = Number(status?.plaintextBackups ?? 0);
  const due = status?.recoveryCheckDue === true;
  const showCheck = mode === 'encrypted' && code === null && (due || checkOpen);
  const since = status?.plaintextSince ? new Date(status.plaintextSince).toLocaleDateString() : null;

  return (
    <section className="settings-block" id="backup" ref={block} data-testid="backup-block">
      <h3>Backup &amp; Recovery</h3>
      {status ? (
        <div className="backup-status">
          {mode === 'undecided' ? (
            <p>ZEMBRA isn&apos;t backing up your data yet. Set up a recovery code below to start encrypted nightly backups.</p>
          ) : null}
          {mode === 'plaintext' ? (
            <p>
              Nightly backups are <mark>not encrypted</mark>
              {since ? ` — you chose this on ${since}` : ''}. Set up a recovery code below to encrypt them.{' '}
              <button title="ZEMBRA stops backing up until you set up a recovery code." onClick={() => void choosePlaintext(false)}>
                Stop unencrypted backups
              </button>
            </p>
          ) : null}
          {mode === 'encrypted' ? <p className="ok"><Glyphs text="✓ Nightly backups are encrypted, including photos and attachments." /></p> : null}
          {recovery === true && mode !== 'encrypted' && code === null ? (
            <p>
              Your nightly backups aren&apos;t using your recovery code yet. Make a new code to finish setting them up.{' '}
              <button onClick={() => void regenerate()}>Make a new code</button>
            </p>
          ) : null}
          {mode === 'encrypted' && n > 0 ? (
            <p>
              {olderPlaintextLine(n)} <button onClick={() => void deleteOld(n)}>Delete them</button>
            </p>
          ) : null}
          {showCheck ? (
            <div className="code-check">
              <strong>Do you still have your recovery code?</strong>
              <p className="muted">Without it, your backups can&apos;t be opened on another computer. Type it to check — it&apos;s checked on this computer only.</p>
              <input
                aria-label="Recovery code to check"
                placeholder={CODE_PLACEHOLDER}
                value={checkCode}
                onChange={(e) => {
                  setCheckCode(e.target.value);
                  setCheckResult(null);
                }}
              />
              <button disabled={checkCode.trim() === ''} onClick={() => void check()}>
                Check
              </button>
              {checkResult === 'wrong' ? <p className="error">That isn&apos;t your recovery code. Check for typos, or make a new code.</p> : null}
              {due ? (
                <button
                  onClick={() => {
                    setError('');
                    remindLater().catch(() => setError("Couldn't save the reminder. Please try again."));
                  }}
                >
                  Remind me in a week
                </button>
              ) : null}
              <button onClick={() => void regenerate()}>I&apos;ve lost it — make a new code</button>
            </div>
          ) : null}
          {checkResult === 'ok' ? <p className="ok">That&apos;s your recovery code. We&apos;ll ask again in 6 months.</p> : null}
        </div>
      ) : null}
      {error ? (
        <p className="error" role="alert">
          <ErrorText error={error} />
        </p>
      ) : null}

      <div className="panel">
        <h4>Recovery code</h4>
        <p className="muted">
          Your data is encrypted with keys stored only on this device. One recovery code covers both your vault (documents, chat) and
          your mail, contacts &amp; invoices. A backup restored on a <strong>different</strong> computer needs this code to unlock it —
          without it, the backup cannot be opened. It is shown <strong>once</strong> and never stored.
        </p>
        {code !== null ? (
          <div className="new-code" data-testid="new-code">
            <p className="amber">Save this now — it will not be shown again</p>
            <code className="code-box">{code}</code>
            <button
              onClick={() => {
                void navigator.clipboard?.writeText(code);
                setCopied(true);
                setTimeout(() => live.current && setCopied(false), 2000);
              }}
            >
              {copied ? 'Copied' : 'Copy'}
            </button>
            <label>
              To confirm you saved it, type the last 4 characters of your code:
              <input aria-label="Last 4 characters" maxLength={4} value={confirmation} onChange={(e) => setConfirmation(e.target.value)} />
            </label>
            <button disabled={!confirmsCode(confirmation, code)} onClick={() => void confirmCode()}>
              I&apos;ve saved my recovery code
            </button>
          </div>
        ) : recovery === true ? (
          <div>
            <p className="ok"><Glyphs text="✓ Recovery is set up. Your backups can be restored on another computer." /></p>
            {mode === 'encrypted' && !due && !checkOpen ? (
              <button
                onClick={() => {
                  setCheckOpen(true);
                  setCheckResult(null);
                }}
              >
                Check my code
              </button>
            ) : null}
            <button
              title="Make a new code. Your nightly backups switch to the new code; backups you saved with “Create local backup” still need the old one."
              onClick={() => void regenerate()}
            >
              {' '}
              Regenerate
            </button>
          </div>
        ) : (
          <button disabled={recovery === null} onClick={() => void setUp()}>
            {' '}
            Set up recovery code
          </button>
        )}
        {recovery !== true && mode === 'undecided' ? (
          <button onClick={() => void choosePlaintext(true)}>Keep unencrypted backups instead…</button>
        ) : null}
      </div>

      <div className="panel">
        <h4>Create a backup</h4>
        {recovery !== true ? <p className="amber">Set up a recovery code first, or this backup can only be restored on this computer.</p> : null}
        <button disabled={running} onClick={() => void backupNow()}>
          {running ? (
            <>
              <span className="spinner small" /> Backing up…
            </>
          ) : (
            'Create local backup'
          )}
        </button>
        {lastBackup !== null ? (
          <p data-testid="backup-result">
            Saved: <code>{lastBackup}</code>
          </p>
        ) : null}
      </div>

      <div className="panel">
        <h4>Restore from a backup file</h4>
        {restorePhase === 'idle' ? (
          <>
            <button onClick={() => void pickFile()}> Restore from a .zmbr file…</button>
            {restoreError ? <p className="error">{restoreError}</p> : null}
          </>
        ) : restorePhase === 'done' ? (
          <>
            <p className="ok">Restore complete.</p>
            <p>Restart ZEMBRA to finish loading your restored vault.</p>
          </>
        ) : (
          <div>
            <p>File: {restorePath}</p>
            <label>
              Recovery code <span className="muted">(leave blank if restoring on the same computer)</span>
              <input placeholder={CODE_PLACEHOLDER} value={restoreCode} onChange={(e) => setRestoreCode(e.target.value)} />
            </label>
            <p className="amber">This overwrites the current vault on this device. Back it up first if it holds data you need.</p>
            {restoreError ? <p className="error">{restoreError}</p> : null}
            <button disabled={restorePhase === 'restoring'} onClick={() => void restore()}>
              {restorePhase === 'restoring' ? 'Restoring…' : 'Restore'}
            </button>
            <button
              disabled={restorePhase === 'restoring'}
              onClick={() => {
                setRestorePhase('idle');
                setRestorePath('');
                setRestoreCode('');
                setRestoreError('');
              }}
            >
              Cancel
            </button>
          </div>
        )}
      </div>
    </section>
  );
}
