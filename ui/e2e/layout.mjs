// Real-browser test of what a person sees and reaches: the page's first frame, Quit where no
// tray icon offers it, the keyboard (every Tab stop shows its focus, in reading order; the arrow
// keys in the profile choice; Escape), the contrast of the controls in their states (axe-core,
// and the 3:1 of a control's edge and of the focus ring), and the layout in a window and in tabs
// of several widths. Debian's Chromium shows ui/dist with the in-page fake agent of
// fake-agent.js; the service's answers come from a small table here (no service is needed).
// Screenshots land in ui/test-artifacts/layout-*.png.
//
// Environment: CHROMIUM (default /usr/bin/chromium).
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumPath, launchBrowser, stepRunner } from './browser.mjs';
import { fakeAgent } from './fake-agent.js';
import { serveDist } from './serve.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const distDir = join(uiDir, 'dist');
const artifactsDir = join(uiDir, 'test-artifacts');
const contentSecurityPolicy = readFileSync(join(repoDir, 'src/shell/page/content-security-policy.txt'), 'utf8').trim();
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const BACKEND_URL = 'ws://localhost:8080';
const SIGNED_IN = { accessToken: 'access-e2e', refreshToken: 'refresh-e2e' };
const PAGE_BACKGROUND = 'rgb(13, 13, 26)';
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

// The service's answers, by method and path: enough for the header and the Command Center.
function serviceAnswer(method, url) {
  const path = new URL(url).pathname;
  const routes = {
    'POST /user/auth/login': { access_token: 'access-login', refresh_token: 'refresh-login' },
    'GET /user/profile': { data: { username: 'demo', email: 'demo@sorvel.dev', subscription: { status: 'active' } } },
    'GET /user/obs-agent/whitelist': { data: [{ uuid: 'u-alice', username: 'alice' }] },
    'POST /user/public/search': {
      data: [
        { uuid: 'u-bob', username: 'bob' },
        { uuid: 'u-bobby', username: 'bobby' },
      ],
    },
    'GET /user/profile/streaming/targets': { data: [{ uuid: 't-1', name: 'twitch', stream_key: 'live_e2e' }] },
  };
  const body = routes[`${method} ${path}`] ?? {};
  return {
    ok: true,
    status: 200,
    statusText: 'OK',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  };
}

// In the page: the WCAG contrast of two CSS colours, the first composed over the second when it
// is translucent. An init script, so it is self-contained.
function pageContrastHelpers() {
  const parse = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1]
      .split(/[ ,/]+/)
      .filter(Boolean)
      .map(Number);
    return { r, g, b, a };
  };
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a),
    g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  window.__contrast = (fore, back) => {
    const b = parse(back);
    const f = over(parse(fore), b);
    const [hi, lo] = [luminance(f), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
}

async function main() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('ui/dist is missing: run npm run build first');
  if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath} (apt-get install chromium)`);
  mkdirSync(artifactsDir, { recursive: true });
  const steps = [];
  const cleanups = [];
  let page;
  const shot = (name) => page.screenshot({ path: join(artifactsDir, `layout-${name}.png`), animations: 'disabled' });
  const step = stepRunner(steps, shot);
  const pageErrors = [];
  try {
    const server = await serveDist(distDir, contentSecurityPolicy);
    cleanups.push(() => server.close());
    const pageUrl = `http://localhost:${server.address().port}/`;
    const browser = await launchBrowser();
    cleanups.push(browser.close);
    const { context } = browser;
    context.setDefaultTimeout(20_000);
    await context.exposeFunction('__agentFetch', async (url, init) => serviceAnswer(init?.method ?? 'GET', url));

    /** A fresh page whose fake agent starts from `config`. */
    const open = async (config, viewport = { width: 504, height: 816 }) => {
      if (page) await page.close();
      page = await context.newPage();
      page.on('pageerror', (e) => pageErrors.push(String(e)));
      await page.setViewportSize(viewport);
      await page.addInitScript(fakeAgent, { backendUrl: BACKEND_URL, ...config });
      await page.addInitScript(pageContrastHelpers);
      // Every frame's text and field values, from the first one the page paints.
      await page.addInitScript(() => {
        window.__frames = [];
        const record = () => {
          const fields = [...document.querySelectorAll('input')].map((i) => i.value);
          window.__frames.push(`${document.body?.innerText ?? ''} | ${fields.join(' ')}`);
        };
        new MutationObserver(record).observe(document, { childList: true, subtree: true, characterData: true });
        document.addEventListener('DOMContentLoaded', record);
      });
      await page.goto(pageUrl);
    };
    const agentState = () => page.evaluate(() => JSON.parse(JSON.stringify(window.__fakeAgent.state)));
    const focusedInfo = () =>
      page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        const style = getComputedStyle(e);
        const rect = e.getBoundingClientRect();
        const back = getComputedStyle(document.body).backgroundColor;
        const name =
          e.getAttribute('aria-label') || e.labels?.[0]?.textContent || e.textContent || e.getAttribute('placeholder');
        return {
          name: (name || e.tagName).trim().slice(0, 40),
          tag: e.tagName,
          top: Math.round(rect.top + window.scrollY),
          left: Math.round(rect.left),
          visible: rect.width > 0 && rect.height > 0 && rect.bottom > 0 && rect.top < innerHeight,
          outline: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
          ring: style.outlineStyle !== 'none' ? window.__contrast(style.outlineColor, back) : 0,
        };
      });
    const axeViolations = async () => {
      await page.evaluate(axeSource);
      return page.evaluate(async (tags) => {
        const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      }, WCAG_TAGS);
    };

    await step(
      'the first frame is "Loading…" in the page’s colours until the agent answers, then the true state',
      async () => {
        await open({ settings: { ...SIGNED_IN, obsHost: '10.0.0.7' }, holdSettings: true });
        await page.getByText('Loading…').waitFor();
        const waiting = await page.evaluate(() => ({
          background: getComputedStyle(document.body).backgroundColor,
          buttons: document.querySelectorAll('button').length,
          fields: document.querySelectorAll('input').length,
        }));
        assert(waiting.background === PAGE_BACKGROUND, `the page's background is ${waiting.background}`);
        assert(
          waiting.buttons === 0 && waiting.fields === 0,
          `controls before the agent answered: ${JSON.stringify(waiting)}`,
        );
        await shot('first-frame-loading');
        await page.evaluate(() => window.__fakeAgent.state.releaseSettings());
        await page.getByRole('button', { name: 'Sign out' }).waitFor();
        assert((await page.getByLabel('Host').inputValue()) === '10.0.0.7', 'the form does not show the agent’s host');
        const frames = await page.evaluate(() => window.__frames);
        const wrong = frames.filter((f) => /Sign in|Not signed in|\blocalhost\b/.test(f));
        assert(wrong.length === 0, `frames that said what the agent did not: ${JSON.stringify(wrong.slice(0, 2))}`);
        await shot('first-frame-ready');
      },
    );

    await step('Quit is offered only without a tray host, asks first, and quits the agent', async () => {
      await open({ settings: SIGNED_IN, trayHost: true });
      await page.getByRole('button', { name: 'Sign out' }).waitFor();
      assert((await page.getByRole('button', { name: 'Quit', exact: true }).count()) === 0, 'Quit beside a tray icon');
      await open({ settings: SIGNED_IN, trayHost: false });
      const quit = page.getByRole('button', { name: 'Quit', exact: true });
      await quit.click();
      const dialog = page.getByRole('alertdialog', { name: 'Quit Sorvel Agent' });
      await dialog.getByText('OBS can no longer be controlled remotely', { exact: false }).waitFor();
      await shot('quit-question');
      const faults = await axeViolations();
      assert(faults.length === 0, `axe with the question open: ${faults.join('; ')}`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert(!(await agentState()).quitAsked, 'Escape quit the agent');
      await quit.click();
      await dialog.getByRole('button', { name: 'Quit Sorvel Agent' }).click();
      await page.waitForFunction(() => window.__fakeAgent.state.quitAsked);
    });

    await step('after a sign-in the focus moves on to OBS, not to "Sign out"', async () => {
      await open({});
      await page.getByPlaceholder('you@example.com').fill('demo@sorvel.dev');
      await page.getByPlaceholder('Password').fill('demo-password');
      await page.getByPlaceholder('Password').press('Enter');
      await page.getByRole('button', { name: 'Sign out' }).waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'obs-host');
      await page.keyboard.press('Tab');
      const next = await focusedInfo();
      assert(next?.name !== 'Sign out', 'the next Tab is "Sign out"');
      await shot('after-sign-in');
    });

    /** Tabs through a fresh page from its top, or from `first`; every stop, until the focus leaves the page or comes round. */
    const tabStops = async (first = null) => {
      const stops = [];
      if (first) {
        await first.focus();
        await page.keyboard.press('Shift+Tab');
      }
      for (let i = 0; i < 80; i++) {
        await page.keyboard.press('Tab');
        const info = await focusedInfo();
        if (!info) break; // past the last control
        if (stops.some((s) => s.name === info.name && s.top === info.top && s.left === info.left)) break;
        stops.push(info);
      }
      const unseen = stops.filter((s) => !s.visible || !s.outline || s.ring < 3);
      assert(unseen.length === 0, `Tab stops without a visible focus: ${JSON.stringify(unseen)}`);
      // One column in the window: each stop is below or beside the one before.
      const backwards = stops.filter((s, i) => i > 0 && s.top < stops[i - 1].top - 4);
      assert(backwards.length === 0, `Tab goes back up to ${JSON.stringify(backwards)}`);
      console.log(`     ${stops.length} Tab stops: ${stops.map((s) => s.name).join(' › ')}`);
      return stops;
    };

    await step('every Tab stop shows its focus, at 3:1 or more, in reading order', async () => {
      await open({});
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      const signedOut = await tabStops();
      assert(signedOut.length >= 8, `only ${signedOut.length} Tab stops signed out`);
      await open({ settings: SIGNED_IN });
      await page.getByRole('button', { name: 'Sign out' }).waitFor();
      const signedIn = await tabStops();
      assert(signedIn.length >= 12, `only ${signedIn.length} Tab stops signed in`);
      await page.getByRole('button', { name: '⚙ Settings' }).click();
      await page.getByTestId('target-row').first().waitFor();
      await page.getByRole('button', { name: '+ Add Target' }).click();
      await page.getByRole('form', { name: 'Add target' }).waitFor();
      const commandCenter = await tabStops(page.getByRole('button', { name: 'Back' }));
      assert(commandCenter.length >= 14, `only ${commandCenter.length} Tab stops in the Command Center`);
      const faults = await axeViolations();
      assert(faults.length === 0, `axe (the add-target form): ${faults.join('; ')}`);
      await shot('command-center-form');
      await page.keyboard.press('Escape');
      await open({ settings: SIGNED_IN });
      await page.getByRole('button', { name: 'Sign out' }).waitFor();
    });

    await step('the arrow keys move the profile choice and the focus ring goes with it', async () => {
      const full = page.getByRole('radio', { name: /Full control/ });
      await full.focus();
      await page.keyboard.press('ArrowDown');
      const producer = page.getByRole('radio', { name: /Producer/ });
      await page.waitForFunction(() => document.activeElement?.matches('input[type=radio]:checked'));
      assert(await producer.isChecked(), 'ArrowDown did not choose the next profile');
      const info = await focusedInfo();
      assert(info?.outline && info.ring >= 3, `no focus ring after the arrow key: ${JSON.stringify(info)}`);
      await page.waitForFunction(() => window.__fakeAgent.state.remote.profile === 'producer');
      await producer.scrollIntoViewIfNeeded();
      await shot('radio-focus');
    });

    await step('the controls’ edges stand out at 3:1 in every state, and axe finds no contrast fault', async () => {
      const edges = () =>
        page.evaluate(() => {
          const back = getComputedStyle(document.body).backgroundColor;
          const edge = (e) => {
            const s = getComputedStyle(e);
            if (e.getAttribute('role') === 'switch') return s.backgroundColor;
            return e.checked && e.type === 'checkbox' ? s.backgroundColor : s.borderTopColor;
          };
          return [...document.querySelectorAll('input[type=radio], input[type=checkbox]')].map((e) => ({
            name: e.closest('label')?.textContent?.trim().slice(0, 40) ?? e.name,
            checked: e.checked,
            ratio: Math.round(window.__contrast(edge(e), back) * 100) / 100,
          }));
        });
      const weak = [];
      const look = async (state) => {
        for (const e of await edges()) if (e.ratio < 3) weak.push({ state, ...e });
        const faults = await axeViolations();
        assert(faults.length === 0, `axe (${state}): ${faults.join('; ')}`);
      };
      await look('switches off, Producer');
      for (const name of ['Protect the stream key', 'Protect files on this computer', 'Pause remote control'])
        await page.getByRole('switch', { name: new RegExp(name) }).click();
      await page.getByRole('checkbox', { name: 'Launch on startup' }).click();
      await page.waitForFunction(() => window.__fakeAgent.state.remote.paused);
      await look('switches on, paused');
      await shot('switches-on');
      assert(weak.length === 0, `controls below 3:1: ${JSON.stringify(weak)}`);
      await open({});
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      await look('signed out');
    });

    await step('the Command Center opens in place; its search highlight stands out; Escape closes it', async () => {
      await open({ settings: SIGNED_IN });
      const toggle = page.getByRole('button', { name: '⚙ Settings' });
      await toggle.click();
      await page.getByText('Command Center Users').waitFor();
      assert((await agentState()).windowSize.width === 504, 'the window was resized');
      const search = page.getByPlaceholder('Search username to add…');
      await search.fill('bob');
      await page.getByRole('option', { name: 'bob', exact: true }).waitFor();
      await page.keyboard.press('ArrowDown');
      const highlight = await page.evaluate(() => {
        const e = document.querySelector('.search-result.active');
        const s = getComputedStyle(e);
        const list = getComputedStyle(e.closest('.search-dropdown')).backgroundColor;
        return { edge: window.__contrast(s.outlineColor, list), text: window.__contrast(s.color, list) };
      });
      assert(highlight.edge >= 3 && highlight.text >= 4.5, `the highlight: ${JSON.stringify(highlight)}`);
      const faults = await axeViolations();
      assert(faults.length === 0, `axe (search results): ${faults.join('; ')}`);
      await shot('search-highlight');
      await page.keyboard.press('Escape'); // the list first
      await page.getByRole('listbox').waitFor({ state: 'detached' });
      await page.getByText('Command Center Users').waitFor();
      await page.keyboard.press('Escape'); // then the panel
      await page.getByTestId('command-center-column').waitFor({ state: 'hidden' });
      assert((await focusedInfo())?.name === '⚙ Settings', 'the focus did not go back to "⚙ Settings"');
    });

    await step(
      'in a 1,280 px tab: two columns, the activity above the fold, the page scrolls as a page, dark',
      async () => {
        await open({ settings: SIGNED_IN }, { width: 1280, height: 800 });
        await page.getByRole('button', { name: 'Sign out' }).waitFor();
        const layout = await page.evaluate(() => {
          const box = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
          const scrollBoxes = [...document.querySelectorAll('.columns, .column, .app, .page-body, #root, body')]
            .map((e) => getComputedStyle(e).overflowY)
            .filter((o) => o === 'auto' || o === 'scroll');
          return {
            settings: box('.column-left'),
            remote: box('.column-remote'),
            activity: box('.remote-activity-head'),
            scrollBoxes: scrollBoxes.length,
            colorScheme: getComputedStyle(document.documentElement).colorScheme,
            width: document.documentElement.scrollWidth,
          };
        });
        assert(
          layout.remote.left >= layout.settings.right - 1 && Math.abs(layout.remote.top - layout.settings.top) < 2,
          `not side by side: ${JSON.stringify(layout)}`,
        );
        assert(
          layout.activity.bottom <= 800,
          `the activity list is below the fold: ${JSON.stringify(layout.activity)}`,
        );
        assert(layout.scrollBoxes === 0, 'a scroll box inside the page');
        assert(layout.colorScheme === 'dark', `color-scheme ${layout.colorScheme}`);
        assert(layout.width <= 1280, `the page is ${layout.width} px wide`);
        await shot('tab-1280');
        // Short enough to scroll: the page itself scrolls, and the header stays on top.
        await page.setViewportSize({ width: 1280, height: 420 });
        const scrolled = await page.evaluate(() => {
          window.scrollTo(0, 300);
          return { y: window.scrollY, header: document.querySelector('.header').getBoundingClientRect().top };
        });
        assert(scrolled.y > 0 && scrolled.header === 0, `scrolling: ${JSON.stringify(scrolled)}`);
        await shot('tab-scrolled');
      },
    );

    await step(
      'in a 1,920 px tab the page uses the width; the Command Center shows its two lists side by side',
      async () => {
        await page.setViewportSize({ width: 1920, height: 1080 });
        await page.evaluate(() => window.scrollTo(0, 0));
        const body = await page.locator('.page-body').boundingBox();
        assert(body && body.width >= 1400 && body.x <= 260, `the page: ${JSON.stringify(body)}`);
        await shot('tab-1920');
        await page.getByRole('button', { name: '⚙ Settings' }).click();
        await page.getByTestId('whitelist-row').first().waitFor();
        const [list, targets] = await Promise.all([
          page.locator('.cc-whitelist').boundingBox(),
          page.locator('.targets').boundingBox(),
        ]);
        assert(
          list && targets && targets.x > list.x + list.width - 1 && Math.abs(targets.y - list.y) < 40,
          `the lists: ${JSON.stringify({ list, targets })}`,
        );
        await shot('tab-1920-command-center');
      },
    );

    await step('a narrow window: one column, the Command Center in the settings’ place', async () => {
      await page.setViewportSize({ width: 504, height: 816 });
      await page.getByText('Command Center Users').waitFor();
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert(width <= 504, `the page is ${width} px wide`);
      await shot('window-command-center');
    });

    await step('the page raised no errors', async () => {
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
  console.log(`screenshots: ${artifactsDir}/layout-*.png`);
  console.log(`browser-layout: ${steps.length - failed} passed, ${failed} failed, 0 skipped`);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
