// Real-browser test of the page served by the agent itself, on 127.0.0.1, with the bridge over a
// WebSocket. The agent is one of two (SORVEL_LOOPBACK_AGENT):
// - `headless` (default): `sorvel-agent-headless --settings-ui` on Linux (inside
//   scripts/with-desktop.sh: a private keyring and folders), which prints the URL to open;
// - `windows`: `sorvel-agent.exe` under Wine (run by scripts/windows.sh page, in its prefix).
//   A later start opens the settings through ShellExecute, which Wine's browser launcher hands
//   to the script scripts/windows.sh puts in its place: it appends the URL to
//   SORVEL_BROWSER_URLS, where this test takes it. A later start with a sign-in link then shows
//   the consent banner in the open page.
// The local service sorvel-dev-service listens on localhost:8080 and our test OBS server
// (fake-obs-server) stands in for OBS, both on Linux. Chromium opens the URL, signs in, sees the
// relay and OBS connect, and a GetVersion travels service -> agent -> OBS and back.
// Screenshots land in ui/test-artifacts/loopback-*.png (windows-*.png for the Windows agent).
//
// Environment: SORVEL_BIN (the folder of the Linux programs; default <repo>/build/dev/bin),
// SORVEL_WINDOWS_BIN (default <repo>/build/windows/bin), WINEPREFIX and SORVEL_WINE64 (for
// `windows`), CHROMIUM (default /usr/bin/chromium).
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { userInfo } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumPath, launchBrowser, stepRunner } from './browser.mjs';
import { assert, matchIn, portIsFree, run, start, stop, WAIT_MS } from './processes.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const artifactsDir = join(uiDir, 'test-artifacts');
const binDir = process.env.SORVEL_BIN || join(repoDir, 'build/dev/bin');
const windowsBinDir = process.env.SORVEL_WINDOWS_BIN || join(repoDir, 'build/windows/bin');
const which = process.env.SORVEL_LOOPBACK_AGENT || 'headless';
const SERVICE_PORT = 8080;
const REST = `http://localhost:${SERVICE_PORT}`;
const DEMO = { email: 'demo@sorvel.dev', password: 'demo-password' };
const OBS_PASSWORD = 'loopback-password';
const IDLE_MS = 2_000; // the headless agent's bound for a silent page
const SESSION_ITEM = 'sorvel_bridge_session';
const RECONNECTING = 'Reconnecting to the agent…';
const RESTARTED = 'The agent was restarted. Open the settings again from the tray icon.';
const LINK_REFUSED = 'This link has been used or is not valid. Open the settings again from the tray icon.';
const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const URL_PATTERN = /http:\/\/127\.0\.0\.1:\d+\/#key=[0-9a-f]{64}/;
const linuxPrograms = ['sorvel-dev-service', 'fake-obs-server', 'sorvel-obs-call'];
const suiteName = which === 'windows' ? 'browser-loopback-windows' : 'browser-loopback';
const shotPrefix = which === 'windows' ? 'windows' : 'loopback';

function closingLine(passed, failed, skipped) {
  console.log(`${suiteName}: ${passed} passed, ${failed} failed, ${skipped} skipped`);
}

const readIfThere = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');

// ---- the agents -----------------------------------------------------------------------
// Each: `missing()` (what is not built), then `start(settings, cleanups)` resolving to
// { url, log(re), output(), configure(page), secretLog(), extraSteps }.

const headless = {
  missing: () =>
    ['sorvel-agent-headless', ...linuxPrograms].filter((p) => !existsSync(join(binDir, p))).map((p) => join(binDir, p)),
  async start(settings, cleanups) {
    // A short idle bound, so that a page frozen past it is dropped within the test.
    const launch = (...extra) =>
      start(join(repoDir, 'scripts/with-desktop.sh'), [
        join(binDir, 'sorvel-agent-headless'),
        '--settings-ui',
        '--settings-idle-ms',
        String(IDLE_MS),
        ...extra,
      ]);
    let agent = launch();
    let output = '';
    cleanups.push(() => stop(agent, () => agent.send('{"id":"quit","cmd":"quit"}')));
    const url = (await agent.line(new RegExp(`\\[Settings\\] Open (${URL_PATTERN.source})\\n`)))[1];
    agent.send(JSON.stringify({ id: 1, cmd: 'save_settings', args: { settings } }));
    await agent.line(/\{"id":1,"ok":null\}/);
    return {
      url,
      log: (re) => agent.line(re),
      output: () => output + agent.output(),
      // The one place the key is shown is the line the test read it from.
      keyShownTimes: 1,
      configure: async () => undefined,
      idleMs: IDLE_MS,
      async quit() {
        await stop(agent, () => agent.send('{"id":"quit","cmd":"quit"}'));
        output += agent.output();
      },
      // Started again on the same port: the page's socket reaches it, and its session is gone.
      async startAgain() {
        agent = launch('--settings-port', new URL(url).port);
        await agent.line(/\[Settings\] Open /);
      },
    };
  },
};

const windows = (() => {
  const wine = process.env.SORVEL_WINE64 || '/usr/lib/wine/wine64';
  const exe = join(windowsBinDir, 'sorvel-agent.exe');
  const urlsFile = process.env.SORVEL_BROWSER_URLS;
  const userDir = join(process.env.WINEPREFIX ?? '', 'drive_c/users', userInfo().username);
  const dataDir = join(userDir, 'AppData/Roaming/com.sorvel.agent');
  const logFile = join(userDir, 'AppData/Local/com.sorvel.agent/logs/sorvel-agent.log');
  const readLog = () => readIfThere(logFile);
  const urls = () => readIfThere(urlsFile).split('\n').filter(Boolean);
  // A later start of the .exe, as the Start menu or the browser (with a link) makes it.
  const laterStart = async (...links) => {
    const { code, output } = await run(wine, [exe, ...links]);
    assert(code === 0, `a later start ended with ${code}: ${output}`);
  };
  // The URL the next ShellExecute of the agent hands to the browser.
  const nextUrl = async (open) => {
    const before = urls().length;
    await open();
    return (await matchIn(() => urls().slice(before).join('\n'), URL_PATTERN, 'URL handed to the browser'))[0];
  };
  const removeCredentials = () => run(wine, [exe, '--remove-credentials']);

  return {
    missing: () => {
      const absent = linuxPrograms.filter((p) => !existsSync(join(binDir, p))).map((p) => join(binDir, p));
      if (!existsSync(exe)) absent.push(exe);
      if (!process.env.WINEPREFIX || !urlsFile)
        absent.push('WINEPREFIX and SORVEL_BROWSER_URLS (scripts/windows.sh page)');
      return absent;
    },
    async start(settings, cleanups) {
      // A signed-out agent with the local service and our OBS; settings.json holds no secret, so
      // the OBS password goes in through the page (configure).
      rmSync(dataDir, { recursive: true, force: true });
      rmSync(logFile, { force: true });
      await removeCredentials();
      mkdirSync(dataDir, { recursive: true });
      const plain = { ...settings, obsPassword: '', accessToken: '', refreshToken: '' };
      writeFileSync(join(dataDir, 'settings.json'), JSON.stringify(plain, null, 2));

      const before = urls().length;
      let agent = start(wine, [exe]);
      let output = '';
      // taskkill without /F closes the icon's window: the agent quits.
      const quit = () => stop(agent, () => run(wine, ['taskkill', '/im', 'sorvel-agent.exe']));
      cleanups.push(async () => {
        await quit();
        await removeCredentials();
      });
      await matchIn(readLog, /is running/, 'agent log line');
      // Signed out, as after an install: the agent opens the settings by itself.
      await matchIn(readLog, /\[Shell\] signed out: opening the settings/, 'agent log line');
      const url = (await matchIn(() => urls().slice(before).join('\n'), URL_PATTERN, 'URL handed to the browser'))[0];
      return {
        url,
        log: (re, bound) => matchIn(readLog, re, 'agent log line', bound),
        // The agent's own bound for a silent page (it has no options): the step waits it out.
        idleMs: 60_000,
        output: () => output + agent.output() + readLog(),
        async quit() {
          await quit();
          output += agent.output() + readLog();
        },
        // A new agent serves on the port of last time: the page reaches it, and its session is gone.
        async startAgain() {
          agent = start(wine, [exe]);
          await matchIn(readLog, /is running/, 'agent log line');
        },
        restartBound: 60_000,
        // The key reaches the browser only: no log line and no output has it.
        keyShownTimes: 0,
        async configure(page) {
          // A socket of the page's own, with the session the page keeps.
          const answer = await page.evaluate(
            ([message, item]) =>
              new Promise((resolve, reject) => {
                const socket = new WebSocket(`ws://${location.host}/bridge`);
                socket.onopen = () =>
                  socket.send(JSON.stringify({ kind: 'hello', session: sessionStorage.getItem(item) }));
                socket.onmessage = (e) => {
                  const got = JSON.parse(e.data);
                  if (got.hello) return socket.send(JSON.stringify(message));
                  socket.close();
                  resolve(got);
                };
                socket.onerror = () => reject(new Error('the bridge refused the socket'));
              }),
            [{ id: 1, kind: 'invoke', cmd: 'save_settings', args: { settings } }, SESSION_ITEM],
          );
          assert(answer.id === 1 && answer.ok === null, `save_settings answered ${JSON.stringify(answer)}`);
          await page.reload();
        },
        extraSteps: (step, page, shot) => [
          async () =>
            step('a later start with a sign-in link shows the consent banner in the open page', async () => {
              const response = await fetch(`${REST}/user/auth/login`, {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify(DEMO),
              });
              const tokens = await response.json();
              assert(response.ok && tokens.access_token, `the service's login answered ${response.status}`);
              const link = `sorvel://auth?token=${encodeURIComponent(tokens.access_token)}&refresh_token=${encodeURIComponent(tokens.refresh_token)}`;
              await laterStart(link);
              const dialog = page.getByRole('alertdialog', { name: 'Sign-in link' });
              await dialog
                .getByText('A sign-in link was opened for demo (demo@sorvel.dev). Sign in with it?')
                .waitFor();
              await shot('sign-in-link');
              await dialog.getByRole('button', { name: 'Sign in' }).click();
              await dialog.waitFor({ state: 'detached' });
              await page.getByTestId('status-Sorvel').locator('.status-state.connected').waitFor();
            }),
          async () =>
            step('"Launch on startup" switches the Run value', async () => {
              const runValue = async () => (await run(wine, ['reg', 'query', RUN_KEY, '/v', 'Sorvel Agent'])).output;
              const until = async (check, what) => {
                const deadline = Date.now() + WAIT_MS;
                while (!check(await runValue())) {
                  if (Date.now() > deadline) throw new Error(`the Run value: not ${what} after ${WAIT_MS} ms`);
                }
              };
              const box = page.getByLabel('Launch on startup');
              await box.check();
              await until((out) => /REG_SZ\s+"[^"]*sorvel-agent\.exe"/.test(out), 'set to the .exe');
              await shot('launch-on-startup');
              await box.uncheck();
              await until((out) => !/REG_SZ/.test(out), 'removed');
            }),
          async () =>
            step('"Open Settings" opens a fresh single-use URL each time', async () => {
              const again = await nextUrl(() => laterStart());
              const other = await page.context().newPage();
              const response = await other.goto(again);
              assert(response?.status() === 200, `the fresh URL answered ${response?.status()}`);
              await other.getByText('Signed in as').waitFor();
              assert(new URL(other.url()).hash === '', `the address still holds ${other.url()}`);
              await other.close();
            }),
        ],
      };
    },
  };
})();

// ---- the scenario ---------------------------------------------------------------------

async function main() {
  const agents = { headless, windows };
  const agentKind = agents[which];
  if (!agentKind) throw new Error(`SORVEL_LOOPBACK_AGENT is ${which}: headless or windows`);
  const missing = agentKind.missing();
  if (missing.length) {
    console.log(`SKIP loopback browser test (${which}): not there: ${missing.join(', ')}`);
    closingLine(0, 0, 1);
    return 0;
  }
  if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath} (apt-get install chromium)`);
  if (!(await portIsFree(SERVICE_PORT)))
    throw new Error(`port ${SERVICE_PORT} is taken; the test needs it for the local service`);

  mkdirSync(artifactsDir, { recursive: true });
  const steps = [];
  const cleanups = [];
  const logs = {};
  try {
    const service = start(join(binDir, 'sorvel-dev-service'), ['--port', String(SERVICE_PORT)]);
    logs.service = service.output;
    cleanups.push(() => service.child.exitCode === null && service.child.kill('SIGTERM'));
    await service.line(/listening on/);

    const obs = start(join(binDir, 'fake-obs-server'), ['--port', '0', '--password', OBS_PASSWORD]);
    logs.obs = obs.output;
    cleanups.push(() => obs.child.exitCode === null && obs.child.kill('SIGTERM'));
    const obsPort = Number((await obs.line(/listening on ws:\/\/[^:]*:(\d+)/))[1]);

    // The local service and our OBS: the settings a user would have saved.
    const settings = {
      obsHost: '127.0.0.1',
      obsPort,
      obsPassword: OBS_PASSWORD,
      sorvelBackendUrl: `ws://localhost:${SERVICE_PORT}`,
      accessToken: '',
      refreshToken: '',
      launchOnStartup: false,
    };
    const agent = await agentKind.start(settings, cleanups);
    logs.agent = agent.output;
    const url = agent.url;

    const browser = await launchBrowser();
    cleanups.push(browser.close);
    const { context } = browser;
    context.setDefaultTimeout(WAIT_MS);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const refusedByPolicy = [];
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/.test(m.text())) refusedByPolicy.push(m.text());
      if (process.env.SORVEL_UI_VERBOSE) console.log(`[page ${m.type()}] ${m.text()}`);
    });
    const shot = (name) => page.screenshot({ path: join(artifactsDir, `${shotPrefix}-${name}.png`) });

    const step = stepRunner(steps, shot);

    await step('the URL opens the page, and its key is gone from the address', async () => {
      const response = await page.goto(url);
      assert(response?.status() === 200, `the page answered ${response?.status()}`);
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      assert(new URL(page.url()).hash === '', `the address still holds ${page.url()}`);
      await agent.configure(page);
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      assert((await page.title()) === 'Sorvel Agent', 'title');
      // No cookie at all: the session is in this tab's storage for this origin.
      const cookies = await context.cookies();
      assert(cookies.length === 0, `cookies: ${JSON.stringify(cookies)}`);
      const session = await page.evaluate((item) => sessionStorage.getItem(item), SESSION_ITEM);
      assert(/^[0-9a-f]{64}$/.test(session ?? ''), `the page's session: ${session}`);
      await shot('signed-out');
    });

    await step('the key works once; a reload keeps the session', async () => {
      const again = await context.newPage();
      await again.goto(url);
      await again.getByText(LINK_REFUSED).waitFor();
      await again.close();
      await page.reload();
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
    });

    await step(
      'a server on another 127.0.0.1 port that the browser visits gets nothing that opens the bridge',
      async () => {
        // Another local program's server, visited in the same browser.
        const seen = [];
        const other = createHttpServer((request, response) => {
          seen.push(request.headers);
          response.setHeader('Content-Type', 'text/html');
          response.end('<!doctype html><title>other</title>');
        });
        await new Promise((done) => other.listen(0, '127.0.0.1', done));
        try {
          const agentPort = new URL(url).port;
          const visit = await context.newPage();
          await visit.goto(`http://127.0.0.1:${other.address().port}/`);
          const found = await visit.evaluate(
            ([port, item]) =>
              new Promise((resolve) => {
                const result = { cookie: document.cookie, session: sessionStorage.getItem(item) };
                // Its own page tries the agent's bridge with whatever it could find.
                const socket = new WebSocket(`ws://127.0.0.1:${port}/bridge`);
                socket.onopen = () => socket.send(JSON.stringify({ kind: 'hello', session: result.session ?? '' }));
                socket.onmessage = (e) => (result.answer = e.data);
                socket.onclose = () => resolve(result);
              }),
            [agentPort, SESSION_ITEM],
          );
          await visit.close();
          assert(seen.length > 0, 'the other server was not visited');
          for (const headers of seen) assert(headers.cookie === undefined, `the other server got ${headers.cookie}`);
          assert(found.cookie === '' && found.session === null, `the other page found ${JSON.stringify(found)}`);
          assert(found.answer === undefined, `the bridge answered the other page: ${found.answer}`);
          // And a program that forges the Origin has no key or session to present.
          const forged = await page.evaluate(
            () =>
              new Promise((resolve) => {
                const socket = new WebSocket(`ws://${location.host}/bridge`);
                socket.onopen = () => socket.send(JSON.stringify({ kind: 'hello', key: '0'.repeat(64) }));
                socket.onmessage = (e) => resolve(e.data);
                socket.onclose = () => resolve('closed');
              }),
          );
          assert(forged === '{"refused":"key"}', `a guessed key got ${forged}`);
        } finally {
          other.close();
        }
      },
    );

    await step('signing in connects the relay', async () => {
      await page.getByPlaceholder('you@example.com').fill(DEMO.email);
      await page.getByPlaceholder('Password').fill(DEMO.password);
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByText('Signed in as').waitFor();
      await page.getByTestId('status-Sorvel').locator('.status-state.connected').waitFor();
      await agent.log(/\[Relay\] connected/);
      await shot('signed-in');
    });

    await step('OBS connects from the page, and a GetVersion goes service -> agent -> OBS', async () => {
      await page.getByRole('button', { name: 'Connect OBS' }).click();
      await page.getByTestId('status-OBS').locator('.status-state.connected').waitFor();
      const call = await run(join(binDir, 'sorvel-obs-call'), [`ws://localhost:${SERVICE_PORT}/dev/obs`, 'GetVersion']);
      assert(call.code === 0, `sorvel-obs-call ended with ${call.code}: ${call.output}`);
      assert(/obsWebSocketVersion/.test(call.output), `the answer: ${call.output}`);
      await agent.log(/\[Relay\] sending OBS response/);
      await shot('obs-connected');
    });

    await step(
      'the page opened again starts from the agent’s states: no signed-out or disconnected frame',
      async () => {
        // Every frame's text from the first one the reloaded page paints.
        await page.addInitScript(() => {
          window.__frames = [];
          const record = () => window.__frames.push(document.body?.innerText ?? '');
          new MutationObserver(record).observe(document, { childList: true, subtree: true, characterData: true });
        });
        await page.reload();
        await page.getByTestId('status-OBS').locator('.status-state.connected').waitFor();
        await page.getByTestId('status-Sorvel').locator('.status-state.connected').waitFor();
        const frames = await page.evaluate(() => window.__frames);
        const wrong = frames.filter((f) => /Sign in|Not signed in|Disconnected|localhost:4455/.test(f));
        assert(frames.length > 0, 'no frame was recorded');
        assert(wrong.length === 0, `frames that said what the agent did not: ${JSON.stringify(wrong.slice(0, 2))}`);
        await shot('reopened');
      },
    );

    await step('a profile chosen in the page refuses what it does not allow, and the list says so', async () => {
      await page.getByRole('radio', { name: /View only/ }).click();
      // The choice travels page -> agent while the request travels service -> agent: asked again
      // (our OBS answers StartStream with a refusal of its own) until the profile's answer comes.
      const refused = (output) => /"code":\s*703/.test(output) && /View only profile/.test(output);
      let call = { code: -1, output: '' };
      for (const end = Date.now() + 20_000; Date.now() < end && !refused(call.output);) {
        call = await run(join(binDir, 'sorvel-obs-call'), [`ws://localhost:${SERVICE_PORT}/dev/obs`, 'StartStream']);
      }
      assert(call.code === 1 && refused(call.output), `the answer: ${call.code} ${call.output}`);
      const entry = page.getByTestId('remote-entry').filter({ hasText: 'StartStream' }).first();
      await entry.getByText('Refused: "Start and stop the stream" is not in "View only"').waitFor();
      await entry.scrollIntoViewIfNeeded();
      await shot('remote-refused');
      await page.getByRole('radio', { name: /Full control/ }).click(); // as the later steps expect
    });

    await step('in a wide tab the page uses the width: two columns, the Command Center in their place', async () => {
      await page.setViewportSize({ width: 1400, height: 900 });
      const columns = async () =>
        page.evaluate(() =>
          [...document.querySelectorAll('.column')]
            .filter((c) => !c.hidden)
            .map((c) => c.getBoundingClientRect().toJSON()),
        );
      const two = await columns();
      assert(
        two.length === 2 && Math.abs(two[0].top - two[1].top) < 2 && two[1].left >= two[0].right - 1,
        `two columns side by side: ${JSON.stringify(two)}`,
      );
      const body = await page.locator('.page-body').boundingBox();
      assert(body && body.width > 1300, `the page does not use the tab's width: ${JSON.stringify(body)}`);
      await shot('wide-tab');
      await page.getByRole('button', { name: '⚙ Settings' }).click();
      await page.getByText('Command Center Users').waitFor();
      const open = await columns();
      assert(open.length === 1 && open[0].width > 1300, `the Command Center: ${JSON.stringify(open)}`);
      await shot('wide-tab-command-center');
      await page.getByRole('button', { name: 'Back' }).click();
      await page.setViewportSize({ width: 504, height: 816 });
    });

    await step('the Command Center removes a whitelist user and deletes a target', async () => {
      const token = (
        await (
          await fetch(`${REST}/user/auth/login`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(DEMO),
          })
        ).json()
      ).access_token;
      const rest = async (path) =>
        (await (await fetch(`${REST}${path}`, { headers: { Authorization: `Bearer ${token}` } })).json()).data ?? [];
      await page.getByRole('button', { name: '⚙ Settings' }).click();
      await page.getByText('Command Center Users').waitFor();

      await page.getByPlaceholder('Search username to add…').fill('alice');
      await page.getByRole('option', { name: 'alice', exact: true }).click();
      const user = page.getByTestId('whitelist-row').filter({ hasText: 'alice' });
      await user.waitFor();
      await user.getByRole('button', { name: '✕ Remove' }).click();
      await user.getByRole('button', { name: 'Remove', exact: true }).click();
      await user.waitFor({ state: 'detached' });
      const names = (await rest('/user/obs-agent/whitelist')).map((u) => (typeof u === 'string' ? u : u.username));
      assert(!names.includes('alice'), `the service still lists ${JSON.stringify(names)}`);

      await page.getByRole('button', { name: '+ Add Target' }).click();
      await page.getByRole('button', { name: 'Twitch' }).click();
      await page.getByPlaceholder('Stream key').fill('live_loopback_key');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      const target = page.getByTestId('target-row').filter({ hasText: 'TWITCH' });
      await target.waitFor();
      await target.getByTitle('Delete target').click();
      await target.getByRole('button', { name: 'Delete', exact: true }).click();
      await target.waitFor({ state: 'detached' });
      const keys = (await rest('/user/profile/streaming/targets')).map((t) => t.stream_key);
      assert(!keys.includes('live_loopback_key'), `the service still has ${JSON.stringify(keys)}`);
      assert((await page.locator('.command-center [role="alert"], .error-text').count()) === 0, 'an error is shown');
      await shot('command-center-removed');
      await page.getByRole('button', { name: 'Back' }).click();
    });

    for (const extra of agent.extraSteps?.(step, page, shot) ?? []) await extra();

    if (agent.idleMs)
      await step('a page frozen past the idle bound comes back by itself and asks again', async () => {
        let back = false;
        page.on('console', (m) => (back ||= m.text().includes('[App] the agent bridge is back')));
        // The page's script held still, as in a laptop that sleeps or a background tab whose timers
        // the browser stopped: no keep-alive goes out, and the agent drops the silent socket.
        const cdp = await context.newCDPSession(page);
        await cdp.send('Debugger.enable');
        await cdp.send('Debugger.pause');
        await agent.log(/\[Settings\] a page went silent/, agent.idleMs + WAIT_MS);
        await cdp.send('Debugger.resume');
        await matchIn(() => (back ? 'back' : ''), /back/, 'word from the page that its bridge is back');
        await page.getByTestId('status-Sorvel').locator('.status-state.connected').waitFor();
        await page.getByText('Signed in as').waitFor();
      });

    await step('the agent gone: "Reconnecting to the agent…"; back as a new agent: restarted', async () => {
      await agent.quit();
      const away = page.getByTestId('bridge-away');
      await away.getByText(RECONNECTING).waitFor();
      // Nothing on the page can be used meanwhile.
      assert((await page.locator('.bridge-content[inert]').count()) === 1, 'the page is not inert');
      await shot('reconnecting');
      await agent.startAgain();
      await away.getByText(RESTARTED).waitFor({ timeout: agent.restartBound ?? WAIT_MS });
      await shot('restarted');
    });

    await step('the page raised no errors and kept to its content security policy', async () => {
      assert(pageErrors.length === 0, `errors in the page: ${pageErrors.join('; ')}`);
      assert(refusedByPolicy.length === 0, `refused by the policy: ${refusedByPolicy.join('; ')}`);
    });

    await step('the one-time key never reaches a log line', async () => {
      const key = url.split('key=')[1];
      const seen = agent.output().split(key).length - 1;
      assert(seen === agent.keyShownTimes, `the key appears ${seen} times in the agent's output`);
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
  if (failed)
    for (const [name, output] of Object.entries(logs))
      console.log(`--- ${name} output (last lines) ---\n${output().slice(-3000)}`);
  console.log(`screenshots: ${artifactsDir}/${shotPrefix}-*.png`);
  closingLine(steps.length - failed, failed, 0);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
