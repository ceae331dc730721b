// Measures, with one browser attached, the frames a page draws per second of
// wall time and the pace the board keeps (simulated seconds per wall second).
// Not a test: a figure for the README. Usage:
//   node tests/web/frame_rate.mjs SCOPE_SIM FIRMWARE_ELF [SECONDS] [SPEED]
import {spawn, execFileSync} from 'node:child_process';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import puppeteer from 'puppeteer-core';

const [sim, elf, seconds = '10', speed = '1'] = process.argv.slice(2);
const server = spawn(sim, ['--serve', '0', '--elf', elf, '--mic', 'noise:1:7', '--wave', 'loopback:200'],
  {stdio: ['ignore', 'pipe', 'inherit']});
const url = await new Promise((resolve) => {
  let out = '';
  server.stdout.on('data', (c) => { out += c; const m = out.match(/front panel: (\S+)/); if (m) resolve(m[1]); });
});
const profile = mkdtempSync(join(tmpdir(), 'front-panel-profile-'));
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile];
if (process.getuid() === 0) args.push('--no-sandbox');
const chromium = execFileSync('sh', ['-c', 'command -v chromium']).toString().trim();
const browser = await puppeteer.launch({executablePath: chromium, headless: true, args});
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('control-text').textContent.includes('controls'));
  if (speed !== '1') await page.select('#speed', speed);
  await new Promise((r) => setTimeout(r, 1000));
  const sample = () => page.evaluate(async () => ({
    sequence: Number(document.getElementById('glass').dataset.sequence),
    drawn: Number(document.getElementById('glass').dataset.drawn),
    now: (await (await fetch('api/status')).json()).now,
    wall: performance.now(),
  }));
  const a = await sample();
  await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
  const b = await sample();
  const wall = (b.wall - a.wall) / 1000;
  console.log(JSON.stringify({
    wall_seconds: +wall.toFixed(2),
    frames_sent_per_second: +((b.sequence - a.sequence) / wall).toFixed(1),
    frames_drawn_per_second: +((b.drawn - a.drawn) / wall).toFixed(1),
    board_speed: +((b.now - a.now) / 1e12 / wall).toFixed(3),
  }));
} finally {
  await browser.close();
  server.kill('SIGTERM');
  rmSync(profile, {recursive: true, force: true});
}
