import { createSignal, onCleanup } from 'solid-js';
import { useNavigate, type NavigateOptions } from '@solidjs/router';

export const prefersReducedMotion = () =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

export interface OpenState {
  isOpen: () => boolean;
  open: () => void;
  close: () => void;
  setIsOpen: (v: boolean) => void;
}

export function createOpenState(initial = false): OpenState {
  const [isOpen, setIsOpen] = createSignal(initial);
  return { isOpen, setIsOpen, open: () => setIsOpen(true), close: () => setIsOpen(false) };
}

export type TransitionClass = 'go-in' | 'go-out' | 'slide-to-right';

export function navigateWithTransition(className?: TransitionClass) {
  const navigate = useNavigate();
  return async (to: string, options?: Partial<NavigateOptions>) => {
    const root = document.documentElement;
    if (className) root.classList.add(className);
    try {
      if (typeof document.startViewTransition !== 'function' || prefersReducedMotion()) {
        navigate(to, options);
        return;
      }
      const transition = document.startViewTransition(async () => {
        navigate(to, options);
        await new Promise((r) => setTimeout(r, 0));
      });
      await transition.finished.catch(() => {});
    } finally {
      if (className) root.classList.remove(className);
    }
  };
}

function isEditable(target: EventTarget | null) {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

// Calls `action` (which focuses the page's main field) on a key press that is
// meant as typing, so that typing or pasting anywhere lands in that field.
export function focusOnTypeAnywhere(action: () => void) {
  let plainKeySincePointer = false;
  const onPointer = () => {
    plainKeySincePointer = false;
  };
  const onKey = (e: KeyboardEvent) => {
    const plain = !e.metaKey && !e.altKey && !e.ctrlKey;
    const hadPlainKey = plainKeySincePointer;
    if (plain) plainKeySincePointer = true;
    if (e.repeat || e.altKey) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'c') return;
    if (isEditable(e.target)) return;
    if (e.key === ' ' && hadPlainKey) return;
    if (e.key.length !== 1 && e.key !== 'Backspace' && e.key !== 'Delete') return;
    action();
  };
  document.addEventListener('keydown', onKey);
  document.addEventListener('pointerdown', onPointer);
  onCleanup(() => {
    document.removeEventListener('keydown', onKey);
    document.removeEventListener('pointerdown', onPointer);
  });
}

export function onClickOutside(element: () => Element | undefined, action: () => void) {
  let pressedOutside = false;
  const outside = (e: Event) => {
    const el = element();
    return !!el && !(e.target instanceof Node && el.contains(e.target));
  };
  const onDown = (e: MouseEvent) => {
    pressedOutside = outside(e);
  };
  const onUp = (e: MouseEvent) => {
    if (pressedOutside && outside(e)) action();
    pressedOutside = false;
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') action();
  };
  document.addEventListener('mousedown', onDown);
  document.addEventListener('mouseup', onUp);
  document.addEventListener('keydown', onKey);
  onCleanup(() => {
    document.removeEventListener('mousedown', onDown);
    document.removeEventListener('mouseup', onUp);
    document.removeEventListener('keydown', onKey);
  });
}
