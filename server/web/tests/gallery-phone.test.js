// The gallery on a phone over a slow mobile line: what a visitor sees while
// things are still on their way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, browserPerTest, jpeg, until } from './harness.js';
import { sizeText } from '../gallery/assets/core.2.js';

const PHONE = {
  viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
  userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
};
const SLOW = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 };

let site;
let page;
let ctx;
let problems;

browserPerTest(startSite, PHONE, (t) => {
  ({ server: site, page, ctx, problems } = t);
});

function assertClean(allowed = []) {
  const bad = problems.filter((p) => !(p.kind === 'console' && p.text.startsWith('Failed to load resource') &&
    allowed.some((a) => p.url.includes(a))));
  assert.deepEqual(bad, []);
}

async function throttle() {
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', SLOW);
}

async function upload(n, size) {
  const ids = [];
  for (let i = 0; i < n; i++) ids.push(await site.stand.robotUpload(await jpeg(i, size)));
  return ids;
}

function pageUntil(fn, arg, what, timeout = 15000) {
  return until(() => page.evaluate(fn, arg), { what, timeout });
}

const photoBytes = async (id, w) => Buffer.from(await (await fetch(
  `${site.stand.apiBase}photo.php?id=${id}&t=${site.stand.galleryToken}${w ? `&w=${w}` : ''}`)).arrayBuffer());

async function shot(name) {
  const dir = process.env.ZELVO_WEB_SCREENSHOTS;
  if (dir) await page.screenshot({ path: `${dir}/phone-${name}.png` });
}

test('"Teilen" shares the 1920-px rendition within the tap, and says when it fails', async () => {
  const [id] = await upload(1, { width: 2600, height: 1950 });
  // Renditions are made in the background; the test waits for the one shared.
  const original = await photoBytes(id);
  const rendition = await until(async () => { const b = await photoBytes(id, 1920); return b.length !== original.length && b; },
    { what: 'the 1920-px rendition', timeout: 20000 });
  await page.addInitScript(() => {
    window.__shares = [];
    window.__shareFails = '';
    navigator.canShare = () => true;
    navigator.share = async (data) => {
      const f = data.files[0];
      window.__shares.push({ active: navigator.userActivation.isActive, size: f.size, type: f.type, name: f.name });
      if (window.__shareFails) throw new DOMException('refused', window.__shareFails);
    };
  });
  await throttle();
  await page.goto(site.galleryUrl());
  await page.locator('#grid button').first().click();
  // Tapped while the photo is still on its way: said so, shared once it is in.
  await page.locator('#viewer-share').click();
  await pageUntil(() => window.__shares.length === 1, undefined, 'share() called');
  const [shared] = await page.evaluate(() => window.__shares);
  assert.deepEqual(shared, { active: true, size: rendition.length, type: 'image/jpeg', name: `foto-${id}.jpg` });

  await page.evaluate(() => { window.__shareFails = 'NotAllowedError'; });
  await page.locator('#viewer-share').click();
  await page.locator('#share-status').waitFor();
  assert.equal(await page.locator('#share-status').textContent(), 'Teilen wurde nicht erlaubt. Bitte noch einmal auf „Teilen“ tippen.');
  assert.equal(await page.evaluate(() => window.__shares.at(-1).active), true);
  await shot('share-failed');
  await page.evaluate(() => { window.__shareFails = 'AbortError'; }); // the sheet closed: no complaint
  await page.locator('#viewer-share').click();
  await pageUntil(() => window.__shares.length === 3, undefined, 'third share');
  await page.waitForTimeout(100);
  assert.equal(await page.locator('#share-status').isVisible(), false);
  assertClean();
});

test('full view: the old photo goes at once, progress shows, and the photo goes ahead of the thumbnails', async () => {
  const ids = await upload(60);
  const log = [];
  const kind = (r) => {
    const u = new URL(r.url());
    if (!u.pathname.endsWith('photo.php')) return null;
    return u.searchParams.get('w') === '256' ? 'thumb' : 'full';
  };
  page.on('request', (r) => { const k = kind(r); if (k) log.push(['start', k, r.url()]); });
  page.on('requestfinished', (r) => { const k = kind(r); if (k) log.push(['end', k, r.url()]); });
  await throttle();
  await page.goto(site.galleryUrl());
  await pageUntil(() => document.querySelector('#grid img.loaded'), undefined, 'a first thumbnail');
  await page.locator('#grid button').first().click();
  await pageUntil(() => !document.getElementById('viewer-img').hidden, undefined, 'the first photo shown');
  const fullStart = log.findIndex(([k, w]) => k === 'start' && w === 'full');
  const fullEnd = log.findIndex(([k, w]) => k === 'end' && w === 'full');
  assert.ok(fullStart >= 0 && fullEnd > fullStart);
  const thumbsMeanwhile = log.slice(fullStart, fullEnd).filter(([k, w]) => k === 'start' && w === 'thumb');
  assert.deepEqual(thumbsMeanwhile, [], 'thumbnails started while the full view waited');
  assert.ok(log.slice(fullEnd).some(([k, w]) => k === 'start' && w === 'thumb'), 'thumbnails go on afterwards');

  await page.keyboard.press('ArrowRight');
  const now = await page.evaluate(() => ({
    pos: document.getElementById('viewer-pos').textContent,
    imgHidden: document.getElementById('viewer-img').hidden,
    loading: !document.getElementById('viewer-loading').hidden,
    text: document.getElementById('viewer-progress').textContent,
  }));
  assert.deepEqual(now, { pos: '2 / 60', imgHidden: true, loading: true, text: now.text });
  assert.match(now.text, /^Foto wird geladen …( \d+ %)?$/);
  await shot('viewer-loading');
  await pageUntil(() => !document.getElementById('viewer-img').hidden, undefined, 'the second photo shown');
  const img = await page.locator('#viewer-img').evaluate((i) => ({ src: i.dataset.src, w: i.naturalWidth, blob: i.src.startsWith('blob:') }));
  assert.deepEqual(img, { src: `photo.php?id=${ids[1]}&t=${site.stand.galleryToken}&w=1216`, w: 800, blob: true });
  assert.equal(await page.locator('#viewer-loading').isVisible(), false);
  assertClean();
});

test('a photo that fails to load says so and can be asked for again', async () => {
  const ids = await upload(2);
  let fail = true;
  await page.route('**/photo.php?*w=1216*', (r) => (fail ? r.fulfill({ status: 503, body: 'busy' }) : r.continue()));
  await page.goto(site.galleryUrl());
  await page.locator('#grid button').nth(1).click();
  await page.locator('#viewer-retry').waitFor();
  assert.equal(await page.locator('#viewer-progress').textContent(), 'Das Foto konnte nicht geladen werden.');
  assert.equal(await page.locator('#viewer-img').isVisible(), false);
  await shot('viewer-failed');
  fail = false;
  await page.locator('#viewer-retry').click();
  await pageUntil(() => !document.getElementById('viewer-img').hidden, undefined, 'the photo after a retry');
  assert.equal(await page.locator('#viewer-img').getAttribute('data-src'), `photo.php?id=${ids[1]}&t=${site.stand.galleryToken}&w=1216`);
  assertClean(['photo.php']);
});

test('"Alle herunterladen" is on the first screen with count and size; "1 Foto"', async () => {
  const [first] = await upload(1);
  await page.goto(site.galleryUrl());
  const zip = page.locator('#zip');
  await zip.waitFor();
  assert.equal(await zip.textContent(), `Alle herunterladen (1\u00a0Foto, ${sizeText((await photoBytes(first)).length)})`);

  await upload(59);
  await page.reload();
  await page.locator('#grid img').nth(59).waitFor({ state: 'attached' });
  await until(async () => (await zip.textContent()).includes('60\u00a0Fotos'), { what: '60 photos named' });
  let total = 0;
  for (const id of await site.stand.photoIds()) total += (await photoBytes(id)).length;
  assert.equal(await zip.textContent(), `Alle herunterladen (60\u00a0Fotos, ${sizeText(total)})`);
  const where = await page.evaluate(() => ({
    zip: document.getElementById('zip').getBoundingClientRect().bottom,
    grid: document.getElementById('grid').getBoundingClientRect().top,
  }));
  assert.ok(where.zip <= where.grid && where.zip < 844, JSON.stringify(where));
  await shot('zip-top');
  assertClean();
});

test('"In der App öffnen" on a phone: offered for a live gallery, a word when nothing opened, gone once deleted', async () => {
  await upload(1);
  await page.goto(site.galleryUrl());
  const row = page.locator('#app-link-row');
  await row.waitFor();
  await page.locator('#app-link').click();
  await page.locator('#app-link-note').waitFor({ timeout: 6000 });
  assert.equal(await page.locator('#app-link-note').textContent(), 'Die App hat sich nicht geöffnet. Ist Glimmora auf diesem Gerät installiert?');
  await shot('app-not-opened');

  await site.stand.admin('admin_next');
  await site.stand.advance(31 * 60_000);
  const token = site.stand.galleryToken;
  assert.equal((await site.stand.api('delete_gallery', { token })).status, 200);
  await page.goto('about:blank');
  await page.goto(site.galleryUrl());
  await page.locator('#v-deleted').waitFor();
  assert.equal(await row.isVisible(), false);
  assertClean();
});

test('cells still loading are placeholders, not broken images, and a failed one stays one', async () => {
  const ids = await upload(30);
  await page.route(`**/photo.php?id=${ids[0]}&*`, (r) => r.abort('connectionreset'));
  await throttle();
  await page.goto(site.galleryUrl());
  await page.locator('#grid img').first().waitFor({ state: 'attached' });
  const look = () => page.locator('#grid img').evaluateAll((l) => l.map((i) => ({
    loaded: i.classList.contains('loaded'), visible: getComputedStyle(i).visibility === 'visible',
    placeholder: getComputedStyle(i.parentElement).backgroundImage.startsWith('linear-gradient'),
  })));
  const early = await look();
  assert.ok(early.some((c) => !c.loaded), 'every cell loaded before it could be looked at');
  for (const c of early) assert.deepEqual(c, c.loaded ? { loaded: true, visible: true, placeholder: false } : { loaded: false, visible: false, placeholder: true });
  await shot('cells-loading');
  await pageUntil(() => document.querySelectorAll('#grid img.loaded').length >= 20, undefined, 'the first screen loaded', 30000);
  const failed = await page.locator('#grid img').first().evaluate((i) => ({
    failed: i.classList.contains('failed'), visible: getComputedStyle(i).visibility === 'visible' }));
  assert.deepEqual(failed, { failed: true, visible: false });
  assertClean([`photo.php?id=${ids[0]}&`]);
});
