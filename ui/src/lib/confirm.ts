// Asks the user to confirm: the native OK/Cancel dialog inside the desktop window, the browser's own
// confirmation box elsewhere (a page opened in a browser has no native dialogs).
import { inDesktopWindow } from './window';

export async function askConfirm(message: string): Promise<boolean> {
  if (!inDesktopWindow()) return globalThis.confirm(message);
  try {
    const { invoke } = await import('./bridge');
    return (await invoke<unknown>('plugin:dialog|message', { message, okLabel: 'OK', cancelLabel: 'Cancel' })) === true;
  } catch {
    return false;
  }
}
