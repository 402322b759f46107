// The page's one door to the agent and the shell: its API (invoke, listen, http, …) over a
// transport. The message format is fixed in docs/bridge.md. In the agent's window the page talks
// through WebKit's message handler; served by the agent to a browser, through one WebSocket on
// its own origin (socketTransport.ts). No other module touches window.webkit,
// window.__sorvelEvent or that socket, so tests swap the transport for an in-memory one with
// installBridge.

import { dispatch, handlers, type EventHandler, type ShellMessage, type Transport } from './bridgeWire';
import { pageSocketTransport, resetBridgeState } from './socketTransport';

export type { EventHandler, ShellMessage, Transport } from './bridgeWire';
export {
  bridgeState,
  endedText,
  KEEPALIVE_MS,
  LINK_REFUSED,
  NOT_RUNNING,
  onBridgeState,
  RECONNECTING,
  RESTARTED,
  SESSION_ITEM,
  socketTransport,
  type BridgeState,
  type SocketOptions,
} from './socketTransport';

export interface HttpRequest {
  method: string;
  url: string;
  headers?: Record<string, string>;
  body?: string | null;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  headers: Record<string, string>;
  body: string;
}

export type Unlisten = () => Promise<void>;

interface SorvelMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { sorvel?: SorvelMessageHandler } };
    __sorvelEvent?: (name: string, payload: unknown) => void;
  }
}

/** The shell's message handler (WebKitGTK's script message handler with a reply). */
export const webkitTransport: Transport = (message) => {
  const handler = window.webkit?.messageHandlers?.sorvel;
  if (!handler) return Promise.reject(new Error('The agent bridge is not available'));
  return handler.postMessage(message);
};

let socketInUse = false;

/** WebKit's handler in the agent's window; else the agent's WebSocket on this page's origin. */
const defaultTransport: Transport = (message) => {
  if (window.webkit?.messageHandlers?.sorvel) return webkitTransport(message);
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return webkitTransport(message);
  socketInUse = true;
  return pageSocketTransport()(message);
};

let transport: Transport = defaultTransport;

if (typeof window !== 'undefined') window.__sorvelEvent = dispatch;

/**
 * Replaces the transport (tests, the in-page fake agent) and forgets all handlers.
 * Returns the function that delivers an event, as the shell does.
 */
export function installBridge(next: Transport): (name: string, payload: unknown) => void {
  transport = next;
  socketInUse = false;
  handlers.clear();
  resetBridgeState();
  window.__sorvelEvent = dispatch;
  return dispatch;
}

function decode(raw: unknown): unknown {
  const answer: unknown = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (answer !== null && typeof answer === 'object') {
    // Shell errors reach callers as the plain error text.
    if ('error' in answer) throw String((answer as { error: unknown }).error);
    if ('ok' in answer) return (answer as { ok: unknown }).ok;
  }
  throw new Error('Malformed answer from the agent bridge');
}

async function send(message: ShellMessage): Promise<unknown> {
  return decode(await transport(message));
}

/** Invokes an agent command; rejects with the agent's error text (a string). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send({ kind: 'invoke', cmd, args }) as Promise<T>;
}

function shell<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return send({ kind: 'shell', op, args }) as Promise<T>;
}

/** Subscribes to an agent event; the shell is asked to deliver it on the first handler. */
export async function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  let set = handlers.get(event);
  const first = set === undefined;
  if (set === undefined) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  if (first) {
    try {
      await shell('listen', { event });
    } catch (e) {
      set.delete(handler);
      if (set.size === 0) handlers.delete(event);
      throw e;
    }
  }
  return () => unlisten(event, handler);
}

/** Removes a handler; the shell stops delivering the event when none is left. */
export async function unlisten(event: string, handler: EventHandler): Promise<void> {
  const set = handlers.get(event);
  if (!set || !set.delete(handler)) return;
  if (set.size === 0) {
    handlers.delete(event);
    await shell('unlisten', { event });
  }
}

/** An HTTP request made by the shell (limited to its URL scope). Any status resolves. */
export function http(request: HttpRequest): Promise<HttpResponse> {
  return shell<HttpResponse>('http', {
    method: request.method,
    url: request.url,
    headers: request.headers ?? {},
    body: request.body ?? null,
  });
}

export function platform(): Promise<string> {
  return shell<string>('platform');
}

/** The agent's version: the page's source holds none. */
export function agentVersion(): Promise<string> {
  return shell<string>('version');
}

/** Opens a link the agent allows: with the system's handler, or in this browser. */
export async function openLink(url: string): Promise<void> {
  await shell('open_link', { url });
  // In a browser the agent checks the link and the browser opens it.
  if (socketInUse) window.open(url, '_blank', 'noopener,noreferrer');
}

export async function startDragging(): Promise<void> {
  await shell('start_dragging');
}

export async function toggleMaximize(): Promise<void> {
  await shell('toggle_maximize');
}

export const autostart = {
  async enable(): Promise<void> {
    await shell('autostart_enable');
  },
  async disable(): Promise<void> {
    await shell('autostart_disable');
  },
  isEnabled(): Promise<boolean> {
    return shell<boolean>('autostart_is_enabled');
  },
};
