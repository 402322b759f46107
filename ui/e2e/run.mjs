// Real-browser test of the built page: Debian's Chromium (driven by playwright-core) shows
// ui/dist; the agent is the in-page fake of fake-agent.js, and the REST calls go to the
// local service sorvel-dev-service on localhost:8080 (the only plain-HTTP origin in the
// shell's scope). Screenshots land in ui/test-artifacts/.
//
// Environment: SORVEL_DEV_SERVICE (the service binary; default <repo>/build/dev/bin/sorvel-dev-service),
// SORVEL_DEV_SERVICE_ARGS (extra arguments, split on spaces), CHROMIUM (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumPath, launchBrowser, stepRunner } from './browser.mjs';
import { fakeAgent } from './fake-agent.js';
import { serveDist } from './serve.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const distDir = join(uiDir, 'dist');
const artifactsDir = join(uiDir, 'test-artifacts');
// The policy the shell sends with the embedded page, served here with dist/ the same way.
const contentSecurityPolicy = readFileSync(join(repoDir, 'src/shell/page/content-security-policy.txt'), 'utf8').trim();
const serviceBinary = process.env.SORVEL_DEV_SERVICE || join(repoDir, 'build/dev/bin/sorvel-dev-service');
const serviceArgs = (process.env.SORVEL_DEV_SERVICE_ARGS ?? '').split(' ').filter(Boolean);
const SERVICE_PORT = 8080;
const BACKEND_URL = `ws://localhost:${SERVICE_PORT}`;
const REST = `http://localhost:${SERVICE_PORT}`;
const DEMO = { email: 'demo@sorvel.dev', password: 'demo-password' };
const WAIT_MS = 20_000;

function closingLine(passed, failed, skipped) {
  console.log(`browser: ${passed} passed, ${failed} failed, ${skipped} skipped`);
}

// ---- local helpers -------------------------------------------------------------------

function portIsFree(port) {
  return new Promise((done) => {
    const server = createServer();
    server.once('error', () => done(false));
    server.listen({ port, host: '127.0.0.1' }, () => server.close(() => done(true)));
  });
}

async function waitForPort(port, child, deadline) {
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`the service exited early with code ${child.exitCode}`);
    const open = await new Promise((done) => {
      const socket = connect({ port, host: 'localhost' }, () => {
        socket.end();
        done(true);
      });
      socket.once('error', () => done(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nothing listens on port ${port} after ${WAIT_MS} ms`);
}

async function rest(method, path, token, body) {
  const response = await fetch(`${REST}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, json: text ? JSON.parse(text) : null };
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

/** Waits for a condition the page brings about, up to the test's bound. */
async function waitUntil(condition) {
  const deadline = Date.now() + WAIT_MS;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`not true after ${WAIT_MS} ms: ${condition}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// ---- the scenario --------------------------------------------------------------------

async function main() {
  if (!existsSync(serviceBinary)) {
    console.log(
      `SKIP browser test: the local service binary ${serviceBinary} does not exist (build it, or set SORVEL_DEV_SERVICE)`,
    );
    closingLine(0, 0, 1);
    return 0;
  }
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('ui/dist is missing: run npm run build first');
  if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath} (apt-get install chromium)`);
  if (!(await portIsFree(SERVICE_PORT)))
    throw new Error(`port ${SERVICE_PORT} is taken; the test needs it for the local service`);

  mkdirSync(artifactsDir, { recursive: true });
  const steps = [];
  const cleanups = [];
  let serviceLog = '';
  try {
    const service = spawn(serviceBinary, serviceArgs, { stdio: ['ignore', 'pipe', 'pipe'] });
    service.stdout.on('data', (d) => (serviceLog += d));
    service.stderr.on('data', (d) => (serviceLog += d));
    cleanups.push(() => {
      if (service.exitCode === null) service.kill('SIGTERM');
    });
    await waitForPort(SERVICE_PORT, service, Date.now() + WAIT_MS);

    const server = await serveDist(distDir, contentSecurityPolicy);
    cleanups.push(() => server.close());
    const pageUrl = `http://localhost:${server.address().port}/`;

    const browser = await launchBrowser();
    cleanups.push(browser.close);
    const { context } = browser;
    context.setDefaultTimeout(WAIT_MS);
    await context.addInitScript(fakeAgent, { backendUrl: BACKEND_URL });
    const page = context.pages()[0] ?? (await context.newPage());
    // The window of the agent follows resize_window; here the viewport does.
    await page.exposeFunction('__resizeWindow', (width, height) => page.setViewportSize({ width, height }));
    // The fake agent's requests, made here, outside the page, as the shell makes them.
    await page.exposeFunction('__agentFetch', async (url, init) => {
      const response = await fetch(url, init);
      const headers = {};
      response.headers.forEach((value, name) => (headers[name.toLowerCase()] = value));
      return {
        ok: response.ok,
        status: response.status,
        statusText: response.statusText,
        headers,
        body: await response.text(),
      };
    });
    const refusedByPolicy = [];
    await page.exposeFunction('__policyRefused', (what) => refusedByPolicy.push(what));
    await context.addInitScript(() =>
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__policyRefused(`${e.effectiveDirective} ${e.blockedURI}`),
      ),
    );
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => {
      if (process.env.SORVEL_UI_VERBOSE) console.log(`[page ${m.type()}] ${m.text()}`);
    });

    const agentState = () => page.evaluate(() => JSON.parse(JSON.stringify(window.__fakeAgent.state)));
    const shot = (name) => page.screenshot({ path: join(artifactsDir, `${name}.png`) });
    // With transitions finished: a status dot caught mid-fade shows a state it is leaving.
    const stillShot = (name) => page.screenshot({ path: join(artifactsDir, `${name}.png`), animations: 'disabled' });
    let token = '';

    const step = stepRunner(steps, shot);

    await step('the signed-out page shows the sign-in form', async () => {
      const response = await page.goto(pageUrl);
      assert(
        response?.headers()['content-security-policy'] === contentSecurityPolicy,
        'the page is served with its content security policy',
      );
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      assert((await page.title()) === 'Sorvel Agent', 'title');
      await page.getByText('SORVEL AGENT').waitFor();
      await page.getByText('Disconnected').first().waitFor();
      const logo = await page.getByAltText('Sorvel').evaluate((img) => img.complete && img.naturalWidth === 1080);
      assert(logo, 'the logo did not load');
      await shot('signed-out');
    });

    await step('the page may not connect anywhere itself', async () => {
      const outcome = await page.evaluate(() =>
        fetch('http://localhost:8080/user/profile').then(
          () => 'sent',
          () => 'refused',
        ),
      );
      assert(outcome === 'refused', `an in-page request was ${outcome}`);
      await waitUntil(() => refusedByPolicy.some((r) => r.startsWith('connect-src http://localhost:8080/')));
      refusedByPolicy.length = 0; // the page's own work below must not trip the policy
    });

    await step('a sign-in link names its account before asking', async () => {
      const question = 'A sign-in link was opened for demo (demo@sorvel.dev). Sign in with it?';
      await page.evaluate(() => window.__fakeAgent.openSignInLink({ username: 'demo', email: 'demo@sorvel.dev' }));
      const dialog = page.getByRole('alertdialog', { name: 'Sign-in link' });
      await dialog.waitFor();
      assert((await dialog.locator('span').first().textContent()) === question, 'the question names the account');
      await shot('sign-in-link-account');
      await dialog.getByRole('button', { name: 'Ignore' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert((await agentState()).pendingSignInLink === null, 'the link was dropped');
    });

    await step('a sign-in link whose account could not be checked says so', async () => {
      await page.evaluate(() => window.__fakeAgent.openSignInLink(null));
      const dialog = page.getByRole('alertdialog', { name: 'Sign-in link' });
      await dialog.getByText('the account it signs in to could not be checked').waitFor();
      assert(await dialog.getByRole('button', { name: 'Sign in' }).isEnabled(), '"Sign in" stays available');
      await shot('sign-in-link-unchecked');
      await dialog.getByRole('button', { name: 'Ignore' }).click();
      await dialog.waitFor({ state: 'detached' });
    });

    await step('a sign-in link the service refused is offered only as "Dismiss"', async () => {
      await page.evaluate(() => window.__fakeAgent.openSignInLink(null, 'refused'));
      const dialog = page.getByRole('alertdialog', { name: 'Sign-in link' });
      await dialog.getByText('the service does not accept it').waitFor();
      assert((await dialog.getByRole('button', { name: 'Sign in' }).count()) === 0, '"Sign in" is offered');
      await shot('sign-in-link-refused');
      await dialog.getByRole('button', { name: 'Dismiss' }).click();
      await dialog.waitFor({ state: 'detached' });
      const calls = (await agentState()).calls.filter((c) => c.name === 'reject_sign_in_link');
      assert(typeof calls.at(-1)?.args?.id === 'number', 'the answer names its link');
    });

    await step('the OBS row says what the link is doing and why', async () => {
      const row = page.getByTestId('status-OBS');
      const connectTo = async (outcome, text) => {
        await page.evaluate((o) => (window.__fakeAgent.state.obsOutcome = o), outcome);
        await page.getByRole('button', { name: 'Connect OBS' }).click();
        await row.getByText(text, { exact: true }).waitFor();
      };
      assert((await page.getByText('WebSocket · localhost').count()) === 0, 'the fixed sublabel is still shown');
      await connectTo(
        { state: 'waiting', cause: 'not-running', retryInSeconds: 20 },
        'OBS is not running at 127.0.0.1:4455 — retrying in 20\u00a0s',
      );
      assert((await row.getByTestId('status-OBS-hint').count()) === 0, 'a password hint without a password cause');
      // It counts down as the relay row does, and offers to try at once.
      await row.getByRole('button', { name: 'Try now' }).waitFor();
      await row.getByText(/^OBS is not running at 127\.0\.0\.1:4455 — retrying in 1[78]\s+s$/).waitFor();
      await shot('obs-not-running');
      await connectTo({ state: 'waiting', cause: 'password-refused', retryInSeconds: 5 }, 'OBS refused the password');
      await row.getByText('In OBS: Tools → WebSocket Server Settings → Show Connect Info').waitFor();
      await shot('obs-password-refused');
      await connectTo(
        { state: 'connected', obsWebSocketVersion: '5.1.0' },
        'Connected (obs-websocket 5.1.0) at 127.0.0.1:4455',
      );
      await row.getByTestId('status-OBS-hint').waitFor({ state: 'detached' });
      await row.locator('.status-state.connected').waitFor();
      await shot('obs-connected');
      await page.getByRole('button', { name: 'Disconnect OBS' }).click();
      await row.getByText('Not connected', { exact: true }).waitFor();
      await page.evaluate(() => (window.__fakeAgent.state.obsOutcome = null));
    });

    await step('signing in shows the profile in the header', async () => {
      await page.getByPlaceholder('you@example.com').fill(DEMO.email);
      await page.getByPlaceholder('Password').fill(DEMO.password);
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByText('Signed in as').waitFor();
      await page.locator('.header-username').waitFor();
      const headerName = (await page.locator('.header-username').textContent())?.trim();
      const cardName = (await page.locator('.account-name').textContent())?.trim();
      assert(headerName && headerName === cardName, `header shows "${headerName}", card "${cardName}"`);
      await page.getByText(DEMO.email).waitFor();
      const state = await agentState();
      token = state.settings.accessToken;
      assert(token !== '', 'no access token stored');
      const profile = await rest('GET', '/user/profile', token);
      const name = (profile.json?.data ?? profile.json)?.username;
      assert(name === headerName, `the service says "${name}", the header "${headerName}"`);
      const cached = await page.evaluate(() => localStorage.getItem('sorvel_user_profile'));
      assert(cached && JSON.parse(cached).username === name, 'profile not cached');
      await page.locator('.status-dot.some').waitFor();
      await shot('signed-in');
    });

    await step(
      'the Command Center opens in the window’s width, in the settings’ place, with no band above it',
      async () => {
        const summary = await page.getByTestId('remote-summary').boundingBox();
        await page.getByRole('button', { name: '⚙ Settings' }).click();
        await page.getByText('Command Center Users').waitFor();
        const state = await agentState();
        assert(
          state.windowSize.width === 504 && state.windowSize.height === 816,
          `window ${JSON.stringify(state.windowSize)}`,
        );
        assert(!state.calls.some((c) => c.name === 'resize_window'), 'the page asked to resize the window');
        const panel = await page.locator('.command-center').boundingBox();
        assert(
          summary && panel && panel.y - (summary.y + summary.height) < 24,
          `a gap above the panel: ${JSON.stringify({ summary, panel })}`,
        );
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        assert(wide <= 504, `the page is ${wide} px wide in a 504 px window`);
        const loads = state.calls.filter((c) => c.name === 'http' && c.args.url.endsWith('/user/obs-agent/whitelist'));
        assert(loads.length === 1, `the whitelist was loaded ${loads.length} times`);
        await page.waitForFunction(() => !document.querySelector('.refresh-glyph.spinning'));
        await shot('command-center');
      },
    );

    let added = null;
    await step('a user found by search is added to the whitelist', async () => {
      const search = page.getByPlaceholder('Search username to add…');
      await search.fill('alice');
      const option = page.getByRole('option', { name: 'alice', exact: true });
      await option.waitFor();
      await shot('search-results');
      await option.click();
      await page.getByTestId('whitelist-row').filter({ hasText: 'alice' }).waitFor();
      assert((await search.inputValue()) === '', 'the search field was not emptied');
      const list = await rest('GET', '/user/obs-agent/whitelist', token);
      const names = (list.json?.data ?? []).map((u) => (typeof u === 'string' ? u : u.username));
      assert(names.includes('alice'), `the service's whitelist is ${JSON.stringify(names)}`);
      added = true;
      await shot('whitelist-added');
    });

    await step('the whitelist user is removed again', async () => {
      assert(added, 'nothing was added');
      const row = page.getByTestId('whitelist-row').filter({ hasText: 'alice' });
      await row.getByRole('button', { name: '✕ Remove' }).click();
      // Removing asks once; the entry stays until the question is answered.
      await row.getByRole('button', { name: 'Remove', exact: true }).click();
      await row.waitFor({ state: 'detached' });
      const list = await rest('GET', '/user/obs-agent/whitelist', token);
      const names = (list.json?.data ?? []).map((u) => (typeof u === 'string' ? u : u.username));
      assert(!names.includes('alice'), `the service still lists ${JSON.stringify(names)}`);
    });

    await step('a streaming target is added', async () => {
      await page.getByRole('button', { name: '+ Add Target' }).click();
      await page.getByRole('button', { name: 'Twitch' }).click();
      await page.getByPlaceholder('Stream key').fill('live_e2e_key');
      await shot('add-target-form');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.getByTestId('target-row').filter({ hasText: 'TWITCH' }).waitFor();
      await page.getByRole('form', { name: 'Add target' }).waitFor({ state: 'detached' });
      const targets = await rest('GET', '/user/profile/streaming/targets', token);
      const keys = (targets.json?.data ?? []).map((t) => `${t.name}:${t.stream_key}`);
      assert(keys.includes('twitch:live_e2e_key'), `the service's targets are ${JSON.stringify(keys)}`);
      await shot('target-added');
    });

    await step('the Command Center is driven by the keyboard alone', async () => {
      const focused = () =>
        page.evaluate(() => {
          const e = document.activeElement;
          return {
            text: (e?.textContent ?? '').trim(),
            label: e?.getAttribute('aria-label') ?? '',
            placeholder: e?.getAttribute('placeholder') ?? '',
            row: (e?.closest('[data-testid]')?.textContent ?? '').trim(),
          };
        });
      // Tab (or Shift+Tab) until the focused control is the one wanted: reachable without a mouse.
      const tabTo = async (wanted, what, key = 'Tab') => {
        for (let i = 0; i < 40; i++) {
          if (wanted(await focused())) return;
          await page.keyboard.press(key);
        }
        throw new Error(`${what} cannot be reached with ${key}`);
      };
      await page.getByRole('button', { name: 'Back' }).focus();
      await page.keyboard.press('Enter');
      await page.getByTestId('command-center-column').waitFor({ state: 'hidden' });
      assert((await focused()).text === '⚙ Settings', 'the focus did not go back to "⚙ Settings"');
      await page.keyboard.press('Enter');
      await page.getByText('Command Center Users').waitFor();
      assert((await focused()).label === 'Back', 'the opened panel did not take the focus on its first control');

      await tabTo((f) => f.placeholder === 'Search username to add…', 'the search field');
      await page.keyboard.type('bob');
      await page.getByRole('option', { name: 'bob', exact: true }).waitFor();
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => document.querySelector('[role="option"][aria-selected="true"]'));
      await shot('keyboard-search-result');
      await page.keyboard.press('Enter');
      const bob = page.getByTestId('whitelist-row').filter({ hasText: 'bob' });
      await bob.waitFor();

      await tabTo((f) => f.text === '✕ Remove' && f.row.includes('bob'), "bob's ✕ Remove");
      await page.keyboard.press('Enter');
      const question = bob.getByText('Remove from the list?');
      await question.waitFor();
      assert((await focused()).text === 'Cancel', 'the removal question did not take the focus on Cancel');
      const cut = await question.evaluate((e) => e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight);
      assert(!cut, 'the removal question is cut off');
      await stillShot('keyboard-remove-question');
      await page.keyboard.press('Shift+Tab');
      assert((await focused()).text === 'Remove', 'Shift+Tab from Cancel is not the removal');
      await page.keyboard.press('Enter');
      await bob.waitFor({ state: 'detached' });

      await tabTo((f) => f.text === '+ Add Target', '"+ Add Target"');
      await page.keyboard.press('Enter');
      await page.getByRole('form', { name: 'Add target' }).waitFor();
      assert((await focused()).text === 'Kick', 'the form did not take the focus on its first platform');
      await page.keyboard.press('Enter');
      await tabTo((f) => f.placeholder === 'Stream key', 'the stream key field');
      await page.keyboard.type('live_keyboard_key');
      await page.keyboard.press('Enter');
      const kick = page.getByTestId('target-row').filter({ hasText: 'KICK' });
      await kick.waitFor();
      await tabTo((f) => f.label === 'Show key' || (f.text === '👁' && f.row.includes('KICK')), "the KICK key's eye");
      await page.keyboard.press('Enter');
      await page.waitForFunction(() =>
        [...document.querySelectorAll('[data-testid="target-row"]')].some(
          (r) => r.textContent.includes('KICK') && r.querySelector('input[type="text"]'),
        ),
      );
      await tabTo((f) => f.row.includes('KICK') && f.text === '🗑', "the KICK target's delete button");
      await page.keyboard.press('Enter');
      await kick.getByText('Delete this target and its key?').waitFor();
      await stillShot('keyboard-delete-question');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      await kick.waitFor({ state: 'detached' });
      const targets = await rest('GET', '/user/profile/streaming/targets', token);
      const names = (targets.json?.data ?? []).map((t) => t.name);
      assert(!names.includes('kick'), `the service still has ${JSON.stringify(names)}`);
    });

    await step('a refresh that fails says the list may be out of date, where it was asked', async () => {
      await page.evaluate(() => (window.__fakeAgent.state.httpFailure = 'error sending request: connection refused'));
      await page.getByRole('button', { name: 'Refresh whitelist' }).click();
      const stale = page.getByTestId('whitelist-stale');
      await stale.getByText('Could not load the list (', { exact: false }).waitFor();
      await stale.getByText('It may be out of date.', { exact: false }).waitFor();
      await stillShot('whitelist-may-be-out-of-date');
      await page.evaluate(() => (window.__fakeAgent.state.httpFailure = null));
      await page.getByRole('button', { name: 'Refresh whitelist' }).click();
      await stale.waitFor({ state: 'detached' });
      // Back to the settings, which the open Command Center stands in for.
      await page.getByRole('button', { name: 'Back' }).click();
      await page.getByTestId('command-center-column').waitFor({ state: 'hidden' });
    });

    await step('the remote activity lists requests without their data, and shows all on demand', async () => {
      await page.evaluate(() => {
        const now = Date.now();
        const outcomes = ['answered', 'failed', 'blocked', 'paused', 'obs-down'];
        const types = ['GetSceneList', 'SetInputSettings', 'GetStreamServiceSettings', 'StartStream', 'GetVersion'];
        const entries = Array.from({ length: 30 }, (_, i) => ({
          time: now - i * 7000,
          requestType: types[i % 5],
          outcome: outcomes[i % 5],
          ...(i % 5 === 1 ? { code: 600 } : {}),
          ...(i % 5 === 2 ? { ability: 'streamKey' } : {}),
        }));
        // Whatever else an answer might hold never reaches the list.
        entries[2] = { ...entries[2], requestData: { key: 'live_SECRET_e2e' }, comment: 'live_SECRET_e2e' };
        window.__fakeAgent.state.activity = { counts: { answered: 6 }, entries, lastFiveMinutes: 30, total: 30 };
        window.__fakeAgent.emit('activity', {});
      });
      await page.getByTestId('remote-summary').getByText('30 remote requests in the last 5 minutes').waitFor();
      const list = page.getByRole('list', { name: 'Remote activity' });
      await list.scrollIntoViewIfNeeded();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="remote-entry"]').length === 20);
      await page.getByText('Failed (OBS code 600)').first().waitFor();
      await page.getByText('Refused: "Read or change the stream key" is not allowed').first().waitFor();
      await shot('remote-activity');
      await page.getByRole('button', { name: 'Show all (30)' }).click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="remote-entry"]').length === 30);
      await page.locator('section[aria-label="Remote control"]').screenshot({
        path: join(artifactsDir, 'remote-activity-all.png'),
        animations: 'disabled',
      });
      const text = await page.evaluate(() => document.body.innerText + document.body.innerHTML);
      assert(!text.includes('SECRET'), 'request data reached the page');
    });

    await step('the profile is one choice, each with its line, and reaches the agent', async () => {
      const section = page.locator('section[aria-label="Remote control"]');
      await section.scrollIntoViewIfNeeded();
      for (const line of [
        'The service may do anything OBS allows',
        'Switch scenes, sources, audio, media, text, stream and recording; change nothing of the setup',
        "See OBS's state and previews; change nothing",
      ])
        await section.getByText(line).waitFor();
      assert(await page.getByRole('radio', { name: /Full control/ }).isChecked(), 'full control is not the default');
      await page.getByRole('radio', { name: /Producer/ }).click();
      await page.waitForFunction(() => window.__fakeAgent.state.remote.profile === 'producer');
      assert(!(await page.getByRole('radio', { name: /Full control/ }).isChecked()), 'two profiles at once');
      await section.screenshot({ path: join(artifactsDir, 'remote-profile.png'), animations: 'disabled' });
      // A custom set: a box per ability, each with its line.
      await page.getByRole('radio', { name: /Custom/ }).click();
      await page.waitForFunction(() => window.__fakeAgent.state.remote.profile === 'custom');
      const abilities = section.getByRole('group', { name: 'What Custom allows' });
      await abilities.getByRole('checkbox', { name: /Start and stop the stream/ }).click();
      await page.waitForFunction(() => !window.__fakeAgent.state.remote.abilities.includes('stream'));
      await abilities.screenshot({ path: join(artifactsDir, 'remote-custom.png'), animations: 'disabled' });
      await page.getByRole('radio', { name: /Producer/ }).click();
      await page.waitForFunction(() => window.__fakeAgent.state.remote.profile === 'producer');
      // A request the profile refused, as the agent lists it: in the page's own words.
      await page.evaluate(() => {
        const entry = {
          time: Date.now(),
          requestType: 'CreateInput',
          outcome: 'blocked',
          ability: 'edit',
          reason: '"Change the setup" is not in "Producer"',
        };
        const a = window.__fakeAgent.state.activity;
        window.__fakeAgent.state.activity = { ...a, entries: [entry, ...a.entries], total: a.total + 1 };
        window.__fakeAgent.emit('activity', {});
      });
      const refused = page.getByTestId('remote-entry').first();
      await refused.getByText('Refused: "Change the setup" is not in "Producer"').waitFor();
      await refused.scrollIntoViewIfNeeded();
      await section.screenshot({ path: join(artifactsDir, 'remote-refused.png'), animations: 'disabled' });
    });

    await step('the guard switches and the pause switch reach the agent', async () => {
      await page.getByRole('switch', { name: /Protect the stream key/ }).click();
      await page.getByRole('switch', { name: /Protect files on this computer/ }).click();
      await page.getByRole('switch', { name: /Protect what this computer shows and hears/ }).click();
      await page.waitForFunction(() => {
        const r = window.__fakeAgent.state.remote;
        return r.protectStreamKey && r.protectFiles && r.protectCaptures && !r.paused;
      });
      await page.locator('section[aria-label="Remote control"]').screenshot({
        path: join(artifactsDir, 'guard-switches.png'),
        animations: 'disabled',
      });
      await page.getByRole('switch', { name: /Pause remote control/ }).click();
      await page.waitForFunction(() => window.__fakeAgent.state.remote.paused);
      await page.getByTestId('remote-summary').getByText('Remote control paused').waitFor();
      await page.screenshot({ path: join(artifactsDir, 'paused.png'), animations: 'disabled' });
      // The tray's switch reaches the page as an event.
      await page.evaluate(() =>
        window.__fakeAgent.emit('remote-control', {
          paused: false,
          profile: 'view',
          protectCaptures: true,
          protectFiles: true,
          protectStreamKey: true,
        }),
      );
      await page.getByTestId('remote-summary').getByText('Remote control paused').waitFor({ state: 'detached' });
      const pause = await page.getByRole('switch', { name: /Pause remote control/ }).isChecked();
      assert(!pause, 'the pause switch did not follow the agent');
      assert(await page.getByRole('radio', { name: /View only/ }).isChecked(), 'the profile did not follow the agent');
    });

    await step('a relay refusal shows its banner and hides the Command Center entry', async () => {
      // A session without a refresh token, which the agent cannot renew: the refusal is the page's.
      const refresh = await page.evaluate(() => {
        const agent = window.__fakeAgent;
        const kept = agent.state.settings.refreshToken;
        agent.state.settings.refreshToken = '';
        agent.emit('settings-updated', { ...agent.state.settings });
        return kept;
      });
      // As the relay client does: the connection is down, then each attempt is refused.
      await page.evaluate(() => window.__fakeAgent.status(false, false));
      await page.evaluate(() => window.__fakeAgent.emit('relay-error', { code: 403, reason: 'unauthorized' }));
      await page.getByText('Connection refused. The agent is not authorized to connect.').waitFor();
      await page.getByRole('button', { name: '⚙ Settings' }).waitFor({ state: 'detached' });
      // The agent keeps dialling: the row says so instead of counting down to the next refusal.
      await page.evaluate(() => window.__fakeAgent.emit('relay-link', { state: 'waiting', retryInSeconds: 19 }));
      await page.getByTestId('status-Sorvel').getByText('the agent keeps trying in the background').waitFor();
      assert((await page.getByText(/Reconnecting in/).count()) === 0, 'a countdown beside the refusal');
      assert((await page.getByTestId('account-connected-dot').count()) === 0, 'a connected dot beside the refusal');
      await page.getByRole('alert').getByRole('button', { name: 'Sign in again' }).waitFor();
      await shot('refusal-banner');
      await page.evaluate(() => window.__fakeAgent.status(false, true));
      await page.getByRole('alert').waitFor({ state: 'detached' });
      await page.evaluate((kept) => {
        const agent = window.__fakeAgent;
        agent.state.settings.refreshToken = kept;
        agent.emit('settings-updated', { ...agent.state.settings });
      }, refresh);
    });

    await step('a relay close for authentication is renewed by the agent, not the page', async () => {
      const before = (await agentState()).calls.filter((c) => c.name === 'refresh_session').length;
      await page.evaluate(() => window.__fakeAgent.relayRefused());
      await page.waitForFunction((old) => {
        const s = window.__fakeAgent.state.settings;
        return s.accessToken !== '' && s.accessToken !== old;
      }, token);
      token = (await agentState()).settings.accessToken;
      await page.getByText('Signed in as').waitFor();
      const profile = await rest('GET', '/user/profile', token);
      assert(profile.status === 200, `the renewed token gets ${profile.status}`);
      const after = (await agentState()).calls.filter((c) => c.name === 'refresh_session').length;
      assert(after === before, 'the page asked refresh_session itself on 1008');
    });

    await step('a profile load answered 401 renews once and loads again', async () => {
      // Tokens that arrive by event are loaded for; this one the service does not know.
      await page.evaluate(() => {
        const agent = window.__fakeAgent;
        agent.state.settings = { ...agent.state.settings, accessToken: 'not-a-token-the-service-knows' };
        agent.emit('settings-updated', { ...agent.state.settings });
      });
      await page.waitForFunction(() => {
        const s = window.__fakeAgent.state.settings.accessToken;
        return s !== 'not-a-token-the-service-knows' && s !== '';
      });
      token = (await agentState()).settings.accessToken;
      await page.getByText('Signed in as').waitFor();
      await page.locator('.header-username').getByText('demo').waitFor();
      const calls = (await agentState()).calls;
      assert(calls.filter((c) => c.name === 'disconnect_all').length === 0, 'the 401 ended the session');
    });

    await step(
      'the relay row counts a back-off down, and offers "Reconnect" after the tray\'s Disconnect',
      async () => {
        const row = page.getByTestId('status-Sorvel');
        // The refresh before reconnected the relay; its "connected" must not land after the wait.
        await page.waitForFunction(() => window.__fakeAgent.state.relayUpsPending === 0);
        await page.evaluate(() => window.__fakeAgent.status(false, false));
        await page.evaluate(() => window.__fakeAgent.emit('relay-link', { state: 'waiting', retryInSeconds: 30 }));
        await row.getByText(/^Reconnecting in (30|29) s$/).waitFor();
        assert((await row.getByRole('button', { name: 'Reconnect' }).count()) === 0, 'no Reconnect while it retries');
        await stillShot('relay-reconnecting-countdown');
        await row.getByText('Reconnecting in 28 s', { exact: true }).waitFor();

        await page.evaluate(() => window.__fakeAgent.trayDisconnect());
        await row.getByText('You disconnected from the service', { exact: true }).waitFor();
        const reconnect = row.getByRole('button', { name: 'Reconnect' });
        await reconnect.waitFor();
        await stillShot('relay-reconnect-offered');
        const before = (await agentState()).calls.filter((c) => c.name === 'connect_relay').length;
        await reconnect.click();
        await row.locator('.status-state.connected').waitFor();
        await row.getByText('Relay', { exact: true }).waitFor();
        await reconnect.waitFor({ state: 'detached' });
        const state = await agentState();
        assert(state.calls.filter((c) => c.name === 'connect_relay').length === before + 1, 'one connect_relay');
        token = state.settings.accessToken;
        await stillShot('relay-reconnected');
      },
    );

    await step('signing out clears the session, and the window keeps its width', async () => {
      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      const state = await agentState();
      assert(state.settings.accessToken === '' && state.settings.refreshToken === '', 'tokens were not cleared');
      assert(state.windowSize.width === 504, `window ${JSON.stringify(state.windowSize)}`);
      assert(
        state.calls.some((c) => c.name === 'logout') && state.calls.some((c) => c.name === 'disconnect_all'),
        'logout or disconnect_all not invoked',
      );
      const cached = await page.evaluate(() => localStorage.getItem('sorvel_user_profile'));
      assert(cached === null, 'the profile cache stayed');
      assert((await page.locator('.header-username').count()) === 0, 'the header still shows a user');
      const revoked = await rest('GET', '/user/profile', token);
      assert(revoked.status === 401, `the revoked token gets ${revoked.status}`);
      await shot('signed-out-again');
    });

    await step('a save the agent cannot store is shown at the preference', async () => {
      const failure = 'The settings could not be saved: credential store: the keyring is locked';
      await page.evaluate((text) => (window.__fakeAgent.state.saveFailure = text), failure);
      await page.getByRole('checkbox', { name: 'Launch on startup' }).click();
      await page.getByRole('region', { name: 'Preferences' }).getByText(failure).waitFor();
      await shot('save-failed');
      await page.evaluate(() => (window.__fakeAgent.state.saveFailure = null));
      await page.getByRole('checkbox', { name: 'Launch on startup' }).click();
      await page.getByText(failure).waitFor({ state: 'detached' });
    });

    await step('with no keyring the page says once why nothing outlives the run', async () => {
      const failure = 'The settings could not be saved: credential store: this computer has no keyring';
      await page.evaluate((text) => {
        window.__fakeAgent.state.saveFailure = text;
        window.__fakeAgent.state.noKeyring = true;
      }, failure);
      await page.getByRole('checkbox', { name: 'Launch on startup' }).click();
      const notice = page.getByRole('status', { name: 'Keyring' });
      await notice.getByText('This computer has no keyring to remember your sign-in and the OBS password').waitFor();
      await notice.getByText('GNOME Keyring or KWallet', { exact: false }).waitFor();
      await page.getByRole('checkbox', { name: 'Launch on startup' }).click();
      assert((await page.getByText('credential store', { exact: false }).count()) === 0, 'the store text is shown');
      assert((await page.getByRole('status', { name: 'Keyring' }).count()) === 1, 'more than one notice');
      await shot('no-keyring');
      await notice.getByRole('button', { name: 'OK' }).click();
      await notice.waitFor({ state: 'detached' });
      await page.evaluate(() => {
        window.__fakeAgent.state.saveFailure = null;
        window.__fakeAgent.state.noKeyring = false;
      });
    });

    await step('a renewal that cannot reach the service is shown while the agent tries again', async () => {
      await page.getByPlaceholder('you@example.com').fill(DEMO.email);
      await page.getByPlaceholder('Password').fill(DEMO.password);
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByText('Signed in as').waitFor();
      token = (await agentState()).settings.accessToken;
      await page.evaluate(
        () => (window.__fakeAgent.state.refreshFailure = 'error sending request: connection refused'),
      );
      await page.evaluate(() => window.__fakeAgent.relayRefused());
      const notice = page.getByText('The service cannot be reached to renew the sign-in. Trying again in 5 s.');
      await notice.waitFor();
      assert((await agentState()).settings.accessToken === token, 'the tokens were not kept');
      await page.getByText('Signed in as').waitFor();
      await shot('refresh-unreachable');
      await page.evaluate(() => (window.__fakeAgent.state.refreshFailure = null));
      await page.evaluate(() => window.__fakeAgent.relayRefused());
      await notice.waitFor({ state: 'detached' });
      await page.waitForFunction((old) => window.__fakeAgent.state.settings.accessToken !== old, token);
    });

    await step('a session the agent ended says why and offers the sign-in', async () => {
      await page.waitForFunction(() => window.__fakeAgent.state.relayUpsPending === 0);
      await page.evaluate(() =>
        window.__fakeAgent.endSession(
          'keeps-refusing',
          'The service keeps refusing this sign-in. Please sign in again.',
        ),
      );
      await page.getByText('The service keeps refusing this sign-in. Please sign in again.').waitFor();
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      assert((await page.locator('.header-username').count()) === 0, 'the header still shows a user');
      const state = await agentState();
      assert(state.settings.accessToken === '' && state.settings.refreshToken === '', 'tokens were not cleared');
      await shot('keeps-refusing');
    });

    await step('the page raised no errors and kept to its content security policy', async () => {
      assert(pageErrors.length === 0, `errors in the page: ${pageErrors.join('; ')}`);
      assert(refusedByPolicy.length === 0, `refused by the policy: ${refusedByPolicy.join('; ')}`);
    });
  } catch (e) {
    if (steps.every((s) => s.ok)) {
      console.log(`FAIL set-up: ${e?.stack ?? e}`);
      steps.push({ name: 'set-up', ok: false });
    }
  } finally {
    for (const cleanup of cleanups.reverse()) await Promise.resolve(cleanup()).catch(() => undefined);
  }
  const failed = steps.filter((s) => !s.ok).length;
  if (failed) console.log(`--- service output (last lines) ---\n${serviceLog.slice(-4000)}`);
  console.log(`screenshots: ${artifactsDir}`);
  closingLine(steps.length - failed, failed, 0);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
