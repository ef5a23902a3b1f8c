// The postcard page: from a finished selfie to a "sent" card in test mode,
// every payment tab shown, a step back and a reopened page keeping it all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { startSite, browserPerTest, jpeg, until, axeViolations, SCREENSHOTS } from './harness.js';

const run = promisify(execFile);
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, hasTouch: true, isMobile: true, acceptDownloads: true };
let site;
let page;
let problems;

browserPerTest(startSite, PHONE, (t) => { ({ server: site, page, problems } = t); });

async function checkState(name) {
  assert.deepEqual(await axeViolations(page), [], `axe in ${name}`);
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

// A selfie as the app and the kiosk make it, through the API.
async function selfie() {
  const code = (await site.stand.robotPoll()).selfie_code.code;
  const session = (await site.stand.api('selfie_begin', { code })).json.session;
  const job = (await site.stand.api('selfie_start', { session })).json;
  const photoId = await site.stand.robotUploadJob(job, await jpeg(5));
  return { photoId, visitor: job.visitor_token };
}

const fitAsks = [];
function watchFits() {
  page.on('request', (r) => {
    if (r.url().includes('action=card_fit')) fitAsks.push(Object.fromEntries(new URL(r.url()).searchParams));
  });
}

test('a postcard from text to "sent": fit, fonts, a step back, every payment tab, reopened', async () => {
  const { photoId, visitor } = await selfie();
  watchFits();
  const url = `${site.base}karte.html#/k/${photoId}/${visitor}`;
  await page.goto(url);
  await page.locator('#v-text').waitFor();
  // The card's own fonts are loaded from the server.
  await until(() => page.evaluate(() => document.fonts.check('16px "Architects Daughter"') &&
    [...document.fonts].some((f) => f.family.includes('Architects') && f.status === 'loaded')), { what: 'web font' });
  await page.locator('#content').focus();
  await page.keyboard.type('Viele Grüße vom Markt!');
  await until(async () => (await page.locator('#fit').textContent()).startsWith('✓ Passt ('), { what: 'fit' });
  assert.equal(await page.locator('#char-count').textContent(), '22/450');
  assert.equal(await page.locator('#to-address').isDisabled(), false);
  await checkState('karte-text');

  // Another font is asked about at once, with that font.
  const before = fitAsks.length;
  await page.keyboard.press('Tab'); // from the text to the checked font, then on round the group
  assert.equal(await page.evaluate(() => document.activeElement.value), '0');
  await page.keyboard.press('ArrowLeft');
  await until(() => fitAsks.length > before, { what: 'fit after a font change' });
  assert.equal(fitAsks.at(-1).font_family, 'special_elite');
  await until(async () => (await page.locator('#fit').textContent()).startsWith('✓'), { what: 'fit again' });

  await page.locator('#to-address').focus();
  await page.keyboard.press('Enter');
  await page.locator('#v-address').waitFor();
  await page.keyboard.type('Erika Mustermann'); // the focus is in the first field
  await page.locator('#a-street').fill('Marktplatz 1');
  await page.locator('#a-zip').fill('1234');
  await page.locator('#a-city').fill('Bremen');
  assert.equal(await page.locator('#order').isDisabled(), true); // four digits
  await page.locator('#a-zip').fill('28195');
  assert.equal(await page.locator('#order').textContent(), 'Karte bestellen (2.50 €)');
  await checkState('karte-address');
  // Back and forth keeps both steps.
  await page.locator('#back').click();
  assert.equal(await page.locator('#content').inputValue(), 'Viele Grüße vom Markt!');
  await page.locator('#to-address').click();
  assert.equal(await page.locator('#a-city').inputValue(), 'Bremen');

  await page.keyboard.press('Tab'); // from Name, on to the order by keyboard alone
  await page.locator('#order').focus();
  await page.keyboard.press('Enter');
  await page.locator('#v-payment').waitFor();
  assert.deepEqual(await page.locator('[role="tab"]').allTextContents(), ['GiroCode', 'Nano', 'Karte (SumUp)']);
  assert.equal(await page.locator('#test-mode').isVisible(), true);

  // GiroCode: the saved picture reads back as the order's EPC payload.
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#giro-save').click()]);
  const png = path.join(site.stand.root, 'girocode.png');
  await download.saveAs(png);
  const { stdout } = await run('zbarimg', ['-q', '--raw', png]);
  const epc = stdout.replace(/\n$/, '');
  assert.match(epc, /^BCD\n002\n1\nSCT\n/);
  const copy = await page.locator('#giro-copy dd .value').allTextContents();
  assert.deepEqual(copy.slice(0, 3), ['Glimmora Demo', 'DE02120300000000202051', '2.50']);
  assert.match(copy[3], /^RF\d\d/);
  assert.ok(epc.includes(copy[3]));
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.getByRole('button', { name: 'IBAN kopieren' }).click();
  await until(async () => (await page.getByRole('button', { name: 'IBAN kopieren' }).textContent()) === 'Kopiert', { what: 'copied' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'DE02120300000000202051');
  await checkState('karte-pay-girocode');

  // Nano: the wallet link and its code.
  await page.locator('#tab-0').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('#tab-1').getAttribute('aria-selected'), 'true');
  const nanoUri = await page.locator('#nano-open').getAttribute('href');
  assert.match(nanoUri, /^nano:nano_/);
  const nanoPng = path.join(site.stand.root, 'nano.png');
  await page.locator('#nano-qr').screenshot({ path: nanoPng });
  assert.equal((await run('zbarimg', ['-q', '--raw', nanoPng])).stdout.replace(/\n$/, ''), nanoUri);
  await checkState('karte-pay-nano');

  // Reopening the link comes back to the placed order on the tab left open.
  await page.reload();
  await page.locator('#v-payment').waitFor();
  assert.equal(await page.locator('#tab-1').getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#nano-open').getAttribute('href'), nanoUri);

  // The stand's stand-in of the card widget, mounted with the order's
  // checkout; each answer of the widget asks card_status at once. Test mode
  // pays the order 5 s after it was placed.
  await page.locator('#tab-2').click();
  const form = page.locator('#sumup-card form');
  await form.waitFor();
  assert.match(await form.getAttribute('data-test-checkout'), /^test-/);
  await checkState('karte-pay-card');
  const statusAsks = [];
  page.on('request', (r) => { if (r.url().includes('action=card_status')) statusAsks.push(Date.now()); });
  await page.getByRole('textbox', { name: 'Kartennummer' }).fill('4200 0000 0000 0000');
  await page.getByRole('button', { name: 'Bezahlen' }).click();
  await until(() => statusAsks.length >= 3, { timeout: 3000, what: 'card_status after the widget answered' }); // sent, auth-screen, success
  await site.stand.advance(6000);
  await page.locator('#v-sent').waitFor({ timeout: 30000 });
  await checkState('karte-sent');
  // Reopened after that: still sent, and the address is no longer kept on the phone.
  await page.reload();
  await page.locator('#v-sent').waitFor();
  const kept = await page.evaluate(() => Object.values(localStorage).join(' '));
  assert.ok(!kept.includes('Mustermann') && !kept.includes('Marktplatz'), kept);
  assert.deepEqual(problems, []);
});

test('a text too long for the card: "Zu lang", the server\'s size taken, no way on; a refused order stays on the address', async () => {
  const { photoId, visitor } = await selfie();
  watchFits();
  await page.goto(`${site.base}karte.html#/k/${photoId}/${visitor}`);
  await page.locator('#v-text').waitFor();
  await page.locator('#size-up').click(); // 14, the first font's max
  await page.locator('#size-up').click(); // stays 14
  assert.equal(await page.locator('#size').textContent(), 'Schriftgröße: 14');
  // Three times this and a bit is too long at 14 and fits at 12 (the server says so).
  const unit = 'Liebe Grüße vom Weihnachtsmarkt, es war ein wunderschöner Abend mit Glühwein und Lichtern. ';
  const long = unit.repeat(3) + unit.slice(0, 40);
  await page.locator('#content').fill(long);
  await until(async () => (await page.locator('#fit').textContent()) === '⚠ Zu lang', { what: 'too long' });
  const asked = fitAsks.at(-1);
  assert.equal(asked.font_size, '14');
  assert.equal(asked.content, long);
  assert.equal(await page.locator('#to-address').isDisabled(), true);
  // The server's suggestion replaces the size without asking again; the
  // label says "Zu lang" until the next change.
  assert.equal(await page.locator('#size').textContent(), 'Schriftgröße: 12');
  await checkState('karte-too-long');
  await page.waitForTimeout(900);
  assert.equal(fitAsks.at(-1), asked, 'no new question after the suggested size');
  await page.locator('#size-down').click(); // 12 is the font's min: asked again at 12
  await until(async () => (await page.locator('#fit').textContent()).startsWith('✓ Passt ('), { what: 'fits at 12' });
  assert.equal(fitAsks.at(-1).font_size, '12');
  assert.equal(await page.locator('#to-address').isDisabled(), false);

  await page.locator('#content').fill('Bis bald!');
  await until(async () => (await page.locator('#fit').textContent()).startsWith('✓'), { what: 'fits' });
  await page.locator('#to-address').click();
  await page.locator('#a-name').fill('Erika Mustermann');
  await page.locator('#a-street').fill('Marktplatz 1');
  await page.locator('#a-zip').fill('28195');
  await page.locator('#a-city').fill('Bremen');
  await page.route('**/api.php?action=card_order*', (r) => r.fulfill({
    status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'Die Postleitzahl muss 5 Zeichen haben.', now_ms: 0 }),
  }));
  await page.locator('#order').click();
  await until(async () => (await page.locator('#address-error').textContent()) !== '', { what: 'order error' });
  assert.equal(await page.locator('#address-error').textContent(), 'Die Postleitzahl muss 5 Zeichen haben.');
  assert.equal(await page.locator('#v-address').isVisible(), true);
  assert.equal(await page.locator('#order').isDisabled(), false); // can be sent again
  await checkState('karte-order-refused');
});
