// Real-browser test of the page served by the agent itself: `sorvel-agent-headless
// --settings-ui` (inside scripts/with-desktop.sh: a private keyring and folders) serves the
// embedded page on 127.0.0.1 and bridges it over a WebSocket; the local service
// sorvel-dev-service listens on localhost:8080 and our test OBS server (fake-obs-server) stands
// in for OBS. Chromium opens the URL the agent prints, signs in, sees the relay and OBS
// connect, and a GetVersion travels service -> agent -> OBS and back. Screenshots land in
// ui/test-artifacts/loopback-*.png.
//
// Environment: SORVEL_BIN (the folder of the agent's programs; default <repo>/build/dev/bin),
// CHROMIUM (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const artifactsDir = join(uiDir, 'test-artifacts');
const binDir = process.env.SORVEL_BIN || join(repoDir, 'build/dev/bin');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const SERVICE_PORT = 8080;
const DEMO = { email: 'demo@sorvel.dev', password: 'demo-password' };
const OBS_PASSWORD = 'loopback-password';
const WAIT_MS = 30_000;
const programs = ['sorvel-agent-headless', 'sorvel-dev-service', 'fake-obs-server', 'sorvel-obs-call'];

function closingLine(passed, failed, skipped) {
  console.log(`browser-loopback: ${passed} passed, ${failed} failed, ${skipped} skipped`);
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

function portIsFree(port) {
  return new Promise((done) => {
    const server = createServer();
    server.once('error', () => done(false));
    server.listen({ port, host: '127.0.0.1' }, () => server.close(() => done(true)));
  });
}

/** A child process whose output is kept; `line(re)` waits for a matching output line. */
function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  let output = '';
  const waiters = [];
  const feed = (data) => {
    output += data;
    for (const w of [...waiters]) {
      const m = output.match(w.re);
      if (m) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(m);
      }
    }
  };
  child.stdout.on('data', feed);
  child.stderr.on('data', feed);
  return {
    child,
    output: () => output,
    send: (line) => child.stdin.write(`${line}\n`),
    line: (re) =>
      new Promise((resolve, reject) => {
        const m = output.match(re);
        if (m) return resolve(m);
        const w = { re, resolve };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`no output matching ${re} after ${WAIT_MS} ms from ${command}`));
        }, WAIT_MS);
        waiters.push(w);
      }),
    ended: () =>
      child.exitCode !== null
        ? Promise.resolve(child.exitCode)
        : new Promise((resolve) => child.once('exit', (code) => resolve(code))),
  };
}

async function main() {
  const missing = programs.filter((p) => !existsSync(join(binDir, p)));
  if (missing.length) {
    console.log(`SKIP loopback browser test: ${missing.join(', ')} not built in ${binDir}`);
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

    const agent = start(join(repoDir, 'scripts/with-desktop.sh'), [
      join(binDir, 'sorvel-agent-headless'),
      '--settings-ui',
    ]);
    logs.agent = agent.output;
    cleanups.push(async () => {
      if (agent.child.exitCode !== null) return;
      agent.send('{"id":"quit","cmd":"quit"}');
      const timer = setTimeout(() => agent.child.kill('SIGTERM'), WAIT_MS);
      await agent.ended();
      clearTimeout(timer);
    });
    const url = (await agent.line(/\[Settings\] Open (http:\/\/127\.0\.0\.1:\d+\/open\?key=[0-9a-f]{64})\n/))[1];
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
    agent.send(JSON.stringify({ id: 1, cmd: 'save_settings', args: { settings } }));
    await agent.line(/\{"id":1,"ok":null\}/);

    const profileDir = mkdtempSync(join(tmpdir(), 'sorvel-ui-chromium-'));
    cleanups.push(() => rmSync(profileDir, { recursive: true, force: true }));
    const context = await chromium.launchPersistentContext(profileDir, {
      executablePath: chromiumPath,
      headless: true,
      viewport: { width: 504, height: 816 },
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    cleanups.push(() => context.close());
    context.setDefaultTimeout(WAIT_MS);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const refusedByPolicy = [];
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/.test(m.text())) refusedByPolicy.push(m.text());
      if (process.env.SORVEL_UI_VERBOSE) console.log(`[page ${m.type()}] ${m.text()}`);
    });
    const shot = (name) => page.screenshot({ path: join(artifactsDir, `loopback-${name}.png`) });

    const step = async (name, body) => {
      const started = Date.now();
      try {
        await body();
        steps.push({ name, ok: true });
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
      } catch (e) {
        steps.push({ name, ok: false });
        console.log(`FAIL ${name}: ${e?.stack ?? e}`);
        await shot(`failed-${steps.length}`).catch(() => undefined);
        throw e;
      }
    };

    await step('the printed URL opens the page, and its key is gone from the address', async () => {
      const response = await page.goto(url);
      assert(response?.status() === 200, `the page answered ${response?.status()}`);
      assert(new URL(page.url()).search === '', `the address still holds ${page.url()}`);
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      assert((await page.title()) === 'Sorvel Agent', 'title');
      const cookies = await context.cookies();
      const session = cookies.find((c) => c.name === 'sorvel_session');
      assert(session?.httpOnly && session.sameSite === 'Strict', `cookie ${JSON.stringify(session)}`);
      await shot('signed-out');
    });

    await step('the key works once', async () => {
      const again = await context.newPage();
      const response = await again.goto(url);
      assert(response?.status() === 403, `a used key answered ${response?.status()}`);
      await again.close();
    });

    await step('signing in connects the relay', async () => {
      await page.getByPlaceholder('you@example.com').fill(DEMO.email);
      await page.getByPlaceholder('Password').fill(DEMO.password);
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByText('Signed in as').waitFor();
      await page.getByTestId('status-Sorvel').locator('.status-state.connected').waitFor();
      await agent.line(/\[Relay\] connected/);
      await shot('signed-in');
    });

    await step('OBS connects from the page, and a GetVersion goes service -> agent -> OBS', async () => {
      await page.getByRole('button', { name: 'Connect OBS' }).click();
      await page.getByTestId('status-OBS').locator('.status-state.connected').waitFor();
      const call = start(join(binDir, 'sorvel-obs-call'), [`ws://localhost:${SERVICE_PORT}/dev/obs`, 'GetVersion']);
      const code = await call.ended();
      assert(code === 0, `sorvel-obs-call ended with ${code}: ${call.output()}`);
      assert(/obsWebSocketVersion/.test(call.output()), `the answer: ${call.output()}`);
      await agent.line(/\[Relay\] sending OBS response/);
      await shot('obs-connected');
    });

    await step('the page raised no errors and kept to its content security policy', async () => {
      assert(pageErrors.length === 0, `errors in the page: ${pageErrors.join('; ')}`);
      assert(refusedByPolicy.length === 0, `refused by the policy: ${refusedByPolicy.join('; ')}`);
    });

    await step('the one-time key never reaches a log line', async () => {
      const key = url.split('key=')[1];
      const seen = agent.output().split(key).length - 1;
      assert(seen === 1, `the key appears ${seen} times in the agent's output`);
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
  console.log(`screenshots: ${artifactsDir}/loopback-*.png`);
  closingLine(steps.length - failed, failed, 0);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
