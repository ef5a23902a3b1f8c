// The photographer's page: registration from the console's poster link,
// then 20 photos through a server restart and a 10 s network cut.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startSite, browserPerTest, jpeg, until, axeViolations, SCREENSHOTS } from './harness.js';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, hasTouch: true, isMobile: true };
const run = promisify(execFile);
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

// The poster's link as the web console makes it (console_invite, the link
// its QR code carries).
async function posterLink() {
  const origin = new URL(site.stand.apiBase).origin;
  const post = async (action, fields, extra = {}) => {
    const res = await fetch(`${site.stand.apiBase}api.php?action=${action}`,
      { method: 'POST', headers: { Origin: origin, ...extra }, body: new URLSearchParams(fields) });
    return { res, json: await res.json() };
  };
  const login = await post('console_login', { pin: site.stand.demo.pin });
  assert.equal(login.res.status, 200, JSON.stringify(login.json));
  const cookie = login.res.headers.getSetCookie().find((c) => c.startsWith('zelvo_console=')).split(';')[0];
  const invite = await post('console_invite', {}, { Cookie: cookie, 'X-CSRF-Token': login.json.csrf });
  assert.equal(invite.res.status, 200, JSON.stringify(invite.json));
  assert.equal(invite.json.link, `${site.stand.apiBase}fotograf.html#/r/${invite.json.token}`);
  return invite.json;
}

async function register() {
  const { link, token } = await posterLink();
  await page.goto(link);
  assert.equal(await page.locator('#reg-token').inputValue(), token);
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
  assert.ok(!page.url().includes('#/r/'), 'the invite leaves the address bar');
  await checkState('fotograf-upload-empty');

  const dir = path.join(site.stand.root, 'picked');
  await mkdir(dir, { recursive: true });
  const files = [];
  for (let i = 0; i < 20; i++) {
    const f = path.join(dir, `IMG_${1000 + i}.jpg`);
    await writeFile(f, await jpeg(i, { width: 1600, height: 1200 }));
    files.push(f);
  }
  // Two of them as an iPhone saves them, HEIC (libheif's encoder).
  for (const i of [4, 15]) {
    const heic = files[i].replace(/\.jpg$/, '.HEIC');
    await run('heif-enc', ['-q', '80', '-o', heic, files[i]], { timeout: 60000 });
    files[i] = heic;
  }
  // What the page shows of the photo in flight, sampled in the page (after
  // the reload too).
  await page.addInitScript(() => {
    window.partial = [];
    setInterval(() => {
      for (const li of document.querySelectorAll('#queue li')) {
        const v = li.querySelector('progress').value;
        if (v > 0 && v < 1) window.partial.push([li.querySelector('.name').textContent, v, li.querySelector('.note').textContent]);
      }
    }, 10);
  });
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
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 500e3 / 8 });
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
  const partial = await page.evaluate(() => window.partial);
  assert.ok(partial.length > 0, 'progress between 0 and 100 % was shown');
  assert.ok(partial.every(([, v, note]) => note === `${Math.round(v * 100)} %`), JSON.stringify(partial.slice(0, 3)));
  await checkState('fotograf-all-uploaded');
  assert.equal(await photographerPhotos(), 20);
  // The HEIC ones are in the gallery as JPEG photos like the rest.
  const r = await site.stand.api('gallery_status', { token: site.stand.galleryToken });
  for (const p of r.json.photos) {
    const res = await fetch(`${site.stand.apiBase}photo.php?id=${p.id}&t=${site.stand.galleryToken}`);
    assert.equal(res.headers.get('content-type'), 'image/jpeg');
    const b = Buffer.from(await res.arrayBuffer());
    assert.equal(b.readUInt16BE(0), 0xffd8, `photo ${p.id} is a JPEG`);
  }
  assert.equal(await page.locator('#uploaded').textContent(), 'Foto hochgeladen – sofort in der Galerie.');
});

test('a photo the server refuses stays listed with the reason; a blocked phone registers again', async () => {
  // As over a stand's plain http, where browsers leave out crypto.randomUUID.
  await page.addInitScript(() => {
    delete Crypto.prototype.randomUUID;
    const append = FormData.prototype.append;
    window.sentIds = [];
    FormData.prototype.append = function (k, v, ...rest) {
      if (k === 'upload_id') window.sentIds.push(v);
      return append.call(this, k, v, ...rest);
    };
  });
  await register();
  const dir = path.join(site.stand.root, 'picked');
  await mkdir(dir, { recursive: true });
  const bad = path.join(dir, 'notiz.jpg');
  await writeFile(bad, 'kein Bild');
  const good = path.join(dir, 'IMG_1.jpg');
  await writeFile(good, await jpeg(1));
  await page.locator('#pick-library').setInputFiles([bad, good]);
  const badRow = page.locator('#queue li', { hasText: 'notiz.jpg' });
  await until(async () => (await page.locator('#uploaded').textContent()) !== '' &&
    !(await badRow.textContent()).includes('wartet'), { what: 'both answered' });
  assert.equal(await photographerPhotos(), 1);
  assert.equal(await waitingText(), '');
  const ids = await page.evaluate(() => window.sentIds);
  assert.equal(ids.length, 2);
  for (const id of ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(ids[0], ids[1]);
  const note = await badRow.locator('.note').textContent();
  assert.ok(note.length > 5 && !note.endsWith('%'), note);
  await checkState('fotograf-refused');
  // Kept across a reload until discarded.
  await page.reload();
  await badRow.waitFor();
  await badRow.getByRole('button', { name: 'Verwerfen' }).click();
  await until(async () => (await page.locator('#queue li').count()) === 0, { what: 'discarded' });

  // The stand blocks the phone: the next visit asks for a new registration.
  const list = await site.stand.cli('photographer', 'list');
  const id = /^\s*(\d+)\b.*Quibs Handy/m.exec(list)?.[1];
  assert.ok(id, list);
  await site.stand.cli('photographer', 'block', id);
  await page.reload();
  await until(async () => (await page.locator('#register-error').textContent()) === 'Gerät wurde gesperrt – bitte neu registrieren.',
    { what: 'blocked' });
  assert.equal(await page.locator('#v-register').isVisible(), true);
  await checkState('fotograf-blocked');
  assert.deepEqual(problems.filter((p) => !/Failed to load resource.*(400|403)/.test(p.text)), []);
});
