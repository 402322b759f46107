import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import App from '../src/App';
import { activityFrom, outcomeText, recentCount, summaryText, type ActivityEntry } from '../src/remoteControl';
import { FakeAgent, serviceRoutes } from './fakeAgent';

const T0 = Date.UTC(2026, 11, 14, 20, 0, 0);

function entries(n: number): Record<string, unknown>[] {
  return Array.from({ length: n }, (_, i) => ({
    time: T0 - i * 1000,
    requestType: `Request${i}`,
    outcome: 'answered',
  }));
}

function signedInAgent() {
  const agent = new FakeAgent();
  agent.settings = { ...agent.settings, accessToken: 'access-0', refreshToken: 'refresh-0' };
  serviceRoutes(agent);
  return agent;
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => undefined);
}

async function renderApp(agent: FakeAgent) {
  render(<App />);
  await waitFor(() => expect(agent.invoked('get_activity')).toHaveLength(1));
  await settle();
}

const activityList = () => screen.getByRole('list', { name: 'Remote activity' });

describe('the activity as the page keeps it', () => {
  it('keeps only the time, the request type, the outcome and a failure code', () => {
    const secret = 'live_SECRET_key';
    const activity = activityFrom({
      counts: { answered: 2, failed: 1, blocked: 1, paused: 'x' },
      entries: [
        { time: T0, requestType: 'GetStreamServiceSettings', outcome: 'answered', responseData: { key: secret } },
        { time: T0, requestType: 'SetInputSettings', outcome: 'failed', code: 600, requestData: { a: secret } },
        { time: T0, requestType: 'X', outcome: 'blocked', code: 703, comment: secret, ability: 'edit' },
        { time: T0, requestType: 'W', outcome: 'blocked', ability: secret },
        {
          time: T0,
          requestType: 'U',
          outcome: 'blocked',
          ability: 'text',
          reason: '"Change text sources" is not ticked in Custom',
        },
        { time: T0, requestType: 'T', outcome: 'blocked', reason: 'x'.repeat(201) },
        { time: T0, requestType: 'S', outcome: 'answered', reason: 'not for answers' },
        { time: T0, requestType: 'V', outcome: 'switching' },
        { time: 'noon', requestType: 'Y', outcome: 'answered' },
        { time: T0, requestType: 'Z', outcome: 'exploded' },
        null,
      ],
      lastFiveMinutes: 4,
      total: 4,
    });
    expect(activity.entries).toEqual<ActivityEntry[]>([
      { time: T0, requestType: 'GetStreamServiceSettings', outcome: 'answered' },
      { time: T0, requestType: 'SetInputSettings', outcome: 'failed', code: 600 },
      { time: T0, requestType: 'X', outcome: 'blocked', ability: 'edit' },
      { time: T0, requestType: 'W', outcome: 'blocked' },
      {
        time: T0,
        requestType: 'U',
        outcome: 'blocked',
        ability: 'text',
        reason: '"Change text sources" is not ticked in Custom',
      },
      { time: T0, requestType: 'T', outcome: 'blocked' },
      { time: T0, requestType: 'S', outcome: 'answered' },
      { time: T0, requestType: 'V', outcome: 'switching' },
    ]);
    expect(activity.counts).toEqual({ answered: 2, failed: 1, blocked: 1, paused: 0, 'obs-down': 0, switching: 0 });
    expect(JSON.stringify(activity)).not.toContain('SECRET');
    expect(activityFrom('nonsense', T0)).toEqual({
      entries: [],
      lastFiveMinutes: 0,
      answeredAt: T0,
      total: 0,
      counts: { answered: 0, failed: 0, blocked: 0, paused: 0, 'obs-down': 0, switching: 0 },
    });
  });

  // The agent answered at T0 with 3 requests in its last 5 minutes (one listed before them).
  const aged = activityFrom(
    {
      entries: [
        { time: T0 - 60_000, requestType: 'A', outcome: 'answered' },
        { time: T0 - 200_000, requestType: 'B', outcome: 'answered' },
        { time: T0 - 290_000, requestType: 'C', outcome: 'answered' },
        { time: T0 - 400_000, requestType: 'D', outcome: 'answered' },
      ],
      lastFiveMinutes: 3,
      total: 4,
    },
    T0,
  );
  it.each<[string, number, number, number | null]>([
    ['when the agent answered', T0, 3, T0 + 10_000],
    ['once the oldest counted one left', T0 + 10_000, 2, T0 + 100_000],
    ['once two left', T0 + 100_000, 1, T0 + 240_000],
    ['once all left', T0 + 240_000, 0, null],
    ['long after', T0 + 3_600_000, 0, null],
  ])('ages the count with the clock: %s', (_, now, count, nextChange) =>
    expect(recentCount(aged, now)).toEqual({ count, nextChange }),
  );

  it.each<[number, string]>([
    [0, '0 remote requests in the last 5 minutes'],
    [1, '1 remote request in the last 5 minutes'],
    [12, '12 remote requests in the last 5 minutes'],
  ])('summarises %i requests', (n, text) => expect(summaryText(n)).toBe(text));

  it.each<[ActivityEntry, string]>([
    [{ time: T0, requestType: 'A', outcome: 'answered' }, 'Answered'],
    [{ time: T0, requestType: 'A', outcome: 'failed', code: 604 }, 'Failed (OBS code 604)'],
    [{ time: T0, requestType: 'A', outcome: 'blocked' }, 'Refused'],
    [
      { time: T0, requestType: 'A', outcome: 'blocked', ability: 'streamKey' },
      'Refused: "Read or change the stream key" is not allowed',
    ],
    [
      {
        time: T0,
        requestType: 'A',
        outcome: 'blocked',
        ability: 'edit',
        reason: '"Protect what this computer shows and hears" is on',
      },
      'Refused: "Protect what this computer shows and hears" is on',
    ],
    [{ time: T0, requestType: 'A', outcome: 'blocked', ability: 'flying' }, 'Refused'],
    [{ time: T0, requestType: 'A', outcome: 'switching' }, 'Refused: OBS was switching'],
    [{ time: T0, requestType: 'A', outcome: 'paused' }, 'Refused: paused'],
    [{ time: T0, requestType: 'A', outcome: 'obs-down' }, 'Not answered: OBS not connected'],
  ])('names the outcome of %j', (entry, text) => expect(outcomeText(entry)).toBe(text));
});

describe('the remote control in the window', () => {
  it('lists the last 20 requests, shows all on demand, and never shows request data', async () => {
    const agent = signedInAgent();
    const many = entries(45);
    many[0] = { ...many[0], requestData: { key: 'live_SECRET' }, responseData: { key: 'live_SECRET' } };
    agent.activity = { counts: { answered: 45 }, entries: many, lastFiveMinutes: 45, total: 45 };
    await renderApp(agent);

    expect(screen.getByTestId('remote-summary')).toHaveTextContent('45 remote requests in the last 5 minutes');
    const rows = within(activityList()).getAllByRole('listitem');
    expect(rows).toHaveLength(20);
    expect(rows[0]).toHaveTextContent('Request0');
    expect(rows[0]).toHaveTextContent('Answered');
    await userEvent.click(screen.getByRole('button', { name: 'Show all (45)' }));
    expect(within(activityList()).getAllByRole('listitem')).toHaveLength(45);
    await userEvent.click(screen.getByRole('button', { name: 'Show fewer' }));
    expect(within(activityList()).getAllByRole('listitem')).toHaveLength(20);
    expect(document.body.textContent).not.toContain('SECRET');
  });

  it('lowers the summary when a request leaves the last 5 minutes, with no new answer', async () => {
    const agent = signedInAgent();
    const now = Date.now();
    agent.activity = {
      entries: [
        { time: now - 1000, requestType: 'A', outcome: 'answered' },
        { time: now - 300_000 + 5000, requestType: 'B', outcome: 'answered' },
      ],
      lastFiveMinutes: 2,
      total: 2,
    };
    await renderApp(agent);
    expect(screen.getByTestId('remote-summary')).toHaveTextContent('2 remote requests in the last 5 minutes');
    await waitFor(
      () => expect(screen.getByTestId('remote-summary')).toHaveTextContent('1 remote request in the last 5 minutes'),
      { timeout: 20_000 },
    );
    expect(agent.invoked('get_activity')).toHaveLength(1);
  }, 30_000);

  it('asks for the activity once per "activity" event, which the agent sends only after each ask', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    expect(screen.getByText('No remote requests yet')).toBeInTheDocument();
    agent.activity = { entries: entries(3), lastFiveMinutes: 3, total: 3 };
    act(() => agent.emit('activity', {}));
    await waitFor(() => expect(within(activityList()).getAllByRole('listitem')).toHaveLength(3));
    expect(agent.invoked('get_activity')).toHaveLength(2);
    expect(screen.getByTestId('remote-summary')).toHaveTextContent('3 remote requests');
  });

  it("sends each switch to the agent and follows the agent's changes (the tray's pause)", async () => {
    const agent = signedInAgent();
    agent.remote = {
      paused: false,
      profile: 'full',
      protectStreamKey: true,
      protectFiles: false,
      protectCaptures: false,
    };
    await renderApp(agent);
    const pause = screen.getByRole('switch', { name: /Pause remote control/ });
    const key = screen.getByRole('switch', { name: /Protect the stream key/ });
    const files = screen.getByRole('switch', { name: /Protect files on this computer/ });
    expect([pause, key, files].map((s) => (s as HTMLInputElement).checked)).toEqual([false, true, false]);

    await userEvent.click(files);
    await userEvent.click(pause);
    expect(agent.invoked('set_remote_control').map((c) => c.args)).toEqual([{ protectFiles: true }, { paused: true }]);
    expect(screen.getByTestId('remote-summary')).toHaveTextContent('Remote control paused');

    act(() => agent.emit('remote-control', { paused: false, protectStreamKey: false, protectFiles: true }));
    // A payload without the newer keys leaves them as they were.
    await waitFor(() => expect((pause as HTMLInputElement).checked).toBe(false));
    expect((key as HTMLInputElement).checked).toBe(false);
    expect(screen.getByTestId('remote-summary')).not.toHaveTextContent('paused');
  });

  it('offers the profile as one choice with a line each, and the three protections', async () => {
    const agent = signedInAgent();
    agent.remote = {
      paused: false,
      profile: 'producer',
      protectStreamKey: false,
      protectFiles: false,
      protectCaptures: true,
    };
    await renderApp(agent);
    const [full, producer, view] = ['Full control', 'Producer', 'View only'].map(
      (name) => screen.getByRole('radio', { name: new RegExp(name) }) as HTMLInputElement,
    ) as [HTMLInputElement, HTMLInputElement, HTMLInputElement];
    const radios = [full, producer, view];
    expect(radios.map((r) => r.checked)).toEqual([false, true, false]);
    expect(screen.getByText("See OBS's state and previews; change nothing")).toBeInTheDocument();
    const captures = screen.getByRole('switch', {
      name: /Protect what this computer shows and hears/,
    }) as HTMLInputElement;
    expect(captures.checked).toBe(true);

    await userEvent.click(view);
    await userEvent.click(captures);
    expect(agent.invoked('set_remote_control').map((c) => c.args)).toEqual([
      { profile: 'view' },
      { protectCaptures: false },
    ]);
    expect(radios.map((r) => r.checked)).toEqual([false, false, true]);

    act(() => agent.emit('remote-control', { paused: false, profile: 'full', protectCaptures: true }));
    await waitFor(() => expect(full.checked).toBe(true));
    expect(captures.checked).toBe(true);
    // Anything but the four names is not a profile.
    act(() => agent.emit('remote-control', { profile: 'admin' }));
    await settle();
    expect(full.checked).toBe(true);
  });

  it('lists a refused request with what refused it, in the words the page shows', async () => {
    const agent = signedInAgent();
    agent.activity = {
      entries: [
        {
          time: T0,
          requestType: 'CreateInput',
          outcome: 'blocked',
          ability: 'edit',
          reason: '"Protect what this computer shows and hears" is on',
        },
        { time: T0, requestType: 'CreateScene', outcome: 'blocked', ability: 'edit' },
      ],
      lastFiveMinutes: 2,
      total: 2,
    };
    await renderApp(agent);
    const [capture, scene] = within(activityList()).getAllByRole('listitem') as [HTMLElement, HTMLElement];
    expect(capture).toHaveTextContent('CreateInput');
    expect(capture).toHaveTextContent('Refused: "Protect what this computer shows and hears" is on');
    // The words are the switch's own label on the page.
    expect(screen.getByRole('switch', { name: /Protect what this computer shows and hears/ })).toBeInTheDocument();
    expect(scene).toHaveTextContent('Refused: "Change the setup" is not allowed');
    expect(document.body.textContent).not.toMatch(/\bedit not allowed/);
  });

  it('makes a custom profile of the abilities ticked, each with its line, and follows the agent', async () => {
    const agent = signedInAgent();
    await renderApp(agent);
    expect(screen.queryByRole('group', { name: 'What Custom allows' })).not.toBeInTheDocument();
    await userEvent.click(screen.getByRole('radio', { name: /Custom/ }));
    const producer = ['state', 'scenes', 'sources', 'audio', 'media', 'text', 'stream', 'record', 'previews'];
    expect(agent.invoked('set_remote_control').map((c) => c.args)).toEqual([
      { profile: 'custom', abilities: producer },
    ]);
    const group = await screen.findByRole('group', { name: 'What Custom allows' });
    const boxes = within(group).getAllByRole('checkbox') as HTMLInputElement[];
    expect(boxes).toHaveLength(12);
    expect(boxes.filter((b) => b.checked).map((b) => b.value)).toEqual(producer);
    expect(within(group).getByText('Where OBS streams to, and the key for it')).toBeInTheDocument();

    // "Scenes and audio, but not my stream."
    await userEvent.click(within(group).getByRole('checkbox', { name: /Start and stop the stream/ }));
    expect(agent.invoked('set_remote_control').at(-1)?.args).toEqual({
      abilities: producer.filter((a) => a !== 'stream'),
    });
    act(() =>
      agent.emit('remote-control', { ...agent.remote, profile: 'custom', abilities: ['scenes', 'audio', 'teleport'] }),
    );
    await waitFor(() => expect(boxes.filter((b) => b.checked).map((b) => b.value)).toEqual(['scenes', 'audio']));
    // Back to a fixed profile: no boxes; Custom again starts from the last set the page saw.
    await userEvent.click(screen.getByRole('radio', { name: /Full control/ }));
    expect(screen.queryByRole('group', { name: 'What Custom allows' })).not.toBeInTheDocument();
    expect(agent.invoked('set_remote_control').at(-1)?.args).toEqual({ profile: 'full' });
    await userEvent.click(screen.getByRole('radio', { name: /Custom/ }));
    expect(agent.invoked('set_remote_control').at(-1)?.args).toEqual({
      profile: 'custom',
      abilities: ['scenes', 'audio'],
    });
  });

  it("shows the agent's error and what the agent holds when a choice cannot be kept", async () => {
    const agent = signedInAgent();
    agent.commands.set_remote_control = () => {
      agent.remote = { ...agent.remote, protectFiles: true };
      throw 'The choice applies until the agent stops: remote-control.json could not be written (disk full)';
    };
    await renderApp(agent);
    await userEvent.click(screen.getByRole('switch', { name: /Protect files/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('could not be written (disk full)');
    await waitFor(() => expect(agent.invoked('get_remote_control')).toHaveLength(2));
    expect((screen.getByRole('switch', { name: /Protect files/ }) as HTMLInputElement).checked).toBe(true);
  });
});
