// The device page against a running simulator, in headless chromium: the page shows the screen,
// its keys and touchpad reach the firmware, USB plugging shows in the header and the page's
// terminal is the device's command line.
//   node page_test.mjs TERN_SIM TERN_AP OUT_DIR     (screenshots go to OUT_DIR)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);
let chromium;
try {
  ({ chromium } = require(path.join(here, '../web/node_modules/playwright-core')));
} catch (e) {
  console.error('playwright-core is not installed: run scripts/deps.sh');
  process.exit(1);
}

const [simPath, apPath, outDir] = process.argv.slice(2);
fs.mkdirSync(outDir, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tern-page-'));
const runDir = path.join(work, 'run');
const browserPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
if (!browserPath) {
  console.error('chromium is not installed: run scripts/deps.sh');
  process.exit(1);
}

let failures = 0;
function check(ok, what) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
  if (!ok) failures++;
}

const sim = spawn(simPath, ['--run-dir', runDir, '--state', path.join(work, 'state')],
                  { stdio: ['ignore', 'ignore', 'pipe'] });
let simErr = '';
sim.stderr.on('data', (d) => { simErr += d; });
const simExit = new Promise((resolve) => sim.on('exit', resolve));

async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function apRead(reg, count) {
  return new Promise((resolve) => {
    if (!apPath) {
      resolve('(tern-ap not built)');
      return;
    }
    const p = spawn(apPath, ['--sim', runDir, 'read', reg, String(count)]);
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', () => resolve(out));
  });
}

// The WebSocket opening handshake with an Origin header; resolves with the status.
function handshake(url, origin) {
  return new Promise((resolve) => {
    const req = http.request(url + 'ws', { headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', Origin: origin, 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' } });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', () => resolve(0));
    req.end();
  });
}

let browser;
try {
  const url = await until('the page address on the simulator\'s standard error',
                          () => (simErr.match(/device page .*?(http:\/\/127\.0\.0\.1:\d+\/)/) || [])[1]);
  browser = await chromium.launch({ executablePath: browserPath,
                                    args: ['--no-sandbox', '--disable-gpu'] });
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  page.on('pageerror', (e) => { console.log('page error: ' + e.message); failures++; });
  await page.goto(url);
  await page.waitForSelector('#link.up');
  await until('a frame from the panel', () => page.evaluate(() => +document.getElementById('screen').dataset.frames > 0));
  await until('17 LEDs', () => page.evaluate(() => document.querySelectorAll('#leds .led').length === 17));
  check(true, 'the page connected, drew the panel and shows 17 LEDs');
  const scale = await page.evaluate(() => {
    const c = document.getElementById('screen');
    return [c.width, c.height, c.getBoundingClientRect().width, getComputedStyle(c).imageRendering];
  });
  check(scale[0] === 258 && scale[1] === 144 && scale[2] % 258 === 0 && scale[3] === 'pixelated',
        'the screen is 258 x 144, shown at a whole multiple without smoothing: ' + scale.join(' '));
  await page.screenshot({ path: path.join(outDir, 'page-start.png') });

  const termText = (ch) => page.evaluate((c) => {
    const b = window.tern.terms[c].buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
    return lines.join('\n');
  }, ch);

  // The USB command line in the page: help lists the commands.
  await until('the USB line open', () => page.evaluate(() => document.getElementById('usb-state').textContent === 'open'));
  await page.click('#term-usb');
  await page.keyboard.type('help\r');
  const help = await until('the command list', async () => {
    const t = await termText(1);
    return /input/.test(t) && /help/.test(t.split('help').slice(1).join('help')) ? t : null;
  });
  check(/input/.test(help), 'help in the page\'s USB terminal lists the commands');
  await page.screenshot({ path: path.join(outDir, 'page-help.png') });

  // The keys: clicking Power then OK reaches the firmware's input service.
  await page.keyboard.type('input dump\r');
  await until('input dump running', async () => /CTRL\+C/i.test(await termText(1)));
  const before = await page.evaluate(() => document.getElementById('screen').toDataURL());
  await page.click('button[data-key="Power"]');
  await until('Power in the input dump', async () => /key: Power type: Release/i.test(await termText(1)));
  await page.screenshot({ path: path.join(outDir, 'page-power.png') });
  const afterPower = await page.evaluate(() => document.getElementById('screen').toDataURL());
  await page.click('button[data-key="Ok"]');
  await until('OK in the input dump', async () => /key: OK type: Release/i.test(await termText(1)));
  const dump = await termText(1);
  check(/key: Power type: Press[\s\S]*key: Power type: Release[\s\S]*key: OK type: Press/i.test(dump),
        'clicks on Power and OK arrive as key presses and releases');
  console.log('note: the screen ' + (before === afterPower ? 'did not change' : 'changed') + ' after Power');

  // Holding a key with the keyboard mapping (Right arrow) gives a long press.
  await page.click('#bezel');
  await page.keyboard.down('ArrowRight');
  await until('a long Right', async () => /key: Right type: Long/i.test(await termText(1)));
  await page.keyboard.up('ArrowRight');
  await until('Right released', async () => /key: Right type: Release/i.test(await termText(1)));
  check(true, 'the Right arrow held on the page is a long press of Right');

  // The touchpad: a drag is a finger's start, moves and end.
  const box = await page.locator('#touchpad').boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.25);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) {
    await page.mouse.move(box.x + box.width * (0.2 + 0.06 * i), box.y + box.height * (0.25 + 0.05 * i));
    await new Promise((r) => setTimeout(r, 30));
  }
  const regs = await apRead('0x0202', 3);
  await page.mouse.up();
  const touches = await until('touch events in the dump', async () => {
    const t = await termText(1);
    return /touch: End/i.test(t) ? t.match(/touch: \w+ x=\d+ y=\d+/gi) : null;
  });
  const xs = touches.filter((l) => /move/i.test(l)).map((l) => +l.match(/x=(\d+)/)[1]);
  check(touches.some((l) => /start/i.test(l)) && xs.length >= 2 && xs[xs.length - 1] > xs[0],
        'a drag on the touchpad is a touch start and moves to the right (' + touches.length + ' events)');
  console.log('note: the host-link touch registers 0x0202-0x0206 during the drag: ' +
              regs.trim().replace(/\n/g, ', '));
  await page.screenshot({ path: path.join(outDir, 'page-touch.png') });
  await page.click('#term-usb');
  await page.keyboard.press('Control+C');

  // USB: unplugged, nothing charges; plugged with a 5 V 3 A source, the header says so.
  await page.click('#usb-unplug');
  await until('not charging', () => page.evaluate(() => /not charging · USB none|not charging/.test(document.getElementById('charging').textContent)));
  const off = await page.textContent('#charging');
  await page.fill('#usb-volts', '5');
  await page.fill('#usb-amps', '3');
  await page.click('#usb-plug');
  await until('charging in the header', () => page.evaluate(() => {
    const t = document.getElementById('charging').textContent;
    return /fast charge|taper|trickle|pre-charge/.test(t) && /5\.00V 3\.00A/.test(t);
  }));
  check(true, 'the header goes from "' + off + '" to "' + (await page.textContent('#charging')) + '"');
  await page.screenshot({ path: path.join(outDir, 'page-charging.png') });

  // The UART command line is the same.
  await until('the UART line open', () => page.evaluate(() => document.getElementById('uart-state').textContent === 'open'));
  await page.click('#term-uart');
  await page.keyboard.type('help\r');
  await until('the UART command list', async () => /input/.test(await termText(2)));
  check(true, 'help in the page\'s UART terminal lists the commands');

  // The debug log is in the page.
  check(/\[I\]/.test(await termText(3)), 'the debug log shows in the page');
  await page.screenshot({ path: path.join(outDir, 'page-end.png'), fullPage: true });

  // A watchdog reset from the page: the simulator restarts and the page finds it again.
  await page.click('button[data-ctl="reset watchdog"]');
  await until('the page losing its simulator', () => page.evaluate(() => document.getElementById('link').className === 'down'));
  await page.evaluate(() => { document.getElementById('screen').dataset.frames = '0'; });
  await page.waitForSelector('#link.up');
  await until('a frame after the restart', () => page.evaluate(() => +document.getElementById('screen').dataset.frames > 0));
  await until('the USB line open again', () => page.evaluate(() => document.getElementById('usb-state').textContent === 'open'));
  check(true, 'after a watchdog reset from the page it reconnects and shows the panel again');

  // A page of another origin may not drive the device; the page's own origin may.
  check(await handshake(url, 'http://evil.example') === 403, 'a WebSocket from another origin is refused');
  check(await handshake(url, url.slice(0, -1)) === 101, 'a WebSocket from the page\'s origin is taken');
} catch (e) {
  console.log('FAIL ' + e.message);
  failures++;
} finally {
  if (browser) await browser.close();
  sim.kill('SIGTERM');
  await simExit;
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failures ? failures + ' failed' : 'all passed');
process.exit(failures ? 1 : 0);
