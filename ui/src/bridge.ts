// The page's one door to the agent and the shell; the message format is fixed in
// docs/bridge.md. No other module touches window.webkit, window.__sorvelEvent or the agent's
// WebSocket, so tests swap the transport for an in-memory one with installBridge. In the
// agent's window the page talks through WebKit's message handler; served by the agent to a
// browser, through one WebSocket on its own origin.

export type ShellMessage =
  | { kind: 'invoke'; cmd: string; args: Record<string, unknown> }
  | { kind: 'shell'; op: string; args: Record<string, unknown> };

/** Sends one message; resolves with the shell's answer ({ok} or {error}, or its JSON text). */
export type Transport = (message: ShellMessage) => Promise<unknown>;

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

export type EventHandler = (payload: unknown) => void;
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

const handlers = new Map<string, Set<EventHandler>>();

function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`[App] handler of "${name}" failed:`, e);
    }
  }
}

/** The shell's message handler (WebKitGTK's script message handler with a reply). */
export const webkitTransport: Transport = (message) => {
  const handler = window.webkit?.messageHandlers?.sorvel;
  if (!handler) return Promise.reject(new Error('The agent bridge is not available'));
  return handler.postMessage(message);
};

/** How often the page tells the agent over its WebSocket that it is still there, unless told. */
export const KEEPALIVE_MS = 20_000;
const KEEPALIVE = JSON.stringify({ kind: 'keepalive' });

/** Said while the page's socket to the agent is away, and the failure of a call made then. */
export const RECONNECTING = 'Reconnecting to the agent…';
/** The agent no longer knows this page's session: it restarted. */
export const RESTARTED = 'The agent was restarted. Open the settings again from the tray icon.';
/** The agent could not be reached for the whole give-up bound: it has ended. */
export const NOT_RUNNING = 'Sorvel Agent is not running. Start it from the Start menu.';
/** The page was opened with no key, or with one that was used or has expired. */
export const LINK_REFUSED = 'This link has been used or is not valid. Open the settings again from the tray icon.';

/**
 * Where the page's bridge stands: `connecting` (first time; calls wait), `connected`,
 * `reconnecting` (calls fail with RECONNECTING), `ended` (calls fail with `endedText()`).
 */
export type BridgeState = 'connecting' | 'connected' | 'reconnecting' | 'ended';

let state: BridgeState = 'connected';
let endedWith = '';
const stateListeners = new Set<(state: BridgeState) => void>();

function setState(next: BridgeState, text = ''): void {
  if (state === next) return;
  state = next;
  endedWith = text;
  for (const listener of [...stateListeners]) listener(next);
}

export function bridgeState(): BridgeState {
  return state;
}

/** Why the bridge ended, when it has. */
export function endedText(): string {
  return endedWith;
}

/** Calls `listener` on every change of the bridge's state; returns the way to stop. */
export function onBridgeState(listener: (state: BridgeState) => void): () => void {
  stateListeners.add(listener);
  return () => stateListeners.delete(listener);
}

interface Pending {
  resolve: (answer: unknown) => void;
  reject: (reason: unknown) => void;
}

export interface SocketOptions {
  /** Where the session lives: the tab's sessionStorage, which belongs to this origin only. */
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  /** The key of the URL that opened the page (its fragment), traded for a session once. */
  key?: string;
  /** Waits before each new attempt after the socket went away; the last one repeats. */
  delays?: readonly number[];
  /** Unreachable this long: the agent that served the page is gone. */
  giveUpMs?: number;
}

export const SESSION_ITEM = 'sorvel_bridge_session';
const KEY_ITEM = 'sorvel_bridge_key';

/**
 * The agent's WebSocket on the page's own origin: the first message presents the key or the
 * session; then messages carry an "id" that their answer repeats, and events arrive as
 * {"event", "payload"}. Opened on the first message; opened again by itself when it goes away.
 */
export function socketTransport(url: string, options: SocketOptions = {}): Transport {
  const storage = options.storage ?? globalThis.sessionStorage;
  const delays = options.delays ?? [250, 500, 1000, 2000, 4000, 5000];
  const giveUpMs = options.giveUpMs ?? 30_000;
  // A fresh key is the user opening the settings anew: it replaces a session kept from before.
  if (options.key) {
    storage?.setItem(KEY_ITEM, options.key);
    storage?.removeItem(SESSION_ITEM);
  }
  let ws: WebSocket | undefined; // the socket that was let in, while it is open
  let started = false;
  let everIn = false;
  let attempt = 0;
  let awaySince: number | undefined;
  let nextId = 1;
  const pending = new Map<number, Pending>();
  let firstWaiters: Pending[] = [];

  const end = (text: string) => {
    for (const waiting of firstWaiters) waiting.reject(text);
    firstWaiters = [];
    setState('ended', text);
  };

  const admitted = (socket: WebSocket, session: string) => {
    storage?.setItem(SESSION_ITEM, session);
    storage?.removeItem(KEY_ITEM);
    ws = socket;
    attempt = 0;
    awaySince = undefined;
    if (everIn) console.info('[App] the agent bridge is back');
    // A fresh socket has no listeners: ask again for every event the page listens to.
    if (everIn)
      for (const event of handlers.keys())
        socket.send(JSON.stringify({ id: nextId++, kind: 'shell', op: 'listen', args: { event } }));
    everIn = true;
    for (const waiting of firstWaiters) waiting.resolve(undefined);
    firstWaiters = [];
    setState('connected');
  };

  const connect = () => {
    const socket = new WebSocket(url);
    let inside = false;
    let refused = false;
    let keepalive: ReturnType<typeof setInterval> | undefined;
    socket.onopen = () => {
      const session = storage?.getItem(SESSION_ITEM);
      const key = storage?.getItem(KEY_ITEM);
      socket.send(JSON.stringify(session ? { kind: 'hello', session } : { kind: 'hello', key: key ?? '' }));
    };
    socket.onmessage = (event: MessageEvent) => {
      if (typeof event.data !== 'string') return;
      let message: unknown;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message === null || typeof message !== 'object') return;
      if (!inside) {
        const hello = (message as { hello?: { session?: unknown; keepAliveMs?: unknown } }).hello;
        if (typeof hello?.session === 'string') {
          inside = true;
          const every =
            typeof hello.keepAliveMs === 'number' && hello.keepAliveMs > 0 ? hello.keepAliveMs : KEEPALIVE_MS;
          keepalive = setInterval(() => socket.send(KEEPALIVE), every);
          admitted(socket, hello.session);
        } else if ('refused' in message) {
          refused = true;
          storage?.removeItem(SESSION_ITEM);
          storage?.removeItem(KEY_ITEM);
          end((message as { refused: unknown }).refused === 'session' ? RESTARTED : LINK_REFUSED);
        }
        return;
      }
      if ('event' in message) {
        const { event: name, payload } = message as { event: unknown; payload: unknown };
        if (typeof name === 'string') dispatch(name, payload);
        return;
      }
      const id = (message as { id?: unknown }).id;
      const waiting = typeof id === 'number' ? pending.get(id) : undefined;
      if (waiting === undefined) return;
      pending.delete(id as number);
      // The text, as from WebKit: decode keeps the settings object's key order either way.
      waiting.resolve(event.data);
    };
    socket.onclose = () => {
      clearInterval(keepalive);
      if (ws === socket) ws = undefined;
      for (const waiting of pending.values()) waiting.reject(RECONNECTING);
      pending.clear();
      if (refused || state === 'ended') return;
      const now = Date.now();
      awaySince ??= now;
      if (now - awaySince >= giveUpMs) return end(NOT_RUNNING);
      for (const waiting of firstWaiters) waiting.reject(RECONNECTING);
      firstWaiters = [];
      setState('reconnecting');
      setTimeout(connect, delays[Math.min(attempt++, delays.length - 1)]);
    };
  };

  return async (message) => {
    if (!started) {
      started = true;
      setState('connecting');
      connect();
    }
    if (state === 'ended') throw endedWith;
    if (!ws) {
      if (state !== 'connecting') throw RECONNECTING;
      await new Promise((resolve, reject) => firstWaiters.push({ resolve, reject }));
    }
    const socket = ws;
    if (!socket || socket.readyState !== WebSocket.OPEN) throw RECONNECTING;
    const id = nextId++;
    const answer = new Promise<unknown>((resolve, reject) => pending.set(id, { resolve, reject }));
    socket.send(JSON.stringify({ id, ...message }));
    return answer;
  };
}

/** The key of the URL that opened the page, taken out of the address bar. */
function takeKey(): string | undefined {
  const match = /^#key=([0-9a-f]{64})$/.exec(location.hash);
  if (!match) return undefined;
  history.replaceState(null, '', location.pathname + location.search);
  return match[1];
}

let socketInUse = false;
let pageSocket: Transport | undefined;

// A new "Open settings" address in this same tab changes only the fragment, which loads nothing:
// load the page again, so that it takes the new key.
if (typeof window !== 'undefined')
  window.addEventListener('hashchange', () => {
    if (socketInUse && location.hash.startsWith('#key=')) location.reload();
  });

/** WebKit's handler in the agent's window; else the agent's WebSocket on this page's origin. */
const defaultTransport: Transport = (message) => {
  if (window.webkit?.messageHandlers?.sorvel) return webkitTransport(message);
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return webkitTransport(message);
  socketInUse = true;
  pageSocket ??= socketTransport(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/bridge`, {
    key: takeKey(),
  });
  return pageSocket(message);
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
  state = 'connected';
  endedWith = '';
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
