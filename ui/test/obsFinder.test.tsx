import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import App from '../src/App';
import {
  FIND_OBS_BUTTON,
  findObsAnswerFrom,
  OBS_FOUND_OFFER,
  OBS_NOT_FOUND,
  OBS_SERVER_OFF,
  OBS_SERVER_OFF_LINE,
  obsOffer,
  USE_OBS_PASSWORD,
  type FoundObs,
} from '../src/obsFinder';
import { obsLinkLine, OBS_KICKED_HINT } from '../src/obsLink';
import type { OfferInput } from '../src/obsFinder';
import { FakeAgent } from './fakeAgent';

const FOUND: FoundObs = {
  found: true,
  enabled: true,
  host: '127.0.0.1',
  port: 4460,
  password: 'from-obs',
  authRequired: true,
  source: '~/.config/obs-studio/plugin_config/obs-websocket/config.json',
};

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => undefined);
}

async function renderApp(agent: FakeAgent) {
  render(<App />);
  await waitFor(() => expect(agent.invoked('get_settings')).toHaveLength(1));
  await settle();
}

const obsRow = () => screen.getByTestId('status-OBS');
const obsForm = () => screen.getByRole('region', { name: 'OBS Settings' });

describe('findObsAnswerFrom', () => {
  it.each<[string, unknown, unknown]>([
    ['found', FOUND, FOUND],
    ['not found', { found: false }, { found: false }],
    ['a port that is not a whole number', { ...FOUND, port: 4455.5 }, null],
    ['no password', { ...FOUND, password: undefined }, null],
    ['found as text', { ...FOUND, found: 'true' }, null],
    ['not an object', 'found', null],
  ])('%s', (_, answer, expected) => {
    expect(findObsAnswerFrom(answer)).toEqual(expected);
  });
});

describe('obsOffer', () => {
  const base: OfferInput = { found: FOUND, storedPassword: '', obsConnected: false, cause: null, dismissed: false };
  it.each<[string, Partial<OfferInput>, string | null]>([
    ['no password kept: the settings found', {}, 'use-found'],
    ['answered already', { dismissed: true }, null],
    ['a password kept', { storedPassword: 'mine' }, null],
    ['connected', { obsConnected: true }, null],
    ['nothing found', { found: { found: false } }, null],
    ['not asked yet', { found: null }, null],
    [
      'another password refused',
      { storedPassword: 'mine', cause: 'password-refused', dismissed: true },
      'use-password',
    ],
    ["OBS's own password refused", { storedPassword: 'from-obs', cause: 'password-refused' }, null],
    ['another cause', { storedPassword: 'mine', cause: 'not-running' }, null],
  ])('%s', (_, change, kind) => {
    expect(obsOffer({ ...base, ...change })?.kind ?? null).toBe(kind);
  });
});

describe('the causes the OBS row explains', () => {
  const at = { host: '127.0.0.1', port: 4455 };
  it.each([
    [
      { state: 'waiting', ...at, cause: 'old-obs-websocket', retryInSeconds: 5 },
      'This OBS speaks an older WebSocket protocol (4.x). Update OBS to 28 or newer.',
      null,
    ],
    [{ state: 'disconnected', ...at, cause: 'kicked' }, 'OBS disconnected the agent', OBS_KICKED_HINT],
    [
      { state: 'waiting', ...at, cause: 'obs-closing', retryInSeconds: 5 },
      'OBS is closing; the agent connects again when it is back',
      null,
    ],
  ])('%j → %s', (event, text, hint) => {
    expect(obsLinkLine(event)).toEqual({ text, hint });
  });
});

describe('finding OBS on this computer', () => {
  it('offers the settings found at a first start, and "Use them" stores and connects with them', async () => {
    const agent = new FakeAgent();
    agent.foundObs = FOUND;
    await renderApp(agent);
    expect(agent.invoked('find_obs')).toHaveLength(1);
    const offer = within(obsRow()).getByRole('group', { name: "OBS's settings" });
    expect(offer).toHaveTextContent(OBS_FOUND_OFFER);
    expect(offer).toHaveTextContent(FOUND.source);
    expect(offer).not.toHaveTextContent(OBS_SERVER_OFF);
    await userEvent.click(within(offer).getByRole('button', { name: 'Use them' }));
    await waitFor(() => expect(agent.invoked('connect_obs')).toHaveLength(1));
    expect(agent.invoked('connect_obs')[0]!.args).toEqual({ host: '127.0.0.1', port: 4460, password: 'from-obs' });
    expect(agent.settings).toMatchObject({ obsHost: '127.0.0.1', obsPort: 4460, obsPassword: 'from-obs' });
    // The form shows what it connects with.
    await waitFor(() => expect(screen.getByLabelText('Host')).toHaveValue('127.0.0.1'));
    expect(screen.getByLabelText('Port')).toHaveValue('4460');
    expect(screen.getByPlaceholderText('Leave empty if none')).toHaveValue('from-obs');
    expect(within(obsRow()).queryByRole('group')).toBeNull();
  });

  it("does not read OBS's settings at start when a password is kept", async () => {
    const kept = new FakeAgent();
    kept.settings = { ...kept.settings, obsPassword: 'mine' };
    kept.foundObs = FOUND;
    await renderApp(kept);
    expect(kept.invoked('find_obs')).toHaveLength(0);
    expect(within(obsRow()).queryByRole('group')).toBeNull();
  });

  it('"Not now" puts the offer away without connecting', async () => {
    const agent = new FakeAgent();
    agent.foundObs = FOUND;
    await renderApp(agent);
    await userEvent.click(within(obsRow()).getByRole('button', { name: 'Not now' }));
    expect(within(obsRow()).queryByRole('group')).toBeNull();
    expect(agent.invoked('connect_obs')).toHaveLength(0);
  });

  it('"Find OBS on this computer" fills the form and connects; with the server off the OBS row says how to turn it on, until OBS connects', async () => {
    const agent = new FakeAgent();
    agent.settings = { ...agent.settings, obsHost: 'elsewhere', obsPassword: 'old' };
    agent.foundObs = { ...FOUND, enabled: false };
    await renderApp(agent);
    await userEvent.click(screen.getByRole('button', { name: FIND_OBS_BUTTON }));
    await waitFor(() => expect(agent.invoked('connect_obs')).toHaveLength(1));
    expect(agent.invoked('connect_obs')[0]!.args).toEqual({ host: '127.0.0.1', port: 4460, password: 'from-obs' });
    await waitFor(() => expect(screen.getByLabelText('Host')).toHaveValue('127.0.0.1'));
    // Nothing listens on the port OBS's settings name: the row gives the reason the settings give.
    act(() =>
      agent.emit('obs-link', {
        state: 'waiting',
        host: '127.0.0.1',
        port: 4460,
        cause: 'not-running',
        retryInSeconds: 5,
      }),
    );
    const line = screen.getByTestId('status-OBS-line');
    await waitFor(() => expect(line).toHaveTextContent(OBS_SERVER_OFF_LINE));
    expect(line).not.toHaveTextContent('OBS is not running');
    expect(line).toHaveTextContent('retrying in 5');
    expect(within(obsForm()).queryByText(OBS_SERVER_OFF)).toBeNull();
    // Connected: no hint stays beside the green row.
    act(() => agent.emit('status-update', { obsConnected: true, relayConnected: false }));
    act(() => agent.emit('obs-link', { state: 'connected', host: '127.0.0.1', port: 4460 }));
    expect(line).toHaveTextContent('Connected at 127.0.0.1:4460');
    expect(screen.queryByText(OBS_SERVER_OFF_LINE)).toBeNull();
    expect(screen.queryByText(OBS_SERVER_OFF)).toBeNull();
  });

  it.each<[string, Partial<FoundObs> | null, string, number]>([
    ['the settings say the server is on', { enabled: true }, '127.0.0.1', 4460],
    ['OBS is dialled on another port', { enabled: false }, '127.0.0.1', 4455],
    ['OBS is dialled on another computer', { enabled: false }, '192.168.1.20', 4460],
    ['no settings were found', null, '127.0.0.1', 4460],
  ])('says "not running" when %s', async (_, found, host, port) => {
    const agent = new FakeAgent();
    agent.settings = { ...agent.settings, obsHost: host, obsPort: port, obsPassword: 'old' };
    agent.foundObs = found ? { ...FOUND, ...found } : { found: false };
    await renderApp(agent);
    act(() => agent.emit('obs-link', { state: 'disconnected', host, port, cause: 'not-running' }));
    await waitFor(() => expect(agent.invoked('find_obs')).toHaveLength(1));
    await settle();
    expect(screen.getByTestId('status-OBS-line')).toHaveTextContent(`OBS is not running at ${host}:${port}`);
  });

  it.each<[string, (agent: FakeAgent) => void]>([
    ['nothing is found', (agent) => (agent.foundObs = { found: false })],
    [
      'the agent cannot look',
      (agent) =>
        (agent.commands.find_obs = () => {
          throw 'unknown command: find_obs';
        }),
    ],
  ])('when %s it says where to read the settings in OBS, and connects nothing', async (_, arrange) => {
    const agent = new FakeAgent();
    agent.settings = { ...agent.settings, obsPassword: 'old' };
    arrange(agent);
    await renderApp(agent);
    await userEvent.click(screen.getByRole('button', { name: FIND_OBS_BUTTON }));
    await waitFor(() => expect(within(obsForm()).getByRole('status')).toHaveTextContent(OBS_NOT_FOUND));
    expect(agent.invoked('connect_obs')).toHaveLength(0);
    expect(agent.settings.obsPassword).toBe('old');
  });

  it("offers OBS's own password when OBS refused another, keeping host and port", async () => {
    const agent = new FakeAgent();
    agent.settings = { ...agent.settings, obsHost: 'localhost', obsPort: 4455, obsPassword: 'mine' };
    agent.foundObs = FOUND;
    await renderApp(agent);
    act(() =>
      agent.emit('obs-link', {
        state: 'waiting',
        host: 'localhost',
        port: 4455,
        cause: 'password-refused',
        retryInSeconds: 5,
      }),
    );
    const use = await within(obsRow()).findByRole('button', { name: USE_OBS_PASSWORD });
    expect(agent.invoked('find_obs')).toHaveLength(1);
    // The retry's attempt keeps the offer up.
    act(() => agent.emit('obs-link', { state: 'connecting', host: 'localhost', port: 4455 }));
    expect(within(obsRow()).getByRole('button', { name: USE_OBS_PASSWORD })).toBe(use);
    await userEvent.click(use);
    await waitFor(() => expect(agent.invoked('connect_obs')).toHaveLength(1));
    expect(agent.invoked('connect_obs')[0]!.args).toEqual({ host: 'localhost', port: 4455, password: 'from-obs' });
    expect(agent.settings.obsPassword).toBe('from-obs');
  });

  it('offers nothing when OBS refused the very password its settings hold', async () => {
    const agent = new FakeAgent();
    agent.settings = { ...agent.settings, obsPassword: 'from-obs' };
    agent.foundObs = FOUND;
    await renderApp(agent);
    act(() => agent.emit('obs-link', { state: 'waiting', host: '127.0.0.1', port: 4460, cause: 'password-refused' }));
    await waitFor(() => expect(agent.invoked('find_obs')).toHaveLength(1));
    await settle();
    expect(within(obsRow()).queryByRole('button', { name: USE_OBS_PASSWORD })).toBeNull();
  });
});
