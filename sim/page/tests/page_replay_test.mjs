// A session driven from the device page replays to the same debug log. tern-sim runs in virtual
// time with --record while headless chromium drives its page: the power popup opened and
// closed and its first item chosen (Quarlo OS started, then stopped from its own popup), a drag on the touchpad, help and an led command typed in the
// page's USB terminal, the USB cable pulled and plugged. The recording must hold the page's
// requests as the control endpoint's lines and what was typed as the USB port's bytes; played
// back twice (--replay, virtual time, from a fresh state directory as the recording started
// from one), the debug log must be the recorded run's byte for byte.
//   node page_replay_test.mjs TERN_SIM
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, fail, failed, launchBrowser, pageUrl, sleep, termText, until } from './support.mjs';

const [simPath] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tern-page-replay-'));
const recording = path.join(work, 'session.rec');
const logPath = path.join(work, 'log-rec.txt');

// Every recorded input of a channel, decoded.
function recorded(channel) {
  return fs.readFileSync(recording, 'utf8').split('\n')
    .map((l) => l.split(' '))
    .filter((w) => w[0] === 'in' && w[3] === channel)
    .map((w) => (w[4] === '-' ? '' : Buffer.from(w[4], 'hex').toString('latin1')));
}

async function session() {
  const out = fs.openSync(logPath, 'w');
  const sim = spawn(simPath, ['--virtual', '--state', path.join(work, 'state-rec'), '--run-dir',
                              path.join(work, 'run-rec'), '--record', recording],
                    { stdio: ['ignore', out, 'pipe'] });
  let simErr = '';
  sim.stderr.on('data', (d) => { simErr += d; });
  const exited = new Promise((resolve) => sim.on('exit', resolve));
  const log = () => fs.readFileSync(logPath, 'utf8');
  let browser;
  try {
    const url = await until('the page address', () => pageUrl(simErr));
    browser = await launchBrowser();
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.goto(url);
    await page.waitForSelector('#link.up');
    await until('a frame from the panel', () => page.evaluate(() => +document.getElementById('screen').dataset.frames > 0));
    await until('the firmware up', () => /Setup completed/.test(log()), 30000);

    // The power popup: opened, closed with Back, opened again and its first item chosen.
    for (const key of ['Power', 'Back']) {
      await page.click('button[data-key="' + key + '"]');
      await sleep(300);
    }
    await until('the popup dismissed in the log', () => /DesktopPowerMenu.*Exit/.test(log()));
    for (const key of ['Power', 'Ok']) {
      await page.click('button[data-key="' + key + '"]');
      await sleep(300);
    }
    await until('the first item chosen in the log', () => /Starting CPU App Start/.test(log()));
    // The processor's popup and its first item, Stop: the application returns.
    for (const key of ['Power', 'Ok']) {
      await page.click('button[data-key="' + key + '"]');
      await sleep(300);
    }
    await until('the CPU application stopped', () => /App returned/.test(log()));

    // A drag on the touchpad.
    const box = await page.locator('#touchpad').boundingBox();
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.3);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) {
      await page.mouse.move(box.x + box.width * (0.2 + 0.08 * i), box.y + box.height * (0.3 + 0.04 * i));
      await sleep(20);
    }
    await page.mouse.up();

    // The USB command line in the page.
    await until('the USB line open', () => page.evaluate(() => document.getElementById('usb-state').textContent === 'open'));
    await page.click('#term-usb');
    await page.keyboard.type('help\r');
    await until('the command list', async () => /input/.test(await termText(page, 1)));
    await page.keyboard.type('led 4 0\r');
    await sleep(300);

    // The cable out and back in.
    await page.click('#usb-unplug');
    await until('not charging in the header', () => page.evaluate(() => /not charging/.test(document.getElementById('charging').textContent)));
    await page.fill('#usb-volts', '5');
    await page.fill('#usb-amps', '3');
    await page.click('#usb-plug');
    await until('charging in the header', () => page.evaluate(() => /5\.00V 3\.00A/.test(document.getElementById('charging').textContent)));
    await sleep(500);
  } finally {
    if (browser) await browser.close();
    await sleep(300);
    sim.kill('SIGINT');
    await exited;
  }
  return log();
}

function replay(n) {
  const r = spawnSync(simPath, ['--virtual', '--state', path.join(work, 'state-' + n), '--run-dir',
                                path.join(work, 'run-' + n), '--replay', recording],
                      { timeout: 300000, maxBuffer: 256 << 20 });
  const err = r.stderr.toString();
  if (r.status !== 0 || !/the replay reached the end of its recording/.test(err)) {
    fail('replay ' + n + ' exited ' + r.status + ': ' + err.slice(-1500));
  }
  return r.stdout.toString('latin1');
}

try {
  const log = await session();
  const lines = recorded('control.sock');
  const asked = lines.filter((l) => l.startsWith('l')).map((l) => l.slice(l.indexOf(' ') + 1));
  for (const want of ['key Power press', 'key Back release', 'key Ok press', 'touch start',
                      'touch move', 'touch end', 'usb unplug', 'usb plug 5V 3A']) {
    check(asked.some((l) => l.startsWith(want)), 'the page\'s "' + want + '" is recorded on control.sock');
  }
  const typed = recorded('usb').filter((d) => d.startsWith('d')).map((d) => d.slice(1)).join('');
  check(typed.includes('help\r') && typed.includes('led 4 0\r'),
        'what was typed in the page\'s USB terminal is recorded as the USB port\'s bytes');
  check(recorded('usb').some((d) => d.startsWith('o')), 'the page opening the USB terminal is recorded');
  check(log.split('\n').length > 50, 'the recorded run logged (' + log.split('\n').length + ' lines)');
  for (const n of [1, 2]) {
    const again = replay(n);
    if (again === log) {
      check(true, 'replay ' + n + ' gives the same debug log');
      continue;
    }
    const a = log.split('\n'), b = again.split('\n');
    const i = a.findIndex((l, k) => l !== b[k]);
    fail('replay ' + n + ': log line ' + (i + 1) + ' differs:\n  ' + JSON.stringify(a[i]) + '\n  ' +
         JSON.stringify(b[i]) + ' (' + a.length + ' lines recorded, ' + b.length + ' replayed)');
  }
} catch (e) {
  fail(e.message);
} finally {
  if (!process.env.TERN_REPLAY_KEEP) fs.rmSync(work, { recursive: true, force: true });
  else console.log('files kept in ' + work);
}
console.log(failed() ? failed() + ' failed' : 'all passed');
process.exit(failed() ? 1 : 0);
