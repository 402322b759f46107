// The page's bridge in a browser tab: one WebSocket to the agent that served the page, on the
// page's own origin (docs/bridge.md, "The page in the user's browser"). It trades the key of the
// URL for a session, keeps it in the tab's sessionStorage, says it is there, and opens itself
// again when it goes away.
import { dispatch, handlers, type Transport } from './bridgeWire';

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

/** The state a fresh transport starts in, without telling anyone (tests, the in-page agent). */
export function resetBridgeState(): void {
  state = 'connected';
  endedWith = '';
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

/**
 * The socket of the page the agent served to this tab, opened on first use. A new "Open
 * settings" address in this same tab changes only the fragment, which loads nothing: the page
 * loads again, so that it takes the new key.
 */
export function pageSocketTransport(): Transport {
  if (!pageSocket) {
    pageSocket = socketTransport(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/bridge`, {
      key: takeKey(),
    });
    window.addEventListener('hashchange', () => {
      if (location.hash.startsWith('#key=')) location.reload();
    });
  }
  return pageSocket;
}

let pageSocket: Transport | undefined;
