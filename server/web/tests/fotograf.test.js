// The photographer's page: registration from the console's poster link,
// then 20 photos through a server restart and a 10 s network cut.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { startSite, browserPerTest, jpeg, until, axeViolations, SCREENSHOTS } from './harness.js';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, hasTouch: true, isMobile: true };
let site;
let page;
let problems;

browserPerTest(startSite, PHONE, (t) => { ({ server: site, page, problems } = t); });

async function checkState(name) {
  assert.deepEqual(await axeViolations(page), [], `axe in ${name}`);
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

const waitingText = () => page.locator('#waiting').textContent();
const photographerPhotos = async () => {
  const r = await site.stand.api('gallery_status', { token: site.stand.galleryToken });
  return r.json.photos.length;
};

async function register() {
  await page.goto(`${site.base}fotograf.html#/r/${site.stand.demo.photographer_invite}`);
  assert.equal(await page.locator('#reg-token').inputValue(), site.stand.demo.photographer_invite);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dev-name');
  assert.equal(await page.locator('#register').isDisabled(), true);
  await page.keyboard.type('Quibs Handy');
  await checkState('fotograf-register');
  await page.keyboard.press('Enter');
  await page.locator('#v-upload').waitFor();
}

test('registered from the poster link, 20 photos arrive once across a restart and a network cut', async () => {
  await register();
  assert.equal(await page.locator('#device-name').textContent(), 'Angemeldet als Quibs Handy');
  assert.ok(!page.url().includes(site.stand.demo.photographer_invite), 'the invite leaves the address bar');
  await checkState('fotograf-upload-empty');

  const dir = path.join(site.stand.root, 'picked');
  await mkdir(dir, { recursive: true });
  const files = [];
  for (let i = 0; i < 20; i++) {
    const f = path.join(dir, `IMG_${1000 + i}.jpg`);
    await writeFile(f, await jpeg(i, { width: 1600, height: 1200 }));
    files.push(f);
  }
  const acked = [];
  page.on('response', (r) => { if (r.url().includes('action=upload_photo') && r.status() === 200) acked.push(r.url()); });

  // The network goes before the first upload is answered; the photos wait in IndexedDB.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await page.locator('#pick-library').setInputFiles(files.slice(0, 10));
  await until(async () => (await waitingText()) === '10 Fotos warten auf Upload', { what: '10 waiting' });
  await until(async () => (await page.locator('#upload-error').textContent()) !== '', { what: 'offline noticed' });
  await checkState('fotograf-offline-waiting');

  await page.waitForTimeout(10_000 - 1000); // the cut lasts 10 s in all
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 2e6 / 8 });
  // A reload as the line comes back loses nothing either.
  await page.reload();
  await page.locator('#v-upload').waitFor();
  await page.locator('#pick-library').setInputFiles(files.slice(10));
  // Some go up; then the server goes away and comes back.
  await until(() => acked.length >= 3, { timeout: 20000, what: 'first uploads' });
  await checkState('fotograf-uploading');
  // The server stops for a moment and comes back on its address.
  await site.stand.halt();
  const during = acked.length;
  await page.waitForTimeout(1500);
  await site.stand.restart({ samePort: true });
  assert.ok(during < 20, `${during} acknowledged before the restart`);
  await until(async () => (await waitingText()) === '', { timeout: 90000, interval: 200, what: 'queue empty' });
  await checkState('fotograf-all-uploaded');
  assert.equal(await photographerPhotos(), 20);
  assert.equal(await page.locator('#uploaded').textContent(), 'Foto hochgeladen – sofort in der Galerie.');
});
