// The gallery page in a real Chromium against a real zelvo-server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, browserPerTest, jpeg, until } from './harness.js';

let site;
let page;
let problems;

browserPerTest(startSite, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, acceptDownloads: true }, (t) => {
  ({ server: site, page, problems } = t);
});

// No console errors and no CSP violations; `allowed` lists expected
// network errors by URL part.
function assertClean(allowed = []) {
  const bad = problems.filter((p) => !(p.kind === 'console' && p.text.startsWith('Failed to load resource') &&
    allowed.some((a) => p.url.includes(a))));
  assert.deepEqual(bad, []);
}

async function upload(n) {
  const ids = [];
  for (let i = 0; i < n; i++) ids.push(await site.stand.robotUpload(await jpeg(i)));
  return ids;
}

const thumbs = () => page.locator('#grid img');

// Playwright's waitForFunction evaluates strings, which the page's CSP
// forbids; this polls with evaluate instead.
function pageUntil(fn, arg, what) {
  return until(() => page.evaluate(fn, arg), { what });
}

async function waitLoaded(count) {
  await pageUntil((n) => {
    const imgs = [...document.querySelectorAll('#grid img')];
    return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, count, 'photos loaded');
}

test('the hash link opens the round: photos in order, sized requests, links', async () => {
  const ids = await upload(3);
  await page.goto(site.galleryUrl());
  await waitLoaded(3);
  const imgs = await thumbs().evaluateAll((l) => l.map((i) => ({
    src: i.getAttribute('src'), alt: i.alt, decoding: i.decoding, w: i.getAttribute('width'), h: i.getAttribute('height'),
  })));
  const t = site.stand.galleryToken;
  // 390 px wide, 16 px padding: three columns of (358 - 16) / 3 = 114 px, at DPR 2 -> 228 -> 256.
  assert.deepEqual(imgs, ids.map((id, i) => ({
    src: `photo.php?id=${id}&t=${t}&w=256`, alt: `Foto ${i + 1} von 3`, decoding: 'async', w: '110', h: '110',
  })));
  assert.equal(await page.locator('#empty').isVisible(), false);
  assert.equal(await page.locator('#countdown').isVisible(), false); // a current round has no end yet
  assert.equal(await page.locator('#zip').getAttribute('href'), `api.php?action=gallery_zip&token=${t}`);
  assert.equal(await page.locator('#app-link').getAttribute('href'), `glimmora://g/${t}`);
  assert.equal(await page.locator('#app-link-row').isVisible(), false); // a desktop has no app to open
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  assertClean();
});

test('thumbnails: the first screen before anything below it, far cells only once scrolled to', async () => {
  const ids = await upload(60); // three columns, 20 rows: almost three screens
  const log = [];
  const idOf = (r) => Number(new URL(r.url()).searchParams.get('id'));
  const isThumb = (r) => r.url().includes('photo.php') && new URL(r.url()).searchParams.get('w') === '256';
  page.on('request', (r) => { if (isThumb(r)) log.push(['start', idOf(r)]); });
  page.on('requestfinished', (r) => { if (isThumb(r)) log.push(['end', idOf(r)]); });
  await page.goto(site.galleryUrl());
  const onScreen = async () => new Set(await thumbs().evaluateAll((l, ids) => l
    .map((img, i) => [ids[i], img.getBoundingClientRect()])
    .filter(([, r]) => r.top < innerHeight && r.bottom > 0).map(([id]) => id), ids));
  const first = await onScreen();
  assert.ok(first.size >= 18 && first.size < 30, `${first.size} cells on the first screen`);
  // The first screen and the screen after it arrive; nothing further.
  await until(() => log.filter(([k]) => k === 'end').length >= first.size + 18, { what: 'a screen ahead loaded' });
  await page.waitForTimeout(300);
  const lastFirstEnd = log.findLastIndex(([k, id]) => k === 'end' && first.has(id));
  const firstBelow = log.findIndex(([k, id]) => k === 'start' && !first.has(id));
  assert.ok(lastFirstEnd >= 0 && firstBelow > lastFirstEnd, 'a cell below the first screen was fetched before it was in');
  assert.deepEqual(log.filter(([k, id]) => k === 'start' && first.has(id)).map(([, id]) => id), [...first].sort((a, b) => a - b));
  const last = ids[ids.length - 1];
  assert.ok(!log.some(([, id]) => id === last), 'the last row, two screens down, was fetched unseen');

  await thumbs().last().scrollIntoViewIfNeeded();
  await pageUntil(() => { const i = [...document.querySelectorAll('#grid img')].pop(); return i.complete && i.naturalWidth > 0; },
    undefined, 'the last photo loaded once scrolled to');
  assertClean();
});

test('an empty round says so and hides the download link', async () => {
  await page.goto(site.galleryUrl());
  await page.locator('#empty').waitFor();
  assert.equal(await page.locator('#empty').textContent(), 'Noch keine Fotos in dieser Runde.');
  assert.equal(await page.locator('#zip').isVisible(), false);
  assertClean();
});

test('a new photo appears at the next poll; the others keep their elements; hidden tabs do not poll', async () => {
  await page.clock.install();
  await upload(2);
  // Counted in the page, where a fetch is started synchronously by the timer.
  await page.addInitScript(() => {
    window.__polls = 0;
    const real = window.fetch;
    window.fetch = (url, ...rest) => {
      if (String(url).includes('action=gallery_status')) window.__polls++;
      return real(url, ...rest);
    };
  });
  const polls = () => page.evaluate(() => window.__polls);
  await page.goto(site.galleryUrl());
  await waitLoaded(2);
  await page.evaluate(() => {
    window.__samePage = true;
    for (const img of document.querySelectorAll('#grid img')) img.__kept = true;
  });
  await upload(1);
  await page.clock.runFor(5000);
  await waitLoaded(3);
  const kept = await thumbs().evaluateAll((l) => l.map((i) => i.__kept === true));
  assert.deepEqual(kept, [true, true, false]);
  assert.equal(await page.evaluate(() => window.__samePage), true);
  assert.equal(await thumbs().nth(2).getAttribute('alt'), 'Foto 3 von 3');
  assert.equal(await thumbs().nth(0).getAttribute('alt'), 'Foto 1 von 3');

  // In the background no request is sent; coming back asks at once.
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const before = await polls();
  await page.clock.runFor(30000);
  assert.equal(await polls(), before);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.equal(await polls(), before + 1); // at once, not at the next tick
  await page.clock.runFor(5000);
  assert.equal(await polls(), before + 2);
  assertClean();
});

test('countdown of an archived round: server clock, orange under five minutes, then the expired view', async () => {
  await upload(1);
  assert.equal((await site.stand.admin('admin_next')).status, 200);
  await page.clock.install();
  // The phone's clock is an hour off; only the server's counts.
  await page.clock.setSystemTime(Date.now() + 3600_000);
  await page.goto(site.galleryUrl());
  const cd = page.locator('#countdown');
  await cd.waitFor();
  assert.equal(await cd.textContent(), 'Token läuft noch 30:00');
  const colour = () => cd.evaluate((e) => getComputedStyle(e).color);
  assert.equal(await colour(), 'rgb(255, 255, 255)');

  await site.stand.advance(25 * 60_000);
  await page.clock.runFor(5000);
  await pageUntil(() => document.getElementById('countdown').textContent === 'Token läuft noch 5:00', undefined, 'page state');
  assert.equal(await colour(), 'rgb(255, 255, 255)');

  await site.stand.advance(1000);
  await page.clock.runFor(5000);
  await pageUntil(() => document.getElementById('countdown').textContent === 'Token läuft noch 4:59', undefined, 'page state');
  assert.equal(await colour(), 'rgb(255, 159, 10)');

  await site.stand.advance(5 * 60_000);
  await page.clock.runFor(5000);
  await page.locator('#v-expired').waitFor();
  assertClean();
});

test('an end time alone counts on the server clock, not the phone clock', async () => {
  const serverNow = 1_750_000_000_000;
  let answerNow = serverNow;
  await page.clock.install();
  await page.clock.setSystemTime(serverNow + 3 * 3600_000); // the phone is three hours ahead
  await page.route('**/api.php?action=gallery_status*', (r) => r.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ state: 'current', photos: [], valid_until: serverNow / 1000 + 125.5, now_ms: answerNow }),
  }));
  await page.goto(site.galleryUrl());
  const cd = page.locator('#countdown');
  await cd.waitFor();
  assert.equal(await cd.textContent(), 'Token läuft noch 2:05');
  assert.equal(await cd.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 159, 10)');
  answerNow = serverNow + 130_000; // past the end: 0:00, never negative
  await page.clock.runFor(5000);
  await pageUntil(() => document.getElementById('countdown').textContent === 'Token läuft noch 0:00', undefined, 'clamped');
  assertClean();
});

test('expired: the extension request is stored at the stand and confirmed on the page', async () => {
  await upload(1);
  await site.stand.admin('admin_next');
  await site.stand.advance(31 * 60_000);
  await page.goto(site.galleryUrl());
  await page.locator('#v-expired').waitFor();
  assert.equal(await page.locator('#v-expired h2').textContent(), 'Der Galerie-Link ist abgelaufen.');
  const button = page.locator('#unlock');
  const enabled = async () => !(await button.isDisabled());
  const cases = [['A', '0171 555', false], ['Al', '01', false], ['  ', '017', true], ['Ana', '0171 555', true]];
  for (const [name, contact, want] of cases) {
    await page.getByLabel('Name', { exact: true }).fill(name);
    await page.getByLabel('Kontakt (z. B. Handynummer)').fill(contact);
    assert.equal(await enabled(), want, JSON.stringify([name, contact]));
  }
  await page.getByLabel('Nachricht (optional)').fill('Bitte – für Oma „Erna“ 🎄');
  assert.equal(await page.locator('#requested').isVisible(), false);
  await button.click();
  await page.locator('#requested').waitFor();
  assert.equal(await page.locator('#requested').textContent().then((t) => t.trim()), 'Anfrage gesendet – der Stand entscheidet.');
  const listed = await site.stand.cli('unlocks');
  assert.match(listed, /Ana/);
  assert.match(listed, /0171 555/);
  assert.match(listed, /„Erna“ 🎄/);
  assert.equal(await enabled(), true); // the form stays usable
  assertClean();
});

test('deletion asks first; cancel keeps the photos, confirm deletes them at the stand', async () => {
  const [id] = await upload(1);
  await site.stand.admin('admin_next');
  await site.stand.advance(31 * 60_000);
  await page.goto(site.galleryUrl());
  await page.locator('#v-expired').waitFor();

  await page.getByRole('button', { name: 'Fotos endgültig löschen' }).click();
  const dialog = page.locator('#confirm');
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Abbrechen' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal((await site.stand.api('gallery_status', { token: site.stand.galleryToken })).json.state, 'old');

  await page.getByRole('button', { name: 'Fotos endgültig löschen' }).click();
  await dialog.getByRole('button', { name: 'Endgültig löschen' }).click();
  await page.locator('#v-deleted').waitFor();
  assert.equal(await page.locator('#v-deleted p').textContent(), 'Die Fotos dieser Galerie wurden gelöscht.');
  assert.equal((await site.stand.api('gallery_status', { token: site.stand.galleryToken })).json.state, 'deleted');
  const photo = await fetch(`${site.stand.apiBase}photo.php?id=${id}&t=${site.stand.galleryToken}`);
  assert.ok(photo.status === 403 || photo.status === 404, String(photo.status));
  assertClean();
});

test('a failed deletion leaves the view as it was', async () => {
  await upload(1);
  await site.stand.admin('admin_next');
  await site.stand.advance(31 * 60_000);
  await page.goto(site.galleryUrl());
  await page.locator('#v-expired').waitFor();
  await page.route('**/api.php?action=delete_gallery*', (r) => r.fulfill({ status: 500, body: 'kaputt' }));
  await page.getByRole('button', { name: 'Fotos endgültig löschen' }).click();
  await Promise.all([
    page.waitForResponse((r) => r.url().includes('action=delete_gallery')),
    page.locator('#confirm').getByRole('button', { name: 'Endgültig löschen' }).click(),
  ]);
  await pageUntil(() => !document.getElementById('delete').disabled, undefined, 'buttons usable again');
  assert.equal(await page.locator('#v-expired').isVisible(), true);
  assertClean(['action=delete_gallery']);
});

test('unknown, purged and closed links: the server\'s message, and the request form only where it can be granted', async () => {
  await page.goto(`${site.base}#/g/Unbekannt42`);
  await page.locator('#v-unknown').waitFor();
  assert.equal(await page.locator('#unknown-text').textContent(), 'Galerie nicht gefunden.');
  assert.equal(await page.locator('#unlock-form').isVisible(), false);
  assert.equal(await page.locator('#app-link-row').isVisible(), false);
  assertClean(['action=gallery_status']);

  // Closed but kept: the form; the link then purged meanwhile: its refusal shows.
  await upload(1);
  await site.stand.admin('admin_next');
  await site.stand.advance(31 * 60_000);
  await page.goto('about:blank');
  await page.goto(site.galleryUrl());
  await page.locator('#unlock-form').waitFor();
  assert.equal(await page.locator('#expired-gone').isVisible(), false);
  await page.getByLabel('Name', { exact: true }).fill('Ana');
  await page.getByLabel('Kontakt (z. B. Handynummer)').fill('0171 555');
  await site.stand.advance(15 * 24 * 3600_000); // past the 14 days the photos are kept
  await page.locator('#unlock').click();
  await page.locator('#expired-gone').waitFor();
  assert.equal(await page.locator('#expired-gone').textContent(), 'Die Fotos dieser Galerie sind nicht mehr gespeichert.');
  assert.equal(await page.locator('#unlock-form').isVisible(), false);
  assert.equal(await page.locator('#delete').isVisible(), false);
  assert.equal(await page.locator('#requested').isVisible(), false);
  assert.doesNotMatch(await site.stand.cli('unlocks'), /Ana/);
  assertClean(['action=gallery_status', 'action=submit_unlock']);

  await page.goto('about:blank');
  await page.goto(`${site.base}#/start`);
  await page.locator('#v-notoken').waitFor();
  assert.equal(await page.locator('#app-link-row').isVisible(), false);
});

test('a refused extension request says why', async () => {
  await upload(1);
  await site.stand.admin('admin_next');
  await site.stand.advance(31 * 60_000);
  await page.goto(site.galleryUrl());
  await page.locator('#unlock-form').waitFor();
  await page.getByLabel('Name', { exact: true }).fill('Ana');
  await page.getByLabel('Kontakt (z. B. Handynummer)').fill('0171 555');
  for (let i = 0; i < 5; i++) // the stand takes five an hour per gallery
    await site.stand.api('submit_unlock', { token: site.stand.galleryToken, name: 'Bo', contact: '0171' });
  await page.locator('#unlock').click();
  await page.locator('#unlock-error').waitFor();
  assert.match(await page.locator('#unlock-error').textContent(), /\S/);
  assert.equal(await page.locator('#requested').isVisible(), false);
  assertClean(['action=submit_unlock']);
});

test('the first failure offers a retry that recovers', async () => {
  let fail = true;
  await page.route('**/api.php?action=gallery_status*', (r) => (fail ? r.abort('connectionrefused') : r.continue()));
  await upload(1);
  await page.goto(site.galleryUrl());
  await page.locator('#v-failed').waitFor();
  assert.match(await page.locator('#failed-text').textContent(), /Keine Verbindung/);
  fail = false;
  await page.getByRole('button', { name: 'Erneut versuchen' }).click();
  await waitLoaded(1);
  assertClean(['action=gallery_status']);
});

test('full-screen view: screen rendition, arrow keys, swipes, Escape', async () => {
  const ids = await upload(3);
  await page.goto(site.galleryUrl());
  await waitLoaded(3);
  await thumbs().nth(0).click();
  const viewer = page.locator('#viewer');
  await viewer.waitFor();
  const shown = () => page.locator('#viewer-img').evaluate((i) => ({ src: i.dataset.src, alt: i.alt }));
  const t = site.stand.galleryToken;
  // 390 px at DPR 2 = 780 -> 832.
  assert.deepEqual(await shown(), { src: `photo.php?id=${ids[0]}&t=${t}&w=832`, alt: 'Foto 1 von 3' });
  await page.keyboard.press('ArrowLeft'); // nothing before the first
  assert.equal((await shown()).alt, 'Foto 1 von 3');
  await page.keyboard.press('ArrowRight');
  assert.equal((await shown()).alt, 'Foto 2 von 3');

  const box = await page.locator('#viewer-stage').boundingBox();
  const swipe = async (dx) => {
    const y = box.y + box.height / 2;
    const x = box.x + box.width / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx / 2, y + 3);
    await page.mouse.move(x + dx, y + 5);
    await page.mouse.up();
  };
  await swipe(-150);
  assert.deepEqual(await shown(), { src: `photo.php?id=${ids[2]}&t=${t}&w=832`, alt: 'Foto 3 von 3' });
  await swipe(-150); // nothing after the last
  assert.equal((await shown()).alt, 'Foto 3 von 3');
  await swipe(150);
  assert.equal((await shown()).alt, 'Foto 2 von 3');
  await swipe(20); // too short to count
  assert.equal((await shown()).alt, 'Foto 2 von 3');
  assert.equal(await page.locator('#viewer-save').getAttribute('href'), `photo.php?id=${ids[1]}&t=${t}`);
  await pageUntil(() => document.getElementById('viewer-img').naturalWidth > 0, undefined, 'page state');

  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'hidden' });
  // Focus returns to the photo last shown.
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('img')?.alt), 'Foto 2 von 3');
  assertClean();
});

test('"Speichern" downloads the original, byte for byte', async () => {
  const ids = await upload(2);
  await page.goto(site.galleryUrl());
  await waitLoaded(2);
  await thumbs().nth(1).click();
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#viewer-save').click()]);
  const got = await streamBytes(await download.createReadStream());
  const want = Buffer.from(await (await fetch(`${site.stand.apiBase}photo.php?id=${ids[1]}&t=${site.stand.galleryToken}`)).arrayBuffer());
  assert.ok(want.length > 1000);
  assert.ok(got.equals(want), `download of ${got.length} bytes differs from the ${want.length} of photo.php`);
  assert.equal(download.suggestedFilename(), `foto-${ids[1]}.jpg`);
  assertClean();
});

test('"Alle herunterladen" gives a ZIP of the originals', async (t) => {
  const ids = await upload(2);
  const probe = await fetch(`${site.stand.apiBase}api.php?action=gallery_zip&token=${site.stand.galleryToken}`);
  await probe.arrayBuffer(); // an unread body would hold the connection open
  if (probe.status !== 200 || !(probe.headers.get('content-type') ?? '').includes('zip')) {
    t.skip(`zelvo-server has no gallery_zip yet (answers ${probe.status})`);
    return;
  }
  await page.goto(site.galleryUrl());
  await waitLoaded(2);
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#zip').click()]);
  const zip = await streamBytes(await download.createReadStream());
  assert.equal(zip.readUInt32LE(0), 0x04034b50);
  const eocd = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(eocd > 0, 'no end of central directory');
  assert.equal(zip.readUInt16LE(eocd + 10), ids.length);
  assertClean();
});

async function streamBytes(stream) {
  const chunks = [];
  for await (const c of stream) chunks.push(c);
  return Buffer.concat(chunks);
}
