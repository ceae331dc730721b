// The front panel page: draws the frames the board sends, sends the buttons,
// the inputs and the run control back. No library, nothing fetched but from
// the board's own server.
'use strict';

const WIDTH = 128, HEIGHT = 64;
const LIT = [120, 214, 255], UNLIT = [16, 18, 23];  // as the PNG writer's
const CLICK_MS = 250;  // released sooner: a click, held for the board's default hold

const glass = document.getElementById('glass');
const context = glass.getContext('2d');
const image = context.createImageData(WIDTH, HEIGHT);
let token = '';
let framesShown = 0, framesPerSecond = 0, lastStatus = null;

// ---------------------------------------------------------------- frames

function drawFrame(frame) {
  const bits = atob(frame.glass);
  const data = image.data;
  for (let i = 0; i < WIDTH * HEIGHT; ++i) {
    const on = (bits.charCodeAt(i >> 3) >> (7 - (i & 7))) & 1;
    const colour = on ? LIT : UNLIT;
    data[i * 4] = colour[0];
    data[i * 4 + 1] = colour[1];
    data[i * 4 + 2] = colour[2];
    data[i * 4 + 3] = 255;
  }
  context.putImageData(image, 0, 0);
  glass.dataset.sequence = frame.sequence;
  glass.dataset.at = frame.at;
  glass.dataset.drawn = Number(glass.dataset.drawn || 0) + 1;
  ++framesShown;
}

setInterval(() => {
  framesPerSecond = framesShown;
  framesShown = 0;
  if (lastStatus) showStatus(lastStatus);
}, 1000);

// ---------------------------------------------------------------- status

function speedText(speed) {
  return speed === 0 ? 'as fast as possible' : speed === 1 ? 'real time' : '×' + speed;
}

function showStatus(s) {
  lastStatus = s;
  const seconds = (s.now / 1e12).toFixed(3);
  const parts = [
    't = ' + seconds + ' s',
    (s.paused ? 'paused' : speedText(s.speed)) + (s.paused ? '' : ' (×' + s.actual_speed.toFixed(2) + ')'),
    'view ' + (s.view || '–'),
    'mic ' + (s.mic || '0 V'),
    'wave ' + (s.wave || '0 V'),
    'capture cycles ' + s.capture_cycles,
    'timing faults ' + s.timing_faults,
    framesPerSecond + ' fps',
  ];
  const line = document.getElementById('status');
  line.textContent = parts.join(' · ') +
    (s.halted_in ? '\nfirmware halted in ' + s.halted_in + ' at ' + (s.halted_at / 1e12).toFixed(3) + ' s' : '') +
    (s.fault ? '\nstopped on a fault: ' + s.fault_message : '');
  line.classList.toggle('fault', s.fault || !!s.halted_in);
  line.dataset.now = s.now;
  line.dataset.view = s.view;
  line.dataset.paused = s.paused;
  for (const input of ['mic', 'wave']) {
    const field = document.getElementById(input);
    if (document.activeElement !== field && !field.dataset.edited) field.value = s[input];
  }
  drawDuty(s.duty);
}

function drawDuty(hex) {
  const plot = document.getElementById('pwm');
  const c = plot.getContext('2d');
  c.fillStyle = 'rgb(10, 11, 14)';
  c.fillRect(0, 0, plot.width, plot.height);
  const n = hex.length / 2;
  if (n === 0) return;
  c.strokeStyle = 'rgb(120, 214, 255)';
  c.beginPath();
  for (let i = 0; i < n; ++i) {
    const duty = parseInt(hex.substr(2 * i, 2), 16) / 255;
    const x = (i + 0.5) * plot.width / n;
    const y = 2 + (1 - duty) * (plot.height - 4);
    if (i === 0) c.moveTo(x, y); else c.lineTo(x, y);
  }
  c.stroke();
}

// ---------------------------------------------------------------- control

function showControl(controlling, text) {
  document.body.classList.toggle('watching', !controlling);
  document.getElementById('control-text').textContent = text;
  document.getElementById('take').hidden = controlling;
}

async function claim() {
  const given = new URLSearchParams(location.hash.slice(1)).get('token') || sessionStorage.getItem('token') || '';
  const response = await fetch('api/control', {method: 'POST', body: JSON.stringify({token: given})});
  if (response.ok) {
    token = (await response.json()).token;
    sessionStorage.setItem('token', token);
    showControl(true, 'This page controls the board.');
  } else {
    token = '';
    showControl(false, 'Watching: ' + (await response.text()).trim());
  }
}

// Sends a command; a refusal shows its reason under `errorId`. True when taken.
async function command(path, body, errorId) {
  const error = errorId && document.getElementById(errorId);
  const response = await fetch(path, {
    method: 'POST',
    headers: {'X-Control-Token': token},
    body: body instanceof Blob ? body : JSON.stringify(body),
  });
  const reason = response.ok ? '' : (await response.text()).trim();
  if (error) error.textContent = reason;
  if (response.status === 403) showControl(false, 'Watching: ' + reason);
  return response.ok;
}

// ---------------------------------------------------------------- buttons

// A press shorter than CLICK_MS is a click: the board holds the button for
// its default hold. Held longer, the button is down until it is let go.
function holdable(name, element) {
  let timer = null, down = false, active = false;
  return {
    press() {
      if (active) return;
      active = true;
      element.classList.add('held');
      timer = setTimeout(() => {
        timer = null;
        down = true;
        command('api/button', {button: name, action: 'down'});
      }, CLICK_MS);
    },
    release() {
      if (!active) return;
      active = false;
      element.classList.remove('held');
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
        command('api/button', {button: name, action: 'press'});
      } else if (down) {
        down = false;
        command('api/button', {button: name, action: 'up'});
      }
    },
  };
}

const buttons = {};
for (const name of ['OK', 'L', 'R', 'U', 'D']) {
  const element = document.getElementById('btn-' + name);
  const hold = holdable(name, element);
  buttons[name] = hold;
  element.addEventListener('pointerdown', (e) => {
    element.setPointerCapture(e.pointerId);
    hold.press();
  });
  element.addEventListener('pointerup', () => hold.release());
  element.addEventListener('pointercancel', () => hold.release());
  element.addEventListener('keydown', (e) => e.preventDefault());  // the page's keys, not the focused button's
}

// The keys of live mode.
const KEYS = {
  o: 'OK', Enter: 'OK', l: 'L', r: 'R', u: 'U', d: 'D',
  ArrowLeft: 'L', ArrowRight: 'R', ArrowUp: 'U', ArrowDown: 'D',
};
function keyButton(e) {
  if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return null;
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  return KEYS[e.key.length === 1 ? e.key.toLowerCase() : e.key] || null;
}
document.addEventListener('keydown', (e) => {
  const name = keyButton(e);
  if (!name) return;
  e.preventDefault();
  if (!e.repeat) buttons[name].press();
});
document.addEventListener('keyup', (e) => {
  const name = keyButton(e);
  if (name) buttons[name].release();
});

// ---------------------------------------------------------------- inputs

const BIN_RATE = 16e6 / 173 / 2 / 32;  // Hz per spectrum bin: an input's sample rate over 32 samples
const READY = [
  ['', 'ready signals…'],
  ['sine:' + (8 * BIN_RATE).toFixed(1) + ':1', 'tone on spectrum bin 8'],
  ['sine:' + (3 * BIN_RATE).toFixed(1) + ':1', 'tone on spectrum bin 3'],
  ['loopback:200', 'generator looped back (200 Hz low-pass)'],
  ['dc:1.65', 'silence (mid-rail)'],
  ['noise:0.5:1', 'noise'],
];

for (const input of ['mic', 'wave']) {
  const field = document.getElementById(input);
  // Enter applies; so does leaving a field that was changed (once).
  const apply = async () => {
    if (!field.dataset.edited) return;
    if (await command('api/input', {input, signal: field.value.trim()}, input + '-error')) delete field.dataset.edited;
  };
  field.addEventListener('input', () => { field.dataset.edited = '1'; });
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') apply(); });
  field.addEventListener('change', apply);

  const menu = document.getElementById(input + '-ready');
  for (const [spec, label] of READY) menu.add(new Option(label, spec));
  menu.addEventListener('change', () => {
    if (!menu.value) return;
    field.value = menu.value;
    field.dataset.edited = '1';
    menu.value = '';
    apply();
  });

  const file = document.getElementById(input + '-file');
  file.addEventListener('change', () => {
    const chosen = file.files[0];
    file.value = '';
    if (!chosen) return;
    const query = new URLSearchParams({input, name: chosen.name});
    command('api/wav?' + query, chosen, input + '-error');
  });
}

// ---------------------------------------------------------------- run control

document.getElementById('pause').addEventListener('click', () => command('api/run', {action: 'pause'}, 'run-error'));
document.getElementById('resume').addEventListener('click', () => command('api/run', {action: 'resume'}, 'run-error'));
document.getElementById('step').addEventListener('click', () => command('api/run', {action: 'step'}, 'run-error'));
document.getElementById('speed').addEventListener('change', (e) => command('api/run', {speed: e.target.value}, 'run-error'));
document.getElementById('take').addEventListener('click', claim);

// ---------------------------------------------------------------- events

function connect() {
  const events = new EventSource('api/events?token=' + encodeURIComponent(token));
  events.addEventListener('frame', (e) => drawFrame(JSON.parse(e.data)));
  events.addEventListener('status', (e) => showStatus(JSON.parse(e.data)));
  events.addEventListener('open', () => document.body.classList.remove('offline'));
  events.addEventListener('error', () => {
    document.body.classList.add('offline');
    if (!lastStatus) document.getElementById('status').textContent = 'board not reachable';
  });
}

claim().catch(() => showControl(false, 'board not reachable')).finally(connect);
