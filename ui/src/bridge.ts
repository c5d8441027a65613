/*
 * The page <-> native wire protocol. The native shell implements the other
 * end of exactly this; BRIDGE.md describes it for that side.
 *
 * Call (page -> native):
 *   window.webkit.messageHandlers.quarro.postMessage(text)
 *   text = JSON {"id": "<random id>", "cmd": "<command>", "args": {...}}
 *
 * Answer (native -> page), exactly once per call, by evaluating:
 *   window.__quarro.resolve(id, ok, value)
 *   ok true: value is the command's JSON result (null for none);
 *   ok false: value is the native error text, a string, passed to the caller
 *   unchanged as the rejection.
 *
 * Channel message (native -> page), any number of times:
 *   window.__quarro.channel(channelId, message)
 *   A channel id is a positive integer that the page allocated and sent as an
 *   argument ("handler" of "plugin:event|listen", "onEvent" of
 *   "plugin:updater|download_and_install").
 *
 * Events: "plugin:event|listen" {event, handler} answers an event id; each
 * emit arrives on the handler's channel as {event, id, payload}.
 * "plugin:event|unlisten" {event, eventId} ends it. While the page listens to
 * WINDOW_CLOSE_REQUESTED the shell does not close the window on a close
 * request but emits that event instead; the page then hides or destroys it.
 */

export const WINDOW_CLOSE_REQUESTED = 'window-close-requested';

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

interface NativePort {
  postMessage(text: string): void;
}

declare global {
  interface Window {
    __quarro?: {
      resolve(id: string, ok: boolean, value: unknown): void;
      channel(channelId: number, message: unknown): void;
    };
    webkit?: { messageHandlers?: { quarro?: NativePort } };
  }
}

const pending = new Map<string, Pending>();
const channels = new Map<number, (message: unknown) => void>();
let nextChannel = 1;

function randomId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function port(): NativePort {
  const p = window.webkit?.messageHandlers?.quarro;
  if (!p) throw new Error('native bridge is not available');
  return p;
}

function install() {
  if (typeof window === 'undefined' || window.__quarro) return;
  window.__quarro = {
    resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    channel(channelId, message) {
      channels.get(channelId)?.(message);
    },
  };
}

install();

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const id = randomId();
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      port().postMessage(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

export interface Channel {
  id: number;
  close(): void;
}

export function openChannel(onMessage: (message: unknown) => void): Channel {
  const id = nextChannel++;
  channels.set(id, onMessage);
  return { id, close: () => channels.delete(id) };
}

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

// Resolves to a function that ends the subscription.
export async function listen<T = unknown>(event: string, handler: (e: EventMessage<T>) => void): Promise<() => Promise<void>> {
  const channel = openChannel((m) => handler(m as EventMessage<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, handler: channel.id });
  } catch (e) {
    channel.close();
    throw e;
  }
  return async () => {
    channel.close();
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}
