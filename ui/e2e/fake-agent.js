// An in-page stand-in for the agent and its shell, installed before the page's script runs.
// It answers window.webkit.messageHandlers.sorvel.postMessage as docs/bridge.md describes:
// the session commands call the local service's REST endpoints for real, the `http` shell
// operation is a real request limited to the shell's URL scope, and the rest keeps state in
// memory. Requests go out through window.__agentFetch, which the test runs outside the page, as
// the shell does: the page's content security policy allows it no connections of its own.
// window.__fakeAgent lets the test read that state, emit events and open sign-in links.
// Used as a Playwright init script: fakeAgent(config) runs in the page.
export function fakeAgent(config) {
  const state = {
    settings: {
      obsHost: 'localhost',
      obsPort: 4455,
      obsPassword: '',
      sorvelBackendUrl: config.backendUrl,
      accessToken: '',
      refreshToken: '',
      launchOnStartup: false,
      ...config.settings,
    },
    settingsHeld: config.holdSettings === true,
    releaseSettings: null,
    quitAsked: false,
    // What the shell says of a tray host when the page listens ("tray-host" is a state); null:
    // nothing, as on a shell that does not know.
    trayHost: config.trayHost ?? null,
    listened: [],
    calls: [],
    relayUpsPending: 0, // relay connections announced as connecting and not yet as connected
    windowSize: { width: 504, height: 816 },
    autostart: false,
    // null, or { account: { username, email } | null } once the agent has checked it.
    pendingSignInLink: null,
    // Set by the test: the agent's failure texts for a save it cannot store, and for a refresh
    // whose request cannot reach the service.
    saveFailure: null,
    refreshFailure: null,
    // Set by the test: the shell's failure text for every page request (the service is down).
    httpFailure: null,
    remote: { paused: false, profile: 'full', protectStreamKey: false, protectFiles: false, protectCaptures: false },
    // What the next connect_obs ends in, as an "obs-link" payload without the address; null: it
    // stays connecting.
    obsOutcome: null,
    // As the agent keeps it: newest first, never any request data. The test may put more in.
    activity: { counts: {}, entries: [], lastFiveMinutes: 0, total: 0 },
  };
  // The shell's URL scope: the production origin and the configured service's.
  const originOf = (url) => {
    try {
      const parsed = new URL(url);
      return parsed.username || parsed.password ? null : parsed.origin;
    } catch {
      return null;
    }
  };
  const inScope = (url) => {
    const origin = originOf(url);
    const backend = state.settings.sorvelBackendUrl;
    // Only a relay address ("ws://", "wss://") names a service origin.
    const service = /^wss?:\/\//.test(backend) ? originOf(backend.replace(/^ws/, 'http')) : null;
    return origin !== null && (origin === 'https://api.sorvel.com' || origin === service);
  };
  const openScope = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;

  const emit = (name, payload) => {
    if (state.listened.includes(name)) setTimeout(() => window.__sorvelEvent?.(name, payload), 0);
  };
  const status = (obsConnected, relayConnected) => emit('status-update', { obsConnected, relayConnected });
  // As the relay client does when it is told to connect, and its status reaches the page.
  const relayUp = () => {
    state.relayUpsPending += 1;
    emit('relay-link', { state: 'connecting' });
    setTimeout(() => {
      emit('relay-link', { state: 'connected' });
      status(false, true);
      state.relayUpsPending -= 1;
    }, 50);
  };
  const relayDown = () => {
    status(false, false);
    emit('relay-link', { state: 'disconnected' });
  };
  const restUrl = (path) =>
    state.settings.sorvelBackendUrl
      .replaceAll('wss://', 'https://')
      .replaceAll('ws://', 'http://')
      .replace(/\/+$/, '') + path;

  async function postJson(path, body, token) {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await window.__agentFetch(restUrl(path), {
      method: 'POST',
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = response.body;
    let json;
    try {
      json = JSON.parse(text);
    } catch (e) {
      throw `error decoding response body: ${e}`;
    }
    return { ok: response.ok, status: response.status, json: json ?? {} };
  }

  const requireInt = (value, name, max) => {
    if (!Number.isInteger(value) || value < 0 || value > max) throw `invalid args \`${name}\` for command`;
  };

  const commands = {
    // Held while the test says so (config.holdSettings), as a busy agent answers late.
    get_settings: () =>
      state.settingsHeld
        ? new Promise((answer) => (state.releaseSettings = () => answer({ ...state.settings })))
        : { ...state.settings },
    quit: () => ((state.quitAsked = true), null),
    save_settings: ({ settings }) => {
      if (!settings || typeof settings !== 'object') throw 'invalid args `settings` for command';
      requireInt(settings.obsPort, 'obsPort', 65535);
      state.settings = { ...settings, refreshToken: settings.refreshToken ?? '' };
      if (state.saveFailure) throw state.saveFailure;
      return null;
    },
    connect_obs: ({ host, port, password }) => {
      if (typeof host !== 'string' || typeof password !== 'string') throw 'invalid args for command';
      requireInt(port, 'port', 65535);
      // As the agent does: the name is resolved, and the address it dials is what it reports.
      const at = { host: host === 'localhost' ? '127.0.0.1' : host, port };
      emit('obs-link', { state: 'connecting', ...at });
      if (state.obsOutcome) {
        emit('obs-link', { ...state.obsOutcome, ...at });
        if (state.obsOutcome.state === 'connected') status(true, false);
      }
      return null;
    },
    disconnect_obs: () => {
      status(false, false);
      emit('obs-link', { state: 'disconnected', host: '127.0.0.1', port: state.settings.obsPort });
      return null;
    },
    disconnect_all: () => {
      relayDown();
      return null;
    },
    login: async ({ email, password }) => {
      const { ok, json } = await postJson('/user/auth/login', { email, password });
      if (!ok) throw typeof json.message === 'string' ? json.message : 'Login failed';
      if (typeof json.access_token !== 'string') throw 'No access token in response';
      const refresh = typeof json.refresh_token === 'string' ? json.refresh_token : '';
      state.settings = { ...state.settings, accessToken: json.access_token, refreshToken: refresh };
      // The real agent now connects the relay; its status reaches the page as an event.
      relayUp();
      return { accessToken: json.access_token, refreshToken: refresh };
    },
    connect_relay: async () => {
      if (!state.settings.accessToken) throw 'Not signed in';
      relayUp();
      return null;
    },
    refresh_session: async () => {
      if (!state.settings.refreshToken) throw 'No refresh token available';
      if (state.refreshFailure) throw state.refreshFailure;
      const { ok, status, json } = await postJson('/user/auth/refresh', { refresh_token: state.settings.refreshToken });
      if (!ok) {
        // The service's refusal of the refresh token ends the session: the agent clears the pair.
        if (status >= 400 && status < 500 && status !== 408 && status !== 429) {
          state.settings = { ...state.settings, accessToken: '', refreshToken: '' };
          emit('settings-updated', { ...state.settings });
        }
        throw typeof json.message === 'string' ? json.message : 'Session refresh failed';
      }
      const data = json.data && typeof json.data === 'object' ? json.data : {};
      if (typeof data.access_token !== 'string') throw 'No access token in refresh response';
      if (typeof data.refresh_token !== 'string') throw 'No refresh token in refresh response';
      state.settings = { ...state.settings, accessToken: data.access_token, refreshToken: data.refresh_token };
      emit('settings-updated', { ...state.settings });
      relayUp();
      return null;
    },
    logout: () => {
      // Signed out here at once; the service is asked to revoke the taken token afterwards.
      const token = state.settings.accessToken;
      state.settings = { ...state.settings, accessToken: '', refreshToken: '' };
      relayDown();
      if (token) {
        window
          .__agentFetch(restUrl('/user/auth/logout'), { method: 'POST', headers: { Authorization: `Bearer ${token}` } })
          .catch(() => undefined); // the agent logs this
      }
      return null;
    },
    resize_window: ({ width, height }) => {
      requireInt(width, 'width', 2 ** 32 - 1);
      requireInt(height, 'height', 2 ** 32 - 1);
      state.windowSize = { width, height };
      window.__resizeWindow?.(width, height);
      return null;
    },
    minimize_window: () => null,
    get_remote_control: () => ({ ...state.remote }),
    set_remote_control: (args) => {
      for (const key of ['paused', 'protectStreamKey', 'protectFiles', 'protectCaptures']) {
        if (key in args && typeof args[key] !== 'boolean') throw `invalid argument: ${key} must be a boolean`;
      }
      if ('profile' in args && !['full', 'producer', 'view', 'custom'].includes(args.profile))
        throw 'profile: expected "full", "producer", "view" or "custom"';
      state.remote = { ...state.remote, ...args };
      // As the agent: the abilities go with the custom profile only.
      if (state.remote.profile !== 'custom') delete state.remote.abilities;
      emit('remote-control', { ...state.remote });
      return { ...state.remote };
    },
    get_activity: () => state.activity,
    // This machine's OBS is the test's own: no obs-websocket settings file to find.
    find_obs: () => ({ found: false }),
    has_pending_sign_in_link: () => state.pendingSignInLink !== null,
    keyring_status: () => ({ available: !state.noKeyring }),
    pending_sign_in_link: () => state.pendingSignInLink,
    accept_sign_in_link: () => {
      if (!state.pendingSignInLink) throw 'No pending sign-in link';
      state.pendingSignInLink = null;
      return null;
    },
    reject_sign_in_link: () => {
      if (!state.pendingSignInLink) throw 'No pending sign-in link';
      state.pendingSignInLink = null;
      return null;
    },
  };

  const shell = {
    listen: ({ event }) => {
      if (!state.listened.includes(event)) state.listened.push(event);
      // Replayed before the listen is answered, as the shell does with a state.
      if (event === 'tray-host' && state.trayHost !== null) window.__sorvelEvent?.(event, { present: state.trayHost });
      return null;
    },
    unlisten: ({ event }) => {
      state.listened = state.listened.filter((e) => e !== event);
      return null;
    },
    http: async ({ method, url, headers, body }) => {
      if (!inScope(url)) throw `url not allowed on the configured scope: ${url}`;
      if (state.httpFailure) throw state.httpFailure;
      return window.__agentFetch(url, { method, headers, body: body ?? undefined });
    },
    platform: () => 'linux',
    version: () => '0.0.0',
    open_link: ({ url }) => {
      if (!openScope.test(url)) throw 'not allowed by the open scope';
      return null;
    },
    start_dragging: () => null,
    toggle_maximize: () => null,
    autostart_enable: () => ((state.autostart = true), null),
    autostart_disable: () => ((state.autostart = false), null),
    autostart_is_enabled: () => state.autostart,
  };

  async function handle(message) {
    const name = message.kind === 'invoke' ? message.cmd : message.op;
    state.calls.push({ kind: message.kind, name, args: message.args });
    const table = message.kind === 'invoke' ? commands : message.kind === 'shell' ? shell : {};
    const run = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : null;
    if (!run) return { error: message.kind === 'shell' ? `not allowed: ${name}` : `command ${name} not found` };
    try {
      // Answers cross the bridge as JSON, as they do from the real shell.
      return JSON.parse(JSON.stringify({ ok: (await run(message.args ?? {})) ?? null }));
    } catch (e) {
      return { error: String(e) };
    }
  }

  window.webkit = { messageHandlers: { sorvel: { postMessage: (message) => handle(message) } } };
  // As the agent does once it has asked the service whose link it is (account null: unknown).
  // problem: why the account is unknown ("refused" or "unreachable").
  const openSignInLink = (account, problem = 'unreachable') => {
    state.nextLinkId = (state.nextLinkId ?? 0) + 1;
    const check = account ? { account, id: state.nextLinkId } : { account, id: state.nextLinkId, problem };
    state.pendingSignInLink = check;
    emit('sign-in-link', check);
  };
  // The tray's "Disconnect": both links down, and the relay stays idle.
  const trayDisconnect = () => relayDown();
  // The service closes the relay with 1008: the agent, not the page, renews the session.
  const relayRefused = async () => {
    emit('relay-error', { code: 1008, reason: 'auth_failed' });
    relayDown();
    try {
      await commands.refresh_session();
      emit('session-renewal', { state: 'ok' });
    } catch (e) {
      if (state.settings.accessToken === '') {
        emit('session-ended', {
          reason: 'refused',
          message: 'The service no longer accepts this sign-in. Please sign in again.',
        });
      } else {
        emit('session-renewal', { state: 'waiting', retryInSeconds: 5, message: String(e) });
      }
    }
  };
  // The agent ends the session itself (the service kept refusing fresh tokens).
  const endSession = (reason, message) => {
    state.settings = { ...state.settings, accessToken: '', refreshToken: '' };
    emit('settings-updated', { ...state.settings });
    relayDown();
    emit('session-ended', { reason, message });
  };
  window.__fakeAgent = { state, emit, status, openSignInLink, trayDisconnect, relayRefused, endSession };
}
