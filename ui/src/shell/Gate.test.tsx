// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, SECRET, type Fakes } from '../test/fakes';
import { byText, click, press, render, settle, typeInto, until, type Rendered } from '../test/render';

let fakes: Fakes;
let view: Rendered | undefined;
let pinHash: string | null;
let session: 'none' | 'unlocked' | 'locked';

// A program with one PIN and a session slot, answering as the real one does.
function program() {
  return {
    identity_has_pin: () => (pinHash ? pinHash.length : 0),
    identity_set_pin: ({ pin }: Record<string, unknown>) => {
      if (pinHash) throw 'PIN_ALREADY_SET: A master PIN is already set.';
      pinHash = String(pin);
      session = 'unlocked';
      return true;
    },
    identity_unlock: ({ pin }: Record<string, unknown>) => {
      if (pin !== pinHash) throw 'WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout.';
      session = 'unlocked';
      return { vault_open: true };
    },
    identity_lock: () => {
      if (session !== 'none') session = 'locked';
      return true;
    },
    get_local_secret: () => {
      if (!pinHash || session === 'unlocked') return SECRET;
      throw session === 'none' ? 'AUTH_REQUIRED: No active session.' : 'VAULT_LOCKED: The vault is locked.';
    },
  };
}

async function mountGate() {
  vi.resetModules();
  const { Gate } = await import('./Gate');
  const { installLocalSecret } = await import('../lib/localSecret');
  installLocalSecret();
  view = await render(
    <Gate>
      <div data-testid="inside">frame</div>
    </Gate>,
  );
  await until(() => view!.container.querySelector('[data-testid="loading-screen"]') === null, 'the PIN check');
  return view;
}

const input = () => view!.container.querySelector<HTMLInputElement>('.pin-input')!;
const button = () => view!.container.querySelector<HTMLButtonElement>('button.primary')!;
const title = () => view!.container.querySelector('h2')?.textContent;
const inside = () => view!.container.querySelector('[data-testid="inside"]') !== null;

async function enter(digits: string) {
  await typeInto(input(), digits);
  await press(input(), 'Enter');
  await settle(5);
}

beforeEach(() => {
  sessionStorage.clear();
  pinHash = null;
  session = 'none';
  fakes = installFakes(program());
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('first launch', () => {
  it('asks for a new PIN: 3 digits and Enter say why nothing happens, a seventh cannot be typed, a mismatch restarts', async () => {
    await mountGate();
    expect(title()).toBe('Create Vault PIN');
    expect(view!.text()).toContain('Enter 4 to 6 digits · Press Enter to confirm');
    await enter('123');
    expect(title()).toBe('Create Vault PIN');
    expect(view!.container.querySelector('[role="alert"]')?.textContent).toBe('Enter at least 4 digits.');
    expect(button().disabled).toBe(true);
    await typeInto(input(), '12a34567');
    expect(input().value).toBe('123456');
    expect(input().getAttribute('aria-label')).toBe('PIN entry. 6 of 6 digits entered.');
    await press(input(), 'Enter');
    expect(title()).toBe('Confirm PIN');
    expect(button().textContent).toBe('Verify & Save');
    expect(view!.container.querySelectorAll('.pin-box').length).toBe(6);
    await enter('654321');
    expect(view!.container.querySelector('[role="alert"]')?.textContent).toBe('PINs do not match. Restarting setup.');
    expect(title()).toBe('Create Vault PIN');
    expect(fakes.calls.some((c) => c.command === 'identity_set_pin')).toBe(false);
  });

  it('a confirmed PIN is set through the program and opens the gate with the session flag', async () => {
    await mountGate();
    await enter('2468');
    await enter('2468');
    expect(fakes.calls.find((c) => c.command === 'identity_set_pin')?.args).toEqual({ pin: '2468' });
    expect(inside()).toBe(true);
    expect(sessionStorage.getItem('zembra_session_unlocked')).toBe('true');
  });

  it('Escape clears the first entry and the error', async () => {
    await mountGate();
    await enter('1111');
    expect(title()).toBe('Confirm PIN');
    await press(input(), 'Escape');
    expect(title()).toBe('Create Vault PIN');
  });
});

describe('unlocking', () => {
  beforeEach(() => {
    pinHash = '13579';
  });

  it('a 5-digit PIN shows five boxes and takes at most five digits; Enter with 3 sends nothing and says why', async () => {
    await mountGate();
    expect(title()).toBe('ZEMBRA Vault Locked');
    expect(view!.container.querySelectorAll('.pin-box').length).toBe(5);
    await typeInto(input(), '1234567');
    expect(input().value).toBe('12345');
    await enter('135');
    expect(fakes.calls.some((c) => c.command === 'identity_unlock')).toBe(false);
    expect(view!.container.querySelector('[role="alert"]')?.textContent).toBe('Enter at least 4 digits.');
  });

  it('a wrong PIN shows the program text without its code and clears the digits; the right one opens', async () => {
    await mountGate();
    await enter('11111');
    expect(view!.container.querySelector('[role="alert"]')?.textContent).toBe('Incorrect PIN. 4 attempt(s) remaining before lockout.');
    expect(input().value).toBe('');
    await typeInto(input(), '1');
    expect(view!.container.querySelector('[role="alert"]')).toBe(null);
    await enter('13579');
    expect(inside()).toBe(true);
  });

  it('the session flag alone never opens the gate: the program must still hand out the secret', async () => {
    sessionStorage.setItem('zembra_session_unlocked', 'true');
    session = 'locked';
    await mountGate();
    expect(title()).toBe('ZEMBRA Vault Locked');
    expect(sessionStorage.getItem('zembra_session_unlocked')).toBe(null);
  });

  it('a page load with the flag and an unlocked session passes straight through', async () => {
    sessionStorage.setItem('zembra_session_unlocked', 'true');
    session = 'unlocked';
    await mountGate();
    expect(inside()).toBe(true);
    expect(fakes.calls.some((c) => c.command === 'identity_unlock')).toBe(false);
  });

  it('the lock event locks at once and the frame is mounted afresh after unlocking', async () => {
    sessionStorage.setItem('zembra_session_unlocked', 'true');
    session = 'unlocked';
    await mountGate();
    expect(inside()).toBe(true);
    await settle(1);
    window.dispatchEvent(new Event('zembra-lock'));
    await settle(5);
    expect(inside()).toBe(false);
    expect(session).toBe('locked');
    expect(sessionStorage.getItem('zembra_session_unlocked')).toBe(null);
    await enter('13579');
    expect(inside()).toBe(true);
  });

  it('a PIN changed while unlocked: after a lock the dialog only ever shows the new length', async () => {
    sessionStorage.setItem('zembra_session_unlocked', 'true');
    session = 'unlocked';
    await mountGate();
    pinHash = '246801';
    // Every PIN box that was ever put on the screen during the lock.
    let boxes = 0;
    const observer = new MutationObserver((records) => {
      for (const r of records)
        for (const n of Array.from(r.addedNodes))
          if (n instanceof Element) boxes += (n.matches('.pin-box') ? 1 : 0) + n.querySelectorAll('.pin-box').length;
    });
    observer.observe(view!.container, { childList: true, subtree: true });
    window.dispatchEvent(new Event('zembra-lock'));
    await settle(5);
    observer.disconnect();
    expect(title()).toBe('ZEMBRA Vault Locked');
    expect(view!.container.querySelectorAll('.pin-box').length).toBe(6);
    expect(boxes).toBe(6);
  });

  it('a failed lock command leaves the gate open and logs "Lock failed:"', async () => {
    sessionStorage.setItem('zembra_session_unlocked', 'true');
    session = 'unlocked';
    await mountGate();
    fakes.commands.identity_lock = () => {
      throw 'boom';
    };
    window.dispatchEvent(new Event('zembra-lock'));
    await settle(5);
    expect(inside()).toBe(true);
    expect(console.error).toHaveBeenCalledWith('Lock failed:', 'boom');
  });

  it('a failing status check shows the unlock dialog; "Sync Status" checks again', async () => {
    fakes.commands.identity_has_pin = () => {
      throw 'DB_ERR: database is closed';
    };
    await mountGate();
    expect(title()).toBe('ZEMBRA Vault Locked');
    expect(console.error).toHaveBeenCalledWith('Failed to check PIN status:', 'DB_ERR: database is closed');
    fakes.commands.identity_has_pin = () => 0;
    await click(byText(view!.container, 'button', 'Sync Status')!);
    await settle(5);
    expect(title()).toBe('Create Vault PIN');
  });

  it('a vault that cannot open shows why and takes the recovery code; the PIN dialog follows the restore', async () => {
    const missing = 'VAULT_KEY_MISSING: zembra.db is encrypted but the credential store holds no vault key';
    let restored = false;
    const codes: unknown[] = [];
    fakes.commands.identity_has_pin = () => {
      if (!restored) throw missing;
      return 4;
    };
    fakes.commands.restore_vault_key_from_escrow = ({ recoveryCode }: Record<string, unknown>) => {
      codes.push(recoveryCode);
      if (recoveryCode !== 'ABCD-EFGH') throw 'RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow';
      restored = true;
      return null;
    };
    pinHash = '2468';
    await mountGate();
    expect(title()).toBe('Vault Cannot Open');
    // The reason in words, the program's own text behind "details".
    const reason = view!.container.querySelector('[data-testid="vault-failure-reason"]')!;
    expect(reason.querySelector('[data-testid="failure-words"]')?.textContent).toBe(
      'The key that opens your vault is missing on this device. Enter your recovery code to bring it back.',
    );
    expect(reason.querySelector('[data-testid="failure-details"] code')?.textContent).toBe(missing);
    expect(reason.querySelector('[data-testid="failure-words"]')?.textContent).not.toContain('VAULT_KEY_MISSING');
    expect(view!.container.textContent).not.toContain('state not managed');
    const code = view!.container.querySelector<HTMLInputElement>('#recovery-code')!;
    await typeInto(code, 'WRONG');
    await click(byText(view!.container, 'button', 'Restore Vault Key')!);
    await settle(5);
    expect(view!.container.querySelector('[role="alert"] [data-testid="failure-words"]')?.textContent).toBe(
      'That recovery code is not the right one. Check it for typos.',
    );
    expect(view!.container.querySelector('[role="alert"] [data-testid="failure-details"] code')?.textContent).toBe(
      'RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow',
    );
    expect(title()).toBe('Vault Cannot Open');
    await typeInto(code, ' ABCD-EFGH ');
    await click(byText(view!.container, 'button', 'Restore Vault Key')!);
    await settle(5);
    expect(codes).toEqual(['WRONG', 'ABCD-EFGH']);
    expect(title()).toBe('ZEMBRA Vault Locked');
    await enter('2468');
    expect(inside()).toBe(true);
  });

  it('a vault that cannot open for another reason shows it without the recovery code', async () => {
    fakes.commands.identity_has_pin = () => {
      throw 'VAULT_REOPEN: the vault key is back, but the database did not open (disk full). Restart ZEMBRA to open it.';
    };
    await mountGate();
    expect(title()).toBe('Vault Cannot Open');
    expect(view!.container.querySelector('#recovery-code')).toBeNull();
    expect(view!.container.textContent).toContain('Restart ZEMBRA');
  });
});
