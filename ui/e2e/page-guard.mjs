// Real-browser test of the settings page's defences against another local program, against
// `sorvel-agent-headless --settings-ui` (inside scripts/with-desktop.sh):
// - while another program holds keep-alive connections (a request every half second), sends
//   requests that are refused (a Host that is not a loopback name) and opens upgrades that never
//   present a key, Chromium opens fresh settings URLs: each tab gets its session; the time from
//   opening the URL to the session is printed (the page is meant to be in within 2 s);
// - 3,000 sockets whose first message is odd ({"kind":5}, null, arrays, ...): each is answered
//   {"refused":"key"}, and the agent's resident memory before and after is printed;
// - a tab open across a restart finds the agent on the port of last time, and a new key in the
//   same tab gets it in; once the agent has ended, the tab says so and stops trying.
//
// Environment: SORVEL_BIN (default <repo>/build/dev/bin), CHROMIUM (default /usr/bin/chromium).
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createConnection } from 'node:net';
import { randomBytes } from 'node:crypto';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, stepRunner } from './browser.mjs';
import { assert, start, stop, WAIT_MS } from './processes.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const binDir = process.env.SORVEL_BIN || join(repoDir, 'build/dev/bin');
const agentBin = join(binDir, 'sorvel-agent-headless');
const SESSION_ITEM = 'sorvel_bridge_session';
const RESTARTED = 'The agent was restarted. Open the settings again from the tray icon.';
const NOT_RUNNING = 'Sorvel Agent is not running. Start it from the Start menu.';
const URL_PATTERN = /http:\/\/127\.0\.0\.1:(\d+)\/#key=[0-9a-f]{64}/;
const IN_BOUND_MS = 10_000; // far past the 2 s aimed at: a locked page never gets in
const ODD_FIRST = [
  '{"kind":5}',
  'null',
  '[]',
  '[{"kind":"hello"}]',
  '{"kind":"hello","key":7}',
  '{"kind":{"a":[]}}',
  '"hello"',
];

const steps = [];
let skipped = 0;
const closing = () => {
  const passed = steps.filter((s) => s.ok).length;
  console.log(`browser-page-guard: ${passed} passed, ${steps.length - passed} failed, ${skipped} skipped`);
};

// ---- the other program ------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A connection that keeps asking for the page every `everyMs`, and comes back when it is ended. */
function holder(port, everyMs, counts, running) {
  const open = () => {
    if (!running.on) return;
    const socket = createConnection({ port, host: '127.0.0.1' });
    let timer;
    const ask = () => socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    socket.on('connect', () => {
      counts.opened++;
      ask();
      timer = setInterval(ask, everyMs);
    });
    socket.on('data', () => undefined);
    socket.on('error', () => undefined);
    socket.on('close', () => {
      clearInterval(timer);
      counts.ended++;
      setTimeout(open, 10);
    });
  };
  open();
}

/** A connection whose request is refused (its Host is not a loopback name), again and again. */
function refuser(port, n, counts, running) {
  const open = () => {
    if (!running.on) return;
    const socket = createConnection({ port, host: '127.0.0.1' });
    socket.on('connect', () => {
      counts.opened++;
      socket.write(`GET /i.png HTTP/1.1\r\nHost: s${n}.localhost:${port}\r\nConnection: keep-alive\r\n\r\n`);
    });
    socket.on('data', (d) => {
      if (String(d).startsWith('HTTP/1.1 403')) counts.refused++;
    });
    socket.on('error', () => undefined);
    socket.on('close', () => setTimeout(open, 5));
  };
  open();
}

/** A raw WebSocket client: the upgrade with the page's Origin; `send(text)` one masked frame. */
function bridgeSocket(port) {
  return new Promise((resolveOpen, reject) => {
    const socket = createConnection({ port, host: '127.0.0.1' });
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    const frames = [];
    const waiting = [];
    socket.on('connect', () =>
      socket.write(
        `GET /bridge HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n` +
          `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n` +
          `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`,
      ),
    );
    const ended = new Promise((r) => socket.on('close', r));
    socket.on('error', (e) => (upgraded ? undefined : reject(e)));
    socket.on('close', () => {
      if (!upgraded) reject(new Error('closed before the upgrade'));
      for (const w of waiting.splice(0)) w(null);
    });
    socket.on('data', (data) => {
      buffer = Buffer.concat([buffer, data]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString();
        buffer = buffer.subarray(end + 4);
        if (!head.startsWith('HTTP/1.1 101')) return reject(new Error(head.split('\r\n')[0]));
        upgraded = true;
        resolveOpen({
          send(text) {
            const payload = Buffer.from(text);
            const mask = randomBytes(4);
            const head =
              payload.length < 126
                ? Buffer.from([0x81, 0x80 | payload.length])
                : Buffer.from([0x81, 0xfe, payload.length >> 8, payload.length & 255]);
            socket.write(Buffer.concat([head, mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]));
          },
          // The next text message, or null when the socket ended first.
          next: () => (frames.length ? Promise.resolve(frames.shift()) : new Promise((r) => waiting.push(r))),
          ended,
          destroy: () => socket.destroy(),
        });
      }
      while (buffer.length >= 2) {
        const length = buffer[1] & 127; // the agent's answers here are short
        if (length > 125 || buffer.length < 2 + length) break;
        const opcode = buffer[0] & 15;
        const text = buffer.subarray(2, 2 + length).toString();
        buffer = buffer.subarray(2 + length);
        if (opcode !== 1) continue;
        const w = waiting.shift();
        if (w) w(text);
        else frames.push(text);
      }
    });
  });
}

/** An upgrade that never presents a key, again and again. */
function silentUpgrader(port, counts, running) {
  const open = async () => {
    while (running.on) {
      try {
        const ws = await bridgeSocket(port);
        counts.opened++;
        await ws.ended;
      } catch {
        await sleep(5);
      }
    }
  };
  open();
}

// ---- the agent --------------------------------------------------------------------------

/** The processes under `pid` (Linux /proc), itself included. */
function treeOf(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const tree = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [child, parent] of parents) {
      if (tree.has(parent) && !tree.has(child)) {
        tree.add(child);
        grew = true;
      }
    }
  }
  return [...tree];
}

/** The agent's resident memory in KiB (VmRSS). */
function rssKiB(agentPid) {
  const status = readFileSync(`/proc/${agentPid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]);
}

// ---- the suite --------------------------------------------------------------------------

async function main() {
  if (!existsSync(agentBin)) {
    console.log(`skip: ${agentBin} is not built`);
    skipped = 3;
    return closing();
  }
  const cleanups = [];
  const agent = start(join(repoDir, 'scripts/with-desktop.sh'), [agentBin, '--settings-ui']);
  cleanups.push(() => stop(agent, () => agent.send('{"id":"quit","cmd":"quit"}')));
  const port = Number((await agent.line(new RegExp(`\\[Settings\\] Open ${URL_PATTERN.source}\\n`)))[1]);
  const agentPid = treeOf(agent.child.pid).find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith(agentBin);
    } catch {
      return false;
    }
  });
  assert(agentPid, 'the agent process was not found');
  let asked = 0;
  const freshUrl = async () => {
    const id = `url-${++asked}`;
    agent.send(JSON.stringify({ id, cmd: 'settings_url' }));
    return (await agent.line(new RegExp(`\\{"id":"${id}","ok":"(${URL_PATTERN.source})"\\}`)))[1];
  };

  const browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  cleanups.push(() => browser.close());
  let lastPage;
  const shot = async (name) => lastPage?.screenshot({ path: join(uiDir, 'test-artifacts', `page-guard-${name}.png`) });
  const step = stepRunner(steps, shot);
  try {
    await step('a fresh settings URL gets in while another program holds and knocks', async () => {
      const running = { on: true };
      const counts = { opened: 0, ended: 0, refused: 0 };
      const upgrades = { opened: 0 };
      for (let i = 0; i < 48; i++) holder(port, 500, counts, running);
      for (let i = 0; i < 8; i++) refuser(port, i, counts, running);
      for (let i = 0; i < 8; i++) silentUpgrader(port, upgrades, running);
      try {
        await sleep(6_000); // past an unproven connection's life: every place taken and retaken
        assert(counts.opened > 0, `the other program is not at work: ${JSON.stringify(counts)}`);
        const times = [];
        for (let round = 0; round < 5; round++) {
          const url = await freshUrl();
          const page = await browser.context.newPage();
          lastPage = page;
          const opened = Date.now();
          await page.goto(url, { timeout: IN_BOUND_MS }).catch(() => undefined);
          let session = null;
          while (!session && Date.now() - opened < IN_BOUND_MS) {
            session = await page.evaluate((item) => sessionStorage.getItem(item), SESSION_ITEM).catch(() => null);
            if (!session) await sleep(20);
          }
          const took = Date.now() - opened;
          assert(session, `round ${round}: no session after ${took} ms`);
          times.push(took);
          if (round === 4) await shot('in');
          await page.close();
          await sleep(700);
        }
        console.log(
          `figure: time to the page's session under attack (5 tabs): ${times.join(', ')} ms; ` +
            `max ${Math.max(...times)} ms (aimed at: within 2000 ms); other program: ` +
            `${counts.opened} connections, ${counts.refused} refused, ${upgrades.opened} silent upgrades`,
        );
      } finally {
        running.on = false;
        await sleep(300);
      }
    });

    await step('3,000 odd first messages: each refused as a key, the memory comes back', async () => {
      const knock = async (n) => {
        for (let i = 0; i < n; i++) {
          const ws = await bridgeSocket(port);
          ws.send(ODD_FIRST[i % ODD_FIRST.length]);
          const answer = await ws.next();
          assert(answer === '{"refused":"key"}', `${ODD_FIRST[i % ODD_FIRST.length]} was answered ${answer}`);
          await ws.ended;
        }
      };
      await knock(300);
      await sleep(500);
      const before = rssKiB(agentPid);
      const started = Date.now();
      await knock(3000);
      await sleep(1000);
      const after = rssKiB(agentPid);
      console.log(
        `figure: agent RSS ${before} KiB before, ${after} KiB after 3,000 odd first messages ` +
          `(${after - before >= 0 ? '+' : ''}${after - before} KiB; ${Date.now() - started} ms)`,
      );
      assert(after - before < 1024, `the agent grew by ${after - before} KiB`);
    });

    await step('a tab open across a restart finds the agent on the same port; an ended agent is said so', async () => {
      // An agent of its own with a data folder that outlives it (no keyring: none is needed here).
      const home = mkdtempSync(join(tmpdir(), 'sorvel-page-guard-'));
      cleanups.push(async () => rmSync(home, { recursive: true, force: true }));
      const env = {
        ...process.env,
        HOME: home,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CONFIG_HOME: join(home, 'config'),
      };
      delete env.DBUS_SESSION_BUS_ADDRESS;
      const launch = async () => {
        const proc = start(agentBin, ['--settings-ui'], { env });
        const url = (await proc.line(new RegExp(`\\[Settings\\] Open (${URL_PATTERN.source})\\n`)))[1];
        return { proc, url };
      };
      const quit = (proc) => stop(proc, () => proc.send('{"id":"quit","cmd":"quit"}'));
      let { proc, url } = await launch();
      cleanups.push(() => quit(proc));
      const page = await browser.context.newPage();
      lastPage = page;
      let opened = 0; // the tab's WebSockets
      page.on('websocket', () => opened++);
      await page.goto(url);
      const sessionOf = () => page.evaluate((item) => sessionStorage.getItem(item), SESSION_ITEM);
      await page.waitForFunction((item) => sessionStorage.getItem(item), SESSION_ITEM, { timeout: WAIT_MS });
      const first = await sessionOf();

      await quit(proc);
      ({ proc, url } = await launch());
      const port = new URL(url).port;
      assert(
        port === new URL(page.url()).port,
        `the agent came back on ${port}, the tab is on ${new URL(page.url()).port}`,
      );
      // The tab reaches it by itself; its session ended with the agent.
      await page.getByText(RESTARTED).waitFor({ timeout: WAIT_MS });
      await shot('restarted-same-port');
      // "Open settings" in the same tab: the new key gets it in again.
      await page.goto(url);
      await page.waitForFunction(
        ([item, old]) => sessionStorage.getItem(item) && sessionStorage.getItem(item) !== old,
        [SESSION_ITEM, first],
        { timeout: WAIT_MS },
      );
      await page.getByTestId('bridge-away').waitFor({ state: 'detached', timeout: WAIT_MS });

      // Quit for good: the tab stops trying and says what to do.
      await quit(proc);
      const ended = Date.now();
      await page.getByText(NOT_RUNNING).waitFor({ timeout: 2 * WAIT_MS });
      console.log(`figure: "not running" shown ${Date.now() - ended} ms after the agent ended`);
      await shot('not-running');
      // It would try again within 5 s (its longest wait between attempts).
      const before = opened;
      assert(before >= 3, `only ${before} socket(s) of the tab were seen`);
      await sleep(7_000);
      assert(opened === before, `the ended tab opened ${opened - before} more socket(s)`);
    });
  } catch {
    // the step printed its failure
  } finally {
    for (const c of cleanups.reverse()) await c().catch(() => undefined);
    closing();
  }
}

await Promise.race([
  main(),
  sleep(10 * WAIT_MS).then(() => {
    console.log('FAIL the suite took too long');
    process.exit(1);
  }),
]);
process.exit(steps.every((s) => s.ok) && steps.length === 3 ? 0 : 1);
