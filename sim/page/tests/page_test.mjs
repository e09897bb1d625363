// The device page against a running simulator, in headless chromium: the page shows the
// simulator's screen (Power opens the power popup, Back closes it, OK chooses from it), a drag on
// its touchpad moves the touch registers the application processor reads, USB plugging shows in
// the header, LEDs set from the command line show in their colours, and the page's terminals
// are the device's command lines. What the page shows is compared with what the simulator says
// on its own endpoints (control.sock, ap.sock through tern-ap), not with the page's own view.
//   node page_test.mjs TERN_SIM TERN_AP OUT_DIR     (screenshots go to OUT_DIR)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { check, failed, launchBrowser, pageUrl, termText as termOf, until } from './support.mjs';

const [simPath, apPath, outDir] = process.argv.slice(2);
fs.mkdirSync(outDir, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tern-page-'));
const runDir = path.join(work, 'run');
let failures = 0;  // the failures outside check()

const sim = spawn(simPath, ['--run-dir', runDir, '--state', path.join(work, 'state')],
                  { stdio: ['ignore', 'ignore', 'pipe'] });
let simErr = '';
sim.stderr.on('data', (d) => { simErr += d; });
const simExit = new Promise((resolve) => sim.on('exit', resolve));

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

// One request line on the control endpoint (as tern-ctl sends it); resolves with the reply.
function control(line) {
  return new Promise((resolve, reject) => {
    const c = net.createConnection(path.join(runDir, 'control.sock'));
    let got = '';
    c.on('connect', () => c.write(line + '\n'));
    c.on('data', (d) => {
      got += d;
      if (got.includes('\n')) { c.end(); resolve(got.split('\n')[0]); }
    });
    c.on('error', reject);
  });
}

// The simulator's screen (the control endpoint's "screen") as a hex string of grey pixels.
async function simScreen() {
  const reply = await control('screen');
  const m = reply.match(/^ok 258 144 ([0-9a-f]+)$/);
  if (!m) throw new Error('screen request answered ' + reply.slice(0, 80));
  return m[1];
}

// The touch registers 0x0202 (X), 0x0204 (Y), 0x0206 (pressure) through the application
// processor's endpoint.
async function touchRegs() {
  const out = await apRead('0x0202', 3);
  const v = [...out.matchAll(/^0x020[246]: 0x([0-9a-f]{4})$/gim)].map((m) => parseInt(m[1], 16));
  if (v.length !== 3) throw new Error('tern-ap read answered ' + JSON.stringify(out));
  return { x: v[0], y: v[1], pressure: v[2] };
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
  const url = await until('the page address on the simulator\'s standard error', () => pageUrl(simErr));
  browser = await launchBrowser();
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

  const termText = (ch) => termOf(page, ch);

  // The USB command line in the page: help lists the commands.
  await until('the USB line open', () => page.evaluate(() => document.getElementById('usb-state').textContent === 'open'));
  let usbText = '';
  const usbTail = () => JSON.stringify(usbText.trim().slice(-300));
  await until(() => 'the USB shell\'s prompt: ' + usbTail(), async () => /\w>:/.test(usbText = await termText(1)));
  await page.click('#term-usb');
  await page.keyboard.type('help\r');
  const help = await until(() => 'the command list: ' + usbTail(), async () => {
    const t = usbText = await termText(1);
    return /input/.test(t) && /help/.test(t.split('help').slice(1).join('help')) ? t : null;
  });
  check(/input/.test(help), 'help in the page\'s USB terminal lists the commands');
  await page.screenshot({ path: path.join(outDir, 'page-help.png') });

  // The page's screen, as the canvas holds it, in the form of the simulator's "screen" reply.
  const pageScreen = () => page.evaluate(() => {
    const c = document.getElementById('screen');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let hex = '';
    for (let i = 0; i < d.length; i += 4) hex += d[i].toString(16).padStart(2, '0');
    return hex;
  });
  const differing = (a, b) => {
    let n = 0;
    for (let i = 0; i < a.length; i += 2) if (a.substr(i, 2) !== b.substr(i, 2)) n++;
    return n;
  };
  // Waits until the simulator's panel has settled on a screen that is not `unlike` (the same
  // twice, 300 ms apart: a key's soft key lights while it is held) and the page shows it.
  let seen = null;
  const settledScreen = (what, unlike) => until(what, async () => {
    const sim = await simScreen();
    const steady = sim === seen;
    seen = sim;
    await new Promise((r) => setTimeout(r, 200));
    return steady && sim !== unlike && (await pageScreen()) === sim ? sim : null;
  });
  const top = () => page.evaluate(() => window.scrollTo(0, 0));

  // The keys: Power on the home screen opens the power popup, Back closes it, OK chooses.
  await page.keyboard.type('input dump\r');
  await until('input dump running', async () => /CTRL\+C/i.test(await termText(1)));
  const home = await settledScreen('the home screen on the page', null);
  await page.click('button[data-key="Power"]');
  await until('Power in the input dump', async () => /key: Power type: Release/i.test(await termText(1)));
  const popup = await settledScreen('the power popup on the page', home);
  check(differing(home, popup) > 300,
        'Power clicked on the page opens the power popup: the page shows the simulator\'s screen, ' +
        differing(home, popup) + ' pixels unlike the home screen');
  await top();
  await page.screenshot({ path: path.join(outDir, 'page-power.png') });
  await page.click('button[data-key="Back"]');
  const back = await settledScreen('the home screen again', popup);
  check(back === home, 'Back closes the popup: the page shows the home screen again (' +
        differing(back, home) + ' pixels unlike it, ' + differing(back, popup) + ' unlike the popup)');
  await page.click('button[data-key="Power"]');
  check((await settledScreen('the power popup again', home)) === popup, 'Power opens it again');
  await page.click('button[data-key="Ok"]');
  await until('OK in the input dump', async () => /key: OK type: Release/i.test(await termText(1)));
  const started = await settledScreen('the screen after OK', popup);
  check(started !== home && /CPU App Start/.test(await termText(3)),
        'OK on the popup chooses "Start Quarlo OS": the desktop starts cpu_app_start and the page ' +
        'shows its screen in place of the home screen');
  // The processor's own popup (Power), then Stop (its first item): back to the home screen.
  await page.click('button[data-key="Power"]');
  const cpuMenu = await settledScreen('the "Quarlo OS" popup', started);
  await page.click('button[data-key="Ok"]');
  const stopped = await settledScreen('the screen after Stop', cpuMenu);
  check(stopped === home, 'Power and OK again choose "Stop": the page is back on the home screen');
  await top();
  await page.screenshot({ path: path.join(outDir, 'page-power-ok.png') });
  const dump = await termText(1);
  check(/key: Power type: Press[\s\S]*key: Power type: Release[\s\S]*key: OK type: Press/i.test(dump),
        'clicks on Power and OK arrive as key presses and releases');

  // Holding a key with the keyboard mapping (Right arrow) gives a long press.
  await page.click('#bezel');
  await page.keyboard.down('ArrowRight');
  await until('a long Right', async () => /key: Right type: Long/i.test(await termText(1)));
  await page.keyboard.up('ArrowRight');
  await until('Right released', async () => /key: Right type: Release/i.test(await termText(1)));
  check(true, 'the Right arrow held on the page is a long press of Right');

  // The touchpad: a drag is a finger's start, moves and end; the application processor reads
  // where the finger is in 0x0202-0x0206 (tern-ap on ap.sock).
  const box = await page.locator('#touchpad').boundingBox();
  const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];
  const idle = await touchRegs();
  await page.mouse.move(...at(0.2, 0.3));
  await page.mouse.down();
  for (let i = 1; i <= 5; i++) {
    await page.mouse.move(...at(0.2 + 0.02 * i, 0.3 + 0.02 * i));
    await new Promise((r) => setTimeout(r, 30));
  }
  const left = await until('the touch registers moving', async () => {
    const r = await touchRegs();
    return r.pressure > 0 && (r.x !== idle.x || r.y !== idle.y) ? r : null;
  });
  for (let i = 1; i <= 10; i++) {
    await page.mouse.move(...at(0.3 + 0.05 * i, 0.4 + 0.02 * i));
    await new Promise((r) => setTimeout(r, 30));
  }
  const right = await until('the touch registers further right', async () => {
    const r = await touchRegs();
    return r.x > left.x + 50 ? r : null;
  });
  check(right.pressure > 0 && right.y > left.y,
        'a drag on the page moves the touch registers: X ' + left.x + ' -> ' + right.x + ', Y ' +
        left.y + ' -> ' + right.y + ', pressure ' + left.pressure + ' / ' + right.pressure);
  await page.mouse.up();
  const lifted = await until('the pressure gone after the finger lifted', async () => {
    const r = await touchRegs();
    return r.pressure === 0 ? r : null;
  });
  check(lifted.x === right.x || lifted.x > left.x,
        'lifting the finger leaves the last position and clears the pressure: X ' + lifted.x);
  const touches = await until('touch events in the dump', async () => {
    const t = await termText(1);
    return /touch: End/i.test(t) ? t.match(/touch: \w+ x=\d+ y=\d+/gi) : null;
  });
  check(touches.some((l) => /start/i.test(l)), 'the firmware saw the touch start (' + touches.length + ' events)');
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

  // LEDs set on the command line show in their colours, as the simulator's LED models have them.
  await page.click('#term-usb');
  await page.keyboard.type('led 4 0\r');   // Power red
  await page.keyboard.type('led 10 2\r');  // UsbCharging blue
  const pageLeds = () => page.evaluate(() => [...document.querySelectorAll('#leds .led')].map((d) =>
    d.dataset.name + ' ' + d.dataset.color + ' ' + (d.style.background !== 'rgb(17, 17, 17)' ? 'on' : 'off')).join('; '));
  const simLeds = async () => {
    const reply = await control('leds');
    return reply.slice(3).split('; ').filter((p) => p.startsWith('led ')).map((p) => {
      const [, , name, rgb, lit] = p.split(' ');
      return name + ' ' + rgb + ' ' + lit;
    }).join('; ');
  };
  let lastLeds = '';
  const leds = await until(() => 'the LEDs on the page as the simulator has them: ' + lastLeds, async () => {
    const sim = await simLeds();
    lastLeds = sim + ' | page: ' + (await pageLeds());
    return /Power [1-9a-f][0-9a-f]0000 on/.test(sim) && /UsbCharging 0000[1-9a-f][0-9a-f] on/.test(sim) &&
      (await pageLeds()) === sim ? sim : null;
  });
  const colours = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#leds .led')]
    .filter((d) => /Power|UsbCharging/.test(d.dataset.name)).map((d) => [d.dataset.name, getComputedStyle(d).backgroundColor])));
  check(/^rgb\(\d+, 0, 0\)$/.test(colours.Power) && /^rgb\(0, 0, \d+\)$/.test(colours.UsbCharging),
        'led commands on the page\'s terminal light Power red and UsbCharging blue on the page: ' +
        JSON.stringify(colours) + ' (' + leds.split('; ').filter((l) => / on$/.test(l)).join(', ') + ')');
  await top();
  await page.screenshot({ path: path.join(outDir, 'page-leds.png') });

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
failures += failed();
console.log(failures ? failures + ' failed' : 'all passed');
process.exit(failures ? 1 : 0);
