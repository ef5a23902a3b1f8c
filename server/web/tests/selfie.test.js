// The selfie page in a phone's Chromium against a real zelvo-server, with the
// robot kiosk's calls made by the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { startSite, browserPerTest, jpeg, until, axeViolations, SCREENSHOTS } from './harness.js';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, hasTouch: true, isMobile: true };
let site;
let page;
let problems;

browserPerTest(() => startSite({ toml: '[selfie]\ncountdown_seconds = 3\nmiss_seconds = 20\n' }), PHONE, (t) => {
  ({ server: site, page, problems } = t);
});

async function shot(name) {
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

async function checkState(name) {
  assert.deepEqual(await axeViolations(page), [], `axe in ${name}`);
  await shot(name);
}

const phase = () => page.evaluate(() => document.body.dataset.phase);
const visible = (sel) => page.locator(sel).isVisible();

async function currentCode() {
  return (await site.stand.robotPoll()).selfie_code.code;
}

test('a selfie from the kiosk link: countdown, the robot takes it, the photo and the gallery', async () => {
  const code = await currentCode();
  await page.goto(`${site.base}selfie.html#/s/${code}`);
  assert.equal(await page.locator('#code').inputValue(), code);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'start'); // one key or tap starts it
  await checkState('selfie-code-from-link');

  await page.keyboard.press('Enter');
  await until(async () => (await phase()) === 'countdown', { what: 'countdown' });
  // Three seconds by the server clock: 2 and 1 show, then the smile.
  await page.locator('#count-box').waitFor();
  // The number is the screen's one big thing, as on the kiosk.
  assert.equal(await page.locator('#count').evaluate((e) => getComputedStyle(e).fontSize), '120px');
  await checkState('selfie-countdown');
  const shown = new Set();
  let job;
  await until(async () => {
    if (await visible('#count-box')) shown.add(await page.locator('#count').textContent());
    job ??= (await site.stand.robotPoll()).job;
    return visible('#smile');
  }, { timeout: 6000, interval: 100, what: 'Bitte lächeln!' });
  assert.ok(shown.has('2') || shown.has('1'), `numbers shown: ${[...shown]}`);
  assert.ok(job, 'the robot saw the job in its poll');
  assert.equal(await page.locator('#smile-text').textContent(), 'Bitte lächeln!');
  await checkState('selfie-smile');

  // Polls are answered "pending" until the robot uploads.
  const statusCalls = [];
  page.on('request', (r) => { if (r.url().includes('action=selfie_status')) statusCalls.push(r.url()); });
  await until(() => statusCalls.length >= 2, { timeout: 4000, what: 'status polls' });
  assert.equal(await phase(), 'countdown');

  const photoId = await site.stand.robotUploadJob(job, await jpeg(7));
  await until(async () => (await phase()) === 'done', { what: 'done' });
  await page.locator('#photo').evaluate((img) => img.decode());
  const src = await page.locator('#photo').getAttribute('src');
  assert.match(src, new RegExp(`^photo\\.php\\?id=${photoId}&t=${site.stand.galleryToken}&w=\\d+$`));
  assert.equal(await visible('#to-card'), true); // the demo sells cards
  assert.equal(await page.locator('#to-card').getAttribute('href'), `karte.html#/k/${photoId}/${job.visitor_token}`);
  await checkState('selfie-done');

  // "Zur aktuellen Galerie" by keyboard: the photo is in the round.
  await page.locator('#to-gallery').focus();
  await Promise.all([page.waitForURL(/#\/g\//), page.keyboard.press('Enter')]);
  await until(() => page.evaluate((id) => [...document.querySelectorAll('#grid img')]
    .some((i) => i.src.includes(`id=${id}&`) && i.complete && i.naturalWidth > 0), photoId), { what: 'photo in the gallery' });
  await shot('selfie-gallery');
  assert.deepEqual(problems, []);
});

test('typed codes: too short, wrong, throttled, and a missed capture', async () => {
  await page.goto(`${site.base}selfie.html`);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
  await page.keyboard.type('12345');
  assert.equal(await page.locator('#start').isDisabled(), true);
  await page.keyboard.type('6');
  assert.equal(await page.locator('#start').isDisabled(), false);
  await checkState('selfie-code-typed');

  // A wrong code opens a session without release: the ready view, no countdown.
  let wrong = '000000';
  if (wrong === await currentCode()) wrong = '000001';
  await page.locator('#code').fill(wrong);
  await page.keyboard.press('Enter');
  await until(async () => (await phase()) === 'ready', { what: 'ready view' });
  assert.equal(await page.locator('#ready-error').textContent(), 'Code nicht gültig – die Session läuft ohne Freigabe weiter.');
  await checkState('selfie-ready-no-release');
  await page.locator('#ready-reset').click();
  assert.equal(await phase(), 'code');
  assert.equal(await page.locator('#code').inputValue(), '');

  // The server's 429 shows the app's sentence and keeps the code view.
  await page.route('**/api.php?action=selfie_begin*', (r) => r.fulfill({
    status: 429, contentType: 'application/json', body: JSON.stringify({ error: 'x', now_ms: site.stand.now() }),
  }));
  await page.locator('#code').fill('123456');
  await page.keyboard.press('Enter');
  await until(async () => (await page.locator('#code-error').textContent()) !== '', { what: 'error' });
  assert.equal(await page.locator('#code-error').textContent(), 'Zu viele Versuche – bitte kurz warten.');
  assert.equal(await phase(), 'code');
  await checkState('selfie-too-many');
  await page.unroute('**/api.php?action=selfie_begin*');

  // A job nobody photographs is missed once the server's clock passes its grace.
  await page.locator('#code').fill(await currentCode());
  await page.keyboard.press('Enter');
  await until(async () => (await phase()) === 'countdown', { what: 'countdown' });
  await until(() => visible('#smile'), { timeout: 6000, what: 'smile' });
  await site.stand.advance(30_000);
  await until(() => visible('#v-missed'), { what: 'missed view' });
  await checkState('selfie-missed');
  await page.keyboard.press('Enter'); // the focus is on "Nochmal versuchen"
  assert.equal(await phase(), 'code');
  assert.deepEqual(problems.filter((p) => !p.text.includes('429')), []);
});

test('the page weighs at most 50 KB before the photo', async () => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const files = new Map();
  const sizes = new Map();
  cdp.on('Network.responseReceived', (e) => files.set(e.requestId, e.response.url));
  cdp.on('Network.loadingFinished', (e) => sizes.set(e.requestId, e.encodedDataLength));
  await page.goto(`${site.base}selfie.html`, { waitUntil: 'networkidle' });
  let total = 0;
  for (const [id, url] of files) if (!url.includes('photo.php')) total += sizes.get(id) ?? 0;
  assert.ok(files.size >= 6, `${files.size} files`);
  assert.ok(total <= 50 * 1024, `${total} bytes`);
  console.log(`selfie page: ${total} bytes in ${files.size} files`);
});
