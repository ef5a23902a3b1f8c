// Every state at phone and tablet size: screenshots to look at, plus the
// checks a picture cannot make (width, labels, contrast, weight, caching).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSite, launchBrowser, watchPage, jpeg, until, GALLERY_DIR } from './harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const OUT = process.env.ZELVO_WEB_SCREENSHOTS ?? path.resolve(here, '../../../build/dev/screenshots/web');
const SIZES = [
  { name: 'phone', width: 390, height: 844, dpr: 3 },
  { name: 'tablet', width: 820, height: 1180, dpr: 2 },
  { name: 'narrow', width: 360, height: 740, dpr: 2 },
];

let browser;
let site;
before(async () => {
  await mkdir(OUT, { recursive: true });
  browser = await launchBrowser();
  site = await startSite();
  for (let i = 0; i < 14; i++) await site.stand.robotUpload(await jpeg(i, { width: 1200, height: 800 }));
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

async function open(size, url, { clock } = {}) {
  const ctx = await browser.newContext({ viewport: { width: size.width, height: size.height }, deviceScaleFactor: size.dpr });
  const page = await ctx.newPage();
  const problems = watchPage(page);
  if (clock) await page.clock.install();
  await page.goto(url);
  return { ctx, page, problems };
}

function until2(page, fn, what) {
  return until(() => page.evaluate(fn), { what });
}

// Loaded and decoded, so a screenshot shows the pictures, not empty cells.
const allLoaded = async () => {
  const imgs = [...document.querySelectorAll('#grid img')];
  if (!imgs.length || !imgs.every((i) => i.complete && i.naturalWidth > 0)) return false;
  await Promise.all(imgs.map((i) => i.decode()));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return true;
};

// WCAG contrast of an element's text against the first opaque background up
// its ancestors (black page at the end).
function contrastOf(selector) {
  const parse = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const el = document.querySelector(selector);
  const fg = parse(getComputedStyle(el).color);
  let bg = [0, 0, 0];
  for (let e = el; e; e = e.parentElement) {
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c.length >= 3 && (c.length === 3 || c[3] > 0)) {
      const a = c.length === 4 ? c[3] : 1;
      bg = [0, 1, 2].map((k) => c[k] * a); // over black
      break;
    }
  }
  const [l1, l2] = [lum(fg), lum(bg)].sort((a, b) => b - a);
  return (l1 + 0.05) / (l2 + 0.05);
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
}

// Prepares a page into one state; returns selectors whose contrast matters.
const STATES = {
  photos: async (page) => {
    await until2(page, allLoaded, 'photos');
    return ['#grid img', 'h1', '#zip', '#app-link'];
  },
  viewer: async (page) => {
    await until2(page, allLoaded, 'photos');
    await page.locator('#grid button').nth(1).click();
    await until2(page, () => document.getElementById('viewer-img').naturalWidth > 0, 'viewer image');
    return ['#viewer-pos', '#viewer-save', '#viewer-close'];
  },
  failed: null, // set up below with a refused request
  deleted: null,
};

for (const size of SIZES) {
  test(`${size.name}: photos and the full-screen view`, async () => {
    const { ctx, page, problems } = await open(size, site.galleryUrl());
    try {
      for (const [state, setup] of Object.entries(STATES)) {
        if (!setup) continue;
        const selectors = await setup(page);
        await shoot(page, `${size.name}-${state}`);
        for (const s of selectors.filter((x) => x !== '#grid img'))
          assert.ok(await page.evaluate(contrastOf, s) >= 4.5, `${state}: contrast of ${s}`);
      }
      await page.keyboard.press('Escape');
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'no sideways scrolling');
      const alts = await page.locator('#grid img').evaluateAll((l) => l.map((i) => i.alt));
      assert.deepEqual(alts, alts.map((_, i) => `Foto ${i + 1} von ${alts.length}`));
      // Focus is visible: a keyboard user tabbing onto a photo sees a ring.
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.notEqual(ring, 'none');
      assert.deepEqual(problems, []);
    } finally {
      await ctx.close();
    }
  });
}

test('expired, requested, confirmation, deleted, error and no-token views at both sizes', async () => {
  const s2 = await startSite();
  try {
    await s2.stand.robotUpload(await jpeg(1));
    await s2.stand.admin('admin_next');
    const archived = s2.stand.galleryToken;
    await s2.stand.advance(27 * 60_000);
    for (const size of SIZES) {
      // Urgent countdown of the archived round.
      let { ctx, page, problems } = await open(size, s2.galleryUrl(archived));
      await page.locator('#countdown.urgent').waitFor();
      await until2(page, allLoaded, 'photo');
      await shoot(page, `${size.name}-countdown`);
      assert.ok(await page.evaluate(contrastOf, '#countdown') >= 4.5);
      await ctx.close();
      assert.deepEqual(problems, []);

      // The first request fails.
      ({ ctx, page, problems } = await open(size, 'about:blank'));
      await page.route('**/api.php?action=gallery_status*', (r) => r.abort('connectionrefused'));
      await page.goto(s2.galleryUrl(archived));
      await page.locator('#v-failed').waitFor();
      await shoot(page, `${size.name}-failed`);
      assert.ok(await page.evaluate(contrastOf, '#failed-text') >= 4.5);
      assert.ok(await page.evaluate(contrastOf, '#retry') >= 4.5);
      await ctx.close();

      ({ ctx, page, problems } = await open(size, `${s2.base}#/`));
      await page.locator('#v-notoken').waitFor();
      await shoot(page, `${size.name}-notoken`);
      await ctx.close();

      // A mistyped link: the server's sentence.
      ({ ctx, page, problems } = await open(size, s2.galleryUrl('Vertippt99')));
      await page.locator('#v-unknown').waitFor();
      await shoot(page, `${size.name}-unknown`);
      for (const sel of ['#unknown-text', '#v-unknown .secondary'])
        assert.ok(await page.evaluate(contrastOf, sel) >= 4.5, `contrast of ${sel}`);
      await ctx.close();
    }

    await s2.stand.advance(4 * 60_000);
    for (const size of SIZES) {
      const { ctx, page, problems } = await open(size, s2.galleryUrl(archived));
      await page.locator('#v-expired').waitFor();
      await shoot(page, `${size.name}-expired`);
      for (const s of ['#v-expired h2', '#v-expired .subheadline', '#delete', '#f-name'])
        assert.ok(await page.evaluate(contrastOf, s) >= 4.5, `contrast of ${s}`);
      for (const id of ['f-name', 'f-contact', 'f-message'])
        assert.equal(await page.evaluate((i) => document.getElementById(i).labels[0]?.textContent, id),
          await page.locator(`#${id}`).getAttribute('placeholder'));
      await page.getByLabel('Name', { exact: true }).fill('Kim');
      await page.getByLabel('Kontakt (z. B. Handynummer)').fill('kim@example.org');
      await page.getByLabel('Nachricht (optional)').fill('Zeile eins\nZeile zwei\nZeile drei');
      assert.equal(await page.locator('#f-message').getAttribute('rows'), '3');
      assert.ok(await page.evaluate(contrastOf, '#unlock') >= 4.5);
      await page.locator('#unlock').click();
      await page.locator('#requested').waitFor();
      assert.ok(await page.evaluate(contrastOf, '#requested') >= 4.5);
      await shoot(page, `${size.name}-requested`);
      await page.locator('#delete').click();
      await page.locator('#confirm').waitFor();
      await shoot(page, `${size.name}-confirm`);
      await page.keyboard.press('Escape');
      await ctx.close();
      assert.deepEqual(problems, []);
    }

    assert.equal((await s2.stand.api('delete_gallery', { token: archived })).status, 200);
    for (const size of SIZES) {
      const { ctx, page } = await open(size, s2.galleryUrl(archived));
      await page.locator('#v-deleted').waitFor();
      await shoot(page, `${size.name}-deleted`);
      await ctx.close();
    }

    // Past the days photos are kept: no request form.
    await s2.stand.advance(15 * 24 * 3600_000);
    for (const size of SIZES) {
      const { ctx, page } = await open(size, s2.galleryUrl(archived));
      await page.locator('#expired-gone').waitFor();
      assert.equal(await page.locator('#unlock-form').isVisible(), false);
      await shoot(page, `${size.name}-purged`);
      assert.ok(await page.evaluate(contrastOf, '#expired-gone') >= 4.5);
      await ctx.close();
    }
  } finally {
    await s2.stop();
  }
});

test('page weight without photos stays under 50 kB, and the caching rules hold', async () => {
  const s3 = await startSite();
  try {
    const { ctx, page } = await open(SIZES[0], 'about:blank');
    const sizes = new Map();
    page.on('response', async (r) => {
      const u = new URL(r.url());
      if (u.pathname.endsWith('api.php')) return;
      sizes.set(u.pathname, { bytes: (await r.body()).length, cache: r.headers()['cache-control'], csp: r.headers()['content-security-policy'] });
    });
    await page.goto(s3.galleryUrl());
    await page.locator('#empty').waitFor();
    await until(() => sizes.size >= 5, { what: 'all files' });
    const total = [...sizes.values()].reduce((a, b) => a + b.bytes, 0);
    console.log(`page weight without photos: ${total} bytes in ${sizes.size} files`);
    assert.ok(total < 50_000, `${total} bytes`);
    for (const [p, { cache, csp }] of sizes) {
      assert.ok(csp?.includes("script-src 'self'"), `${p} without CSP`);
      if (p.endsWith('/')) assert.equal(cache, 'no-cache');
      else assert.match(cache, /immutable/, p);
    }
    await ctx.close();
  } finally {
    await s3.stop();
  }
});

test('assets carry their version in the name, and the page names only those', async () => {
  const files = await readdir(path.join(GALLERY_DIR, 'assets'));
  for (const f of files) assert.match(f, /^[a-z]+\.\d+\.(js|css|svg)$/, f);
  const html = await readFile(path.join(GALLERY_DIR, 'index.html'), 'utf8');
  const named = [...html.matchAll(/(?:href|src)="([^"]+)"/g)].map((m) => m[1]);
  for (const n of named) assert.ok(files.includes(n.replace(/^assets\//, '')), n);
  for (const f of files.filter((x) => x.endsWith('.js'))) {
    const js = await readFile(path.join(GALLERY_DIR, 'assets', f), 'utf8');
    for (const [, dep] of js.matchAll(/from '\.\/([^']+)'/g)) assert.ok(files.includes(dep), `${f} imports ${dep}`);
  }
  assert.doesNotMatch(html, /style=|<style|<script(?![^>]*\bsrc=)[^>]*>/);
});
