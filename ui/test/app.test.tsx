import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import App from '../src/App';
import {
  PROFILE_FETCHED_AT_KEY,
  PROFILE_KEY,
  PROFILE_TTL_MS,
  SIGN_IN_LINK_REFUSED_TEXT,
  SIGN_IN_LINK_UNCHECKED_TEXT,
} from '../src/model';
import { KEEPS_REFUSING_TEXT } from '../src/session';
import { NO_KEYRING_TEXT } from '../src/keyring';
import { deferred, FakeAgent, json, serviceRoutes } from './fakeAgent';

const HOUR = 3_600_000;

function signedInAgent(profile: Record<string, unknown> = { username: 'demo', email: 'demo@sorvel.dev' }) {
  const agent = new FakeAgent();
  agent.settings = { ...agent.settings, accessToken: 'access-0', refreshToken: 'refresh-0' };
  serviceRoutes(agent, profile);
  return agent;
}

/** Signed in without a refresh token (a sign-in link that carried none): a 403 is the page's. */
function signedInWithoutRefresh() {
  const agent = signedInAgent();
  agent.settings = { ...agent.settings, refreshToken: '' };
  return agent;
}

/** refresh_session as the agent answers the service's refusal: the pair is cleared. */
function refusedRefresh(agent: FakeAgent) {
  return () => {
    agent.settings = { ...agent.settings, accessToken: '', refreshToken: '' };
    throw 'Invalid or expired refresh token';
  };
}

/** The agent ending the session by itself after its renewal was refused, as it announces it. */
function agentEndsSession(
  agent: FakeAgent,
  message = 'The service no longer accepts this sign-in. Please sign in again.',
) {
  agent.settings = { ...agent.settings, accessToken: '', refreshToken: '' };
  act(() => agent.emit('settings-updated', agent.settings));
  act(() => agent.emit('session-ended', { reason: 'refused', message }));
}

/** Lets every answer already queued reach the page. */
async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => undefined);
}

async function renderApp(agent: FakeAgent) {
  const view = render(<App />);
  await waitFor(() => expect(agent.invoked('get_settings')).toHaveLength(1));
  await settle();
  return view;
}

function profileRequests(agent: FakeAgent) {
  return agent.requestsTo('GET', '/user/profile').filter((r) => new URL(r.url).pathname === '/user/profile');
}

function cacheProfile(profile: unknown, fetchedAt: number | null) {
  window.localStorage.setItem(PROFILE_KEY, typeof profile === 'string' ? profile : JSON.stringify(profile));
  if (fetchedAt !== null) window.localStorage.setItem(PROFILE_FETCHED_AT_KEY, String(fetchedAt));
}

describe('start-up and the profile cache', () => {
  it.each<[string, unknown, number | null, number]>([
    ['a fresh cache', { username: 'cached' }, -HOUR, 0],
    ['a cache just inside 24 hours', { username: 'cached' }, -PROFILE_TTL_MS + 60_000, 0],
    ['a cache older than 24 hours', { username: 'cached' }, -PROFILE_TTL_MS - 60_000, 1],
    ['a cache without time stamp', { username: 'cached' }, null, 1],
    ['no cache', null, null, 1],
    ['a cache that does not parse', '{not json', -HOUR, 1],
  ])('with %s and a stored token sends %i profile request(s)', async (_, cached, age, expected) => {
    if (cached !== null) cacheProfile(cached, age === null ? null : Date.now() + age);
    const agent = signedInAgent({ username: 'fresh' });
    await renderApp(agent);
    await settle();
    expect(profileRequests(agent)).toHaveLength(expected);
    if (expected === 0) expect(screen.getByTestId('header')).toHaveTextContent('cached');
    else await waitFor(() => expect(screen.getByTestId('header')).toHaveTextContent('fresh'));
  });

  it('shows no profile in the header and sends nothing while signed out', async () => {
    cacheProfile({ username: 'cached' }, Date.now() - 2 * PROFILE_TTL_MS);
    const agent = new FakeAgent();
    await renderApp(agent);
    expect(screen.getByTestId('header')).not.toHaveTextContent('cached');
    expect(screen.getByTestId('header').querySelector('.header-user')).toBeNull();
    expect(agent.requests).toHaveLength(0);
  });

  it.each<[string, unknown, unknown]>([
    ['under data', { data: { username: 'inner' }, username: 'outer' }, { username: 'inner' }],
    ['as the whole body', { username: 'whole', email: 'w@x.io' }, { username: 'whole', email: 'w@x.io' }],
  ])('stores a profile answered %s', async (_, body, stored) => {
    const agent = signedInAgent();
    agent.routes['GET /user/profile'] = () => json(200, body);
    const before = Date.now();
    await renderApp(agent);
    await waitFor(() => expect(window.localStorage.getItem(PROFILE_KEY)).not.toBeNull());
    expect(JSON.parse(window.localStorage.getItem(PROFILE_KEY)!)).toEqual(stored);
    expect(Number(window.localStorage.getItem(PROFILE_FETCHED_AT_KEY))).toBeGreaterThanOrEqual(before);
    const request = profileRequests(agent)[0]!;
    expect(request.url).toBe('http://localhost:8080/user/profile');
    expect(request.headers).toEqual({ Authorization: 'Bearer access-0' });
  });

  it('after a 401 asks the agent to renew once and retries with the new token', async () => {
    const agent = signedInAgent({ username: 'renewed' });
    agent.routes['GET /user/profile'] = (request) =>
      request.headers?.Authorization === 'Bearer access-1'
        ? json(200, { data: { username: 'renewed' } })
        : json(401, { message: 'expired' });
    agent.commands.refresh_session = () => {
      agent.settings = { ...agent.settings, accessToken: 'access-1', refreshToken: 'refresh-1' };
      return null;
    };
    await renderApp(agent);
    await waitFor(() => expect(screen.getByTestId('header')).toHaveTextContent('renewed'));
    expect(profileRequests(agent).map((r) => r.headers?.Authorization)).toEqual(['Bearer access-0', 'Bearer access-1']);
    // The Command Center's two lists met the same expiry: one renewal served all three.
    expect(agent.invoked('refresh_session')).toHaveLength(1);
    expect(agent.invoked('disconnect_all')).toHaveLength(0);
    expect(screen.getByText('Signed in as')).toBeInTheDocument();
  });

  it('keeps the session after a 401 when the renewal could not reach the service', async () => {
    const agent = signedInAgent();
    agent.routes['GET /user/profile'] = () => json(401, { message: 'expired' });
    agent.commands.refresh_session = () => {
      throw 'The service refused the connection';
    };
    await renderApp(agent);
    await waitFor(() => expect(agent.invoked('refresh_session')).toHaveLength(1));
    await settle();
    expect(profileRequests(agent)).toHaveLength(1);
    expect(agent.settings.accessToken).toBe('access-0');
    expect(agent.invoked('disconnect_all')).toHaveLength(0);
    expect(screen.getByText('Signed in as')).toBeInTheDocument();
  });

  it('ends the session after a 401 only when the renewal is refused', async () => {
    cacheProfile({ username: 'cached' }, 0);
    const agent = signedInAgent();
    agent.routes['GET /user/profile'] = () => json(401, { message: 'expired' });
    agent.commands.refresh_session = refusedRefresh(agent);
    await renderApp(agent);
    await waitFor(() => expect(agent.invoked('disconnect_all')).toHaveLength(1));
    expect(agent.invoked('refresh_session')).toHaveLength(1);
    expect(agent.settings.refreshToken).toBe('');
    expect(agent.invoked('disconnect_all')).toHaveLength(1);
    expect(window.localStorage.getItem(PROFILE_KEY)).toBeNull();
    expect(window.localStorage.getItem(PROFILE_FETCHED_AT_KEY)).toBeNull();
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument();
    expect(screen.getByTestId('header')).not.toHaveTextContent('cached');
  });

  it.each<[string, string, (agent: FakeAgent) => void, string]>([
    [
      'a 500 answer',
      'ws://localhost:8080',
      (a) => (a.routes['GET /user/profile'] = () => json(500, {})),
      '[App] fetchProfile failed: 500',
    ],
    [
      'a body that is not JSON',
      'ws://localhost:8080',
      (a) => (a.routes['GET /user/profile'] = () => ({ ...json(200), body: '<html>' })),
      '[App] fetchProfile error',
    ],
    // Not a relay address: it names no service origin, so the scope holds production only.
    ['a backend outside the HTTP scope', 'https://elsewhere.test:9000', () => undefined, '[App] fetchProfile error'],
  ])('keeps the cached profile after %s', async (_, backend, setUp, logged) => {
    cacheProfile({ username: 'cached' }, 0);
    const agent = signedInAgent();
    agent.settings.sorvelBackendUrl = backend;
    setUp(agent);
    await renderApp(agent);
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith(
        ...(logged.endsWith('error') ? [logged, expect.anything()] : [logged]),
      ),
    );
    expect(screen.getByTestId('header')).toHaveTextContent('cached');
    expect(agent.settings.accessToken).toBe('access-0');
  });

  it('keeps the page defaults when get_settings fails', async () => {
    const agent = new FakeAgent();
    agent.commands.get_settings = () => {
      throw 'broken';
    };
    await renderApp(agent);
    expect(screen.getByLabelText('Host')).toHaveValue('localhost');
    expect(screen.getByLabelText('Port')).toHaveValue('4455');
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument();
  });

  it('subscribes to the agent events and releases them when torn down', async () => {
    const agent = new FakeAgent();
    const view = await renderApp(agent);
    expect([...agent.listened].sort()).toEqual([
      'activity',
      'obs-link',
      'relay-error',
      'relay-link',
      'remote-control',
      'session-ended',
      'session-renewal',
      'settings-updated',
      'sign-in-link',
      'status-update',
      'tray-host',
      'version-available',
    ]);
    view.unmount();
    await settle();
    expect(agent.listened.size).toBe(0);
  });
});

describe('relay errors, status and banners', () => {
  it.each<[number, string | null]>([
    [403, 'Connection refused. The agent is not authorized to connect.'],
    [4000, 'This version of the agent is outdated. Please update to continue.'],
    [4001, 'This version of the agent has been blocked. Please update immediately.'],
    [1000, null],
    [4002, null],
  ])('code %i shows %s', async (code, text) => {
    const agent = signedInWithoutRefresh();
    await renderApp(agent);
    act(() => agent.emit('relay-error', { code, reason: 'x' }));
    if (text) expect(screen.getByRole('alert')).toHaveTextContent(text);
    else expect(screen.queryByRole('alert')).toBeNull();
    expect(agent.invoked('refresh_session')).toHaveLength(0);
  });

  it('leaves a 1008 to the agent, which renews the session itself', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    act(() => agent.emit('relay-error', { code: 1008, reason: 'auth_failed' }));
    await settle();
    expect(agent.invoked('refresh_session')).toHaveLength(0);
    expect(agent.settings.accessToken).toBe('access-0');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('says why when the agent ended the session, closing the Command Center', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    await waitFor(() => expect(screen.getByTestId('header')).toHaveTextContent('demo'));
    await userEvent.click(screen.getByRole('button', { name: '⚙ Settings' }));
    agentEndsSession(agent);
    expect(await screen.findByRole('status', { name: 'Session' })).toHaveTextContent(
      'The service no longer accepts this sign-in. Please sign in again.',
    );
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument();
    expect(screen.getByTestId('header')).not.toHaveTextContent('demo');
    // The agent has cleared the pair and taken the links down: nothing for the page to repeat.
    expect(agent.invoked('disconnect_all')).toHaveLength(0);
    // The Command Center took the settings' place: the window never changed its width.
    expect(agent.invoked('resize_window')).toHaveLength(0);
    expect(screen.queryByTestId('command-center-column')).toBeNull();
  });

  it('keeps a refusal until the relay reports connected, then shows the waiting version notice', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    act(() => agent.emit('relay-error', { code: 4000, reason: 'version_too_old' }));
    act(() =>
      agent.emit('version-available', {
        latest_version: '1.1.0',
        macos_download_link: 'https://x.test/m',
        windows_download_link: '',
      }),
    );
    expect(screen.queryByText('Version 1.1.0 is available.')).toBeNull();
    act(() => agent.emit('status-update', { obsConnected: true, relayConnected: false }));
    expect(screen.getByRole('alert')).toHaveTextContent('outdated');
    act(() => agent.emit('status-update', { obsConnected: true, relayConnected: true }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Version 1.1.0 is available.')).toBeInTheDocument();
  });

  it('hides the Command Center entry while the relay is refused with 403', async () => {
    const agent = signedInWithoutRefresh();
    await renderApp(agent);
    expect(screen.getByRole('button', { name: '⚙ Settings' })).toBeInTheDocument();
    act(() => agent.emit('relay-error', { code: 403, reason: 'unauthorized' }));
    expect(screen.queryByRole('button', { name: '⚙ Settings' })).toBeNull();
  });

  it.each<[string, string, string, string | null]>([
    ['windows', 'https://dl.test/win', 'https://dl.test/mac', 'https://dl.test/win'],
    ['macos', 'https://dl.test/win', 'https://dl.test/mac', 'https://dl.test/mac'],
    ['windows', '', 'https://dl.test/mac', null],
  ])('on %s "Download update" opens the right link', async (platform, windowsLink, macosLink, opened) => {
    const agent = new FakeAgent();
    agent.platformName = platform;
    await renderApp(agent);
    act(() =>
      agent.emit('version-available', {
        latest_version: '2.0.0',
        macos_download_link: macosLink,
        windows_download_link: windowsLink,
      }),
    );
    await userEvent.click(screen.getByRole('button', { name: 'Download update' }));
    await settle();
    expect(agent.shellCalls('open_link').map((c) => c.args.url)).toEqual(opened ? [opened] : []);
    if (!opened)
      expect(console.warn).toHaveBeenCalledWith('[Update] no download link available for platform:', platform);
  });

  it('logs a link the shell refuses to open', async () => {
    const agent = new FakeAgent();
    agent.platformName = 'macos';
    await renderApp(agent);
    act(() =>
      agent.emit('version-available', {
        latest_version: '2.0.0',
        macos_download_link: 'ftp://x',
        windows_download_link: '',
      }),
    );
    agent.ops.open_link = () => {
      throw 'not allowed by the open scope';
    };
    await userEvent.click(screen.getByRole('button', { name: 'Download update' }));
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith('[Update] open failed:', 'not allowed by the open scope'),
    );
  });

  const notice = {
    latest_version: '2.0.0',
    macos_download_link: 'https://dl.test/mac',
    windows_download_link: 'https://dl.test/win',
  };

  it.each<[string, number | null, boolean, string | null, boolean]>([
    // platform, refusal code, version notice, link opened by "Download update", package note
    ['linux', null, true, null, true],
    ['linux', 4000, true, null, true],
    ['linux', 4001, false, null, true],
    ['windows', 4000, true, 'https://dl.test/win', false],
    ['macos', 4001, true, 'https://dl.test/mac', false],
    ['windows', 4000, false, null, false],
  ])(
    'on %s with refusal %s and a notice (%s) offers the update for that platform',
    async (name, code, withNotice, opened, note) => {
      const agent = signedInAgent();
      agent.platformName = name;
      await renderApp(agent);
      if (withNotice) act(() => agent.emit('version-available', notice));
      if (code !== null) act(() => agent.emit('relay-error', { code, reason: 'x' }));
      const banner =
        code === null ? screen.getByText('Version 2.0.0 is available.').parentElement! : screen.getByRole('alert');
      expect(within(banner).queryByText('Update Sorvel Agent through your package manager.') !== null).toBe(note);
      const download = within(banner).queryByRole('button', { name: 'Download update' });
      expect(download !== null).toBe(opened !== null);
      if (download) await userEvent.click(download);
      await settle();
      expect(agent.shellCalls('open_link').map((c) => c.args.url)).toEqual(opened ? [opened] : []);
    },
  );

  it('while the relay is refused with 403 shows one state: the refusal, retrying in the background, no connected dot', async () => {
    const agent = signedInWithoutRefresh();
    await renderApp(agent);
    await waitFor(() => expect(screen.getByTestId('header')).toHaveTextContent('demo'));
    expect(screen.getByTestId('account-connected-dot')).toBeInTheDocument();
    act(() => agent.emit('relay-error', { code: 403, reason: 'unauthorized' }));
    act(() => agent.emit('relay-link', { state: 'waiting', retryInSeconds: 19 }));
    expect(screen.getByRole('alert')).toHaveTextContent('Your session has ended.');
    expect(within(screen.getByRole('alert')).getByRole('button', { name: 'Sign in again' })).toBeInTheDocument();
    const row = screen.getByTestId('status-Sorvel-line');
    expect(row).toHaveTextContent('Refused by the service · the agent keeps trying in the background');
    expect(screen.queryByText(/Reconnecting in/)).toBeNull();
    expect(screen.queryByTestId('account-connected-dot')).toBeNull();
    // Each further attempt is refused again: the state stays as it is.
    act(() => agent.emit('relay-link', { state: 'connecting' }));
    act(() => agent.emit('relay-error', { code: 403, reason: 'unauthorized' }));
    expect(row).toHaveTextContent('keeps trying in the background');
    // The service takes the session again: back to normal.
    act(() => agent.emit('relay-link', { state: 'connected' }));
    act(() => agent.emit('status-update', { obsConnected: false, relayConnected: true }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByTestId('account-connected-dot')).toBeInTheDocument();
  });

  it('with a refresh token leaves a 403 to the agent: no ended session until the agent ends it', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    await waitFor(() => expect(screen.getByText('Signed in as')).toBeInTheDocument());
    act(() => agent.emit('relay-error', { code: 403, reason: 'unauthorized' }));
    act(() => agent.emit('relay-link', { state: 'waiting', retryInSeconds: 1 }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText(/keeps trying in the background/)).toBeNull();
    expect(screen.getByText('Signed in as')).toBeInTheDocument();
    expect(agent.invoked('refresh_session')).toHaveLength(0);
    agentEndsSession(agent);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument());
    expect(screen.queryByText(/keeps trying in the background/)).toBeNull();
  });

  it('says the session ended after a 403 and "Sign in again" leads to the sign-in form', async () => {
    const agent = signedInWithoutRefresh();
    await renderApp(agent);
    await waitFor(() => expect(screen.getByText('Signed in as')).toBeInTheDocument());
    act(() => agent.emit('relay-error', { code: 403, reason: 'unauthorized' }));
    const banner = screen.getByRole('alert');
    expect(banner).toHaveTextContent(
      'Connection refused. The agent is not authorized to connect. Your session has ended.',
    );
    expect(screen.queryByText('Signed in as')).toBeNull();
    expect(screen.getByText('Session ended')).toBeInTheDocument();
    await userEvent.click(within(banner).getByRole('button', { name: 'Sign in again' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument());
    expect(agent.settings.accessToken).toBe('');
    expect(agent.invoked('disconnect_all')).toHaveLength(1);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each<[string, (agent: FakeAgent) => Promise<void>]>([
    ['sign-out', async () => userEvent.click(screen.getByRole('button', { name: 'Sign out' }))],
    ['a session the agent ended', async (agent) => agentEndsSession(agent)],
  ])('clears a refusal banner on %s', async (_, end) => {
    const agent = signedInAgent();
    await renderApp(agent);
    act(() => agent.emit('relay-error', { code: 4001, reason: 'version_blocked' }));
    expect(screen.getByRole('alert')).toHaveTextContent('blocked');
    await end(agent);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument());
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows a sign-in link question alone, never above a refusal banner', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    act(() => agent.emit('relay-error', { code: 4000, reason: 'version_too_old' }));
    act(() => agent.emit('sign-in-link', { account: null }));
    expect(screen.getByRole('alertdialog')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Ignore' }));
    expect(screen.getByRole('alert')).toHaveTextContent('outdated');
  });

  it('colours the header dot by how many links are up', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    const dot = screen.getByRole('status');
    expect(dot).toHaveClass('none');
    act(() => agent.emit('status-update', { obsConnected: true, relayConnected: false }));
    expect(dot).toHaveClass('some');
    expect(within(screen.getByTestId('status-OBS')).getByText('Connected')).toBeInTheDocument();
    expect(within(screen.getByTestId('status-Sorvel')).getByText('Disconnected')).toBeInTheDocument();
    act(() => agent.emit('status-update', { obsConnected: true, relayConnected: true }));
    expect(dot).toHaveClass('all');
    expect(screen.getByRole('button', { name: 'Disconnect OBS' })).toBeInTheDocument();
  });
});

describe('the relay row', () => {
  const line = () => screen.getByTestId('status-Sorvel-line');
  const reconnectButton = () => screen.queryByRole('button', { name: 'Reconnect' });

  it.each<[string, unknown, string, boolean]>([
    ['connecting', { state: 'connecting' }, 'Connecting to the service…', false],
    ['connected', { state: 'connected' }, 'Relay', false],
    ['a back-off', { state: 'waiting', retryInSeconds: 8 }, 'Reconnecting in 8 s', false],
    ['a back-off under a second', { state: 'waiting', retryInSeconds: 0.25 }, 'Reconnecting in 1 s', false],
    ["the user's disconnect", { state: 'disconnected' }, 'You disconnected from the service', true],
    ["the service's refusal", { state: 'disconnected', cause: 'refused' }, 'The service refused the connection', false],
    [
      'the sleep of the computer',
      { state: 'disconnected', cause: 'asleep' },
      'The computer is going to sleep · the agent reconnects when it wakes',
      false,
    ],
  ])('says what the link does after %s', async (_, payload, text, offersReconnect) => {
    const agent = signedInAgent();
    await renderApp(agent);
    act(() => agent.emit('relay-link', payload));
    expect(line()).toHaveTextContent(text);
    expect(reconnectButton() !== null).toBe(offersReconnect);
  });

  it('keeps its line for an event it does not understand, and offers nothing while signed out', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    act(() => agent.emit('relay-link', { state: 'disconnected' }));
    expect(line()).toHaveTextContent('Not signed in');
    expect(reconnectButton()).toBeNull();
    act(() => agent.emit('relay-link', { state: 'waiting' }));
    act(() => agent.emit('relay-link', 'up'));
    expect(line()).toHaveTextContent('Not signed in');
  });

  it('"Reconnect" connects the stored session again, once while it runs', async () => {
    const agent = signedInAgent();
    const connect = deferred<null>();
    agent.commands.connect_relay = () => connect.promise;
    await renderApp(agent);
    act(() => agent.emit('relay-link', { state: 'disconnected' }));
    await userEvent.click(reconnectButton()!);
    const running = screen.getByRole('button', { name: 'Reconnecting…' });
    expect(running).toBeDisabled();
    await userEvent.click(running);
    expect(agent.invoked('connect_relay')).toHaveLength(1);
    expect(agent.invoked('refresh_session')).toHaveLength(0);
    await act(async () => connect.resolve(null));
    act(() => agent.emit('relay-link', { state: 'connecting' }));
    expect(line()).toHaveTextContent('Connecting to the service…');
    expect(reconnectButton()).toBeNull();
  });

  it('says why a reconnect failed, and keeps the session', async () => {
    const agent = signedInAgent();
    agent.commands.connect_relay = () => {
      throw 'channel closed';
    };
    await renderApp(agent);
    act(() => agent.emit('relay-link', { state: 'disconnected' }));
    await userEvent.click(reconnectButton()!);
    await waitFor(() =>
      expect(screen.getByTestId('status-Sorvel-hint')).toHaveTextContent('Could not reconnect: channel closed'),
    );
    expect(agent.settings.accessToken).toBe('access-0');
    expect(agent.invoked('disconnect_all')).toHaveLength(0);
    expect(reconnectButton()).not.toBeNull();
  });
});

describe('rows that wait', () => {
  const obsRow = () => screen.getByTestId('status-OBS');
  const relayRow = () => screen.getByTestId('status-Sorvel');
  const notRunning = { state: 'waiting', host: '127.0.0.1', port: 4455, cause: 'not-running', retryInSeconds: 20 };

  it('count down on both rows, once a second, as the agent waits', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    vi.useFakeTimers();
    try {
      act(() => agent.emit('obs-link', notRunning));
      act(() => agent.emit('relay-link', { state: 'waiting', retryInSeconds: 8 }));
      expect(screen.getByTestId('status-OBS-line')).toHaveTextContent(
        'OBS is not running at 127.0.0.1:4455 — retrying in 20 s',
      );
      expect(screen.getByTestId('status-Sorvel-line')).toHaveTextContent('Reconnecting in 8 s');
      act(() => vi.advanceTimersByTime(3000));
      expect(screen.getByTestId('status-OBS-line')).toHaveTextContent('retrying in 17 s');
      expect(screen.getByTestId('status-Sorvel-line')).toHaveTextContent('Reconnecting in 5 s');
      // Once the wait is over the agent says what it does next; until then the row says 1 s.
      act(() => vi.advanceTimersByTime(30_000));
      expect(screen.getByTestId('status-OBS-line')).toHaveTextContent('retrying in 1 s');
    } finally {
      vi.useRealTimers();
    }
  });

  it('offer "Try now" while they wait, which tries at once', async () => {
    const agent = signedInAgent();
    agent.settings = { ...agent.settings, obsHost: '127.0.0.1', obsPort: 4455, obsPassword: 'pw' };
    await renderApp(agent);
    expect(within(obsRow()).queryByRole('button', { name: 'Try now' })).toBeNull();
    expect(within(relayRow()).queryByRole('button', { name: 'Try now' })).toBeNull();
    act(() => agent.emit('obs-link', notRunning));
    act(() => agent.emit('relay-link', { state: 'waiting', retryInSeconds: 8 }));
    await userEvent.click(within(obsRow()).getByRole('button', { name: 'Try now' }));
    expect(agent.invoked('connect_obs').map((c) => c.args)).toEqual([
      { host: '127.0.0.1', port: 4455, password: 'pw' },
    ]);
    await userEvent.click(within(relayRow()).getByRole('button', { name: 'Try now' }));
    expect(agent.invoked('connect_relay')).toHaveLength(1);
    // Not while the link is on its way or up.
    act(() => agent.emit('obs-link', { state: 'connecting', host: '127.0.0.1', port: 4455 }));
    act(() => agent.emit('relay-link', { state: 'connected' }));
    expect(within(obsRow()).queryByRole('button', { name: 'Try now' })).toBeNull();
    expect(within(relayRow()).queryByRole('button', { name: 'Try now' })).toBeNull();
  });
});

describe('sign in and sign out', () => {
  it('signs in with the typed values, saves the tokens, loads the profile and empties the form', async () => {
    const agent = new FakeAgent();
    serviceRoutes(agent, { username: 'demo', email: 'demo@sorvel.dev' });
    await renderApp(agent);
    await userEvent.type(screen.getByPlaceholderText('you@example.com'), 'demo@sorvel.dev');
    await userEvent.type(screen.getByPlaceholderText('Password'), ' pass word ');
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(screen.getByText('Signed in as')).toBeInTheDocument());
    expect(agent.invoked('login')[0]!.args).toEqual({ email: 'demo@sorvel.dev', password: ' pass word ' });
    expect(agent.settings.accessToken).toBe('access-1');
    expect(agent.settings.refreshToken).toBe('refresh-1');
    await waitFor(() => expect(screen.getByTestId('header')).toHaveTextContent('demo'));
    expect(profileRequests(agent)).toHaveLength(1);
    expect(screen.getByText('demo@sorvel.dev')).toBeInTheDocument();
    // The Command Center exists, hidden, and has loaded its lists once.
    expect(screen.getByTestId('command-center-column')).not.toBeVisible();
    expect(agent.requestsTo('GET', '/user/obs-agent/whitelist')).toHaveLength(1);
    expect(agent.requestsTo('GET', '/user/profile/streaming/targets')).toHaveLength(1);
  });

  it.each<[string, () => unknown, string]>([
    [
      "the service's message",
      () => {
        throw 'Invalid email or password';
      },
      'Invalid email or password',
    ],
    [
      "the agent's text for an unreachable service",
      () => {
        throw 'Could not connect to the service';
      },
      'Could not connect to the service',
    ],
    [
      "the agent's text for a refused connection",
      () => {
        throw 'The service refused the connection';
      },
      'The service refused the connection',
    ],
    [
      'channel closed',
      () => {
        throw 'channel closed';
      },
      'The agent has stopped working. Restart Sorvel Agent and try again.',
    ],
    [
      'an empty error text',
      () => {
        throw '';
      },
      'Login failed',
    ],
    ['an answer without a token', () => ({}), 'The agent gave no access token'],
  ])('shows %s as the right text and keeps the fields', async (_, login, shown) => {
    const agent = new FakeAgent();
    agent.commands.login = login;
    await renderApp(agent);
    await userEvent.type(screen.getByPlaceholderText('you@example.com'), 'a@b.io');
    await userEvent.type(screen.getByPlaceholderText('Password'), 'secret');
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    expect(screen.getByPlaceholderText('you@example.com')).toHaveValue('a@b.io');
    expect(screen.getByPlaceholderText('Password')).toHaveValue('secret');
    expect(agent.invoked('save_settings')).toHaveLength(0);
  });

  it.each<[string, string]>([
    ['not-an-address', 'secret'],
    ['a@b.io', ''],
    ['', 'secret'],
  ])('does not send an invalid form (%j, %j)', async (email, password) => {
    const agent = new FakeAgent();
    await renderApp(agent);
    if (email) await userEvent.type(screen.getByPlaceholderText('you@example.com'), email);
    if (password) await userEvent.type(screen.getByPlaceholderText('Password'), password);
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    fireEvent.submit(screen.getByRole('button', { name: 'Sign in' }).closest('form')!);
    await settle();
    expect(agent.invoked('login')).toHaveLength(0);
  });

  it('sends one login while a sign-in is running', async () => {
    const agent = new FakeAgent();
    const answer = deferred<unknown>();
    agent.commands.login = () => answer.promise;
    await renderApp(agent);
    await userEvent.type(screen.getByPlaceholderText('you@example.com'), 'a@b.io');
    await userEvent.type(screen.getByPlaceholderText('Password'), 'secret{Enter}');
    const busy = await screen.findByRole('button', { name: 'Signing in…' });
    expect(busy).toBeDisabled();
    fireEvent.submit(busy.closest('form')!);
    await userEvent.type(screen.getByPlaceholderText('Password'), '{Enter}');
    await settle();
    expect(agent.invoked('login')).toHaveLength(1);
    await act(async () => answer.resolve({ accessToken: 'a', refreshToken: 'r' }));
    await waitFor(() => expect(screen.getByText('Signed in as')).toBeInTheDocument());
  });

  it('shows "?" and "—" while signed in without a profile', async () => {
    const agent = signedInAgent();
    agent.routes['GET /user/profile'] = () => json(503, {});
    await renderApp(agent);
    const card = screen.getByRole('region', { name: 'Sorvel Account' });
    expect(card).toHaveTextContent('?');
    expect(card).toHaveTextContent('—');
    expect(card.querySelector('.account-email')).toBeNull();
  });

  it('signs out locally when the service cannot be reached, closing an open Command Center', async () => {
    const agent = signedInAgent();
    agent.commands.logout = () => {
      throw 'error sending request';
    };
    agent.commands.disconnect_all = () => {
      throw 'channel closed';
    };
    await renderApp(agent);
    await waitFor(() => expect(window.localStorage.getItem(PROFILE_KEY)).not.toBeNull());
    await userEvent.click(screen.getByRole('button', { name: '⚙ Settings' }));
    expect(screen.getByTestId('command-center-column')).toBeVisible();
    // Behind the open Command Center (it takes the settings' place), as a sign-out from elsewhere.
    await userEvent.click(screen.getByRole('button', { name: 'Sign out', hidden: true }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument());
    expect(agent.settings.accessToken).toBe('');
    expect(agent.settings.refreshToken).toBe('');
    expect(agent.invoked('logout')).toHaveLength(1);
    expect(agent.invoked('disconnect_all')).toHaveLength(1);
    expect(window.localStorage.getItem(PROFILE_KEY)).toBeNull();
    expect(screen.queryByTestId('command-center-column')).toBeNull();
    expect(agent.invoked('resize_window')).toHaveLength(0);
    expect(screen.getByTestId('header')).not.toHaveTextContent('demo');
  });

  it('keeps the profile when the sign-out save fails', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    await waitFor(() => expect(screen.getByTestId('header')).toHaveTextContent('demo'));
    agent.commands.save_settings = () => {
      throw 'disk full';
    };
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument());
    expect(window.localStorage.getItem(PROFILE_KEY)).not.toBeNull();
  });

  it('does not bring a profile back when its answer arrives after sign-out', async () => {
    const agent = signedInAgent();
    const answer = deferred<ReturnType<typeof json>>();
    agent.routes['GET /user/profile'] = () => answer.promise;
    await renderApp(agent);
    await userEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await waitFor(() => expect(agent.settings.accessToken).toBe(''));
    await act(async () => answer.resolve(json(200, { data: { username: 'late' } })));
    await settle();
    expect(screen.getByTestId('header')).not.toHaveTextContent('late');
    expect(window.localStorage.getItem(PROFILE_KEY)).toBeNull();
  });
});

describe('settings and the OBS form', () => {
  it('resets typed OBS fields when new settings arrive', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    const host = screen.getByLabelText('Host');
    await userEvent.clear(host);
    await userEvent.type(host, 'typed-host');
    act(() => agent.emit('settings-updated', { ...agent.settings, obsHost: 'from-agent', obsPort: 4460 }));
    expect(host).toHaveValue('from-agent');
    expect(screen.getByLabelText('Port')).toHaveValue('4460');
  });

  it('"Connect OBS" saves host, port and password, waits for the save, then connects with them', async () => {
    const agent = new FakeAgent();
    const saved = deferred<null>();
    agent.commands.save_settings = (args) => {
      agent.settings = args.settings as typeof agent.settings;
      return saved.promise;
    };
    await renderApp(agent);
    await userEvent.clear(screen.getByLabelText('Host'));
    await userEvent.type(screen.getByLabelText('Host'), '192.0.2.7');
    await userEvent.clear(screen.getByLabelText('Port'));
    await userEvent.type(screen.getByLabelText('Port'), '4460');
    await userEvent.type(screen.getByPlaceholderText('Leave empty if none'), ' obs pw ');
    await userEvent.click(screen.getByRole('button', { name: 'Connect OBS' }));
    await settle();
    expect(agent.invoked('connect_obs')).toHaveLength(0);
    expect(agent.settings).toMatchObject({ obsHost: '192.0.2.7', obsPort: 4460, obsPassword: ' obs pw ' });
    await act(async () => saved.resolve(null));
    await waitFor(() => expect(agent.invoked('connect_obs')).toHaveLength(1));
    expect(agent.invoked('connect_obs')[0]!.args).toEqual({ host: '192.0.2.7', port: 4460, password: ' obs pw ' });
    // Pressing does not change the button: only the agent's status does.
    expect(screen.getByRole('button', { name: 'Connect OBS' })).toBeInTheDocument();
  });

  it('holds the real values, with no look-alike placeholders', async () => {
    const agent = new FakeAgent();
    agent.settings = { ...agent.settings, obsHost: '127.0.0.1', obsPort: 4466 };
    await renderApp(agent);
    expect(screen.getByLabelText('Host')).toHaveValue('127.0.0.1');
    expect(screen.getByLabelText('Port')).toHaveValue('4466');
    expect(screen.getByLabelText('Host')).not.toHaveAttribute('placeholder');
    expect(screen.getByLabelText('Port')).not.toHaveAttribute('placeholder');
  });

  it.each<[string, string, string, string]>([
    ['port', '99999', 'Port', 'Enter a whole number from 1 to 65535.'],
    ['port', '0', 'Port', 'Enter a whole number from 1 to 65535.'],
    ['port', '44a5b', 'Port', 'Enter a whole number from 1 to 65535.'],
    ['port', '12.5', 'Port', 'Enter a whole number from 1 to 65535.'],
    ['port', '', 'Port', 'Enter a whole number from 1 to 65535.'],
    ['host', '', 'Host', 'Enter the address of the computer running OBS.'],
    ['host', '   ', 'Host', 'Enter the address of the computer running OBS.'],
  ])(
    'refuses the %s text %j in place: a message beside it, nothing sent, the text kept',
    async (_, text, label, message) => {
      const agent = new FakeAgent();
      await renderApp(agent);
      const field = screen.getByLabelText(label);
      await userEvent.clear(field);
      if (text) await userEvent.type(field, text);
      expect(field).toHaveAttribute('aria-invalid', 'true');
      expect(field).toHaveAccessibleDescription(message);
      await userEvent.click(screen.getByRole('button', { name: 'Connect OBS' }));
      await userEvent.type(screen.getByPlaceholderText('Leave empty if none'), '{Enter}');
      await settle();
      expect(agent.invoked('save_settings')).toHaveLength(0);
      expect(agent.invoked('connect_obs')).toHaveLength(0);
      expect(field).toHaveValue(text);
      expect(field).toHaveFocus();
    },
  );

  it.each(['Host', 'Port', 'Leave empty if none'])(
    'Enter in the %s field connects with the typed values',
    async (name) => {
      const agent = new FakeAgent();
      await renderApp(agent);
      await userEvent.clear(screen.getByLabelText('Port'));
      await userEvent.type(screen.getByLabelText('Port'), ' 4460 ');
      const field = name === 'Leave empty if none' ? screen.getByPlaceholderText(name) : screen.getByLabelText(name);
      await userEvent.type(field, '{Enter}');
      await waitFor(() => expect(agent.invoked('connect_obs')).toHaveLength(1));
      expect(agent.invoked('connect_obs')[0]!.args).toEqual({ host: 'localhost', port: 4460, password: '' });
      expect(agent.settings.obsPort).toBe(4460);
    },
  );

  it('keeps typed OBS fields when an unrelated setting changes', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    await userEvent.clear(screen.getByLabelText('Host'));
    await userEvent.type(screen.getByLabelText('Host'), 'typed-host');
    await userEvent.clear(screen.getByLabelText('Port'));
    await userEvent.type(screen.getByLabelText('Port'), '4470');
    await userEvent.click(screen.getByRole('checkbox', { name: 'Launch on startup' }));
    act(() => agent.emit('settings-updated', { ...agent.settings, accessToken: 'refreshed' }));
    await settle();
    expect(screen.getByLabelText('Host')).toHaveValue('typed-host');
    expect(screen.getByLabelText('Port')).toHaveValue('4470');
  });

  it('invokes disconnect_obs while OBS is connected', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    act(() => agent.emit('status-update', { obsConnected: true, relayConnected: false }));
    await userEvent.click(screen.getByRole('button', { name: 'Disconnect OBS' }));
    expect(agent.invoked('disconnect_obs')).toHaveLength(1);
  });

  it.each<[boolean, string]>([
    [true, 'autostart_enable'],
    [false, 'autostart_disable'],
  ])('"Launch on startup" set to %s saves it and calls %s', async (enabled, op) => {
    const agent = new FakeAgent();
    agent.settings.launchOnStartup = !enabled;
    agent.autostart = !enabled;
    await renderApp(agent);
    await userEvent.click(screen.getByRole('checkbox', { name: 'Launch on startup' }));
    await settle();
    expect(agent.settings.launchOnStartup).toBe(enabled);
    expect(agent.shellCalls(op)).toHaveLength(1);
    expect(screen.getByRole('checkbox', { name: 'Launch on startup' })).toHaveProperty('checked', enabled);
  });

  it.each<[string, boolean, boolean]>([
    ['on (the installer or another session turned it on)', true, false],
    ['off (removed outside the page)', false, true],
  ])('"Launch on startup" shows whether start at login is really %s when the page loads', async (_, on, stored) => {
    const agent = new FakeAgent();
    agent.settings.launchOnStartup = stored;
    agent.autostart = on;
    await renderApp(agent);
    await settle();
    expect(screen.getByRole('checkbox', { name: 'Launch on startup' })).toHaveProperty('checked', on);
  });

  it('"Launch on startup" shows what the shell says after a change it refused, and why', async () => {
    const agent = new FakeAgent();
    agent.ops.autostart_enable = () => {
      throw 'Start at login is not available when the agent runs without a desktop';
    };
    await renderApp(agent);
    const box = screen.getByRole('checkbox', { name: 'Launch on startup' });
    await userEvent.click(box);
    await settle();
    expect(box).toHaveProperty('checked', false);
    expect(agent.shellCalls('autostart_is_enabled').length).toBeGreaterThanOrEqual(2);
    expect(screen.getByText('Start at login is not available when the agent runs without a desktop')).toBeTruthy();
  });
});

describe('window layout', () => {
  it('opens the Command Center in the settings’ place without resizing the window, and Back or Escape brings them back', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    const column = screen.getByTestId('command-center-column');
    const toggle = screen.getByRole('button', { name: '⚙ Settings' });
    expect(column).not.toBeVisible();
    await userEvent.click(toggle);
    expect(column).toBeVisible();
    expect(toggle).toHaveClass('open');
    expect(toggle).not.toBeVisible();
    expect(screen.getByRole('region', { name: 'Remote control', hidden: true })).not.toBeVisible();
    expect(screen.getByRole('button', { name: 'Back' })).toHaveFocus();
    await userEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(column).not.toBeVisible();
    expect(toggle).toBeVisible();
    expect(toggle).toHaveFocus();
    // Escape closes it too; an Escape that closes the search's list first does not.
    await userEvent.click(toggle);
    const search = screen.getByRole('combobox', { name: 'Search username to add' });
    await userEvent.click(search);
    await userEvent.keyboard('{Escape}');
    expect(column).not.toBeVisible();
    expect(toggle).toHaveFocus();
    expect(agent.invoked('resize_window')).toHaveLength(0);
    // Hidden, not rebuilt: the lists were loaded once.
    expect(agent.requestsTo('GET', '/user/obs-agent/whitelist')).toHaveLength(1);
  });

  it('moves the window from the bar itself only, and maximizes on a double press', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    const header = screen.getByTestId('header');
    fireEvent.mouseDown(header, { button: 0, detail: 1 });
    fireEvent.mouseDown(header, { button: 0, detail: 2 });
    fireEvent.mouseDown(header, { button: 2, detail: 1 });
    fireEvent.mouseDown(screen.getByRole('status'), { button: 0, detail: 1 });
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Sign out' }), { button: 0, detail: 1 });
    await settle();
    expect(agent.shellCalls('start_dragging')).toHaveLength(1);
    expect(agent.shellCalls('toggle_maximize')).toHaveLength(1);
  });

  it.each<[string, boolean]>([
    ['macos', true],
    ['windows', false],
    ['linux', false],
  ])('on %s leaves room for window buttons in the header: %s', async (name, room) => {
    const agent = new FakeAgent();
    agent.platformName = name;
    await renderApp(agent);
    await waitFor(() => expect(agent.shellCalls('platform')).toHaveLength(1));
    await settle();
    expect(screen.getByTestId('header').classList.contains('macos')).toBe(room);
  });

  it('shows the title, version and an avatar letter in the header', async () => {
    cacheProfile({ username: 'zoe' }, Date.now());
    const agent = signedInAgent();
    await renderApp(agent);
    const header = screen.getByTestId('header');
    expect(header).toHaveTextContent('SORVEL AGENT');
    // The version is the agent's, not the page's.
    await waitFor(() => expect(header).toHaveTextContent(`v${agent.version}`));
    expect(within(header).getByAltText('Sorvel')).toBeInTheDocument();
    expect(header.querySelector('.header-avatar-letter')).toHaveTextContent('Z');
  });
});

describe('sign-in link consent', () => {
  const named = 'A sign-in link was opened for linked-user (linked@x.test). Sign in with it?';
  const account = { username: 'linked-user', email: 'linked@x.test' };

  it('asks at start naming the account, and accepts with "Sign in"', async () => {
    const agent = new FakeAgent();
    agent.commands.pending_sign_in_link = () => ({ account });
    agent.commands.accept_sign_in_link = () => {
      agent.settings = { ...agent.settings, accessToken: 'linked', refreshToken: 'linked-r' };
      agent.emit('settings-updated', agent.settings);
      return null;
    };
    serviceRoutes(agent, { username: 'linked-user' });
    await renderApp(agent);
    expect(screen.getByRole('alertdialog')).toHaveTextContent(named);
    await userEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(agent.invoked('accept_sign_in_link')).toHaveLength(1);
    expect(screen.getByText('Signed in as')).toBeInTheDocument();
    await waitFor(() => expect(screen.getByTestId('header')).toHaveTextContent('linked-user'));
  });

  it('shows the question on the event and drops the link with "Ignore"', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    act(() => agent.emit('sign-in-link', { account }));
    expect(screen.getByRole('alertdialog')).toHaveTextContent(named);
    await userEvent.click(screen.getByRole('button', { name: 'Ignore' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(agent.invoked('reject_sign_in_link')).toHaveLength(1);
    expect(agent.invoked('accept_sign_in_link')).toHaveLength(0);
    expect(agent.settings.accessToken).toBe('');
  });

  it('says when the account could not be checked, and still offers "Sign in"', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    for (const payload of [{ account: null }, {}, { account: { username: 'no-email' } }]) {
      act(() => agent.emit('sign-in-link', payload));
      const dialog = screen.getByRole('alertdialog');
      expect(dialog).toHaveTextContent(SIGN_IN_LINK_UNCHECKED_TEXT);
      expect(within(dialog).getByRole('button', { name: 'Sign in' })).toBeEnabled();
    }
    await userEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Sign in' }));
    expect(agent.invoked('accept_sign_in_link')).toHaveLength(1);
  });

  it('answers about the link it asked about, by its id', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    act(() => agent.emit('sign-in-link', { account, id: 7 }));
    await userEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Sign in' }));
    expect(agent.invoked('accept_sign_in_link').map((c) => c.args)).toEqual([{ id: 7 }]);
    act(() => agent.emit('sign-in-link', { account, id: 8 }));
    await userEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Ignore' }));
    expect(agent.invoked('reject_sign_in_link').map((c) => c.args)).toEqual([{ id: 8 }]);
  });

  it('asks about the newer link when the answered one was replaced', async () => {
    const agent = new FakeAgent();
    const newer = { account: { username: 'newer', email: 'n@x.test' }, id: 2 };
    agent.commands.accept_sign_in_link = () => {
      throw 'This sign-in link was replaced by a newer one';
    };
    agent.commands.pending_sign_in_link = () => (agent.invoked('accept_sign_in_link').length > 0 ? newer : null);
    await renderApp(agent);
    act(() => agent.emit('sign-in-link', { account, id: 1 }));
    await userEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('alertdialog')).toHaveTextContent('newer');
    expect(agent.settings.accessToken).toBe('');
  });

  it('offers a link the service refused only as "Dismiss"', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    act(() => agent.emit('sign-in-link', { account: null, id: 3, problem: 'refused' }));
    const dialog = screen.getByRole('alertdialog');
    expect(dialog).toHaveTextContent(SIGN_IN_LINK_REFUSED_TEXT);
    expect(within(dialog).queryByRole('button', { name: 'Sign in' })).toBeNull();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Dismiss' }));
    expect(agent.invoked('reject_sign_in_link').map((c) => c.args)).toEqual([{ id: 3 }]);
    expect(agent.invoked('accept_sign_in_link')).toHaveLength(0);
    expect(agent.settings.accessToken).toBe('access-0');
  });

  it('keeps a right-to-left name from reordering the address beside it', async () => {
    const agent = new FakeAgent();
    await renderApp(agent);
    act(() => agent.emit('sign-in-link', { account: { username: '\u202emoc.evil', email: 'a@x.test' } }));
    const isolated = screen.getByRole('alertdialog').querySelectorAll('bdi');
    expect([...isolated].map((e) => e.textContent)).toEqual(['\u202emoc.evil', 'a@x.test']);
  });

  it('asks again when an answer fails, and shows the question only if the link still waits', async () => {
    const agent = new FakeAgent();
    let pending = true;
    agent.commands.pending_sign_in_link = () => (pending ? { account } : null);
    agent.commands.accept_sign_in_link = () => {
      pending = false;
      throw 'No pending sign-in link';
    };
    await renderApp(agent);
    await userEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Sign in' }));
    await settle();
    expect(agent.invoked('pending_sign_in_link')).toHaveLength(2);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('failures the user is told about', () => {
  const notSaved = 'The settings could not be saved: credential store: keyring is locked';
  const notStored = 'The sign-in could not be stored: credential store: keyring is locked';
  const failSaves = (agent: FakeAgent) => {
    agent.commands.save_settings = () => {
      throw notSaved;
    };
  };

  it.each<[string, (agent: FakeAgent) => Promise<void>, string]>([
    [
      '"Launch on startup", under Preferences',
      async () => userEvent.click(screen.getByRole('checkbox', { name: 'Launch on startup' })),
      'Preferences',
    ],
    [
      '"Connect OBS", in the OBS form (which connects all the same)',
      async (agent) => {
        await userEvent.click(screen.getByRole('button', { name: 'Connect OBS' }));
        await waitFor(() => expect(agent.invoked('connect_obs')).toHaveLength(1));
      },
      'OBS Settings',
    ],
    [
      'a sign-out, at the sign-in form',
      async () => userEvent.click(screen.getByRole('button', { name: 'Sign out' })),
      'Sorvel Account',
    ],
  ])('a save the agent could not store after %s is shown there', async (_, act_, section) => {
    const agent = signedInAgent();
    await renderApp(agent);
    failSaves(agent);
    await act_(agent);
    const where = screen.getByRole('region', { name: section });
    expect(await within(where).findByRole('alert')).toHaveTextContent(notSaved);
  });

  it.each<[string, (agent: FakeAgent) => void, string]>([
    [
      'a sign-in whose tokens the agent could not store (signed in for this run)',
      (agent) => {
        agent.commands.login = () => {
          agent.settings = { ...agent.settings, accessToken: 'access-1', refreshToken: 'refresh-1' };
          agent.emit('settings-updated', agent.settings);
          throw notStored;
        };
      },
      notStored,
    ],
    ['a sign-in whose save the agent could not store', failSaves, notSaved],
  ])('%s shows its text in the account section', async (_, arrange, shown) => {
    const agent = new FakeAgent();
    serviceRoutes(agent);
    arrange(agent);
    await renderApp(agent);
    await userEvent.type(screen.getByPlaceholderText('you@example.com'), 'a@b.io');
    await userEvent.type(screen.getByPlaceholderText('Password'), 'secret');
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    const where = screen.getByRole('region', { name: 'Sorvel Account' });
    expect(await within(where).findByRole('alert')).toHaveTextContent(shown);
  });

  // No keyring: every save fails alike, and the page says so once, in plain words, in one place.
  it('with no keyring says once why the sign-in and the OBS password will not outlive the run', async () => {
    const noKeyring = 'credential store: this computer has no keyring';
    const agent = new FakeAgent();
    serviceRoutes(agent);
    agent.keyringAvailable = false;
    agent.commands.save_settings = (args) => {
      agent.settings = { ...(args.settings as typeof agent.settings) };
      throw `The settings could not be saved: ${noKeyring}`;
    };
    agent.commands.login = () => {
      agent.settings = { ...agent.settings, accessToken: 'access-1', refreshToken: 'refresh-1' };
      agent.emit('settings-updated', agent.settings);
      throw `The sign-in could not be stored: ${noKeyring}`;
    };
    await renderApp(agent);
    const notice = await screen.findByRole('status', { name: 'Keyring' });
    expect(notice).toHaveTextContent(NO_KEYRING_TEXT);
    expect(NO_KEYRING_TEXT).toMatch(/GNOME Keyring or KWallet/);

    await userEvent.type(screen.getByPlaceholderText('you@example.com'), 'a@b.io');
    await userEvent.type(screen.getByPlaceholderText('Password'), 'secret');
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(screen.getByText('Signed in as')).toBeInTheDocument());
    await userEvent.type(screen.getByPlaceholderText('Leave empty if none'), 'obs-pw');
    await userEvent.click(screen.getByRole('button', { name: 'Connect OBS' }));
    await userEvent.click(screen.getByRole('checkbox', { name: 'Launch on startup' }));
    await settle();
    // No box with the store's words anywhere, and the notice is still the only one.
    expect(screen.queryByText(/credential store/)).toBeNull();
    expect(screen.queryAllByRole('alert')).toHaveLength(0);
    expect(screen.getAllByRole('status', { name: 'Keyring' })).toHaveLength(1);
    // A renewal the agent could not store says nothing more.
    act(() =>
      agent.emit('session-renewal', { state: 'not-stored', message: `The sign-in could not be stored: ${noKeyring}` }),
    );
    expect(screen.queryByRole('status', { name: 'Session' })).toBeNull();
    await userEvent.click(within(notice).getByRole('button', { name: 'OK' }));
    expect(screen.queryByRole('status', { name: 'Keyring' })).toBeNull();
    await userEvent.click(screen.getByRole('checkbox', { name: 'Launch on startup' }));
    await settle();
    expect(screen.queryByRole('status', { name: 'Keyring' })).toBeNull();
  });

  it('an accepted sign-in link the agent could not store says so', async () => {
    const agent = new FakeAgent();
    let pending = true;
    agent.commands.pending_sign_in_link = () => (pending ? { account: null } : null);
    agent.commands.accept_sign_in_link = () => {
      pending = false; // taken: the agent signed in for this run
      throw notStored;
    };
    await renderApp(agent);
    await userEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('status', { name: 'Session' })).toHaveTextContent(notStored);
  });

  // The agent renews by itself and says how it goes; the page only shows it.
  it.each<[string, unknown, string]>([
    [
      'the service cannot be reached',
      { state: 'waiting', retryInSeconds: 5, message: 'The service refused the connection' },
      'The service cannot be reached to renew the sign-in. Trying again in 5 s.',
    ],
    ['the new pair could not be stored', { state: 'not-stored', message: notStored }, notStored],
  ])('a renewal that did not go through because %s is shown, signed in', async (_, payload, notice) => {
    const agent = signedInAgent();
    await renderApp(agent);
    act(() => agent.emit('session-renewal', payload));
    expect(await screen.findByRole('status', { name: 'Session' })).toHaveTextContent(notice);
    expect(screen.getByText('Signed in as')).toBeInTheDocument();
    act(() => agent.emit('session-renewal', { state: 'ok' }));
    expect(screen.queryByRole('status', { name: 'Session' })).toBeNull();
    expect(agent.invoked('refresh_session')).toHaveLength(0);
  });

  it('a page opened after the agent ended the session says why, until a sign-in', async () => {
    const agent = new FakeAgent();
    serviceRoutes(agent);
    // What the window core replays to a page that starts listening late.
    agent.ops.listen = (args) => {
      agent.listened.add(String(args.event));
      if (args.event === 'session-ended') {
        queueMicrotask(() => agent.emit('session-ended', { reason: 'keeps-refusing', message: KEEPS_REFUSING_TEXT }));
      }
      return null;
    };
    await renderApp(agent);
    expect(await screen.findByRole('status', { name: 'Session' })).toHaveTextContent(KEEPS_REFUSING_TEXT);
    await userEvent.type(screen.getByPlaceholderText('you@example.com'), 'a@b.io');
    await userEvent.type(screen.getByPlaceholderText('Password'), 'secret');
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(screen.getByText('Signed in as')).toBeInTheDocument());
    expect(screen.queryByRole('status', { name: 'Session' })).toBeNull();
  });
});
