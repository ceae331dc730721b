// The front panel in Debian's chromium, headless, driven by puppeteer-core:
// a `scope-sim --serve` run on a free port, the page loaded from it, and the
// glass, the buttons, the inputs and the run control used as a person would.
//
// Env: SCOPE_SIM (the program), FIRMWARE_ELF (the image); SCREENSHOT: where
// to save a picture of the page (optional). Without the program, the image or
// a browser the test is skipped, unless env CI is set.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, execFile, execFileSync} from 'node:child_process';
import {existsSync, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

// Installed by tools/install-web-test.sh.
const puppeteer = (await import('puppeteer-core').catch(() => null))?.default;

const SIM = process.env.SCOPE_SIM;
const ELF = process.env.FIRMWARE_ELF;
const MIC = 'dc:2.2';        // constant: the sweep view shows the same picture all the time
const WAVE = 'dc:1.0';
const chromium = ['chromium', 'chromium-browser'].map((name) => {
  try { return execFileSync('sh', ['-c', 'command -v ' + name]).toString().trim(); } catch { return ''; }
}).find(Boolean);

const missing = !SIM || !existsSync(SIM) ? 'scope-sim not built' : !ELF || !existsSync(ELF) ? 'firmware image not built'
  : !chromium ? 'chromium not installed' : !puppeteer ? 'puppeteer-core not installed (tools/install-web-test.sh)' : '';
if (missing && process.env.CI) throw new Error(missing);
const skip = missing || false;

let server, url, browser, page, profile, reference;
const scratch = mkdtempSync(join(tmpdir(), 'front-panel-'));

function pbmBits(text) {
  const tokens = text.replace(/#.*$/gm, '').trim().split(/\s+/);
  assert.equal(tokens[0], 'P1');
  return tokens.slice(3).join('');
}

// The canvas as a PBM raster: '1' for a lit pixel.
const canvasBits = (on = page) => on.evaluate(() => {
  const c = document.getElementById('glass');
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let bits = '';
  for (let i = 0; i < data.length; i += 4) bits += data[i + 2] > 128 ? '1' : '0';
  return bits;
});

const status = () => page.evaluate(() => fetch('api/status').then((r) => r.json()));

async function until(what, check, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function setField(id, text) {
  await page.click('#' + id, {clickCount: 3});
  await page.keyboard.press('Backspace');
  await page.type('#' + id, text);
  await page.keyboard.press('Enter');
}

before(async () => {
  if (skip) return;
  // The picture --pbm writes for the same inputs, made while the browser starts.
  const pbm = join(scratch, 'sweep.pbm');
  reference = new Promise((resolve, reject) => execFile(SIM, ['--elf', ELF, '--run', '300ms', '--mic', MIC, '--wave', WAVE,
    '--pbm', pbm], (error) => (error ? reject(error) : resolve(readFileSync(pbm, 'utf8')))));
  // Under a deadline of its own, and with no handle on this process's own
  // output: a server left behind by a test killed half-way neither runs on
  // nor keeps the test runner waiting for that output to close.
  server = spawn('timeout', ['170', SIM, '--serve', '0', '--elf', ELF, '--mic', MIC, '--wave', WAVE],
    {stdio: ['ignore', 'pipe', 'pipe']});
  let errors = '';
  server.stderr.on('data', (chunk) => { errors += chunk; });
  url = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/front panel: (http:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    server.on('exit', (code) => reject(new Error('scope-sim --serve exited with ' + code + ': ' + errors)));
  });
  profile = mkdtempSync(join(tmpdir(), 'front-panel-profile-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile, '--window-size=1000,900'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({executablePath: chromium, headless: true, args});
  page = await browser.newPage();
  await page.setViewport({width: 1000, height: 900});
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('control-text').textContent.includes('controls'));
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  if (profile) rmSync(profile, {recursive: true, force: true});
  rmSync(scratch, {recursive: true, force: true});
});

test('the canvas shows the pixels --pbm writes for the same input', {skip}, async () => {
  const expected = pbmBits(await reference);
  assert.equal(expected.length, 128 * 64);
  assert.deepEqual(await page.evaluate(() => [glass.width, glass.height]), [128, 64]);
  await until('the sweep picture', async () => (await canvasBits()) === expected);
});

test('a bad signal in a field shows its error and changes nothing', {skip}, async () => {
  await setField('mic', 'sine:abc:1');
  await until('the error', () => page.$eval('#mic-error', (e) => e.textContent.includes("signal 'sine:abc:1'")));
  assert.equal((await status()).mic, MIC);
  await setField('wave', 'wav:/etc/passwd');
  await until('the error', () => page.$eval('#wave-error', (e) => e.textContent.includes('cannot name a file')));
  assert.equal((await status()).wave, WAVE);
});

test('bad requests get a 4xx with the reason and the run goes on', {skip}, async () => {
  const replies = await page.evaluate(async (big) => {
    const token = sessionStorage.getItem('token');
    const send = async (path, body, method = 'POST') => {
      const r = await fetch(path, {method, headers: {'X-Control-Token': token}, body});
      return [r.status, (await r.text()).trim()];
    };
    return [
      await send('api/nothing-here', undefined, 'GET'),
      await send('api/input', '{"input": "mic", '),
      await send('api/wav?input=mic', new Uint8Array(big)),
      await send('api/input', JSON.stringify({input: 'mic', signal: 'square:-5:1'})),
      await send('api/button', JSON.stringify({button: 'X'})),
      await send('api/run', JSON.stringify({speed: '11'})),
    ];
  }, 9 << 20);
  const expected = [
    [404, /no such route: GET \/api\/nothing-here/],
    [400, /bad JSON/],
    [413, /upload too large: at most 8 MiB/],
    [400, /signal 'square:-5:1': frequency must be above 0/],
    [400, /button 'X'/],
    [400, /speed '11'/],
  ];
  for (const [i, [code, reason]] of expected.entries()) {
    assert.equal(replies[i][0], code, replies[i][1]);
    assert.match(replies[i][1], reason);
  }
  const before = (await status()).now;
  await until('simulated time to go on', async () => (await status()).now > before);
  assert.equal((await status()).mic, MIC);
  // The summary the page saves is the one --stats writes.
  const summary = await page.evaluate(() => fetch('api/summary.json').then((r) => r.json()));
  assert.ok(summary.simulated_seconds > 0 && summary.capture_cycles.sweep.count > 0, JSON.stringify(summary).slice(0, 200));
});

test('btn-D brings the roll view; a new wave source changes the roll trace', {skip}, async () => {
  await page.click('#btn-D');
  await until('the roll view', async () => (await status()).view === 'roll');
  const flat = await canvasBits();
  await setField('wave', 'square:4:1');
  await until('the new wave source', async () => (await status()).wave === 'square:4:1');
  await until('the trace to change', async () => (await canvasBits()) !== flat);
  assert.equal(await page.$eval('#wave-error', (e) => e.textContent), '');
  if (process.env.SCREENSHOT) {
    await new Promise((r) => setTimeout(r, 1500));  // more of the new trace on the glass
    await page.screenshot({path: process.env.SCREENSHOT});
  }
  // A ready signal from the menu goes in the same way.
  await page.select('#mic-ready', 'dc:1.65');
  await until('the ready signal', async () => (await status()).mic === 'dc:1.65');
  assert.equal(await page.$eval('#mic', (e) => e.value), 'dc:1.65');
});

test('a second page watches the same board; its commands are refused', {skip}, async () => {
  const watcher = await browser.newPage();
  try {
    await watcher.goto(url);
    await watcher.waitForFunction(() => document.getElementById('control-text').textContent.startsWith('Watching'));
    assert.equal(await watcher.$eval('#control-text', (e) => e.textContent), 'Watching: another page controls the board.');
    await until('the same picture on both pages', async () => (await canvasBits(watcher)) === (await canvasBits()));
    await watcher.click('#pause');
    await until('the refusal', () => watcher.$eval('#run-error', (e) => e.textContent.includes('watching')));
    assert.equal((await status()).paused, false);
    // The watcher's controls follow the settings the other page makes.
    await page.select('#speed', 'max');
    await until('the speed at the watcher', () => watcher.$eval('#speed', (e) => e.value === 'max'));
    await page.select('#speed', '1');
    await until('the speed at the watcher', () => watcher.$eval('#speed', (e) => e.value === '1'));
    // From 360 px wide up, nothing scrolls sideways.
    for (const width of [360, 420, 640]) {
      await watcher.setViewport({width, height: 800});
      const [scrolled, glass] = await watcher.evaluate(() =>
        [document.documentElement.scrollWidth, document.getElementById('glass').getBoundingClientRect().right]);
      assert.ok(scrolled <= width && glass <= width, width + ' px: the page is ' + scrolled + ' px wide, the glass ends at ' + glass);
    }
  } finally {
    await watcher.close();
  }
});

test('pause stops the simulated time; resume goes on', {skip}, async () => {
  await page.click('#pause');
  await until('the pause', async () => (await status()).paused);
  const held = (await status()).now;
  const picture = await canvasBits();
  await new Promise((r) => setTimeout(r, 400));
  assert.equal((await status()).now, held);
  assert.equal(await canvasBits(), picture);
  await page.click('#step');
  await until('a single capture cycle', async () => (await status()).now > held);
  const s = await status();
  assert.ok(s.paused && s.now - held < 200e9, 'one capture cycle, then paused: ' + (s.now - held) + ' ps');
  await page.click('#resume');
  await until('time to go on', async () => (await status()).now > s.now + 100e9);
  // The keys of live mode: d presses D, back from the roll view to the sweep view.
  await page.keyboard.press('d');
  await until('the sweep view', async () => (await status()).view === 'sweep');
});

// The page's copy of the board's recent lines, once it reaches the time the
// board is paused at.
async function linesAtPause() {
  await page.click('#pause');
  const held = await until('the pause', async () => { const s = await status(); return s.paused && s; });
  await until('the plots to reach the pause', () => page.evaluate((now) => timeline !== null && timeline.end === now, held.now));
  return held;
}

test('the plots draw the inputs, the link and PA1 as the board has them; the cursors measure PA1', {skip}, async () => {
  // The last 100 ms, once they are all on the new sources.
  await page.select('#span', '0.1');
  await setField('mic', 'dc:2.2');
  await setField('wave', 'dc:1.0');
  const set = await until('the sources', async () => { const s = await status(); return s.mic === 'dc:2.2' && s.wave === 'dc:1.0' && s; });
  await until('100 ms on the new sources', async () => (await status()).now > set.now + 0.12e12, 90);
  const held = await linesAtPause();
  assert.deepEqual(await page.$eval('#volts', (e) => [e.dataset.mic, e.dataset.wave]), ['2200..2200', '1000..1000']);
  // Over the last second: PA1 busy in every column.
  await page.select('#span', '1');
  await until('the last second', () => page.evaluate(() => timeline.to - timeline.from === 1e12));
  assert.match(await page.$eval('#logic', (e) => e.dataset.pa1), /^x{100,}$/);
  // Every byte the panel took since the start, as the summary counts them.
  const [whole, summary] = await page.evaluate((now) => Promise.all([
    fetch('api/timeline?from=0&to=' + now + '&columns=1').then((r) => r.json()),
    fetch('api/summary.json').then((r) => r.json())]), held.now);
  assert.equal(whole.begin, 0, 'the recording reaches back to the start');
  assert.equal(whole.bytes[0][1], summary.panel.bytes);

  // Two cursors 200 px apart on PA1's row.
  const [box, gutter, row] = await page.evaluate(() => {
    document.getElementById('logic').scrollIntoView();
    const b = document.getElementById('logic').getBoundingClientRect();
    return [{x: b.x, y: b.y}, GUTTER, ROWS.findIndex((r) => r[0] === 'PA1_PWM') * ROW + 2 + ROW / 2];
  });
  await page.mouse.click(box.x + gutter + 100, box.y + row);
  await page.mouse.click(box.x + gutter + 300, box.y + row);
  const readout = await until('the measurement', () => page.$eval('#readout', (e) => e.dataset.periodPs && e.textContent), 10)
    .catch(async (e) => { throw new Error(e.message + ': ' + await page.$eval('#readout', (r) => r.textContent)); });
  assert.match(readout, /^Δt \d+\.\d+ ms · 1\/Δt \d+\.\d+ Hz · PA1: period 264\.00 µs \(3\.788 kHz\), duty \d+\.\d % over \d+ periods$/);
  const period = Number(await page.$eval('#readout', (e) => e.dataset.periodPs));
  assert.ok(Math.abs(period - 264e6) < 264e6 * 1e-3, 'period ' + period + ' ps');

  // Hovering a column where link bytes went: the bytes.
  const column = await page.evaluate(() => timeline.bytes[0][0]);
  await page.mouse.move(box.x + gutter + column + 0.5, box.y + 10);
  assert.match(await page.$eval('#hover', (e) => e.textContent), /^t = .* · link \d+ bytes?: [cd]:[0-9A-F]{2}( [cd]:[0-9A-F]{2})*( …)?$/);

  // The page's own keys: Esc clears the cursors, p resumes.
  await page.keyboard.press('Escape');
  assert.match(await page.$eval('#readout', (e) => e.textContent), /^Click a plot/);
  await page.keyboard.press('p');
  await until('the run to go on', async () => !(await status()).paused);
});

test('the trace of the last second downloads as a VCD', {skip}, async () => {
  const [code, text, from, to] = await page.evaluate(async () => {
    const r = await fetch(document.getElementById('save-vcd').href);
    return [r.status, await r.text(), Number(r.headers.get('X-Trace-From')), Number(r.headers.get('X-Trace-To'))];
  });
  assert.equal(code, 200);
  assert.ok(to - from === 1e12, from + ' to ' + to);
  assert.match(text, /\$scope module link \$end/);
  assert.match(text, /PA1_PWM/);
  assert.match(await page.evaluate(async () => (await fetch('api/trace.vcd?seconds=99')).text()), /seconds '99': expected a number/);
});

// Last: the server goes, and another comes on the same port.
test('the page says when the board has gone and takes it up again when it is back', {skip}, async () => {
  const port = new URL(url).port;
  const gone = new Promise((resolve) => server.on('exit', resolve));
  server.kill('SIGTERM');
  await gone;
  await until('the disconnected state', () => page.evaluate(() => document.body.classList.contains('offline') &&
    document.getElementById('btn-OK').disabled && document.getElementById('speed').disabled &&
    document.getElementById('status').textContent.includes('disconnected')));
  server = spawn('timeout', ['60', SIM, '--serve', port, '--elf', ELF, '--mic', MIC, '--wave', WAVE],
    {stdio: ['ignore', 'ignore', 'ignore']});
  await until('the page back in control', () => page.evaluate(() => !document.body.classList.contains('offline') &&
    !document.getElementById('btn-OK').disabled && document.getElementById('control-text').textContent.includes('controls') &&
    document.getElementById('status').dataset.now > 0 && !document.getElementById('status').textContent.includes('disconnected')));
  assert.equal((await status()).mic, MIC);
});
