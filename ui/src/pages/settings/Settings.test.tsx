// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { byText, click, render, settle, typeInto, until, type Rendered } from '../../test/render';

let fakes: Fakes;
let view: Rendered | undefined;

async function mountSettings(search: string) {
  history.replaceState(null, '', `/settings${search}`);
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: SettingsPage } = await import('./SettingsPage');
  view = await render(<SettingsPage />);
  await settle(5);
  return view;
}

const text = () => view!.text();
const button = (label: string) => byText(view!.container, 'button', label) as HTMLButtonElement;

beforeEach(() => {
  sessionStorage.clear();
  fakes = installFakes(
    {
      get_local_secret: () => SECRET,
      list_local_models: () => [
        { name: 'llama3.1:8b', size_gb: 4.58 },
        { name: 'qwen2.5:3b', size_gb: 1.93 },
        { name: 'nomic-embed-text', size_gb: 0.26 },
      ],
      get_active_model: () => ({ active: 'llama3.1:8b', override: 'llama3.1:8b', tier_default: 'qwen2.5:3b' }),
      launch_ollama_if_needed: () => ({ running: true, launched: false }),
      config_get: () => null,
      get_context_window: () => ({ setting: 'auto', auto_value: 8192, running: 8192, ram_mb: 16384, model: 'llama3.1:8b', choices: [{ size: 8192, kv_mb: 1536 }, { size: 16384, kv_mb: null }] }),
      db_encryption_status: () => ({ encrypted: true, db_exists: true, vault_key_present: true }),
      backup_recovery_status: () => false,
    },
    {
      'GET /api/system/ai-config': () => json(200, { anthropic: 'sk-ant-…abcd', openai: null }),
      'GET /api/system/startup-health': () => json(200, { aiPath: 'local', ollamaRunning: true }),
      'GET /api/system/backup/status': () => json(200, { mode: 'undecided', recoveryCheckDue: false, plaintextBackups: 0 }),
      'GET /api/addons/secretary/remote-sign-consent': () => json(500, {}),
      'GET /api/system/connector-config': () => json(200, { coworkEnabled: false, allowRead: false, allowAct: false, token: null }),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('AI & Models', () => {
  it('"?tab=system" opens it: masks, the tier default, the context window; applying the default sends an empty name', async () => {
    await mountSettings('?tab=system');
    expect(view!.container.querySelector('[role="tab"][aria-selected="true"]')!.textContent).toContain('AI & Models');
    await until(() => text().includes('Configured — sk-ant-…abcd'), 'the masks');
    await until(() => view!.container.querySelector('select[aria-label="Chat model"]') !== null, 'the models');
    const options = Array.from(view!.container.querySelectorAll('select[aria-label="Chat model"] option')).map((o) => o.textContent);
    expect(options).toEqual(['llama3.1:8b — 4.58 GB', 'qwen2.5:3b (default) — 1.93 GB']);
    expect(text()).toContain('Active: llama3.1:8b (override)');
    expect(view!.container.querySelector('[data-testid="engine-local"]')!.textContent).toContain('AI: Local ACTIVE');
    await until(() => text().includes('Context Window — Advanced'), 'the context window');
    expect(text()).toContain('Auto picks it from this computer\'s memory (16 GB → 8K)');
    const ctx = Array.from(view!.container.querySelectorAll('select[aria-label="Context window"] option')).map((o) => o.textContent);
    expect(ctx).toEqual(['Auto (8K — about 1.5 GB of memory)', '8K — about 1.5 GB of memory', '16K']);
    fakes.commands.set_active_model = () => null;
    await click(view!.container.querySelector('button[aria-label="Reset to default"]')!);
    await click(button('Apply'));
    await settle(5);
    expect(fakes.calls.find((c) => c.command === 'set_active_model')!.args).toEqual({ model: '' });
    expect(text()).toContain('Switching…');
  });

  it('a web-search key of a missing command shows the command text; the learning block stays hidden', async () => {
    await mountSettings('?tab=ai');
    await until(() => button('Save') !== undefined, 'the form');
    const saves = Array.from(view!.container.querySelectorAll('button')).filter((b) => b.textContent === 'Save');
    await click(saves[saves.length - 1]);
    await until(() => view!.container.querySelector('[data-testid="engine-feedback"]') !== null, 'the feedback');
    expect(view!.container.querySelector('[data-testid="engine-feedback"]')!.textContent).toBe('Command set_brave_api_key not found');
    expect(text()).not.toContain('Learning');
  });
});

describe('AI & Models tells what the model server holds and why a download failed', () => {
  it('no model installed: the server line says so instead of "embeddings active"', async () => {
    fakes.commands.list_local_models = () => [];
    await mountSettings('?tab=ai');
    await until(() => view!.container.querySelector('[data-testid="server-line"]') !== null, 'the server line');
    expect(view!.container.querySelector('[data-testid="server-line"]')!.textContent).toContain('no model is downloaded yet, so chat and embeddings are not active');
    expect(text()).not.toContain('embeddings active');
  });

  it('all models installed: the line as it was', async () => {
    await mountSettings('?tab=ai');
    await until(() => text().includes('Ollama running on port 11434 — model management and embeddings active'), 'the line');
  });

  it('llama-server serving with nothing pulled: the registry and the server line say chat runs through it, not that nothing is active', async () => {
    fakes.routes['GET /api/system/startup-health'] = () => json(200, { aiPath: 'local', ollamaRunning: true, llamaServerRunning: true });
    fakes.commands.list_local_models = () => [];
    fakes.commands.check_system_readiness = () => ({ gpu_tier: 'cpu', vram_mb: 0, free_bytes: 1e10, disk_space_ok: true, bootstrap_model_ready: false });
    fakes.commands.get_context_window = () => ({ setting: 'auto', auto_value: 8192, running: null, ram_mb: 16384, model: 'qwen2.5:3b', choices: [{ size: 8192, kv_mb: 288 }] });
    await mountSettings('?tab=ai');
    await until(() => text().includes('chat answers through llama-server'), 'the server line');
    expect(text()).not.toContain('chat and embeddings are not active');
    await until(() => text().includes('In use: llama-server is answering'), 'the context line');
    expect(text()).not.toContain('starting…');
    await click(button('Model Registry'));
    await until(() => text().includes('Chat answers through llama-server all the same.'), 'the registry');
    expect(text()).toContain('Not downloaded');
    expect(text()).not.toContain('Pending');
  });

  it('"Download Bootstrap Model" that cannot connect: the cause in words in the page, the raw text behind details, no alert', async () => {
    const alert = vi.fn();
    vi.stubGlobal('alert', alert);
    fakes.commands.list_local_models = () => [];
    fakes.commands.check_system_readiness = () => ({ gpu_tier: 'cpu', vram_mb: 0, free_bytes: 1e10, disk_space_ok: true, bootstrap_model_ready: false });
    fakes.commands.download_bootstrap_model = () => {
      throw 'OLLAMA_PULL_ERR: pull model manifest: cannot connect: Could not resolve host: registry.ollama.ai';
    };
    await mountSettings('?tab=ai');
    await click(button('Model Registry'));
    await until(() => text().includes('No models in local registry.'), 'the empty registry');
    await click(button('Download Bootstrap Model'));
    await until(() => view!.container.querySelector('[data-testid="registry-error"]') !== null, 'the error');
    const error = view!.container.querySelector('[data-testid="registry-error"]')!;
    expect(error.querySelector('[data-testid="failure-words"]')!.textContent).toBe('Download failed: No internet connection: the model could not be downloaded.');
    expect(error.querySelector('details code')!.textContent).toContain('Could not resolve host');
    expect(alert).not.toHaveBeenCalled();
  });
});

describe('AI & Models keys set chat\'s route', () => {
  const keyInput = (label: string) => view!.container.querySelector<HTMLInputElement>(`input[aria-label="${label} API key"]`)!;
  const writes = () => fakes.calls.filter((c) => c.command === 'config_set').map((c) => c.args);

  it.each([
    ['OpenAI (GPT-4o)', 'sk-proj-stand-in-key', 'openai_compat'],
    ['Anthropic (Claude)', 'sk-ant-stand-in-key', 'claude'],
  ])('saving the %s key routes chat to it with that key', async (label, key, route) => {
    fakes.routes['PUT /api/system/ai-config'] = () => json(200, { success: true, message: 'saved.' });
    fakes.commands.config_set = () => null;
    await mountSettings('?tab=ai');
    await until(() => keyInput(label) !== null, 'the key field');
    await typeInto(keyInput(label), `  ${key} `);
    const row = keyInput(label).parentElement!;
    await click(byText(row, 'button', 'Save') as HTMLButtonElement);
    await until(() => writes().length === 2, 'the route written');
    expect(writes()).toEqual([{ key: 'chat_api_key', value: key }, { key: 'chat_provider', value: route }]);
  });

  it('a key saved while the first read of the keys is still under way stays shown as configured', async () => {
    // The page's first read answers late, after the save and the read that followed it: its older masks
    // must not take the newer ones' place.
    let answerFirst: (r: Response) => void = () => undefined;
    let reads = 0;
    fakes.routes['GET /api/system/ai-config'] = () => {
      reads += 1;
      if (reads === 1) return new Promise<Response>((ok) => { answerFirst = ok; });
      return json(200, { anthropic: null, openai: 'sk-proj-…-key' });
    };
    fakes.routes['PUT /api/system/ai-config'] = () => json(200, { success: true, message: 'saved.' });
    fakes.commands.config_set = () => null;
    await mountSettings('?tab=ai');
    await until(() => keyInput('OpenAI (GPT-4o)') !== null, 'the key field');
    await typeInto(keyInput('OpenAI (GPT-4o)'), 'sk-proj-stand-in-key');
    await click(byText(keyInput('OpenAI (GPT-4o)').parentElement!, 'button', 'Save') as HTMLButtonElement);
    await until(() => text().includes('Configured — sk-proj-…-key'), 'the saved key');
    answerFirst(json(200, { anthropic: null, openai: null }));
    await settle(5);
    expect(text()).toContain('Configured — sk-proj-…-key');
  });

  it.each([
    ['claude', [{ key: 'chat_provider', value: 'ollama' }, { key: 'chat_api_key', value: '' }]],
    ['openai_compat', []],
  ])('removing the Anthropic key while chat goes to %s', async (current, expected) => {
    fakes.routes['PUT /api/system/ai-config'] = () => json(200, { success: true, message: 'removed.' });
    fakes.commands.config_set = () => null;
    fakes.commands.config_get = ({ key }) => (key === 'chat_provider' ? current : null);
    await mountSettings('?tab=ai');
    await until(() => view!.container.querySelector('button[aria-label="Remove Anthropic (Claude) key"]') !== null, 'the remove button');
    await click(view!.container.querySelector('button[aria-label="Remove Anthropic (Claude) key"]')!);
    await until(() => fakes.calls.some((c) => c.command === 'config_get' && c.args.key === 'chat_provider'), 'the route read');
    await settle(5);
    expect(writes()).toEqual(expected);
  });
});

describe('Security', () => {
  it('PIN change: checked before sending, then identity_reset_pin; a wrong old PIN and a lock-out read differently', async () => {
    await mountSettings('?tab=security');
    await click(button('Change PIN'));
    const fields = () => Array.from(view!.container.querySelectorAll<HTMLInputElement>('.pin-form input'));
    await typeInto(fields()[0], '12a34567');
    expect(fields()[0].value).toBe('123456');
    await typeInto(fields()[1], '123');
    expect(button('Save New PIN').disabled).toBe(true);
    await typeInto(fields()[2], '123');
    await click(button('Save New PIN'));
    expect(text()).toContain('New PIN must be 4–6 digits.');
    expect(fakes.calls.some((c) => c.command === 'identity_reset_pin')).toBe(false);
    await typeInto(fields()[1], '5678');
    await typeInto(fields()[2], '5679');
    await click(button('Save New PIN'));
    expect(text()).toContain('New PINs do not match.');
    await typeInto(fields()[2], '5678');
    fakes.commands.identity_reset_pin = () => {
      throw 'WRONG_PIN: Old PIN is incorrect.';
    };
    await click(button('Save New PIN'));
    await until(() => text().includes('Current PIN is incorrect.'), 'the refusal');
    fakes.commands.identity_reset_pin = () => {
      throw 'LOCKED: Too many failed attempts. Try again in 300 seconds.';
    };
    await click(button('Save New PIN'));
    await until(() => text().includes('Too many failed attempts. Try again in 300 seconds.'), 'the lock-out');
    expect(text()).not.toContain('LOCKED:');
    fakes.commands.identity_reset_pin = () => true;
    await click(button('Save New PIN'));
    await until(() => text().includes('PIN changed successfully.'), 'the change');
    expect(fakes.calls.filter((c) => c.command === 'identity_reset_pin').at(-1)!.args).toEqual({ oldPin: '123456', newPin: '5678' });
    expect(fakes.calls.some((c) => c.command === 'identity_set_pin' || c.command === 'identity_unlock')).toBe(false);
  });

  it('a consent answer that is not OK shows the switch off and enabled; the crash opt-in "TRUE" is unchecked', async () => {
    fakes.commands.config_get = () => 'TRUE';
    await mountSettings('?tab=security');
    await until(() => !(view!.container.querySelector('[aria-label="Remote signing"]') as HTMLButtonElement).disabled, 'the consent');
    expect(view!.container.querySelector('[aria-label="Remote signing"]')!.getAttribute('aria-checked')).toBe('false');
    const crash = Array.from(view!.container.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')).at(-1)!;
    await until(() => !crash.disabled, 'the opt-in');
    expect(crash.checked).toBe(false);
  });

  it('a new recovery code is shown once and counts only after its last four typed in lower case: then the program and the backend get it', async () => {
    fakes.commands.ensure_backup_escrow = () => 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-67AB';
    fakes.commands.confirm_backup_recovery = () => null;
    fakes.routes['POST /api/system/backup/recovery'] = () => json(200, {});
    await mountSettings('?tab=security');
    await until(() => !button('Set up recovery code').disabled, 'the recovery state');
    await click(button('Set up recovery code'));
    await until(() => view!.container.querySelector('[data-testid="new-code"]') !== null, 'the code');
    expect(text()).not.toContain('Recovery is set up.');
    expect(fakes.requests.find((r) => r.url.endsWith('/api/system/backup/recovery'))).toBeUndefined();
    expect(fakes.calls.some((c) => c.command === 'confirm_backup_recovery')).toBe(false);
    expect(button("I've saved my recovery code").disabled).toBe(true);
    await typeInto(view!.container.querySelector<HTMLInputElement>('input[aria-label="Last 4 characters"]')!, '67ab');
    await click(button("I've saved my recovery code"));
    await until(() => view!.container.querySelector('[data-testid="new-code"]') === null, 'the code hidden');
    expect(fakes.calls.find((c) => c.command === 'confirm_backup_recovery')!.args).toEqual({ lastCharacters: '67ab' });
    const sent = fakes.fetch.mock.calls.find((c) => String(c[0]).endsWith('/api/system/backup/recovery'))![1] as RequestInit;
    expect(JSON.parse(String(sent.body))).toEqual({ recoveryCode: 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-67AB' });
    expect(text()).not.toContain('67AB');
    expect(text()).toContain('Recovery is set up.');
  });

  it('a restore without a code calls only restore_from_path', async () => {
    fakes.commands['plugin:dialog|open'] = () => '/home/u/backup.zmbr';
    fakes.commands.restore_from_path = () => null;
    await mountSettings('?tab=security');
    await click(button('Restore from a .zmbr file…'));
    await until(() => text().includes('File: /home/u/backup.zmbr'), 'the file');
    await click(button('Restore'));
    await until(() => text().includes('Restore complete.'), 'the restore');
    expect(fakes.calls.filter((c) => c.command.startsWith('restore_')).map((c) => c.command)).toEqual(['restore_from_path']);
  });
});

describe('tabs', () => {
  it('an in-app move to a "?tab=" address selects that tab while the page stays open, the same address again too', async () => {
    await mountSettings('?tab=security');
    const { navigate } = await import('../../shell/router');
    const selected = () => view!.container.querySelector('[role="tab"][aria-selected="true"]')?.textContent ?? '';
    expect(selected()).toContain('Security');
    const cases: [string, string][] = [
      ['/settings?tab=integrations', 'Integrations'],
      ['/settings?tab=mail', 'Mail'],
      ['/settings', 'Profile'],
    ];
    for (const [href, label] of cases) {
      navigate(href);
      await settle(2);
      expect(selected(), href).toContain(label);
    }
    // A tab chosen by hand, then the link to the tab before it again.
    navigate('/settings?tab=integrations');
    await settle(2);
    await click([...view!.container.querySelectorAll('[role="tab"]')].find((t) => t.textContent?.includes('Telegram'))!);
    expect(selected()).toContain('Telegram');
    navigate('/settings?tab=integrations');
    await settle(2);
    expect(selected()).toContain('Integrations');
  });
});
