// Time to the first 12 thumbnails of a 300-photo gallery on a slow mobile
// line (Chromium's network emulation), then from a tap on the first photo to
// the full view showing it, and the page weight without photos.
//   ZELVO_SERVER=build/dev/server/zelvo-server node server/web/bench/thumbs.mjs [PHOTOS] [RUNS]
// Uses the test harness, so ZELVO_WEB_FROM_SERVER=1 measures the real server.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startSite, launchBrowser } from '../tests/harness.js';

const run = promisify(execFile);
const PHOTOS = Number(process.argv[2] ?? 300);
const RUNS = Number(process.argv[3] ?? 3);
const SLOW = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 };

// Camera-like pictures: noisy enough that JPEG cannot shrink them to nothing.
async function photo(n) {
  const { stdout } = await run('convert', ['-size', '1600x1200', '-seed', String(n), 'plasma:', '-quality', '85', 'jpeg:-'],
    { encoding: 'buffer', maxBuffer: 1 << 26 });
  return stdout;
}

// ZELVO_WEB_BASELINE=DIR serves another copy of the gallery folder (an
// earlier version, for a baseline) from the same server.
const baseline = process.env.ZELVO_WEB_BASELINE;
const site = await startSite(baseline ? { toml: `[web]\ndir = "${baseline}"\n` } : {});
if (baseline) console.log(`serving the gallery from ${baseline}`);
const browser = await launchBrowser();
try {
  const pictures = [];
  for (let i = 0; i < 6; i++) pictures.push(await photo(i));
  console.log(`photo sizes: ${pictures.map((p) => p.length).join(', ')} bytes`);
  for (let i = 0; i < PHOTOS; i++) await site.stand.robotUpload(pictures[i % pictures.length]);

  const wProbe = await fetch(`${site.stand.apiBase}photo.php?id=1&t=${site.stand.galleryToken}&w=256`);
  const wBytes = (await wProbe.arrayBuffer()).byteLength;
  console.log(`photo.php with w=256: status ${wProbe.status}, ${wBytes} bytes` +
    (wBytes === pictures[0].length || wBytes > 100_000 ? ' (the server sends the original: no renditions yet)' : ''));

  const times = [];
  const fullTimes = [];
  for (let r = 0; r < RUNS; r++) {
    const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 3 });
    const page = await ctx.newPage();
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await cdp.send('Network.emulateNetworkConditions', SLOW);
    let bytes = 0;
    cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
    await page.addInitScript(() => {
      window.__firstTwelve = new Promise((resolve) => {
        const done = new Set();
        document.addEventListener('load', (e) => {
          const img = e.target;
          if (!(img instanceof HTMLImageElement) || !img.closest('#grid')) return;
          const index = [...document.querySelectorAll('#grid img')].indexOf(img);
          if (index >= 0 && index < 12) done.add(index);
          if (done.size === 12) resolve(performance.now());
        }, true);
      });
    });
    await page.goto(site.galleryUrl(), { timeout: 600_000 });
    const ms = await page.evaluate(() => window.__firstTwelve);
    times.push(ms);
    console.log(`run ${r + 1}: first 12 thumbnails after ${ms.toFixed(0)} ms, ${bytes} bytes on the wire so far`);
    // Then the first photo is tapped while the rest of the screen's
    // thumbnails are still coming: time from the tap to the photo drawn.
    const fullBytes = bytes;
    const tapped = await page.evaluate(() => performance.now());
    await page.locator('#grid button').first().click();
    // Drawn: in, decoded and not hidden (an older page shows the element
    // before its photo is in, so visibility alone does not tell).
    await page.evaluate(() => new Promise((resolve) => {
      const img = document.getElementById('viewer-img');
      const check = () => (img.getAttribute('src') && img.complete && img.naturalWidth > 0 && !img.hidden
        ? resolve() : requestAnimationFrame(check));
      check();
    }));
    const shown = await page.evaluate(() => performance.now());
    fullTimes.push(shown - tapped);
    console.log(`run ${r + 1}: full view's photo ${(shown - tapped).toFixed(0)} ms after the tap ` +
      `(${bytes - fullBytes} bytes meanwhile)`);
    await ctx.close();
  }
  const median = (l) => l.slice().sort((a, b) => a - b)[Math.floor(l.length / 2)].toFixed(0);
  console.log(`median: first 12 thumbnails ${median(times)} ms, full view's first photo ${median(fullTimes)} ms ` +
    '(1.6 Mbit/s down, 150 ms RTT, 390x844 at DPR 3)');

  // The page alone, on an empty round.
  await site.stand.admin('admin_next');
  // The new round's token as the display shows it (nobody else is told).
  const token = (await site.stand.api('display_status', { token: site.stand.demo.display_token })).json.gallery_token;
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  let pageBytes = 0;
  const files = new Map();
  cdp.on('Network.responseReceived', (e) => { if (!e.response.url.includes('api.php')) files.set(e.requestId, e.response.url); });
  cdp.on('Network.loadingFinished', (e) => { pageBytes += e.encodedDataLength; });
  await page.goto(`${site.base}#/g/${token}`, { waitUntil: 'networkidle' });
  await page.locator('#empty').waitFor();
  let fileBytes = 0;
  for (const url of new Set(files.values())) fileBytes += (await (await fetch(url)).arrayBuffer()).byteLength;
  console.log(`page without photos: ${files.size} files of ${fileBytes} bytes; ${pageBytes} bytes on the wire ` +
    'with headers and the status answer');
  await ctx.close();
} finally {
  await browser.close();
  await site.stop();
}
