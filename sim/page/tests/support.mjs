// What the device page's browser tests share: the browser, waiting, checks, the page's address.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);

// Debian's chromium, headless, driven by playwright-core from the page's npm packages.
export async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = require(path.join(here, '../web/node_modules/playwright-core')));
  } catch (e) {
    console.error('playwright-core is not installed: run scripts/deps.sh');
    process.exit(1);
  }
  const browserPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
  if (!browserPath) {
    console.error('chromium is not installed: run scripts/deps.sh');
    process.exit(1);
  }
  return chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
}

// Resolves with what `fn` gives once it is truthy; throws after `ms` of host time. `what` (a
// text, or a function giving one) names what was waited for.
export async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + (typeof what === 'function' ? what() : what));
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let failures = 0;
export function check(ok, what) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
  if (!ok) failures++;
}
export function fail(what) { check(false, what); }
export const failed = () => failures;

// The page's address as tern-sim prints it on its standard error.
export function pageUrl(stderrText) {
  return (stderrText.match(/device page .*?(http:\/\/127\.0\.0\.1:\d+\/)/) || [])[1];
}

// The text in one of the page's terminals (1 USB, 2 UART, 3 the debug log).
export function termText(page, channel) {
  return page.evaluate((c) => {
    const b = window.tern.terms[c].buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
    return lines.join('\n');
  }, channel);
}
