// Debian's Chromium for the real-browser tests, driven by playwright-core: headless, in a fresh
// profile, with the background traffic off.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

/** A persistent context in a temporary profile; `close()` ends the browser and removes the profile. */
export async function launchBrowser({ viewport = { width: 504, height: 816 } } = {}) {
  const profileDir = mkdtempSync(join(tmpdir(), 'sorvel-ui-chromium-'));
  try {
    const context = await chromium.launchPersistentContext(profileDir, {
      executablePath: chromiumPath,
      headless: true,
      viewport,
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
    return {
      context,
      close: async () => {
        await context.close().catch(() => undefined);
        rmSync(profileDir, { recursive: true, force: true });
      },
    };
  } catch (e) {
    rmSync(profileDir, { recursive: true, force: true });
    throw e;
  }
}

/**
 * The suites' step runner: `step(name, body)` runs one step, records it in `steps` and prints its
 * line; a failed step leaves a screenshot (`shot('failed-N')`) and ends the suite.
 */
export function stepRunner(steps, shot) {
  return async (name, body) => {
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
}
