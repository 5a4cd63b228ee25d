// The cloud account as the program reports it, and sign-in / sign-out through the program.
export const ACCOUNT_CHANGED = 'zembra-account-changed';

export interface AccountStatus {
  signedIn: boolean;
  sessionExpired: boolean;
  account: { email?: string; organization?: { id?: string; name?: string }; role?: string } | null;
  accountFresh: boolean;
}

async function call<T>(command: string): Promise<T> {
  const { invoke } = await import('./bridge');
  return invoke<T>(command);
}

export function getAccountStatus(): Promise<AccountStatus> {
  return call<AccountStatus>('account_status');
}

export async function signIn(): Promise<void> {
  await call('start_desktop_login_flow');
  globalThis.dispatchEvent(new Event(ACCOUNT_CHANGED));
}

export async function signOut(): Promise<void> {
  await call('account_sign_out');
  globalThis.dispatchEvent(new Event(ACCOUNT_CHANGED));
}
