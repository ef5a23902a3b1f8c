// Test harness: a real zelvo-server with a demo stand and the test clock,
// serving the page itself, and a headless Chromium.
import { spawn, execFile } from 'node:child_process';
import { before, after, beforeEach, afterEach } from 'node:test';
import { mkdtemp, writeFile, rename, readFile, rm, appendFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const GALLERY_DIR = path.resolve(here, '../gallery');

export const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; " +
  "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

export function serverBinary() {
  const bin = process.env.ZELVO_SERVER;
  if (!bin) throw new Error('ZELVO_SERVER must name the zelvo-server binary');
  return bin;
}

// One demo stand served on a free loopback port with the test clock.
export async function startStand({ toml = '' } = {}) {
  const bin = serverBinary();
  const root = await mkdtemp(path.join(os.tmpdir(), 'zelvo-web-'));
  const dir = path.join(root, 'stand');
  const { stdout } = await run(bin, ['demo', dir, '--json'], { timeout: 20000 });
  const demo = JSON.parse(stdout);
  await appendFile(path.join(dir, 'zelvo.toml'),
    `\n[uploads]\nper_device_per_minute = 100000\n${toml}\n`);
  const clockFile = path.join(root, 'clock');
  let nowMs = Math.floor(Date.now() / 1000) * 1000;
  const setTime = async (ms) => {
    nowMs = ms;
    await writeFile(clockFile + '.tmp', String(ms));
    await rename(clockFile + '.tmp', clockFile); // never half a number
  };
  await setTime(nowMs);

  let proc;
  let errText = '';
  // The same data folder served again (a restart keeps the port only by chance).
  const launch = async () => {
    proc = spawn(bin, ['serve', '--data', dir, '--listen', '127.0.0.1:0', '--test-clock-file', clockFile],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stderr.on('data', (d) => { errText = (errText + d).slice(-20000); });
    return new Promise((resolve, reject) => {
      let out = '';
      const t = setTimeout(() => reject(new Error('zelvo-server did not start: ' + errText)), 10000);
      proc.stdout.on('data', (d) => {
        out += d;
        const m = /listening on http:\/\/[^:]+:(\d+)\//.exec(out);
        if (m) { clearTimeout(t); resolve(Number(m[1])); }
      });
      proc.on('exit', (code) => { clearTimeout(t); reject(new Error(`zelvo-server exited ${code}: ${errText}`)); });
    });
  };
  const halt = async () => {
    if (proc.exitCode === null) {
      const done = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await done;
      clearTimeout(t);
    }
  };
  let port = await launch();
  let apiBase = `http://127.0.0.1:${port}/zelvo/`;

  async function api(action, fields = {}, headers = {}) {
    const q = new URLSearchParams({ action, ...fields });
    const res = await fetch(`${apiBase}api.php?${q}`, { headers });
    return { status: res.status, json: await res.json().catch(() => null) };
  }
  let adminToken = null;
  const stand = {
    root, dir, port, apiBase, demo, clockFile,
    galleryToken: demo.gallery_token,
    now: () => nowMs,
    setTime,
    advance: (ms) => setTime(nowMs + ms),
    api,
    async admin(action, fields = {}) {
      if (!adminToken) {
        const r = await api('login', { pin: demo.pin });
        if (r.status !== 200) throw new Error('login failed: ' + JSON.stringify(r.json));
        adminToken = r.json.admin_token;
      }
      return api(action, fields, { 'X-Admin-Token': adminToken });
    },
    // A photo from the robot into the current round; returns its id.
    async robotUpload(jpeg) {
      const form = new FormData();
      form.append('photo', new Blob([jpeg], { type: 'image/jpeg' }), 'foto.jpg');
      const res = await fetch(`${apiBase}api.php?action=robot_manual`, {
        method: 'POST', headers: { 'X-Device-Token': demo.robot_token }, body: form,
      });
      const body = await res.json();
      if (res.status !== 200) throw new Error(`robot_manual ${res.status}: ${JSON.stringify(body)}`);
      await this.waitForPhoto(body.photo_id);
      return body.photo_id;
    },
    async photoIds(token = demo.gallery_token) {
      const r = await api('gallery_status', { token });
      return (r.json?.photos ?? []).map((p) => p.id);
    },
    // An acknowledged upload is seen once its check has passed.
    async waitForPhoto(id, token = demo.gallery_token) {
      await until(async () => (await this.photoIds(token)).includes(id), { what: `photo ${id} listed` });
    },
    async cli(...args) {
      const { stdout } = await run(bin, [...args, '--data', dir], { timeout: 20000 });
      return stdout;
    },
    stderr: () => errText,
    async restart() {
      await halt();
      port = await launch();
      apiBase = `http://127.0.0.1:${port}/zelvo/`;
      stand.port = port;
      stand.apiBase = apiBase;
    },
    async stop() {
      await halt();
      await rm(root, { recursive: true, force: true });
    },
  };
  return stand;
}

// A stand plus where its page is opened.
export async function startSite(opts) {
  const stand = await startStand(opts);
  const base = stand.apiBase;
  return {
    stand,
    base,
    galleryUrl: (token = stand.galleryToken) => `${base}#/g/${token}`,
    async stop() {
      await stand.stop();
    },
  };
}

export async function launchBrowser() {
  const exe = process.env.CHROMIUM ?? (await run('sh', ['-c', 'command -v chromium'])).stdout.trim();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // Every launch gets a fresh, temporary user-data-dir from Playwright.
  return chromium.launch({ executablePath: exe, args, headless: true, timeout: 30000 });
}

// Collects console errors, page errors and CSP violations of a page.
export function watchPage(page) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push({ kind: 'console', text: m.text(), url: m.location()?.url ?? '' });
  });
  page.on('pageerror', (e) => problems.push({ kind: 'pageerror', text: String(e) }));
  page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return problems;
}

// Distinct small JPEGs, made once with ImageMagick.
const jpegCache = new Map();
export async function jpeg(n, { width = 800, height = 600 } = {}) {
  const key = `${n}:${width}x${height}`;
  if (!jpegCache.has(key)) {
    const hue = (n * 47) % 360;
    const { stdout } = await run('convert', ['-size', `${width}x${height}`,
      `gradient:hsl(${hue},70%,55%)-hsl(${(hue + 120) % 360},60%,25%)`, '-quality', '80', 'jpeg:-'],
      { encoding: 'buffer', maxBuffer: 1 << 24, timeout: 20000 });
    jpegCache.set(key, stdout);
  }
  return jpegCache.get(key);
}

export async function until(fn, { timeout = 8000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// What a test opened (stands, sites, browser contexts), closed in reverse
// order. node's runner does not run afterEach for a test that skips itself,
// so a file closes the lot before each test as well as after it.
export function opened() {
  const open = new Set();
  return {
    add(x) { open.add(x); return x; },
    async closeAll() {
      for (const x of [...open].reverse()) await (x.close ? x.close() : x.stop());
      open.clear();
    },
  };
}

// One browser for the file; for each test a fresh server, context and page,
// handed to use() and closed after the test (and before the next, should a
// failed one have left any).
export function browserPerTest(start, contextOptions, use) {
  let browser;
  const leftovers = opened();
  before(async () => { browser = await launchBrowser(); });
  after(async () => {
    await leftovers.closeAll();
    await browser?.close();
  });
  beforeEach(async () => {
    await leftovers.closeAll();
    const server = leftovers.add(await start());
    const ctx = leftovers.add(await browser.newContext(contextOptions));
    const page = await ctx.newPage();
    use({ server, ctx, page, problems: watchPage(page) });
  });
  afterEach(() => leftovers.closeAll());
}

export { readFile };
