// The frameless window's own strip: a press in a drag area asks the native window to start a move; a
// double click toggles maximize. Buttons and other controls inside a drag area keep their own clicks.

// The command bridge is loaded on first use.
const invoke = async (command: string) => (await import('./bridge')).invoke(command);

export const DRAG_ATTRIBUTE = 'data-zembra-drag-region';

interface NativeHost {
  postMessage(message: unknown): void;
}

function nativeHost(): NativeHost | undefined {
  const w = globalThis as unknown as { webkit?: { messageHandlers?: { zembra?: NativeHost } } };
  return w.webkit?.messageHandlers?.zembra;
}

/** True inside the program's own window (its script-message host is present), false in a browser. */
export function inDesktopWindow(): boolean {
  return nativeHost() !== undefined;
}

export const NO_DRAG_ATTRIBUTE = 'data-zembra-no-drag';

function inDragArea(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest(`button, a, input, select, textarea, [role="button"], [${NO_DRAG_ATTRIBUTE}]`)) return false;
  return target.closest(`[${DRAG_ATTRIBUTE}]`) !== null;
}

/** Installs the drag-area handling once per page; returns a function that removes it. */
export function installDragAreas(doc: Document = document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !inDragArea(e.target)) return;
    if (e.detail === 2) {
      invoke('plugin:window|toggle_maximize').catch(() => undefined);
      return;
    }
    nativeHost()?.postMessage({ kind: 'start-move' });
  };
  doc.addEventListener('mousedown', onMouseDown);
  return () => doc.removeEventListener('mousedown', onMouseDown);
}

export const minimizeWindow = () => invoke('plugin:window|minimize');
export const toggleMaximizeWindow = () => invoke('plugin:window|toggle_maximize');
export const closeWindow = () => invoke('plugin:window|close');
