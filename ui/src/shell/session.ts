// Storage keys and in-page events of the start-up flow.
export const SESSION_UNLOCKED = 'zembra_session_unlocked';
export const ONBOARDING_COMPLETE = 'zembra_onboarding_complete';
export const ONBOARDING_DISMISSED = 'zembra_onboarding_session_dismissed';
export const WA_TOS_ACKED = 'zembra_wa_tos_acked';
export const LOCK_EVENT = 'zembra-lock';
export const OPEN_ONBOARDING_EVENT = 'zembra-open-onboarding';

/** Opens the onboarding wizard at its first step, even when it was closed for this window. */
export function openOnboardingWizard(): void {
  sessionStorage.removeItem(ONBOARDING_DISMISSED);
  globalThis.dispatchEvent(new Event(OPEN_ONBOARDING_EVENT));
}
