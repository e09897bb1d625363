// The device page: talks to tern-sim over one WebSocket (/ws). Everything it does to the device is
// a control request line, the same as tern-ctl sends; the terminals are the device's serial lines.
'use strict';

const CH_SCREEN = 0, CH_USB = 1, CH_UART = 2, CH_LOG = 3;
const enc = new TextEncoder();
let ws = null;
let nextId = 1;
const pending = new Map();

// ---- terminals ----
function makeTerm(id, input) {
  const el = document.getElementById(id);
  if (typeof Terminal === 'undefined') {
    el.textContent = 'xterm.js is not installed (run scripts/deps.sh)';
    return { write() {}, el };
  }
  const t = new Terminal({ convertEol: input === null, fontSize: 12, rows: 12, cols: 88,
                           scrollback: 5000, disableStdin: input === null });
  t.open(el);
  if (input !== null) {
    t.onData((data) => send(new Uint8Array([input, ...enc.encode(data)])));
  }
  t.el = el;
  return t;
}
const terms = {
  [CH_USB]: makeTerm('term-usb', CH_USB),
  [CH_UART]: makeTerm('term-uart', CH_UART),
  [CH_LOG]: makeTerm('term-log', null),
};
window.tern = { terms, ctl, pending };

function send(data) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(data);
}

// A control request; resolves with the reply line ("ok ..." or "error ...").
function ctl(line) {
  return new Promise((resolve) => {
    const id = String(nextId++);
    pending.set(id, (reply) => {
      document.getElementById('last-reply').textContent = line + ' → ' + reply;
      resolve(reply);
    });
    send('ctl ' + id + ' ' + line);
  });
}

// ---- screen ----
const canvas = document.getElementById('screen');
const g = canvas.getContext('2d');
function fitScreen(w, h) {
  // Integer scaling in device pixels, no smoothing.
  const dpr = window.devicePixelRatio || 1;
  const scale = Math.max(1, Math.floor(Math.min(800 / w, 450 / h) * dpr));
  canvas.width = w; canvas.height = h;
  canvas.style.width = (w * scale / dpr) + 'px';
  canvas.style.height = (h * scale / dpr) + 'px';
  canvas.dataset.scale = String(scale);
}
fitScreen(258, 144);
function drawScreen(bytes) {
  const w = bytes[1] | (bytes[2] << 8), h = bytes[3] | (bytes[4] << 8);
  if (bytes.length < 5 + w * h) return;
  if (canvas.width !== w || canvas.height !== h) fitScreen(w, h);
  const img = g.createImageData(w, h);
  for (let i = 0; i < w * h; i++) {
    const v = bytes[5 + i];
    img.data[4 * i] = v; img.data[4 * i + 1] = v; img.data[4 * i + 2] = v; img.data[4 * i + 3] = 255;
  }
  g.putImageData(img, 0, 0);
  canvas.dataset.frames = String((+canvas.dataset.frames || 0) + 1);
}

// ---- LEDs and backlight: "led POS NAME RRGGBB on|off; ...; backlight L/P PCT% on|off" ----
const ledBox = document.getElementById('leds');
function showLeds(text) {
  const parts = text.split('; ');
  const leds = parts.filter((p) => p.startsWith('led '));
  if (ledBox.children.length !== leds.length) {
    ledBox.innerHTML = '';
    for (let i = 0; i < leds.length; i++) ledBox.appendChild(document.createElement('div'));
  }
  leds.forEach((p, i) => {
    const [, pos, name, rgb, lit] = p.split(' ');
    const d = ledBox.children[i];
    d.className = 'led';
    d.title = pos + ' ' + name + ' #' + rgb;
    d.dataset.name = name;
    d.dataset.color = rgb;
    d.style.background = lit === 'on' ? '#' + rgb : '#111';
    d.style.boxShadow = lit === 'on' ? '0 0 6px #' + rgb : 'none';
  });
  const bl = parts.find((p) => p.startsWith('backlight '));
  if (bl) {
    const [, level, pct, on] = bl.split(' ');
    const v = on === 'on' ? parseFloat(pct) : 0;
    document.getElementById('backlight').textContent = 'backlight: ' + level + ' (' + pct + ')';
    // The panel is dimmed with its backlight; a little stays visible when it is off.
    canvas.style.filter = 'brightness(' + (0.08 + 0.92 * v / 100).toFixed(3) + ')';
    canvas.dataset.backlight = String(v);
  }
}

// ---- the world: charging state in the header ----
function showWorld(text) {
  const parts = text.split('; ');
  const get = (k) => (parts.find((p) => p.startsWith(k + ' ')) || '').slice(k.length + 1);
  const usb = get('usb'), charger = get('charger'), battery = get('battery');
  const state = charger.split(',')[0];
  const el = document.getElementById('charging');
  el.textContent = 'charging: ' + state + ' · USB ' + usb;
  el.className = /charge|taper|top-off|trickle/.test(state) && !/not charging/.test(state)
    ? 'on' : '';
  const b = battery.split(' ');
  document.getElementById('battery').textContent = 'battery: ' + b[0] + ' ' + (b[3] || '') + ' V ' +
    (b[5] || '') + ' mA ' + (b[7] || '') + ' · board ' + get('board') + ' · ' + parts[parts.length - 1];
}

// ---- connection ----
function connect() {
  ws = new WebSocket('ws://' + location.host + '/ws');
  ws.binaryType = 'arraybuffer';
  const link = document.getElementById('link');
  ws.onopen = () => { link.textContent = 'connected'; link.className = 'up'; };
  ws.onclose = () => {
    // The simulator restarts at a chip reset: find it again.
    link.textContent = 'reconnecting…'; link.className = 'down';
    for (const [, resolve] of pending) resolve('error connection lost');
    pending.clear();
    setTimeout(connect, 500);
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') {
      const sp = ev.data.indexOf(' ');
      const kind = ev.data.slice(0, sp), rest = ev.data.slice(sp + 1);
      if (kind === 'reply') {
        const sp2 = rest.indexOf(' ');
        const id = rest.slice(0, sp2);
        const done = pending.get(id);
        pending.delete(id);
        if (done) done(rest.slice(sp2 + 1));
      } else if (kind === 'leds') showLeds(rest);
      else if (kind === 'world') showWorld(rest);
      else if (kind === 'serial') {
        const [name, state] = rest.split(' ');
        document.getElementById(name + '-state').textContent = state;
      }
      return;
    }
    const bytes = new Uint8Array(ev.data);
    if (bytes[0] === CH_SCREEN) drawScreen(bytes);
    else if (terms[bytes[0]]) terms[bytes[0]].write(bytes.subarray(1));
  };
}
connect();

// ---- keys: held while the pointer is down ----
// A key is held at least as long as a tap of the control endpoint (100 ms), so that a quick
// click outlasts the firmware's debouncing.
const MIN_HOLD_MS = 100;
const held = new Map();  // name -> time pressed
function press(name) {
  if (held.has(name)) return;
  held.set(name, performance.now());
  document.querySelectorAll('[data-key="' + name + '"]').forEach((b) => b.classList.add('held'));
  ctl('key ' + name + ' press');
}
function release(name) {
  if (!held.has(name)) return;
  const since = performance.now() - held.get(name);
  held.delete(name);
  const up = () => {
    if (held.has(name)) return;  // pressed again meanwhile
    document.querySelectorAll('[data-key="' + name + '"]').forEach((b) => b.classList.remove('held'));
    ctl('key ' + name + ' release');
  };
  if (since >= MIN_HOLD_MS) up(); else setTimeout(up, MIN_HOLD_MS - since);
}
document.querySelectorAll('[data-key]').forEach((b) => {
  const name = b.dataset.key;
  b.addEventListener('pointerdown', (e) => { b.setPointerCapture(e.pointerId); press(name); });
  b.addEventListener('pointerup', () => release(name));
  b.addEventListener('pointercancel', () => release(name));
});
// The keyboard mapping of the device's screen command.
const keymap = {
  Enter: 'Ok', ' ': 'Ok', o: 'Ok', O: 'Ok',
  Backspace: 'Back', Delete: 'Back', Escape: 'Back', b: 'Back', B: 'Back',
  ArrowUp: 'Up', w: 'Up', W: 'Up', ArrowDown: 'Down', s: 'Down', S: 'Down',
  ArrowLeft: 'Left', a: 'Left', A: 'Left', ArrowRight: 'Right', d: 'Right', D: 'Right',
  Tab: 'Sw', x: 'Sw', X: 'Sw', p: 'Ptt', P: 'Ptt',
  1: 'Key1', 2: 'Key2', 3: 'Power', 4: 'Key4', 5: 'Key5',
};
function typingSomewhere(e) {
  const t = e.target;
  return t.closest && (t.closest('.term') || /INPUT|SELECT|TEXTAREA/.test(t.tagName));
}
document.addEventListener('keydown', (e) => {
  const k = keymap[e.key];
  if (!k || typingSomewhere(e) || e.ctrlKey || e.altKey || e.metaKey) return;
  e.preventDefault();
  if (!e.repeat) press(k);
});
document.addEventListener('keyup', (e) => {
  const k = keymap[e.key];
  if (k && held.has(k)) { e.preventDefault(); release(k); }
});
window.addEventListener('blur', () => { for (const k of [...held.keys()]) release(k); });

// ---- touchpad: a pointer drag is a finger's start, moves and end (0-1000 by 0-800) ----
const pad = document.getElementById('touchpad');
let finger = false, lastMove = 0, queued = null;
function padPos(e) {
  const r = pad.getBoundingClientRect();
  const x = Math.round(Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)) * 1000);
  const y = Math.round(Math.min(1, Math.max(0, (e.clientY - r.top) / r.height)) * 800);
  return x + ' ' + y;
}
pad.addEventListener('pointerdown', (e) => {
  pad.setPointerCapture(e.pointerId);
  finger = true; pad.classList.add('down');
  ctl('touch start ' + padPos(e));
});
pad.addEventListener('pointermove', (e) => {
  if (!finger) return;
  // At most one move per 10 ms; the last position is never lost.
  queued = padPos(e);
  const now = performance.now();
  if (now - lastMove >= 10) { lastMove = now; ctl('touch move ' + queued); queued = null; }
});
function padUp() {
  if (!finger) return;
  if (queued) { ctl('touch move ' + queued); queued = null; }
  finger = false; pad.classList.remove('down');
  ctl('touch end');
}
pad.addEventListener('pointerup', padUp);
pad.addEventListener('pointercancel', padUp);

// ---- world controls ----
const $ = (id) => document.getElementById(id);
$('usb-plug').onclick = () => ctl('usb plug ' + $('usb-volts').value + 'V ' + $('usb-amps').value + 'A');
$('usb-unplug').onclick = () => ctl('usb unplug');
$('bat-charge').oninput = () => { $('bat-charge-v').textContent = $('bat-charge').value + '%'; };
$('bat-charge').onchange = () => ctl('battery charge ' + $('bat-charge').value + '%');
$('bat-temp-set').onclick = () => ctl('battery temp ' + $('bat-temp').value + 'C');
$('load-ap').onchange = () => ctl('load ap ' + ($('load-ap').checked ? 'on' : 'off'));
$('hs-insert').onclick = () => ctl('headset insert');
$('hs-insert-nomic').onclick = () => ctl('headset insert nomic');
$('hs-remove').onclick = () => ctl('headset remove');
document.querySelectorAll('[data-hs]').forEach((b) => {
  b.addEventListener('pointerdown', () => ctl('headset key ' + b.dataset.hs));
  b.addEventListener('pointerup', () => ctl('headset key 0'));
});
$('i2c-apply').onclick = () => ctl('i2c ' + $('i2c-bus').value + ' ' + $('i2c-addr').value + ' ' +
                                   $('i2c-action').value);
$('i2c-stuck').onclick = () => ctl('i2c ' + $('i2c-bus').value + ' stuck');
$('i2c-release').onclick = () => ctl('i2c ' + $('i2c-bus').value + ' release');
document.querySelectorAll('[data-ctl]').forEach((b) => { b.onclick = () => ctl(b.dataset.ctl); });
