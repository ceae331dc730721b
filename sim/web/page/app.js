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
  // The run's settings as the board has them, whichever page set them.
  const speed = document.getElementById('speed');
  const asked = s.speed === 0 ? 'max' : String(s.speed);
  if (![...speed.options].some((o) => o.value === asked)) speed.add(new Option(speedText(s.speed), asked));
  if (document.activeElement !== speed) speed.value = asked;
  document.getElementById('pause').classList.toggle('on', s.paused);
  document.getElementById('resume').classList.toggle('on', !s.paused);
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

// The notice of a page that watches, from the server's reason.
function watching(reason) {
  showControl(false, reason.includes('another page') ? 'Watching: another page controls the board.'
    : 'Watching: ' + reason.replace(/^this page (is watching|does not control the board): /, '') + '.');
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
    watching((await response.text()).trim());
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
  if (response.status === 403) watching(reason);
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
  if (!name) {
    if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement || e.ctrlKey || e.altKey || e.metaKey || e.repeat) return;
    if (e.key === 'p' || e.key === 'P') {
      command('api/run', {action: lastStatus && lastStatus.paused ? 'resume' : 'pause'}, 'run-error');
    } else if (e.key === 'Escape') {
      clearCursors();
    }
    return;
  }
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

// ---------------------------------------------------------------- downloads

const traceSeconds = document.getElementById('trace-seconds');
traceSeconds.addEventListener('change', () => {
  document.getElementById('save-vcd').href = 'api/trace.vcd?seconds=' + traceSeconds.value;
});

// ---------------------------------------------------------------- lines

// The plots of the board's recent lines: the inputs' volts and the logic
// view, one column per CSS pixel right of the row names, from the server's
// timeline of the window (refreshed a few times a second while the board
// runs). Cursors are times on the board's clock, so they stay on their
// edges as the window scrolls.
const GUTTER = 48;        // CSS px of row names
const ROW = 17;           // CSS px per logic row
const FULL_SCALE = 3.3;   // volts at the top of the plot (the ADC's reference)
const ROWS = [            // wire, shown name
  ['PA15_SCK', 'SCK'], ['PB3_MOSI', 'MOSI'], ['PA6_DC', 'DC'], ['PA7_RES', 'RES'], [null, 'bytes'],
  ['PB0_OK', 'OK'], ['PB1_L', 'L'], ['PA8_R', 'R'], ['PA11_U', 'U'], ['PC6_D', 'D'], ['PA1_PWM', 'PA1'],
];
const INPUT_COLOURS = {Mic: 'rgb(120, 214, 255)', Wave: 'rgb(255, 196, 90)'};
const voltsPlot = document.getElementById('volts');
const logicPlot = document.getElementById('logic');
const spanMenu = document.getElementById('span');
let timeline = null, fetching = false;
const cursors = {a: null, b: null, next: 'a', wire: 'PA1_PWM'};

// Sized to its box in device pixels; drawn in CSS pixels. The drawable columns.
function fit(plot) {
  const ratio = window.devicePixelRatio || 1;
  const width = plot.clientWidth, height = Number(plot.dataset.height);
  if (plot.width !== Math.round(width * ratio) || plot.height !== Math.round(height * ratio)) {
    plot.width = Math.round(width * ratio);
    plot.height = Math.round(height * ratio);
    plot.style.height = height + 'px';
  }
  const c = plot.getContext('2d');
  c.setTransform(ratio, 0, 0, ratio, 0, 0);
  c.fillStyle = 'rgb(10, 11, 14)';
  c.fillRect(0, 0, width, height);
  c.font = '11px ui-monospace, monospace';
  c.textBaseline = 'middle';
  return c;
}

const columnsWanted = () => Math.max(1, Math.floor(logicPlot.clientWidth - GUTTER));

function duration(ps) {
  const a = Math.abs(ps);
  return a >= 1e12 ? (ps / 1e12).toFixed(4) + ' s' : a >= 1e9 ? (ps / 1e9).toFixed(3) + ' ms'
    : a >= 1e6 ? (ps / 1e6).toFixed(2) + ' µs' : (ps / 1e3).toFixed(1) + ' ns';
}
function frequency(hz) {
  return hz >= 1e6 ? (hz / 1e6).toFixed(3) + ' MHz' : hz >= 1e3 ? (hz / 1e3).toFixed(3) + ' kHz' : hz.toFixed(3) + ' Hz';
}

const xOf = (t) => GUTTER + (t - timeline.from) / (timeline.to - timeline.from) * timeline.columns;
const timeOf = (x) => timeline.from + (x - GUTTER) / timeline.columns * (timeline.to - timeline.from);

function drawCursors(c, height) {
  for (const name of ['a', 'b']) {
    const t = cursors[name];
    if (t === null || t < timeline.from || t > timeline.to) continue;
    const x = Math.round(xOf(t)) + 0.5;
    c.strokeStyle = name === 'a' ? 'rgb(255, 120, 200)' : 'rgb(150, 255, 150)';
    c.beginPath();
    c.moveTo(x, 0);
    c.lineTo(x, height);
    c.stroke();
    c.fillStyle = c.strokeStyle;
    c.fillText(name.toUpperCase(), x + 3, 8);
  }
}

function drawVolts() {
  const c = fit(voltsPlot);
  const height = Number(voltsPlot.dataset.height);
  const y = (mv) => 4 + (1 - mv / 1000 / FULL_SCALE) * (height - 8);
  c.fillStyle = '#9aa3ae';
  c.strokeStyle = '#2a2e35';
  for (const v of [0, 1.65, 3.3]) {
    c.beginPath();
    c.moveTo(GUTTER, Math.round(y(v * 1000)) + 0.5);
    c.lineTo(voltsPlot.clientWidth, Math.round(y(v * 1000)) + 0.5);
    c.stroke();
    c.fillText(v + ' V', 2, y(v * 1000));
  }
  if (!timeline) return;
  for (const input of timeline.inputs) {
    c.fillStyle = INPUT_COLOURS[input.label] || '#d8dde4';
    let low = Infinity, high = -Infinity;
    for (let i = 0; i < timeline.columns; ++i) {
      if (input.min[i] === null) continue;
      low = Math.min(low, input.min[i]);
      high = Math.max(high, input.max[i]);
      const top = y(input.max[i]);
      c.fillRect(GUTTER + i, top, 1, Math.max(1, y(input.min[i]) - top));
    }
    // What was drawn, in mV (empty: nothing sampled in the window).
    voltsPlot.dataset[input.label.toLowerCase()] = low === Infinity ? '' : low + '..' + high;
  }
  let x = GUTTER + 4;
  for (const input of timeline.inputs) {
    c.fillStyle = INPUT_COLOURS[input.label];
    c.fillText(input.label, x, 10);
    x += 40;
  }
  drawCursors(c, height);
}

function drawLogic() {
  const c = fit(logicPlot);
  const height = Number(logicPlot.dataset.height);
  if (!timeline) return;
  const pins = Object.fromEntries(timeline.pins.map((p) => [p.name, p]));
  const drawn = {};
  ROWS.forEach(([wire, label], row) => {
    const top = row * ROW + 2, high = top + 2, low = top + ROW - 4;
    c.fillStyle = wire === cursors.wire ? 'rgb(120, 214, 255)' : '#9aa3ae';
    c.fillText(label, 2, top + ROW / 2 - 1);
    c.fillStyle = c.strokeStyle = row < 5 ? 'rgb(120, 214, 255)' : row < 10 ? 'rgb(150, 255, 150)' : 'rgb(255, 196, 90)';
    if (!wire) {
      // A tick per column that took in link bytes: tall for data, short for commands.
      for (const [column, , text] of timeline.bytes) {
        c.fillRect(GUTTER + column, text.startsWith('d') ? high : (high + low) / 2, 1, text.startsWith('d') ? low - high : (low - high) / 2);
      }
      drawn.bytes = timeline.bytes.reduce((n, b) => n + b[1], 0);
      return;
    }
    const levels = pins[wire].levels;
    c.beginPath();
    let before = '';
    for (let i = 0; i < levels.length; ++i) {
      const level = levels[i], x = GUTTER + i;
      if (level === 'x') {
        c.fillRect(x, high, 1, low - high);
      } else if (level === '0' || level === '1') {
        const y = (level === '1' ? high : low) + 0.5;
        if ((before === '0' || before === '1') && before !== level) {
          c.moveTo(x + 0.5, high);
          c.lineTo(x + 0.5, low);
        }
        c.moveTo(x, y);
        c.lineTo(x + 1, y);
      }
      before = level;
    }
    c.stroke();
    drawn[label] = levels;
  });
  logicPlot.dataset.bytes = drawn.bytes;
  logicPlot.dataset.pa1 = drawn.PA1 || '';
  drawCursors(c, height);
}

function drawLines() {
  drawVolts();
  drawLogic();
}

async function refreshLines() {
  if (fetching || document.hidden) return;
  fetching = true;
  try {
    const span = Math.round(Number(spanMenu.value) * 1e12);
    const response = await fetch('api/timeline?span=' + span + '&columns=' + columnsWanted());
    if (response.ok) {
      timeline = await response.json();
      drawLines();
    }
  } catch {
    // The board is gone; the event stream says so.
  } finally {
    fetching = false;
  }
}

// While the board runs, a few times a second; paused, until the window
// reaches the time it stopped at.
setInterval(() => {
  if (!lastStatus) return;
  if (!lastStatus.paused || !timeline || timeline.end < lastStatus.now || timeline.columns !== columnsWanted()) refreshLines();
}, 250);
spanMenu.addEventListener('change', refreshLines);
window.addEventListener('resize', () => timeline && drawLines());

function clearCursors() {
  cursors.a = cursors.b = null;
  cursors.next = 'a';
  if (timeline) drawLines();
  showReadout();
}
document.getElementById('clear-cursors').addEventListener('click', clearCursors);

// A click places cursor A, the next B, then A again; on a line's row it
// also chooses the line measured.
for (const plot of [voltsPlot, logicPlot]) {
  plot.addEventListener('click', (e) => {
    if (!timeline) return;
    const box = plot.getBoundingClientRect();
    const x = e.clientX - box.left, y = e.clientY - box.top;
    if (plot === logicPlot) {
      const wire = (ROWS[Math.floor((y - 2) / ROW)] || [])[0];
      if (wire) cursors.wire = wire;
    }
    if (x >= GUTTER) {
      cursors[cursors.next] = Math.round(timeOf(x));
      cursors.next = cursors.next === 'a' ? 'b' : 'a';
    }
    drawLines();
    showReadout();
  });
}

// Hovering the logic view: the time under the pointer and the link bytes
// taken in around it.
logicPlot.addEventListener('mousemove', (e) => {
  if (!timeline) return;
  const x = e.clientX - logicPlot.getBoundingClientRect().left;
  const hover = document.getElementById('hover');
  if (x < GUTTER) {
    hover.textContent = '\u00a0';
    return;
  }
  const column = Math.floor(x - GUTTER);
  const near = timeline.bytes.filter(([at]) => Math.abs(at - column) <= 2);
  const count = near.reduce((n, b) => n + b[1], 0);
  const shown = near.map((b) => b[2]).join(' ');
  hover.textContent = 't = ' + duration(timeOf(x)) + (count === 0 ? '' : ' · link ' + count + (count === 1 ? ' byte: ' : ' bytes: ') +
    shown + (shown.split(' ').length < count ? ' …' : ''));
});

let measuring = 0;
async function showReadout() {
  const readout = document.getElementById('readout');
  const {a, b, wire} = cursors;
  const name = ROWS.find((r) => r[0] === wire)[1];
  delete readout.dataset.periodPs;
  if (a === null || b === null) {
    readout.textContent = a === null && b === null
      ? 'Click a plot to place cursor A, click again for B; a click on a line\'s row measures that line (' + name + ' now).'
      : 'A at ' + duration(a ?? b) + ': click again for the other cursor.';
    return;
  }
  const from = Math.min(a, b), to = Math.max(a, b);
  let text = 'Δt ' + duration(to - from) + (to > from ? ' · 1/Δt ' + frequency(1e12 / (to - from)) : '');
  const asked = ++measuring;
  readout.textContent = text;
  if (to <= from) return;
  try {
    const response = await fetch('api/measure?' + new URLSearchParams({wire, from, to}));
    if (asked !== measuring) return;
    if (!response.ok) {
      readout.textContent = text + ' · ' + (await response.text()).trim();
      return;
    }
    const m = await response.json();
    text += ' · ' + name + ': ';
    if (m.period_ps) {
      text += 'period ' + duration(m.period_ps) + ' (' + frequency(1e12 / m.period_ps) + '), duty ' +
        (100 * m.duty).toFixed(1) + ' % over ' + (m.rises - 1) + (m.rises === 2 ? ' period' : ' periods');
      readout.dataset.periodPs = m.period_ps;
      readout.dataset.duty = m.duty;
    } else {
      text += m.rises + ' rising, ' + m.falls + ' falling, high ' + (m.duty === null ? '–' : (100 * m.duty).toFixed(1) + ' %');
    }
    readout.textContent = text;
  } catch {
    // The board is gone.
  }
}

// ---------------------------------------------------------------- events

// Everything that commands the board, off while it is gone.
function setOnline(online) {
  document.body.classList.toggle('offline', !online);
  for (const element of document.querySelectorAll('.keys button, .panels input, .panels select, .panels button, #take')) {
    element.disabled = !online;
  }
}

function connect() {
  const events = new EventSource('api/events?token=' + encodeURIComponent(token));
  events.addEventListener('frame', (e) => drawFrame(JSON.parse(e.data)));
  events.addEventListener('status', (e) => showStatus(JSON.parse(e.data)));
  events.addEventListener('open', () => setOnline(true));
  events.addEventListener('error', () => {
    // Gone (the server stopped, or refused the stream): tried again every
    // second, taking control again if nobody else has, until it is back.
    events.close();
    setOnline(false);
    const line = document.getElementById('status');
    line.textContent = lastStatus ? 'board disconnected at t = ' + (lastStatus.now / 1e12).toFixed(3) + ' s: reconnecting…'
      : 'board not reachable: reconnecting…';
    lastStatus = null;
    setTimeout(reconnect, 1000);
  });
}

async function reconnect() {
  try {
    await claim();
  } catch {
    setTimeout(reconnect, 1000);
    return;
  }
  connect();
}

reconnect();
