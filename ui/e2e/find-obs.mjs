// Real-browser test of finding OBS on this computer: the real OBS Studio (29, obs-websocket 5.1,
// which keeps its settings in global.ini) is started with a password, and the agent under test
// (`sorvel-agent-headless --settings-ui`, in scripts/with-desktop.sh) is given a fixture OBS
// configuration folder holding that password as its XDG_CONFIG_HOME, as a user's own OBS keeps
// it. Chromium opens the page: the OBS row offers the settings found, "Find OBS on this computer"
// fills the form and connects to that OBS, a password OBS refuses brings the offer of OBS's own,
// and a file that says the server is off brings the advice to turn it on. No service is needed: the OBS link works signed out.
// Screenshots land in ui/test-artifacts/find-obs-*.png.
//
// Environment: SORVEL_BIN (default <repo>/build/dev/bin), CHROMIUM (default /usr/bin/chromium).
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumPath, launchBrowser, stepRunner } from './browser.mjs';
import { assert, portIsFree, run, start, stop } from './processes.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const artifactsDir = join(uiDir, 'test-artifacts');
const binDir = process.env.SORVEL_BIN || join(repoDir, 'build/dev/bin');
const realObsDir = join(repoDir, 'tests/obs_client/real_obs');
const OBS_PASSWORD = 'found-in-obs-settings';
const WRONG_PASSWORD = 'a-wrong-password';
const URL_PATTERN = /http:\/\/127\.0\.0\.1:\d+\/#key=[0-9a-f]{64}/;
// OBS takes a while to start under Xvfb on a busy machine.
const OBS_START_MS = 120_000;

function closingLine(passed, failed, skipped) {
  console.log(`browser-find-obs: ${passed} passed, ${failed} failed, ${skipped} skipped`);
}

async function freePort(from) {
  for (let port = from; port < from + 200; port++) if (await portIsFree(port)) return port;
  throw new Error(`no free port from ${from}`);
}

/** global.ini as OBS 29 writes it, with the [OBSWebSocket] section that obs-websocket 5.1 keeps. */
function globalIni({ enabled, port, password }) {
  return [
    '[General]',
    'FirstRun=true',
    '',
    '[OBSWebSocket]',
    'FirstLoad=false',
    `ServerEnabled=${enabled}`,
    `ServerPort=${port}`,
    'AlertsEnabled=false',
    'AuthRequired=true',
    `ServerPassword=${password}`,
    '',
  ].join('\n');
}

async function main() {
  const missing = ['sorvel-agent-headless'].map((p) => join(binDir, p)).filter((p) => !existsSync(p));
  if (!existsSync('/usr/bin/obs')) missing.push('/usr/bin/obs (apt-get install obs-studio)');
  if (missing.length) {
    console.log(`SKIP find-OBS browser test: not there: ${missing.join(', ')}`);
    closingLine(0, 0, 1);
    return 0;
  }
  if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath} (apt-get install chromium)`);

  mkdirSync(artifactsDir, { recursive: true });
  const scratch = mkdtempSync(join(tmpdir(), 'sorvel-find-obs-'));
  const steps = [];
  const cleanups = [() => rmSync(scratch, { recursive: true, force: true })];
  const logs = {};
  try {
    // The real OBS, with the password the fixture holds.
    const obsPort = await freePort(4600);
    const obsState = join(scratch, 'real-obs');
    cleanups.push(() => run(join(realObsDir, 'stop-real-obs.sh'), [obsState]));
    const obsStart = start(join(realObsDir, 'start-real-obs.sh'), [obsState, String(obsPort), OBS_PASSWORD], {
      env: { ...process.env, OBS_WAIT_SECS: String(OBS_START_MS / 1000) },
    });
    logs.obs = obsStart.output;
    const started = await obsStart.ended();
    assert(started === 0, `start-real-obs.sh ended with ${started}: ${obsStart.output()}`);

    // The user's OBS configuration folder, as the agent finds it: XDG_CONFIG_HOME/obs-studio.
    const configHome = join(scratch, 'config');
    const iniPath = join(configHome, 'obs-studio/global.ini');
    mkdirSync(dirname(iniPath), { recursive: true });
    writeFileSync(iniPath, globalIni({ enabled: true, port: obsPort, password: OBS_PASSWORD }));

    const agent = start(join(repoDir, 'scripts/with-desktop.sh'), [
      'env',
      `XDG_CONFIG_HOME=${configHome}`,
      join(binDir, 'sorvel-agent-headless'),
      '--settings-ui',
    ]);
    logs.agent = agent.output;
    cleanups.push(() => stop(agent, () => agent.send('{"id":"quit","cmd":"quit"}')));
    const url = (await agent.line(new RegExp(`\\[Settings\\] Open (${URL_PATTERN.source})\\n`)))[1];

    const browser = await launchBrowser();
    cleanups.push(browser.close);
    const { context } = browser;
    context.setDefaultTimeout(30_000);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const shot = (name) => page.screenshot({ path: join(artifactsDir, `find-obs-${name}.png`) });
    const obsRow = page.getByTestId('status-OBS');
    const obsForm = page.getByRole('region', { name: 'OBS Settings' });
    const findButton = page.getByRole('button', { name: 'Find OBS on this computer' });

    const step = stepRunner(steps, shot);

    await step('a first start with no OBS password offers the settings found on this computer', async () => {
      const response = await page.goto(url);
      assert(response?.status() === 200, `the page answered ${response?.status()}`);
      const offer = obsRow.getByRole('group', { name: "OBS's settings" });
      await offer.getByText("OBS's WebSocket settings were found on this computer. Use them?").waitFor();
      // The fixture lies outside the desktop's home folder, so its whole path is shown.
      await offer.getByText(iniPath).waitFor();
      await shot('offer');
      await offer.getByRole('button', { name: 'Not now' }).click();
      await offer.waitFor({ state: 'detached' });
    });

    await step('"Find OBS on this computer" fills the form and connects to the real OBS', async () => {
      await findButton.click();
      await obsRow.locator('.status-state.connected').waitFor();
      assert((await obsForm.getByLabel('Host').inputValue()) === '127.0.0.1', 'host');
      assert((await obsForm.getByLabel('Port').inputValue()) === String(obsPort), 'port');
      assert((await obsForm.getByPlaceholder('Leave empty if none').inputValue()) === OBS_PASSWORD, 'password');
      await agent.line(/\[OBS\] connected, rpcVersion=1/);
      await obsRow.getByText(`Connected (obs-websocket 5.1.0) at 127.0.0.1:${obsPort}`).waitFor();
      await shot('filled');
    });

    await step("OBS refuses a typed password: the row offers OBS's own, which connects", async () => {
      await obsForm.getByRole('button', { name: 'Disconnect OBS' }).click();
      await obsRow.locator('.status-state:not(.connected)').waitFor();
      await obsForm.getByPlaceholder('Leave empty if none').fill(WRONG_PASSWORD);
      await obsForm.getByRole('button', { name: 'Connect OBS' }).click();
      await obsRow.getByText('OBS refused the password').waitFor();
      const use = obsRow.getByRole('button', { name: "Use the password from OBS's settings" });
      await use.waitFor();
      await shot('password-offer');
      await use.click();
      await obsRow.locator('.status-state.connected').waitFor();
      assert((await obsForm.getByPlaceholder('Leave empty if none').inputValue()) === OBS_PASSWORD, 'password');
    });

    await step('a settings file that says the server is off: the OBS row says so, until OBS connects', async () => {
      await obsForm.getByRole('button', { name: 'Disconnect OBS' }).click();
      await obsRow.locator('.status-state:not(.connected)').waitFor();
      // As OBS writes it when the user leaves the server off: nothing listens on its port then.
      const closedPort = await freePort(obsPort + 1);
      writeFileSync(iniPath, globalIni({ enabled: false, port: closedPort, password: OBS_PASSWORD }));
      await findButton.click();
      await obsRow
        .getByText('OBS is running but its WebSocket server is off: turn it on in Tools → WebSocket Server Settings', {
          exact: false,
        })
        .waitFor();
      assert(
        (await obsRow.getByText('OBS is not running', { exact: false }).count()) === 0,
        'the row says "not running"',
      );
      assert((await obsForm.getByRole('status').count()) === 0, 'a note under "Find OBS" repeats the row');
      await shot('server-off');
      // The server turned on (the real OBS's port): the row connects and no hint stays.
      writeFileSync(iniPath, globalIni({ enabled: true, port: obsPort, password: OBS_PASSWORD }));
      await findButton.click();
      await obsRow.locator('.status-state.connected').waitFor();
      assert(
        (await obsRow.getByText('WebSocket server is off', { exact: false }).count()) === 0,
        'the server-off hint stayed beside "Connected"',
      );
      await shot('server-on-again');
      await obsForm.getByRole('button', { name: 'Disconnect OBS' }).click();
      await obsRow.locator('.status-state:not(.connected)').waitFor();
    });

    await step('nothing found: the page says where to read the settings in OBS', async () => {
      rmSync(iniPath);
      await findButton.click();
      await obsForm
        .getByRole('status')
        .getByText("OBS's WebSocket settings were not found on this computer.", { exact: false })
        .waitFor();
    });

    await step('no password reached an output line of the agent, and the page raised no errors', async () => {
      assert(!agent.output().includes(OBS_PASSWORD), "the agent's output holds OBS's password");
      assert(!agent.output().includes(WRONG_PASSWORD), "the agent's output holds the typed password");
      assert(pageErrors.length === 0, `errors in the page: ${pageErrors.join('; ')}`);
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
  console.log(`screenshots: ${artifactsDir}/find-obs-*.png`);
  closingLine(steps.length - failed, failed, 0);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
