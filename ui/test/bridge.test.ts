import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  autostart,
  http,
  installBridge,
  invoke,
  listen,
  openLink,
  platform,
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
