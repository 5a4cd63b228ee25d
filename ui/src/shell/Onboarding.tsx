// The seven-step onboarding wizard: opens by itself while setup is incomplete (once per window), or on
// "zembra-open-onboarding".
import { useEffect, useRef, useState } from 'react';

import { Analytics } from '../lib/analytics';
import { backendUrl } from '../lib/backend';
import { getBackupStatus } from '../lib/backup';
import { navigate, useLocation } from './router';
import { useEngineFailure } from './modelFailure';
import { decideOnboarding, DEFAULT_FACTS, onboardingSteps, type Facts } from './onboarding';
import { ONBOARDING_COMPLETE, ONBOARDING_DISMISSED, OPEN_ONBOARDING_EVENT, WA_TOS_ACKED } from './session';
import { Glyphs, Icon } from '../components/Icon';

async function getJson(route: string): Promise<unknown> {
  const response = await fetch(backendUrl(route));
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return response.json();
}

/** The five requests in parallel, each settled on its own: a failed one keeps its default. */
export async function probeOnboarding(): Promise<Facts> {
  const f: Facts = { ...DEFAULT_FACTS };
  await Promise.allSettled([
    getJson('/api/mail/identities').then((v) => {
      f.mailConfigured = Array.isArray(v) && v.length > 0;
    }),
    getJson('/api/whatsapp/status').then((v) => {
      const s = (v ?? {}) as { status?: unknown; personalAvailable?: unknown; mode?: unknown };
      f.whatsappConfigured = s.status === 'CONNECTED';
      f.whatsappAvailable = s.mode === 'business' || s.personalAvailable !== false;
    }),
    getJson('/api/auth/google/status').then((v) => {
      const s = v as { data?: { drive?: { connected?: unknown } } } | null;
      f.driveConnected = s?.data?.drive?.connected === true;
    }),
    getJson('/api/system/startup-health').then((v) => {
      const aiPath = (v as { aiPath?: unknown } | null)?.aiPath;
      f.aiPath = typeof aiPath === 'string' ? aiPath : 'unavailable';
    }),
    getBackupStatus().then((s) => {
      f.backupChosen = s !== null && s.mode !== 'undecided';
    }),
  ]);
  return f;
}

export function Onboarding() {
  const [open, setOpen] = useState(false);
  const [step, setStep] = useState(0);
  const [facts, setFacts] = useState<Facts>(DEFAULT_FACTS);
  const aiFailure = useEngineFailure();
  const { path } = useLocation();
  const closeButton = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      void probeOnboarding().then((f) => {
        if (!live) return;
        setFacts(f);
        const verdict = decideOnboarding(f, {
          complete: localStorage.getItem(ONBOARDING_COMPLETE) === 'true',
          dismissed: sessionStorage.getItem(ONBOARDING_DISMISSED) === 'true',
          waTosAcked: Boolean(localStorage.getItem(WA_TOS_ACKED)),
        });
        if (verdict === 'complete') localStorage.setItem(ONBOARDING_COMPLETE, 'true');
        else if (verdict === 'open') setOpen(true);
      });
    }, 800);
    const onOpen = () => {
      sessionStorage.removeItem(ONBOARDING_DISMISSED);
      setStep(0);
      setOpen(true);
    };
    globalThis.addEventListener(OPEN_ONBOARDING_EVENT, onOpen);
    return () => {
      live = false;
      clearTimeout(timer);
      globalThis.removeEventListener(OPEN_ONBOARDING_EVENT, onOpen);
    };
  }, []);

  useEffect(() => {
    if (path !== '/') setOpen(false);
  }, [path]);

  useEffect(() => {
    if (!open) return undefined;
    const before = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    const timer = setTimeout(() => closeButton.current?.focus(), 50);
    return () => {
      clearTimeout(timer);
      document.body.style.overflow = overflow;
      before?.focus?.();
    };
  }, [open]);

  useEffect(() => {
    if (!open) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      sessionStorage.setItem(ONBOARDING_DISMISSED, 'true');
      setOpen(false);
    };
    globalThis.addEventListener('keydown', onKey);
    return () => globalThis.removeEventListener('keydown', onKey);
  }, [open]);

  if (!open) return null;

  const dismiss = () => {
    sessionStorage.setItem(ONBOARDING_DISMISSED, 'true');
    setOpen(false);
  };
  const finish = () => {
    localStorage.setItem(ONBOARDING_COMPLETE, 'true');
    setOpen(false);
  };
  const steps = onboardingSteps(facts, aiFailure);
  const current = steps[step];
  const last = step === steps.length - 1;

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Tab') {
      const items = Array.from(dialog.current?.querySelectorAll<HTMLElement>('button:not([disabled]), a[href]') ?? []);
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at + 1) % items.length;
      e.preventDefault();
      items[next].focus();
    }
  };

  return (
    <div className="wizard-backdrop" data-testid="onboarding" onClick={(e) => e.target === e.currentTarget && dismiss()} onKeyDown={onKeyDown}>
      <div className="wizard" role="dialog" aria-modal="true" aria-labelledby="wizard-title" ref={dialog}>
        <button ref={closeButton} className="close" aria-label="Close onboarding" onClick={dismiss}>
          ×
        </button>
        <div className="wizard-progress" role="progressbar" aria-label={`Setup step ${step + 1} of ${steps.length}`}>
          {steps.map((_, i) => (
            <span key={i} className={i < step ? 'seg done' : i === step ? 'seg current' : 'seg'} />
          ))}
        </div>
        <div className="wizard-icon" aria-hidden="true">
          {current.done ? '✓' : <Glyphs text={current.icon} />}
        </div>
        <h2 id="wizard-title">
          {current.title} {current.optional && !current.done ? <span className="tag">Optional</span> : null}
        </h2>
        <p>{current.text}</p>
        {current.link && !current.done ? (
          <a
            href={current.link.href}
            onClick={(e) => {
              e.preventDefault();
              dismiss();
              navigate(current.link!.href);
            }}
          >
            {current.link.label}
          </a>
        ) : null}
        {current.done && step > 0 ? <p className="configured"><Glyphs text="✓ Configured" /></p> : null}
        <footer>
          <button
            className="link"
            onClick={() => {
              Analytics.trackEvent('onboarding_step_skipped');
              dismiss();
            }}
          >
            Skip for now
          </button>
          {step > 0 ? <button onClick={() => setStep(step - 1)}>Back</button> : null}
          {last ? (
            <button
              className="primary"
              onClick={() => {
                Analytics.trackEvent('onboarding_completed');
                finish();
              }}
            >
              <Icon ch="⛨" /> Finish
            </button>
          ) : (
            <button
              className="primary"
              onClick={() => {
                if (!current.done && step > 0) Analytics.trackEvent('onboarding_step_skipped');
                setStep(step + 1);
              }}
            >
              {current.done || step === 0 ? 'Next' : 'Skip'}
            </button>
          )}
        </footer>
      </div>
    </div>
  );
}
