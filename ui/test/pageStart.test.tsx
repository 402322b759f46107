// The page's first frame, its Quit where no tray icon offers one, and where the keyboard's focus
// goes after a sign-in.
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import App from '../src/App';
import { QUIT_FAILED, QUIT_QUESTION } from '../src/components/QuitControl';
import { INITIAL_STATE, reduce, type AppState } from '../src/store';
import { deferred, FakeAgent } from './fakeAgent';

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

function signedInAgent(): FakeAgent {
  const agent = new FakeAgent();
  agent.settings = { ...agent.settings, accessToken: 'access-0', refreshToken: 'refresh-0', obsHost: '10.0.0.7' };
  return agent;
}

/** Nothing of what the page would show without the agent's word: a form, defaults, a state. */
function expectNothingButLoading() {
  expect(screen.getByTestId('loading')).toHaveTextContent('Loading…');
  expect(screen.queryByRole('button', { name: 'Sign in' })).toBeNull();
  expect(screen.queryByRole('button', { name: 'Sign out' })).toBeNull();
  expect(screen.queryByLabelText('Host')).toBeNull();
  expect(screen.queryByText('Disconnected')).toBeNull();
  expect(screen.queryByText('Not signed in')).toBeNull();
}

describe('the first frame', () => {
  it('shows only "Loading…" until the agent has answered for its settings, then the true state', async () => {
    const agent = signedInAgent();
    const settings = deferred<unknown>();
    agent.commands.get_settings = () => settings.promise;
    render(<App />);
    await settle();
    expectNothingButLoading();
    await act(async () => settings.resolve({ ...agent.settings }));
    await settle();
    expect(screen.queryByTestId('loading')).toBeNull();
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Sign in' })).toBeNull();
    expect(screen.getByLabelText('Host')).toHaveValue('10.0.0.7');
  });

  it('waits for every subscription, which brings the replayed states, before it shows the rows', async () => {
    const agent = signedInAgent();
    const held = deferred<unknown>();
    agent.ops.listen = (args) => {
      agent.listened.add(String(args.event));
      return args.event === 'status-update' ? held.promise : null;
    };
    render(<App />);
    await settle();
    expect(agent.invoked('get_settings')).toHaveLength(1);
    expectNothingButLoading();
    // The shell hands the latest state over before it answers the listen.
    act(() => agent.emit('status-update', { obsConnected: true, relayConnected: true }));
    await act(async () => held.resolve(null));
    await settle();
    expect(screen.getByTestId('status-OBS')).toHaveTextContent('Connected');
    expect(screen.queryByText('Disconnected')).toBeNull();
  });

  it('shows no remote-control choice before the agent has said which one holds', async () => {
    const agent = signedInAgent();
    const remote = deferred<unknown>();
    agent.commands.get_remote_control = () => remote.promise;
    render(<App />);
    await settle();
    expectNothingButLoading();
    expect(screen.queryByRole('radio')).toBeNull();
    await act(async () =>
      remote.resolve({
        paused: false,
        profile: 'view',
        protectStreamKey: true,
        protectFiles: false,
        protectCaptures: false,
      }),
    );
    await settle();
    expect(screen.getByRole('radio', { name: /View only/ })).toBeChecked();
    expect(screen.getByRole('switch', { name: /Protect the stream key/ })).toBeChecked();
  });

  it('shows the page with what it has when the agent cannot give its settings', async () => {
    const agent = new FakeAgent();
    agent.commands.get_settings = () => {
      throw 'channel closed';
    };
    render(<App />);
    await waitFor(() => expect(screen.queryByTestId('loading')).toBeNull());
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeInTheDocument();
  });
});

describe('Quit', () => {
  async function renderWithTrayHost(present: boolean | null) {
    const agent = signedInAgent();
    let quits = 0;
    agent.commands.quit = () => {
      quits += 1;
      return null;
    };
    render(<App />);
    await waitFor(() => expect(screen.queryByTestId('loading')).toBeNull());
    if (present !== null) act(() => agent.emit('tray-host', { present }));
    return { agent, quits: () => quits };
  }

  it.each<[string, boolean | null]>([
    ['a tray host shows the icon', true],
    ['the shell has not said', null],
  ])('is not offered in the page when %s', async (_, present) => {
    await renderWithTrayHost(present);
    expect(screen.queryByRole('button', { name: 'Quit' })).toBeNull();
  });

  it('is offered without a tray host, asks first, and Cancel or Escape quits nothing', async () => {
    const { quits } = await renderWithTrayHost(false);
    const quit = screen.getByRole('button', { name: 'Quit' });
    await userEvent.click(quit);
    const dialog = screen.getByRole('alertdialog', { name: 'Quit Sorvel Agent' });
    expect(dialog).toHaveTextContent(QUIT_QUESTION);
    expect(within(dialog).getByRole('button', { name: 'Cancel' })).toHaveFocus();
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(quit).toHaveFocus();
    await userEvent.click(quit);
    await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(quits()).toBe(0);
  });

  it('quits the agent once the question is answered', async () => {
    const { agent, quits } = await renderWithTrayHost(false);
    await userEvent.click(screen.getByRole('button', { name: 'Quit' }));
    await userEvent.click(screen.getByRole('button', { name: 'Quit Sorvel Agent' }));
    await waitFor(() => expect(quits()).toBe(1));
    expect(agent.invoked('quit')[0]!.args).toEqual({});
  });

  it('says so when the agent could not quit, and leaves when a tray host comes', async () => {
    const { agent } = await renderWithTrayHost(false);
    agent.commands.quit = () => {
      throw 'unknown command quit';
    };
    await userEvent.click(screen.getByRole('button', { name: 'Quit' }));
    await userEvent.click(screen.getByRole('button', { name: 'Quit Sorvel Agent' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(QUIT_FAILED);
    act(() => agent.emit('tray-host', { present: true }));
    expect(screen.queryByRole('button', { name: 'Quit' })).toBeNull();
  });
});

describe('the keyboard after a sign-in', () => {
  it.each<[string, boolean, string]>([
    ['OBS is not connected', false, 'Host'],
    ['OBS is connected', true, '⚙ Settings'],
  ])('moves on to the next step, not to "Sign out", when %s', async (_, obsConnected, next) => {
    const agent = new FakeAgent();
    render(<App />);
    await waitFor(() => expect(screen.queryByTestId('loading')).toBeNull());
    act(() => agent.emit('status-update', { obsConnected, relayConnected: false }));
    await userEvent.type(screen.getByPlaceholderText('you@example.com'), 'demo@sorvel.dev');
    await userEvent.type(screen.getByPlaceholderText('Password'), 'pass{Enter}');
    await waitFor(() => expect(screen.getByRole('button', { name: 'Sign out' })).toBeInTheDocument());
    const target = next === 'Host' ? screen.getByLabelText('Host') : screen.getByRole('button', { name: next });
    await waitFor(() => expect(target).toHaveFocus());
  });
});

describe('the store', () => {
  const state = (patch: Partial<AppState>): AppState => ({ ...INITIAL_STATE, ...patch });
  it.each<[string, AppState, Parameters<typeof reduce>[1], Partial<AppState>]>([
    ['is not ready at first', INITIAL_STATE, { type: 'platform', name: 'linux' }, { ready: false }],
    [
      'a relay that connects drops a refusal',
      state({ relayErrorCode: 4000 }),
      { type: 'status', obsConnected: false, relayConnected: true },
      { relayErrorCode: null },
    ],
    [
      'a retry keeps the last cause',
      state({ obsCause: 'not-running' }),
      { type: 'obs-link', line: { text: 'x', hint: null } },
      { obsCause: 'not-running' },
    ],
    [
      'an end stays through a renewal notice',
      state({ sessionNotice: { kind: 'ended', text: 'e' } }),
      { type: 'session-renewal', notice: null },
      { sessionNotice: { kind: 'ended', text: 'e' } },
    ],
    [
      'a withdrawn end goes',
      state({ sessionNotice: { kind: 'ended', text: 'e' } }),
      { type: 'session-end-withdrawn' },
      { sessionNotice: null },
    ],
    [
      'a withdrawn end leaves another notice',
      state({ sessionNotice: { kind: 'not-stored', text: 'n' } }),
      { type: 'session-end-withdrawn' },
      { sessionNotice: { kind: 'not-stored', text: 'n' } },
    ],
    [
      'the keyring notice once read stays read',
      state({ noKeyring: 'read' }),
      { type: 'no-keyring' },
      { noKeyring: 'read' },
    ],
    ['a tray host is told', INITIAL_STATE, { type: 'tray-host', present: false }, { trayHost: false }],
  ])('%s', (_, before, action, after) => {
    expect(reduce(before, action)).toMatchObject(after);
  });
});
