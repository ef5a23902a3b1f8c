// How close the phone's "Bitte lächeln!" comes to the kiosk's, over 20
// selfies on a jittered, throttled line (Chromium's network emulation, the
// latency changed every 100 ms between 30 and 250 ms). The kiosk is the
// test itself: it polls robot_poll once a second on loopback, keeps the
// same clock estimate, and shows its smile (and presses the shutter) when
// under a second is left. Both sides are read on this machine's clock;
// the server runs on its real clock.
//   ZELVO_SERVER=build/dev/server/zelvo-server node --test server/web/tests/countdown-sync.realtime.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, launchBrowser, jpeg, until } from './harness.js';
import { ClockSync } from '../gallery/assets/stand.1.js';

const RUNS = Number(process.env.ZELVO_SYNC_RUNS ?? 20);

test(`countdown sync over ${RUNS} selfies: median <= 50 ms, worst <= 100 ms`, { timeout: 900_000 }, async () => {
  const site = await startSite({ realClock: true });
  const browser = await launchBrowser();
  const photo = await jpeg(3);
  const rows = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
      const page = await ctx.newPage();
      await page.addInitScript(() => {
        new MutationObserver(() => {
          const smile = document.getElementById('smile');
          if (smile && !smile.hidden && !window.__smileAt) window.__smileAt = Date.now();
        }).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
      });
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('Network.enable');
      const jitter = async () => cdp.send('Network.emulateNetworkConditions', {
        offline: false, latency: 30 + Math.random() * 220, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8,
      }).catch(() => {});
      await jitter();
      const jitterTimer = setInterval(jitter, 100);

      // The kiosk: polls once a second from before the visitor starts.
      const kiosk = new ClockSync(() => performance.now());
      let job = null;
      let kioskSmileAt = null;
      let stop = false;
      const poll = async () => {
        const sent = performance.now();
        const a = await site.stand.robotPoll();
        kiosk.ingest(a.now_ms, sent);
        job ??= a.job ?? null;
        return a;
      };
      const code = (await poll()).selfie_code.code;
      const kioskLoop = (async () => {
        while (!stop && !kioskSmileAt) {
          const tickStart = performance.now();
          await poll();
          if (job) {
            // Under a second left: the kiosk's smile, at the local moment its estimate says.
            const smileLocal = job.capture_at * 1000 - 1000 - kiosk.offsetMs;
            const wait = smileLocal - performance.now();
            if (wait < 1000) {
              if (wait > 0) await new Promise((r) => setTimeout(r, wait));
              kioskSmileAt = Date.now();
              break;
            }
          }
          await new Promise((r) => setTimeout(r, Math.max(0, 1000 - (performance.now() - tickStart))));
        }
      })();

      await page.goto(`${site.base}selfie.html#/s/${code}`);
      await page.locator('#start').click();
      await until(() => page.evaluate(() => window.__smileAt), { timeout: 20000, interval: 20, what: 'the phone smiles' });
      await kioskLoop;
      stop = true;
      clearInterval(jitterTimer);
      await site.stand.robotUploadJob(job, photo);
      const phoneSmileAt = await page.evaluate(() => window.__smileAt);
      // The round trips the phone saw, to show the line was as jittered as meant.
      const rtts = await page.evaluate(() => performance.getEntriesByType('resource')
        .filter((e) => e.name.includes('api.php')).map((e) => Math.round(e.duration)));
      await until(() => page.evaluate(() => document.body.dataset.phase === 'done'), { timeout: 10000, what: 'done' });
      const due = job.capture_at * 1000 - 1000; // by the server's own clock
      rows.push({ phoneVsKiosk: phoneSmileAt - kioskSmileAt, phoneVsServer: phoneSmileAt - due, kioskVsServer: kioskSmileAt - due });
      console.log(`run ${run + 1}: phone - kiosk ${rows.at(-1).phoneVsKiosk} ms, phone - server ${rows.at(-1).phoneVsServer} ms, ` +
        `kiosk - server ${rows.at(-1).kioskVsServer} ms; phone round trips ${Math.min(...rtts)}-${Math.max(...rtts)} ms`);
      await ctx.close();
    }
  } finally {
    await browser.close();
    await site.stop();
  }
  const abs = rows.map((r) => Math.abs(r.phoneVsKiosk)).sort((a, b) => a - b);
  const median = abs.length % 2 ? abs[(abs.length - 1) / 2] : (abs[abs.length / 2 - 1] + abs[abs.length / 2]) / 2;
  const worst = abs.at(-1);
  console.log(`phone vs kiosk over ${rows.length} runs: median |d| ${median} ms, worst ${worst} ms ` +
    '(latency 30-250 ms changed every 100 ms, 1.6 Mbit/s down)');
  assert.ok(median <= 50, `median ${median} ms`);
  assert.ok(worst <= 100, `worst ${worst} ms`);
});
