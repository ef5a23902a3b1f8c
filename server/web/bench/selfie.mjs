// First screen of the selfie page (the code view with its button, every
// file of the page in) on a 1.6 Mbit/s line with 150 ms round trips, a cold
// cache each run, and the bytes it took.
//   ZELVO_SERVER=build/dev/server/zelvo-server node server/web/bench/selfie.mjs [RUNS]
import { startSite, launchBrowser } from '../tests/harness.js';

const RUNS = Number(process.argv[2] ?? 5);
const SLOW = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 };
const TARGET_MS = 1500;

const site = await startSite();
const browser = await launchBrowser();
try {
  const times = [];
  for (let r = 0; r < RUNS; r++) {
    const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
    const page = await ctx.newPage();
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await cdp.send('Network.emulateNetworkConditions', SLOW);
    let bytes = 0;
    cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
    const start = Date.now();
    await page.goto(`${site.base}selfie.html`, { waitUntil: 'load', timeout: 60_000 });
    // The script has run: the code field has the focus and the button its state.
    await page.locator('#code:focus').waitFor({ timeout: 60_000 });
    const ms = Date.now() - start;
    times.push(ms);
    console.log(`run ${r + 1}: first screen after ${ms} ms, ${bytes} bytes`);
    await ctx.close();
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`selfie page first screen: median ${median} ms, target < ${TARGET_MS} ms, ratio ${(median / TARGET_MS).toFixed(2)} ` +
    '(1.6 Mbit/s down, 150 ms latency, cold cache, 390x844 at DPR 3)');
} finally {
  await browser.close();
  await site.stop();
}
