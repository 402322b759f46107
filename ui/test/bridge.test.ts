import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  autostart,
  http,
  installBridge,
  invoke,
  listen,
  openLink,
  platform,
  bridgeState,
  LINK_REFUSED,
  RECONNECTING,
  NOT_RUNNING,
  RESTARTED,
  SESSION_ITEM,
  socketTransport,
  startDragging,
  toggleMaximize,
  unlisten,
  webkitTransport,
  type ShellMessage,
} from '../src/bridge';

function recordingTransport(answer: (m: ShellMessage) => unknown = () => ({ ok: null })) {
  const sent: ShellMessage[] = [];
  const deliver = installBridge(async (m) => {
    sent.push(m);
    return answer(m);
  });
  return { sent, deliver };
}

afterEach(() => {
  delete window.webkit;
});

describe('answers', () => {
  it.each<[unknown, 'resolves' | 'rejects', unknown]>([
    [{ ok: { a: 1 } }, 'resolves', { a: 1 }],
    [{ ok: null }, 'resolves', null],
    ['{"ok":[1,2]}', 'resolves', [1, 2]],
    [{ error: 'channel closed' }, 'rejects', 'channel closed'],
    ['{"error":"Login failed"}', 'rejects', 'Login failed'],
  ])('%j %s with %j', async (answer, outcome, value) => {
    recordingTransport(() => answer);
    if (outcome === 'resolves') await expect(invoke('x')).resolves.toEqual(value);
    else await expect(invoke('x')).rejects.toBe(value);
  });

  it('rejects a malformed answer with a page error', async () => {
    recordingTransport(() => ({ neither: 1 }));
    await expect(invoke('x')).rejects.toBeInstanceOf(Error);
  });
});

describe('messages', () => {
  it('encodes commands and shell operations as the shell expects', async () => {
    const { sent } = recordingTransport((m) =>
      m.kind === 'shell' && m.op === 'platform'
        ? { ok: 'windows' }
        : m.kind === 'shell' && m.op === 'autostart_is_enabled'
          ? { ok: true }
          : { ok: null },
    );
    await invoke('connect_obs', { host: 'h', port: 1, password: 'p' });
    await invoke('get_settings');
    expect(await platform()).toBe('windows');
    await openLink('https://example.com/x');
    await startDragging();
    await toggleMaximize();
    await autostart.enable();
    await autostart.disable();
    expect(await autostart.isEnabled()).toBe(true);
    await http({ method: 'GET', url: 'http://localhost:8080/user/profile' });
    expect(sent).toEqual([
      { kind: 'invoke', cmd: 'connect_obs', args: { host: 'h', port: 1, password: 'p' } },
      { kind: 'invoke', cmd: 'get_settings', args: {} },
      { kind: 'shell', op: 'platform', args: {} },
      { kind: 'shell', op: 'open_link', args: { url: 'https://example.com/x' } },
      { kind: 'shell', op: 'start_dragging', args: {} },
      { kind: 'shell', op: 'toggle_maximize', args: {} },
      { kind: 'shell', op: 'autostart_enable', args: {} },
      { kind: 'shell', op: 'autostart_disable', args: {} },
      { kind: 'shell', op: 'autostart_is_enabled', args: {} },
      {
        kind: 'shell',
        op: 'http',
        args: { method: 'GET', url: 'http://localhost:8080/user/profile', headers: {}, body: null },
      },
    ]);
  });
});

describe('events', () => {
  it('asks the shell once per event name and delivers to every handler', async () => {
    const { sent } = recordingTransport();
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await listen('status-update', a);
    await listen('status-update', b);
    window.__sorvelEvent?.('status-update', { obsConnected: true });
    window.__sorvelEvent?.('other', 1);
    expect(a).toHaveBeenCalledWith({ obsConnected: true });
    expect(b).toHaveBeenCalledTimes(1);

    await stopA();
    window.__sorvelEvent?.('status-update', 2);
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenLastCalledWith(2);
    await unlisten('status-update', b);
    expect(sent.map((m) => (m.kind === 'shell' ? `${m.op} ${String(m.args.event)}` : ''))).toEqual([
      'listen status-update',
      'unlisten status-update',
    ]);
  });

  it('keeps delivering to the others when one handler throws', async () => {
    recordingTransport();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const good = vi.fn();
    await listen('e', () => {
      throw new Error('boom');
    });
    await listen('e', good);
    window.__sorvelEvent?.('e', 1);
    expect(good).toHaveBeenCalledWith(1);
    expect(error).toHaveBeenCalled();
  });

  it('forgets a handler whose subscription the shell refused', async () => {
    const { deliver } = recordingTransport((m) =>
      m.kind === 'shell' && m.op === 'listen' ? { error: 'not allowed: listen' } : { ok: null },
    );
    const handler = vi.fn();
    await expect(listen('e', handler)).rejects.toBe('not allowed: listen');
    deliver('e', 1);
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('webkit transport', () => {
  it('posts to the sorvel message handler', async () => {
    const postMessage = vi.fn(async () => ({ ok: 'macos' }));
    window.webkit = { messageHandlers: { sorvel: { postMessage } } };
    installBridge(webkitTransport);
    expect(await platform()).toBe('macos');
    expect(postMessage).toHaveBeenCalledWith({ kind: 'shell', op: 'platform', args: {} });
  });

  it('fails as a page error when the page runs outside the agent', async () => {
    installBridge(webkitTransport);
    await expect(invoke('get_settings')).rejects.toBeInstanceOf(Error);
  });
});

// A WebSocket double: records what the page sends; the test plays the agent.
class FakeSocket {
  static all: FakeSocket[] = [];
  static get last(): FakeSocket | undefined {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }
  static readonly OPEN = 1;
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
  sentJson() {
    return this.sent.map((t) => JSON.parse(t));
  }
}

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

const KEY = 'a'.repeat(64);
const SESSION = 'b'.repeat(64);

describe('socket transport', () => {
  let storage = memoryStorage();

  function install(options: Parameters<typeof socketTransport>[1] = {}) {
    vi.stubGlobal('WebSocket', FakeSocket);
    storage = memoryStorage();
    installBridge(socketTransport('ws://127.0.0.1:1234/bridge', { storage, key: KEY, delays: [0], ...options }));
  }
  // The next socket opens and is let in with SESSION.
  async function letIn(expectHello: object) {
    await vi.waitFor(() => expect(FakeSocket.last?.onopen).toBeTruthy());
    const ws = FakeSocket.last!;
    ws.open();
    expect(ws.sentJson()[0]).toEqual(expectHello);
    ws.receive({ hello: { session: SESSION } });
    ws.sent = [];
    return ws;
  }
  async function connected() {
    install();
    const calls = [invoke('get_settings'), platform()];
    const ws = await letIn({ kind: 'hello', key: KEY });
    await vi.waitFor(() => expect(ws.sent).toHaveLength(2));
    return { ws, calls };
  }

  afterEach(() => {
    FakeSocket.all = [];
    vi.unstubAllGlobals();
  });

  it('presents the key once, keeps the session for this origin, and then numbers each message', async () => {
    const { ws, calls } = await connected();
    expect(ws.url).toBe('ws://127.0.0.1:1234/bridge');
    expect(storage.items.get(SESSION_ITEM)).toBe(SESSION);
    expect([...storage.items.values()]).not.toContain(KEY);
    expect(ws.sentJson()).toEqual([
      { id: 1, kind: 'invoke', cmd: 'get_settings', args: {} },
      { id: 2, kind: 'shell', op: 'platform', args: {} },
    ]);
    ws.receive('{"id":2,"ok":"linux"}');
    ws.receive('{"id":1,"ok":{"obsPort":4455,"obsHost":"h"}}');
    expect(await calls[1]).toBe('linux');
    expect(Object.keys((await calls[0]) as object)).toEqual(['obsPort', 'obsHost']);
  });

  it('says so while away, fails calls with that text, and comes back with its session and its listeners', async () => {
    const { ws, calls } = await connected();
    ws.receive({ id: 1, ok: null });
    ws.receive({ id: 2, ok: 'linux' });
    await Promise.all(calls);
    ws.sent = [];
    const seen: unknown[] = [];
    const listening = listen('status-update', (p) => seen.push(p));
    await vi.waitFor(() => expect(ws.sent).toHaveLength(1));
    ws.receive({ id: 3, ok: null });
    await listening;
    ws.receive({ event: 'status-update', payload: { relayConnected: true } });
    expect(seen).toEqual([{ relayConnected: true }]);

    const waiting = invoke('login', { email: 'a', password: 'b' });
    await vi.waitFor(() => expect(ws.sent).toHaveLength(2));
    ws.close();
    await expect(waiting).rejects.toBe(RECONNECTING);
    expect(bridgeState()).toBe('reconnecting');
    await expect(invoke('get_settings')).rejects.toBe(RECONNECTING);

    // The next attempt presents the session, not the used key, and listens again.
    await vi.waitFor(() => expect(FakeSocket.all).toHaveLength(2));
    const back = FakeSocket.last!;
    back.open();
    expect(back.sentJson()).toEqual([{ kind: 'hello', session: SESSION }]);
    back.receive({ hello: { session: SESSION } });
    expect(bridgeState()).toBe('connected');
    expect(back.sentJson()[1]).toMatchObject({ kind: 'shell', op: 'listen', args: { event: 'status-update' } });
    back.receive({ event: 'status-update', payload: { relayConnected: false } });
    expect(seen).toEqual([{ relayConnected: true }, { relayConnected: false }]);
    const answer = invoke('get_settings');
    await vi.waitFor(() => expect(back.sent).toHaveLength(3));
    back.receive({ id: back.sentJson()[2].id, ok: 7 });
    expect(await answer).toBe(7);
  });

  it('tells a restarted agent (session unknown) and a used link apart, and stops trying', async () => {
    const cases = [
      { stored: SESSION, hello: { kind: 'hello', session: SESSION }, refused: 'session', text: RESTARTED },
      { stored: undefined, hello: { kind: 'hello', key: KEY }, refused: 'key', text: LINK_REFUSED },
    ];
    for (const c of cases) {
      install();
      if (c.stored) storage.setItem(SESSION_ITEM, c.stored);
      const call = invoke('get_settings');
      await vi.waitFor(() => expect(FakeSocket.last?.onopen).toBeTruthy());
      const ws = FakeSocket.last!;
      ws.open();
      expect(ws.sentJson()).toEqual([c.hello]);
      ws.receive({ refused: c.refused });
      ws.close();
      await expect(call).rejects.toBe(c.text);
      expect(bridgeState()).toBe('ended');
      await expect(invoke('get_settings')).rejects.toBe(c.text);
      expect(storage.items.has(SESSION_ITEM)).toBe(false);
      const sockets = FakeSocket.all.length;
      await new Promise((r) => setTimeout(r, 20));
      expect(FakeSocket.all).toHaveLength(sockets);
      FakeSocket.all = [];
    }
  });

  it('takes a fresh key over a session kept from before', async () => {
    vi.stubGlobal('WebSocket', FakeSocket);
    storage = memoryStorage();
    storage.setItem(SESSION_ITEM, 'c'.repeat(64));
    installBridge(socketTransport('ws://127.0.0.1:1234/bridge', { storage, key: KEY, delays: [0] }));
    const call = invoke('get_settings');
    await letIn({ kind: 'hello', key: KEY });
    expect(storage.items.get(SESSION_ITEM)).toBe(SESSION);
    FakeSocket.last!.receive({ id: 1, ok: null });
    await call;
  });

  it('gives up on an agent it cannot reach for longer than its bound', async () => {
    install({ giveUpMs: 30 });
    const call = invoke('get_settings');
    await vi.waitFor(() => expect(FakeSocket.last?.onclose).toBeTruthy());
    FakeSocket.last!.close();
    await expect(call).rejects.toBe(RECONNECTING);
    expect(bridgeState()).toBe('reconnecting');
    await vi.waitFor(
      () => {
        const ws = FakeSocket.last!;
        if (ws.readyState !== 3) ws.close();
        expect(bridgeState()).toBe('ended');
      },
      { timeout: 2000, interval: 5 },
    );
    await expect(invoke('get_settings')).rejects.toBe(NOT_RUNNING);
  });
});
