// An in-memory agent and service behind the page's bridge: it speaks the same messages as
// the shell (docs/bridge.md), records every call and answers from tables the tests set.
import { installBridge, type HttpRequest, type HttpResponse, type ShellMessage } from '../src/bridge';
import { DEFAULT_SETTINGS, type AgentSettings } from '../src/model';

export interface Call {
  kind: 'invoke' | 'shell';
  name: string;
  args: Record<string, unknown>;
}

/** A command handler: returns the answer value, or throws a string (the agent's error text). */
export type CommandHandler = (args: Record<string, unknown>) => unknown;

/** A service route: answers a request, or throws a string (a transport failure). */
export type Route = (request: HttpRequest) => HttpResponse | Promise<HttpResponse>;

export function json(status: number, value?: unknown): HttpResponse {
  return {
    status,
    statusText: '',
    headers: { 'content-type': 'application/json' },
    body: value === undefined ? '' : JSON.stringify(value),
  };
}

function originOf(url: string): string | null {
  try {
    const parsed = new URL(url);
    return parsed.username || parsed.password ? null : parsed.origin;
  } catch {
    return null;
  }
}

function inScope(url: string, backendUrl: string): boolean {
  // Only a relay address ("ws://", "wss://") names a service origin.
  const service = /^wss?:\/\//.test(backendUrl) ? originOf(backendUrl.replace(/^ws/, 'http')) : null;
  const origin = originOf(url);
  return origin !== null && (origin === 'https://api.sorvel.com' || origin === service);
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeAgent {
  settings: AgentSettings = { ...DEFAULT_SETTINGS, sorvelBackendUrl: 'ws://localhost:8080' };
  calls: Call[] = [];
  requests: HttpRequest[] = [];
  listened = new Set<string>();
  platformName = 'linux';
  version = '4.5.6';
  keyringAvailable = true;
  /** Whether start at login is on, as the shell says. */
  autostart = false;
  /** The remote control's switches, and get_activity's answer as the agent would give it. */
  remote: Record<string, unknown> = {
    paused: false,
    profile: 'full',
    protectStreamKey: false,
    protectFiles: false,
    protectCaptures: false,
  };
  activity: unknown = { counts: {}, entries: [], lastFiveMinutes: 0, total: 0 };
  /** find_obs's answer: what obs-websocket's settings file on this computer holds. */
  foundObs: unknown = { found: false };
  /** Overrides of the built-in commands. */
  commands: Record<string, CommandHandler> = {};
  /** Overrides of the shell operations. */
  ops: Record<string, CommandHandler> = {};
  /** Service routes by "METHOD /path" (the path after the REST base). */
  routes: Record<string, Route> = {};
  private deliver: (name: string, payload: unknown) => void;

  constructor() {
    this.deliver = installBridge((message) => this.handle(message));
  }

  /** Emits an agent event; like the shell, only events the page listens to arrive. */
  emit(name: string, payload: unknown): void {
    if (this.listened.has(name)) this.deliver(name, payload);
  }

  invoked(name: string): Call[] {
    return this.calls.filter((c) => c.kind === 'invoke' && c.name === name);
  }

  shellCalls(name: string): Call[] {
    return this.calls.filter((c) => c.kind === 'shell' && c.name === name);
  }

  requestsTo(method: string, pathPrefix: string): HttpRequest[] {
    return this.requests.filter((r) => r.method === method && new URL(r.url).pathname.startsWith(pathPrefix));
  }

  private async handle(message: ShellMessage): Promise<unknown> {
    const name = message.kind === 'invoke' ? message.cmd : message.op;
    this.calls.push({ kind: message.kind, name, args: message.args });
    try {
      const value =
        message.kind === 'invoke' ? await this.command(name, message.args) : await this.shell(name, message.args);
      // Answers travel as JSON text, as they would from the shell.
      return JSON.stringify({ ok: value ?? null });
    } catch (e) {
      return { error: String(e) };
    }
  }

  private command(name: string, args: Record<string, unknown>): unknown {
    const override = this.commands[name];
    if (override) return override(args);
    switch (name) {
      case 'get_settings':
        return { ...this.settings };
      case 'save_settings':
        this.settings = { ...(args.settings as AgentSettings) };
        return null;
      case 'has_pending_sign_in_link':
        return false;
      case 'keyring_status':
        return { available: this.keyringAvailable };
      case 'pending_sign_in_link':
        return null;
      case 'connect_obs': {
        const port = args.port;
        if (typeof port !== 'number' || !Number.isInteger(port) || port < 0 || port > 65535) {
          throw 'invalid type for argument "port"';
        }
        return null;
      }
      case 'disconnect_obs':
      case 'disconnect_all':
      case 'logout':
      case 'resize_window':
      case 'accept_sign_in_link':
      case 'reject_sign_in_link':
      case 'refresh_session':
      case 'connect_relay':
        return null;
      case 'login':
        return { accessToken: 'access-1', refreshToken: 'refresh-1' };
      case 'get_remote_control':
        return { ...this.remote };
      case 'set_remote_control':
        this.remote = { ...this.remote, ...args };
        return { ...this.remote };
      case 'get_activity':
        return this.activity;
      case 'find_obs':
        return this.foundObs;
      default:
        throw `unknown command ${name}`;
    }
  }

  private shell(op: string, args: Record<string, unknown>): unknown {
    const override = this.ops[op];
    if (override) return override(args);
    switch (op) {
      case 'listen':
        this.listened.add(String(args.event));
        return null;
      case 'unlisten':
        this.listened.delete(String(args.event));
        return null;
      case 'platform':
        return this.platformName;
      case 'version':
        return this.version;
      case 'http':
        return this.http(args as unknown as HttpRequest);
      case 'open_link':
      case 'start_dragging':
      case 'toggle_maximize':
      case 'autostart_enable':
        this.autostart = true;
        return null;
      case 'autostart_disable':
        this.autostart = false;
        return null;
      case 'autostart_is_enabled':
        return this.autostart;
      default:
        throw `not allowed: ${op}`;
    }
  }

  private async http(request: HttpRequest): Promise<HttpResponse> {
    // The shell's URL scope: the production origin and the configured service's; refused before
    // anything is sent.
    if (!inScope(request.url, this.settings.sorvelBackendUrl)) {
      throw `url not allowed on the configured scope: ${request.url}`;
    }
    this.requests.push(request);
    const url = new URL(request.url);
    const route = this.routes[`${request.method} ${url.pathname}`] ?? this.prefixRoute(request.method, url.pathname);
    if (!route) return json(404, { message: 'no such route' });
    return route(request);
  }

  private prefixRoute(method: string, path: string): Route | undefined {
    // "DELETE /user/obs-agent/whitelist/*" serves every id below that path.
    for (const [key, route] of Object.entries(this.routes)) {
      const [m, p] = key.split(' ');
      if (m === method && p?.endsWith('/*') && path.startsWith(p.slice(0, -1))) return route;
    }
    return undefined;
  }
}

/** The full set of routes of a signed-in user with empty lists. */
export function serviceRoutes(agent: FakeAgent, profile: Record<string, unknown> = { username: 'demo' }): void {
  agent.routes['GET /user/profile'] = () => json(200, { data: profile });
  agent.routes['GET /user/obs-agent/whitelist'] = () => json(200, { data: [] });
  agent.routes['GET /user/profile/streaming/targets'] = () => json(200, { data: [] });
}
