import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { CommandCenter, SEARCH_DELAY_MS } from '../src/components/CommandCenter';
import type { HttpRequest, HttpResponse } from '../src/bridge';
import { deferred, FakeAgent, json } from './fakeAgent';

interface Options {
  whitelist?: unknown[];
  targets?: unknown[];
  maxTargets?: number;
}

function agentWithLists({ whitelist = [], targets = [] }: Options = {}) {
  const agent = new FakeAgent();
  agent.routes['GET /user/obs-agent/whitelist'] = () => json(200, { data: whitelist });
  agent.routes['GET /user/profile/streaming/targets'] = () => json(200, { data: targets });
  return agent;
}

async function renderPanel(agent: FakeAgent, props: Partial<Parameters<typeof CommandCenter>[0]> = {}) {
  const onClose = vi.fn();
  const onUnauthorized = vi.fn(async (): Promise<string | null> => null);
  const view = render(
    <CommandCenter
      backendUrl="ws://localhost:8080"
      accessToken="token-1"
      onClose={onClose}
      onUnauthorized={onUnauthorized}
      {...props}
    />,
  );
  await waitFor(() => expect(screen.queryAllByText('Loading…')).toHaveLength(0));
  return { ...view, agent, onClose, onUnauthorized };
}

function rows(testId: 'whitelist-row' | 'target-row') {
  return screen.queryAllByTestId(testId).map((row) => row.textContent ?? '');
}

function bodyOf(request: HttpRequest | undefined): unknown {
  return JSON.parse(request?.body ?? 'null');
}

const searchField = () => screen.getByPlaceholderText('Search username to add…');

describe('loading the lists', () => {
  it('loads both lists once, with the token, and shows plain-string users as names', async () => {
    const agent = agentWithLists({ whitelist: ['alice', { uuid: 'u-bob', username: 'bob' }, { id: 'u-carol' }] });
    await renderPanel(agent);
    expect(rows('whitelist-row')).toEqual(['👤alice✕ Remove', '👤bob✕ Remove', '👤u-carol✕ Remove']);
    expect(agent.requests.map((r) => `${r.method} ${r.url}`)).toEqual([
      'GET http://localhost:8080/user/obs-agent/whitelist',
      'GET http://localhost:8080/user/profile/streaming/targets',
    ]);
    for (const request of agent.requests) {
      expect(request.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer token-1' });
      expect(request.body).toBeNull();
    }
    expect(screen.getByText('No streaming targets yet.')).toBeInTheDocument();
  });

  it('shows the empty texts and one name for the panel', async () => {
    await renderPanel(agentWithLists());
    expect(
      screen.getByText('Users on this list can send commands to your OBS via the Command Center.'),
    ).toBeInTheDocument();
    expect(screen.queryByText(/Control Center/)).toBeNull();
    expect(screen.getByText('No users added yet.')).toBeInTheDocument();
    expect(screen.getByText('No streaming targets yet.')).toBeInTheDocument();
  });

  it.each(['/user/obs-agent/whitelist', '/user/profile/streaming/targets'])(
    'asks for a renewal once on a 401 from %s, and stops when there is nothing to retry with',
    async (path) => {
      const agent = agentWithLists();
      agent.routes[`GET ${path}`] = () => json(401, { message: 'expired' });
      const { onUnauthorized } = await renderPanel(agent);
      expect(onUnauthorized).toHaveBeenCalledTimes(1);
      expect(agent.requestsTo('GET', path)).toHaveLength(1);
    },
  );

  it('retries a list once with the renewed token after a 401', async () => {
    const agent = agentWithLists({ whitelist: ['alice'] });
    agent.routes['GET /user/obs-agent/whitelist'] = (request) =>
      request.headers?.Authorization === 'Bearer token-2'
        ? json(200, { data: ['alice'] })
        : json(401, { message: 'expired' });
    const onUnauthorized = vi.fn(async (): Promise<string | null> => 'token-2');
    await renderPanel(agent, { onUnauthorized });
    await waitFor(() => expect(rows('whitelist-row')).toEqual(['👤alice✕ Remove']));
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
    expect(agent.requestsTo('GET', '/user/obs-agent/whitelist').map((r) => r.headers?.Authorization)).toEqual([
      'Bearer token-1',
      'Bearer token-2',
    ]);
  });

  it.each<[string, (a: FakeAgent) => void, unknown]>([
    ['a 500 answer', (a) => (a.routes['GET /user/obs-agent/whitelist'] = () => json(500, { message: 'down' })), 500],
    [
      'a body that is not JSON',
      (a) => (a.routes['GET /user/obs-agent/whitelist'] = () => ({ ...json(200), body: 'oops' })),
      expect.any(Error),
    ],
    [
      'a transport failure',
      (a) => (a.routes['GET /user/obs-agent/whitelist'] = () => Promise.reject('connection refused')),
      'connection refused',
    ],
  ])('keeps the shown whitelist after %s on refresh, and logs it', async (_, breakIt, logged) => {
    const agent = agentWithLists({ whitelist: ['alice'] });
    await renderPanel(agent);
    breakIt(agent);
    await userEvent.click(screen.getByRole('button', { name: 'Refresh whitelist' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('[CommandCenter] fetchWhitelist', logged));
    expect(rows('whitelist-row')).toEqual(['👤alice✕ Remove']);
  });

  it('keeps the shown targets after a refused refresh', async () => {
    const agent = agentWithLists({ targets: [{ uuid: 't1', name: 'twitch', stream_key: 'k' }] });
    await renderPanel(agent);
    agent.routes['GET /user/profile/streaming/targets'] = () => json(503, {});
    await userEvent.click(screen.getByRole('button', { name: 'Refresh targets' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('[CommandCenter] fetchTargets', 503));
    expect(rows('target-row')).toHaveLength(1);
  });

  it('disables a refresh button and turns its glyph while its list loads', async () => {
    const agent = agentWithLists({ whitelist: ['alice'] });
    await renderPanel(agent);
    const answer = deferred<HttpResponse>();
    agent.routes['GET /user/obs-agent/whitelist'] = () => answer.promise;
    const button = screen.getByRole('button', { name: 'Refresh whitelist' });
    await userEvent.click(button);
    expect(button).toBeDisabled();
    expect(button.querySelector('.refresh-glyph')).toHaveClass('spinning');
    expect(screen.getByText('Loading…')).toBeInTheDocument();
    expect(rows('whitelist-row')).toEqual(['👤alice✕ Remove']);
    await act(async () => answer.resolve(json(200, { data: ['bob'] })));
    expect(button).toBeEnabled();
    expect(button.querySelector('.refresh-glyph')).not.toHaveClass('spinning');
    expect(rows('whitelist-row')).toEqual(['👤bob✕ Remove']);
  });

  it('uses a new token for the next request without reloading', async () => {
    const agent = agentWithLists();
    const { rerender } = await renderPanel(agent);
    rerender(
      <CommandCenter
        backendUrl="ws://localhost:8080"
        accessToken="token-2"
        onClose={vi.fn()}
        onUnauthorized={vi.fn(async () => null)}
      />,
    );
    expect(agent.requests).toHaveLength(2);
    await userEvent.click(screen.getByRole('button', { name: 'Refresh targets' }));
    await waitFor(() => expect(agent.requests).toHaveLength(3));
    expect(agent.requests[2]!.headers?.Authorization).toBe('Bearer token-2');
  });

  it('calls onClose from the back button', async () => {
    const { onClose } = await renderPanel(agentWithLists());
    await userEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('search', () => {
  async function setUpSearch(answer: (r: HttpRequest) => HttpResponse | Promise<HttpResponse>) {
    const agent = agentWithLists();
    agent.routes['POST /user/public/search'] = answer;
    await renderPanel(agent);
    vi.useFakeTimers();
    return agent;
  }

  const searches = (agent: FakeAgent) => agent.requestsTo('POST', '/user/public/search');

  it('sends one request per pause, with the later text as typed', async () => {
    const agent = await setUpSearch(() => json(200, { data: [] }));
    fireEvent.change(searchField(), { target: { value: 'al' } });
    act(() => vi.advanceTimersByTime(SEARCH_DELAY_MS - 1));
    fireEvent.change(searchField(), { target: { value: ' ali ' } });
    act(() => vi.advanceTimersByTime(SEARCH_DELAY_MS - 1));
    expect(searches(agent)).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(searches(agent)).toHaveLength(1);
    expect(bodyOf(searches(agent)[0])).toEqual({ filters: [{ field: 'username', mode: 'like', value: ' ali ' }] });
  });

  it.each(['', '   '])('sends nothing when the field is cleared to %j before the delay', async (text) => {
    const agent = await setUpSearch(() => json(200, { data: ['alice'] }));
    fireEvent.change(searchField(), { target: { value: 'al' } });
    fireEvent.change(searchField(), { target: { value: text } });
    await act(async () => vi.advanceTimersByTime(5 * SEARCH_DELAY_MS));
    expect(searches(agent)).toHaveLength(0);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it.each<[string, () => HttpResponse | Promise<HttpResponse>, string]>([
    ['status 500', () => json(500, { message: 'boom' }), 'HTTP 500'],
    ['status 401', () => json(401, {}), 'HTTP 401'],
    ['a transport failure', () => Promise.reject('connection refused'), 'connection refused'],
    ['a failure without text', () => Promise.reject(''), 'Search failed'],
    [
      "the shell's refusal of the address",
      () => Promise.reject('url not allowed: http://elsewhere.test/user/public/search'),
      'The agent may not contact this service address.',
    ],
  ])('shows %s in the drop-down list and empties the results', async (_, answer, shown) => {
    let fail = false;
    const agent = await setUpSearch(() => (fail ? answer() : json(200, { data: ['alice'] })));
    fireEvent.change(searchField(), { target: { value: 'al' } });
    await act(async () => vi.advanceTimersByTime(SEARCH_DELAY_MS));
    expect(within(screen.getByRole('listbox')).getByText('alice')).toBeInTheDocument();
    fail = true;
    fireEvent.change(searchField(), { target: { value: 'ali' } });
    await act(async () => vi.advanceTimersByTime(SEARCH_DELAY_MS));
    const list = screen.getByRole('listbox');
    expect(list).toHaveTextContent(shown);
    expect(within(list).queryByRole('option')).toBeNull();
    expect(searches(agent)).toHaveLength(2);
  });

  it('shows "Searching…" while the request runs and "No users found" for no results', async () => {
    const answer = deferred<HttpResponse>();
    await setUpSearch(() => answer.promise);
    fireEvent.change(searchField(), { target: { value: 'zz' } });
    await act(async () => vi.advanceTimersByTime(SEARCH_DELAY_MS));
    expect(screen.getByRole('listbox')).toHaveTextContent('Searching…');
    await act(async () => answer.resolve(json(200, { data: [] })));
    expect(screen.getByRole('listbox')).toHaveTextContent('No users found');
  });

  it('hides the list 150 ms after the field loses focus and shows it again on focus', async () => {
    await setUpSearch(() => json(200, { data: ['alice'] }));
    fireEvent.change(searchField(), { target: { value: 'al' } });
    await act(async () => vi.advanceTimersByTime(SEARCH_DELAY_MS));
    fireEvent.blur(searchField());
    act(() => vi.advanceTimersByTime(149));
    expect(screen.getByRole('listbox')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.focus(searchField());
    expect(screen.getByRole('listbox')).toBeInTheDocument();
  });
});

describe('whitelist changes', () => {
  async function searchAndPick(agent: FakeAgent, name: string) {
    fireEvent.change(searchField(), { target: { value: name } });
    await waitFor(() => expect(screen.getByRole('option', { name })).toBeInTheDocument(), { timeout: 3000 });
    fireEvent.mouseDown(screen.getByRole('option', { name }));
    await waitFor(() => expect(agent.requestsTo('POST', '/user/obs-agent/whitelist')).not.toHaveLength(0));
  }

  it.each<[string, number, string[], boolean]>([
    ['201', 201, ['👤alice✕ Remove', '👤bob✕ Remove'], false],
    ['200', 200, ['👤alice✕ Remove', '👤bob✕ Remove'], false],
    ['403', 403, ['👤alice✕ Remove'], true],
    ['500', 500, ['👤alice✕ Remove'], true],
  ])('adds a picked user only when the service answers %s', async (_, status, shown, logged) => {
    const agent = agentWithLists({ whitelist: ['alice'] });
    agent.routes['POST /user/public/search'] = () => json(200, { data: [{ uuid: 'u-bob', username: 'bob' }] });
    agent.routes['POST /user/obs-agent/whitelist'] = () => json(status, {});
    await renderPanel(agent);
    await searchAndPick(agent, 'bob');
    await waitFor(() => expect(searchField()).toHaveValue(''));
    expect(bodyOf(agent.requestsTo('POST', '/user/obs-agent/whitelist')[0])).toEqual({ user_id: 'u-bob' });
    expect(rows('whitelist-row')).toEqual(shown);
    expect(screen.queryByRole('listbox')).toBeNull();
    if (logged) expect(console.error).toHaveBeenCalledWith('[CommandCenter] add', status);
    else expect(console.error).not.toHaveBeenCalled();
  });

  it('marks users already on the list in the results and does not add them again', async () => {
    const agent = agentWithLists({ whitelist: [{ uuid: 'u-bob', username: 'bob' }] });
    agent.routes['POST /user/public/search'] = () =>
      json(200, {
        data: [
          { uuid: 'u-bob', username: 'bob' },
          { uuid: 'u-bea', username: 'bea' },
        ],
      });
    agent.routes['POST /user/obs-agent/whitelist'] = () => json(200, {});
    await renderPanel(agent);
    fireEvent.change(searchField(), { target: { value: 'b' } });
    const listed = await screen.findByRole('option', { name: /^bob/ }, { timeout: 3000 });
    expect(listed).toHaveTextContent('✓ On your list');
    expect(listed).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByRole('option', { name: 'bea' })).not.toHaveTextContent('On your list');
    fireEvent.mouseDown(listed);
    await act(async () => undefined);
    expect(agent.requestsTo('POST', '/user/obs-agent/whitelist')).toHaveLength(0);
    expect(rows('whitelist-row')).toEqual(['👤bob✕ Remove']);
  });

  it('keeps a single entry when a refresh lists the user while the add runs', async () => {
    const agent = agentWithLists();
    const added = deferred<HttpResponse>();
    agent.routes['POST /user/public/search'] = () => json(200, { data: [{ uuid: 'u-bob', username: 'bob' }] });
    agent.routes['POST /user/obs-agent/whitelist'] = () => added.promise;
    await renderPanel(agent);
    await searchAndPick(agent, 'bob');
    agent.routes['GET /user/obs-agent/whitelist'] = () => json(200, { data: [{ uuid: 'u-bob', username: 'bob' }] });
    await userEvent.click(screen.getByRole('button', { name: 'Refresh whitelist' }));
    await waitFor(() => expect(rows('whitelist-row')).toEqual(['👤bob✕ Remove']));
    await act(async () => added.resolve(json(200, {})));
    await waitFor(() => expect(searchField()).toHaveValue(''));
    expect(rows('whitelist-row')).toEqual(['👤bob✕ Remove']);
  });

  it('keeps the list and logs when the add request cannot be sent', async () => {
    const agent = agentWithLists();
    agent.routes['POST /user/public/search'] = () => json(200, { data: ['carol'] });
    agent.routes['POST /user/obs-agent/whitelist'] = () => Promise.reject('connection reset');
    await renderPanel(agent);
    await searchAndPick(agent, 'carol');
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('[CommandCenter] add', 'connection reset'));
    expect(rows('whitelist-row')).toEqual([]);
    expect(searchField()).toHaveValue('');
  });

  it.each<[string, () => HttpResponse | Promise<HttpResponse>, boolean, unknown]>([
    ['204', () => json(204), true, null],
    ['200', () => json(200, {}), true, null],
    ['404 (already gone)', () => json(404, { message: 'not found' }), true, null],
    ['403', () => json(403, {}), false, 403],
    ['500', () => json(500, {}), false, 500],
    ['a transport failure', () => Promise.reject('timeout'), false, 'timeout'],
  ])('removes a user on %s', async (_, answer, removed, logged) => {
    const agent = agentWithLists({ whitelist: [{ uuid: 'u/a b', username: 'alice' }, 'bob'] });
    agent.routes['DELETE /user/obs-agent/whitelist/*'] = answer;
    await renderPanel(agent);
    await userEvent.click(within(screen.getAllByTestId('whitelist-row')[0]!).getByRole('button', { name: '✕ Remove' }));
    await userEvent.click(within(screen.getAllByTestId('whitelist-row')[0]!).getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(agent.requestsTo('DELETE', '/user/obs-agent/whitelist/')).toHaveLength(1));
    await act(async () => undefined);
    expect(agent.requestsTo('DELETE', '/user/obs-agent/whitelist/')[0]!.url).toBe(
      'http://localhost:8080/user/obs-agent/whitelist/u%2Fa%20b',
    );
    expect(rows('whitelist-row')).toEqual(removed ? ['👤bob✕ Remove'] : ['👤alice✕ Remove', '👤bob✕ Remove']);
    if (logged === null) expect(console.error).not.toHaveBeenCalled();
    else expect(console.error).toHaveBeenCalledWith('[CommandCenter] remove', logged);
  });
});

describe('streaming targets', () => {
  const twitch = { uuid: 't-twitch', name: 'twitch', stream_key: 'live_123' };
  const kick = { uuid: 't-kick', name: 'Kick', stream_key: 'kick_456' };
  const youtube = { uuid: 't-yt', name: 'youtube', stream_key: 'yt_789' };

  it.each<[number, unknown[], { count: string | null; upgrade: boolean; add: boolean; limit: boolean }]>([
    [1, [], { count: null, upgrade: true, add: true, limit: false }],
    [1, [twitch], { count: null, upgrade: true, add: false, limit: false }],
    [3, [twitch], { count: '1/3', upgrade: false, add: true, limit: false }],
    [3, [twitch, kick, youtube], { count: '3/3', upgrade: false, add: false, limit: true }],
  ])('with maxTargets %i and %j targets', async (maxTargets, targets, expected) => {
    await renderPanel(agentWithLists({ targets }), { maxTargets });
    expect(screen.queryByTestId('target-count')?.textContent ?? null).toBe(expected.count);
    expect(screen.queryByText('UPGRADE TO ADD MORE') !== null).toBe(expected.upgrade);
    expect(screen.queryByRole('button', { name: '+ Add Target' }) !== null).toBe(expected.add);
    expect(screen.queryByText('limit reached') !== null).toBe(expected.limit);
  });

  it('defaults to one target', async () => {
    await renderPanel(agentWithLists({ targets: [twitch] }));
    expect(screen.getByText('UPGRADE TO ADD MORE')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: '+ Add Target' })).toBeNull();
  });

  it('offers only the platforms not registered yet', async () => {
    await renderPanel(agentWithLists({ targets: [kick] }), { maxTargets: 3 });
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    const form = screen.getByRole('form', { name: 'Add target' });
    expect(within(form).queryByRole('button', { name: 'Kick' })).toBeNull();
    expect(within(form).getByRole('button', { name: 'Twitch' })).toBeInTheDocument();
    expect(within(form).getByRole('button', { name: 'YouTube' })).toBeInTheDocument();
  });

  it('says when all platforms are registered', async () => {
    await renderPanel(agentWithLists({ targets: [twitch, kick, youtube] }), { maxTargets: 4 });
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    expect(screen.getByText('All platforms already registered')).toBeInTheDocument();
  });

  it('refuses a form without a platform and sends nothing', async () => {
    const agent = agentWithLists();
    await renderPanel(agent);
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    await userEvent.type(screen.getByPlaceholderText('Stream key'), 'key');
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByText('Please select a platform')).toBeInTheDocument();
    expect(agent.requestsTo('POST', '/user/profile/streaming/target')).toHaveLength(0);
    await userEvent.click(screen.getByRole('button', { name: 'Kick' }));
    expect(screen.queryByText('Please select a platform')).toBeNull();
  });

  it('adds a target with trimmed values, reloads the list and closes the form', async () => {
    const agent = agentWithLists();
    const stored: unknown[] = [];
    agent.routes['POST /user/profile/streaming/target'] = (r) => {
      stored.push({ uuid: 'new', name: 'twitch', stream_key: (bodyOf(r) as { stream_key: string }).stream_key });
      return json(201, { data: stored[0] });
    };
    agent.routes['GET /user/profile/streaming/targets'] = () => json(200, { data: stored });
    await renderPanel(agent, { maxTargets: 3 });
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    await userEvent.click(screen.getByRole('button', { name: 'Twitch' }));
    expect(screen.getByRole('button', { name: 'Twitch' })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByRole('button', { name: 'Twitch' })).toHaveStyle({
      background: 'rgba(145, 70, 255, 0.15)',
      borderColor: '#9146FF',
    });
    expect(screen.getByRole('button', { name: 'Kick' })).not.toHaveStyle({ borderColor: '#53FC18' });
    await userEvent.type(screen.getByPlaceholderText('Stream key'), '  live_abc  ');
    await userEvent.click(screen.getByRole('button', { name: '▼ Custom RTMP URL (optional)' }));
    expect(screen.getByRole('button', { name: '▲ Hide' })).toBeInTheDocument();
    await userEvent.type(screen.getByPlaceholderText('rtmp://live.example.com/live'), ' rtmp://x.test/live ');
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('form', { name: 'Add target' })).toBeNull());
    expect(bodyOf(agent.requestsTo('POST', '/user/profile/streaming/target')[0])).toEqual({
      streaming_platform: 'twitch',
      custom_base_url: 'rtmp://x.test/live',
      stream_key: 'live_abc',
    });
    expect(agent.requestsTo('GET', '/user/profile/streaming/targets')).toHaveLength(2);
    expect(rows('target-row')).toHaveLength(1);
    expect(screen.getByTestId('target-count')).toHaveTextContent('1/3');
    // A new form starts empty.
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    expect(screen.getByPlaceholderText('Stream key')).toHaveValue('');
    expect(screen.queryByPlaceholderText('rtmp://live.example.com/live')).toBeNull();
  });

  it.each<[string, () => HttpResponse | Promise<HttpResponse>, string]>([
    ['a message', () => json(400, { message: 'Stream key is invalid' }), 'Stream key is invalid'],
    ['no message', () => json(409, { error: 'dup' }), 'HTTP 409'],
    ['a body that is not JSON', () => ({ ...json(502), body: '<html>' }), 'HTTP 502'],
    ['a transport failure', () => Promise.reject('connection refused'), 'connection refused'],
    ['a failure without text', () => Promise.reject(''), 'Failed to add target'],
    [
      'a message naming a request field',
      () => json(400, { message: 'custom_base_url must start with rtmp:// or rtmps://' }),
      'The custom RTMP URL must start with rtmp:// or rtmps://.',
    ],
    [
      "the shell's refusal of the address",
      () => Promise.reject('url not allowed: http://elsewhere.test/user/profile/streaming/target'),
      'The agent may not contact this service address.',
    ],
  ])('shows an add-target error with %s and keeps the form', async (_, answer, shown) => {
    const agent = agentWithLists();
    agent.routes['POST /user/profile/streaming/target'] = answer;
    await renderPanel(agent);
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    await userEvent.click(screen.getByRole('button', { name: 'YouTube' }));
    await userEvent.type(screen.getByPlaceholderText('Stream key'), 'k');
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    expect(screen.getByRole('button', { name: 'Save' })).toBeEnabled();
    expect(agent.requestsTo('GET', '/user/profile/streaming/targets')).toHaveLength(1);
  });

  it('shows "Saving…" and refuses a second submit while saving', async () => {
    const agent = agentWithLists();
    const answer = deferred<HttpResponse>();
    agent.routes['POST /user/profile/streaming/target'] = () => answer.promise;
    await renderPanel(agent);
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    await userEvent.click(screen.getByRole('button', { name: 'Kick' }));
    await userEvent.type(screen.getByPlaceholderText('Stream key'), 'k');
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    const saving = screen.getByRole('button', { name: 'Saving…' });
    expect(saving).toBeDisabled();
    fireEvent.submit(saving.closest('form')!);
    expect(agent.requestsTo('POST', '/user/profile/streaming/target')).toHaveLength(1);
    await act(async () => answer.resolve(json(400, { message: 'no' })));
    expect(screen.getByRole('button', { name: 'Save' })).toBeEnabled();
  });

  it('"Cancel" closes the form and keeps the typed key for next time', async () => {
    await renderPanel(agentWithLists());
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    await userEvent.click(screen.getByRole('button', { name: 'Kick' }));
    await userEvent.type(screen.getByPlaceholderText('Stream key'), 'kept');
    await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('form', { name: 'Add target' })).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: '+ Add Target' }));
    expect(screen.getByPlaceholderText('Stream key')).toHaveValue('kept');
    expect(screen.getByRole('button', { name: 'Kick' })).toHaveAttribute('aria-pressed', 'false');
  });

  it('reveals and hides a stream key', async () => {
    await renderPanel(agentWithLists({ targets: [twitch, youtube] }), { maxTargets: 3 });
    const key = screen.getByLabelText('twitch stream key');
    expect(key).toHaveAttribute('type', 'password');
    expect(key).toHaveValue('live_123');
    await userEvent.click(within(screen.getAllByTestId('target-row')[0]!).getByTitle('Show key'));
    expect(key).toHaveAttribute('type', 'text');
    expect(screen.getByLabelText('youtube stream key')).toHaveAttribute('type', 'password');
    await userEvent.click(within(screen.getAllByTestId('target-row')[0]!).getByTitle('Hide key'));
    expect(key).toHaveAttribute('type', 'password');
  });

  it('shows a badge in the platform colour and the name in upper case', async () => {
    await renderPanel(agentWithLists({ targets: [twitch, { uuid: 'o', name: 'vimeo', stream_key: '' }] }), {
      maxTargets: 3,
    });
    const [first, second] = screen.getAllByTestId('target-row');
    expect(first!.querySelector('.platform-badge')).toHaveStyle({ background: '#9146FF' });
    expect(first).toHaveTextContent('TWITCH');
    expect(second!.querySelector('.platform-badge')).toHaveStyle({ background: '#444' });
    expect(second!.querySelector('.platform-badge')).toHaveTextContent('V');
  });

  it.each<[string, () => HttpResponse | Promise<HttpResponse>, boolean, unknown]>([
    ['200', () => json(200, {}), true, null],
    ['404 (already gone)', () => json(404, {}), true, null],
    ['409', () => json(409, {}), false, 409],
    ['a transport failure', () => Promise.reject('timeout'), false, 'timeout'],
  ])('deletes a target on %s', async (_, answer, removed, logged) => {
    const agent = agentWithLists({ targets: [twitch, kick] });
    agent.routes['DELETE /user/profile/streaming/target/*'] = answer;
    await renderPanel(agent, { maxTargets: 3 });
    await userEvent.click(within(screen.getAllByTestId('target-row')[0]!).getByTitle('Delete target'));
    await userEvent.click(within(screen.getAllByTestId('target-row')[0]!).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(agent.requestsTo('DELETE', '/user/profile/streaming/target/')).toHaveLength(1));
    await act(async () => undefined);
    expect(agent.requestsTo('DELETE', '/user/profile/streaming/target/')[0]!.url).toBe(
      'http://localhost:8080/user/profile/streaming/target/t-twitch',
    );
    expect(rows('target-row').map((r) => r.includes('TWITCH'))).toEqual(removed ? [false] : [true, false]);
    if (logged === null) expect(console.error).not.toHaveBeenCalled();
    else expect(console.error).toHaveBeenCalledWith('[CommandCenter] deleteTarget', logged);
  });
});

describe('removing entries safely', () => {
  // The rows of both lists, with what the service holds; DELETE drops the entry there.
  const lists = {
    whitelist: {
      rowId: 'whitelist-row' as const,
      route: 'DELETE /user/obs-agent/whitelist/*',
      path: '/user/obs-agent/whitelist/',
      entries: [
        { uuid: 'u-alice', username: 'alice' },
        { uuid: 'u-bob', username: 'bob' },
        { uuid: 'u-carol', username: 'carol' },
      ],
      names: ['alice', 'bob', 'carol'],
      confirm: 'Remove',
    },
    targets: {
      rowId: 'target-row' as const,
      route: 'DELETE /user/profile/streaming/target/*',
      path: '/user/profile/streaming/target/',
      entries: [
        { uuid: 't-twitch', name: 'twitch', stream_key: 'k1' },
        { uuid: 't-kick', name: 'kick', stream_key: 'k2' },
        { uuid: 't-yt', name: 'youtube', stream_key: 'k3' },
      ],
      names: ['TWITCH', 'KICK', 'YOUTUBE'],
      confirm: 'Delete',
    },
  };
  type ListName = keyof typeof lists;

  function setUp(name: ListName, answer?: () => Promise<HttpResponse>) {
    const list = lists[name];
    const held = [...list.entries] as { uuid: string }[];
    const agent = name === 'whitelist' ? agentWithLists({ whitelist: held }) : agentWithLists({ targets: held });
    agent.routes[list.route] =
      answer ??
      ((r) => {
        const uuid = decodeURIComponent(new URL(r.url).pathname.split('/').at(-1)!);
        held.splice(
          held.findIndex((e) => e.uuid === uuid),
          1,
        );
        return json(204);
      });
    return { agent, list, held };
  }

  const firstRow = (name: ListName) => screen.getAllByTestId(lists[name].rowId)[0]!;
  // The button under the pointer: the right-most one of the first row.
  const buttonAtPointer = (name: ListName) => within(firstRow(name)).getAllByRole('button').at(-1)!;
  const shownNames = (name: ListName) =>
    rows(lists[name].rowId).map((r) => lists[name].names.find((n) => r.includes(n)));

  it.each<ListName>(['whitelist', 'targets'])(
    'a double click in the %s never removes two entries, even after the rows moved up',
    async (name) => {
      const { agent, list, held } = setUp(name);
      await renderPanel(agent, { maxTargets: 3 });
      fireEvent.click(buttonAtPointer(name), { detail: 1 });
      // Whatever the first click sent has been answered and the rows have moved.
      await waitFor(() => expect(agent.requests.length).toBeGreaterThanOrEqual(2));
      await act(async () => undefined);
      fireEvent.click(buttonAtPointer(name), { detail: 2 });
      await act(async () => undefined);
      expect(agent.requestsTo('DELETE', list.path).length).toBeLessThanOrEqual(1);
      expect(held.map((e) => e.uuid)).toEqual(expect.arrayContaining(list.entries.slice(1).map((e) => e.uuid)));
      expect(shownNames(name)).toEqual(expect.arrayContaining(list.names.slice(1)));
    },
  );

  it.each<ListName>(['whitelist', 'targets'])('the %s asks once, then removes exactly that entry', async (name) => {
    const { agent, list, held } = setUp(name);
    await renderPanel(agent, { maxTargets: 3 });
    fireEvent.click(buttonAtPointer(name), { detail: 1 });
    expect(agent.requestsTo('DELETE', list.path)).toHaveLength(0);
    await userEvent.click(within(firstRow(name)).getByRole('button', { name: list.confirm }));
    await waitFor(() => expect(shownNames(name)).toEqual(list.names.slice(1)));
    expect(agent.requestsTo('DELETE', list.path)).toHaveLength(1);
    expect(held).toEqual(list.entries.slice(1));
  });

  it.each<ListName>(['whitelist', 'targets'])('"Cancel" in the %s keeps the entry and sends nothing', async (name) => {
    const { agent, list } = setUp(name);
    await renderPanel(agent, { maxTargets: 3 });
    fireEvent.click(buttonAtPointer(name), { detail: 1 });
    await userEvent.click(within(firstRow(name)).getByRole('button', { name: 'Cancel' }));
    expect(shownNames(name)).toEqual(list.names);
    expect(agent.requestsTo('DELETE', list.path)).toHaveLength(0);
  });

  it.each<ListName>(['whitelist', 'targets'])(
    'the %s row keeps its buttons disabled while its request runs',
    async (name) => {
      const answer = deferred<HttpResponse>();
      const { agent, list } = setUp(name, () => answer.promise);
      await renderPanel(agent, { maxTargets: 3 });
      fireEvent.click(buttonAtPointer(name), { detail: 1 });
      const confirm = within(firstRow(name)).getByRole('button', { name: list.confirm });
      fireEvent.click(confirm, { detail: 1 });
      await waitFor(() => expect(agent.requestsTo('DELETE', list.path)).toHaveLength(1));
      for (const button of within(firstRow(name)).getAllByRole('button')) expect(button).toBeDisabled();
      fireEvent.click(confirm, { detail: 1 });
      fireEvent.click(buttonAtPointer(name), { detail: 1 });
      expect(agent.requestsTo('DELETE', list.path)).toHaveLength(1);
      await act(async () => answer.resolve(json(204)));
      expect(shownNames(name)).toEqual(list.names.slice(1));
    },
  );
});

describe('what the service says', () => {
  const alice = { uuid: 'u-alice', username: 'alice' };
  const twitch = { uuid: 't-twitch', name: 'twitch', stream_key: 'k' };

  async function addBob(agent: FakeAgent) {
    agent.routes['POST /user/public/search'] = () => json(200, { data: [{ uuid: 'u-bob', username: 'bob' }] });
    fireEvent.change(searchField(), { target: { value: 'bob' } });
    fireEvent.mouseDown(await screen.findByRole('option', { name: 'bob' }, { timeout: 3000 }));
  }
  async function removeAlice() {
    await userEvent.click(screen.getByRole('button', { name: '✕ Remove' }));
    await userEvent.click(screen.getByRole('button', { name: 'Remove' }));
  }
  async function deleteTwitch() {
    await userEvent.click(screen.getByTitle('Delete target'));
    await userEvent.click(screen.getByRole('button', { name: 'Delete' }));
  }

  it.each<[string, string, () => HttpResponse | Promise<HttpResponse>, (a: FakeAgent) => Promise<void>, string]>([
    [
      'an add refused with a message',
      'POST /user/obs-agent/whitelist',
      () => json(400, { message: 'You cannot add yourself' }),
      addBob,
      'You cannot add yourself',
    ],
    [
      'an add refused without one',
      'POST /user/obs-agent/whitelist',
      () => json(500, {}),
      addBob,
      'Could not add bob. Please try again.',
    ],
    [
      'an add the shell refused',
      'POST /user/obs-agent/whitelist',
      () => Promise.reject('url not allowed: http://elsewhere.test/user/obs-agent/whitelist'),
      addBob,
      'The agent may not contact this service address.',
    ],
    [
      'a refused removal',
      'DELETE /user/obs-agent/whitelist/*',
      () => json(500, {}),
      removeAlice,
      'Could not remove alice. Please try again.',
    ],
    [
      'a removal whose message names a field',
      'DELETE /user/obs-agent/whitelist/*',
      () => json(400, { message: 'user_id is required' }),
      removeAlice,
      'Could not remove alice. Please try again.',
    ],
    [
      'a refused target deletion',
      'DELETE /user/profile/streaming/target/*',
      () => json(409, { message: 'The target is streaming' }),
      deleteTwitch,
      'The target is streaming',
    ],
    [
      'a target deletion that could not be sent',
      'DELETE /user/profile/streaming/target/*',
      () => Promise.reject('Could not connect to the service'),
      deleteTwitch,
      'Could not connect to the service',
    ],
  ])('shows %s in plain words and keeps the lists', async (_, route, answer, act_, shown) => {
    const agent = agentWithLists({ whitelist: [alice], targets: [twitch] });
    agent.routes[route] = answer;
    await renderPanel(agent);
    await act_(agent);
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    expect(rows('whitelist-row')).toEqual(['👤alice✕ Remove']);
    expect(rows('target-row')).toHaveLength(1);
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ['no state', {}, false],
    ['active: true', { active: true }, true],
    ['status "paused"', { status: 'paused' }, false],
  ])('labels a target with %s ACTIVE: %s', async (_, extra, shown) => {
    await renderPanel(agentWithLists({ targets: [{ ...twitch, ...extra }] }));
    expect(within(screen.getByTestId('target-row')).queryByText('ACTIVE') !== null).toBe(shown);
  });
});
