import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  autostart,
  http,
  installBridge,
  invoke,
  listen,
  openLink,
  platform,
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
  static last: FakeSocket | undefined;
  static readonly OPEN = 1;
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.last = this;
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
}

describe('socket transport', () => {
  async function connected() {
    vi.stubGlobal('WebSocket', FakeSocket);
    installBridge(socketTransport('ws://127.0.0.1:1234/bridge'));
    const calls = [invoke('get_settings'), platform()];
    await vi.waitFor(() => expect(FakeSocket.last).toBeDefined());
    const ws = FakeSocket.last!;
    ws.open();
    await vi.waitFor(() => expect(ws.sent).toHaveLength(2));
    return { ws, calls };
  }

  afterEach(() => {
    FakeSocket.last = undefined;
    vi.unstubAllGlobals();
  });

  it('numbers each message and matches the answers by their id, in any order', async () => {
    const { ws, calls } = await connected();
    expect(ws.url).toBe('ws://127.0.0.1:1234/bridge');
    expect(ws.sent.map((t) => JSON.parse(t))).toEqual([
      { id: 1, kind: 'invoke', cmd: 'get_settings', args: {} },
      { id: 2, kind: 'shell', op: 'platform', args: {} },
    ]);
    ws.receive('{"id":2,"ok":"linux"}');
    ws.receive('{"id":1,"ok":{"obsPort":4455,"obsHost":"h"}}');
    expect(await calls[1]).toBe('linux');
    expect(Object.keys((await calls[0]) as object)).toEqual(['obsPort', 'obsHost']);
  });

  it('delivers events to their handlers and rejects what is pending when the socket ends', async () => {
    const { ws, calls } = await connected();
    ws.receive({ id: 1, ok: null });
    ws.receive({ id: 2, ok: 'linux' });
    await Promise.all(calls);
    const seen: unknown[] = [];
    const listening = listen('status-update', (p) => seen.push(p));
    await vi.waitFor(() => expect(ws.sent).toHaveLength(3));
    ws.receive({ id: 3, ok: null });
    await listening;
    ws.receive({ event: 'status-update', payload: { relayConnected: true } });
    expect(seen).toEqual([{ relayConnected: true }]);

    const waiting = invoke('login', { email: 'a', password: 'b' });
    await vi.waitFor(() => expect(ws.sent).toHaveLength(4));
    ws.close();
    await expect(waiting).rejects.toBeInstanceOf(Error);
    await expect(invoke('get_settings')).rejects.toBeInstanceOf(Error);
  });
});
