// The stand's web console in a real Chromium against a real zelvo-server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startStand, browserPerTest, jpeg, until } from './harness.js';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = process.env.ZELVO_WEB_SCREENSHOTS ?? path.resolve(here, '../../../build/dev/screenshots/web');

// A look at a section on a phone, for review; asserts nothing.
async function shot(name) {
  await mkdir(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `console-${name}.png`), fullPage: true });
}

let stand;
let ctx;
let page;
let problems;

browserPerTest(startStand, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2 }, (t) => {
  ({ server: stand, ctx, page, problems } = t);
});

const consoleUrl = (hash = '') => `${stand.apiBase}console/${hash}`;
const origin = () => `http://127.0.0.1:${stand.port}`;

// Refusals the page shows on purpose arrive as failed fetches; anything else
// (a CSP violation above all) is a fault.
function assertClean() {
  assert.deepEqual(problems.filter((p) => !(p.kind === 'console' && p.text.startsWith('Failed to load resource'))), []);
}

async function login(pin = stand.demo.pin) {
  await page.goto(consoleUrl());
  await page.locator('#login-pin').fill(pin);
  await page.locator('#login-go').click();
  await page.locator('#nav').waitFor({ state: 'visible' });
}

async function go(view) {
  await page.goto(consoleUrl(`#/${view}`));
  await page.locator(`#v-${view}`).waitFor({ state: 'visible' });
}

// How many lines an element's text takes on the page.
const lines = (locator) => locator.evaluate((e) => {
  const r = document.createRange();
  r.selectNodeContents(e);
  return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size;
});

// What a confirmation dialog asks, answered with its destructive button.
async function confirm() {
  await page.locator('#confirm-ok').click();
}

// The QR code as the page draws it, read by a real decoder.
async function decodeQr(locator) {
  const file = path.join(stand.root, `qr-${Date.now()}.png`);
  await locator.screenshot({ path: file });
  const { stdout } = await run('zbarimg', ['--raw', '-q', file], { timeout: 10000 });
  return stdout.trim();
}

// A direct request as a browser (or a forger) would send it.
async function raw(action, { method = 'GET', cookie, csrf, from = origin(), fields = {}, headers = {} } = {}) {
  const h = { ...headers };
  if (cookie) h.Cookie = cookie;
  if (csrf) h['X-CSRF-Token'] = csrf;
  if (from) h.Origin = from;
  const init = { method, headers: h };
  if (method === 'POST') init.body = new URLSearchParams(fields);
  const res = await fetch(`${stand.apiBase}api.php?action=${action}`, init);
  return { status: res.status, json: await res.json().catch(() => null), cookies: res.headers.getSetCookie() };
}

async function directLogin(pin = stand.demo.pin) {
  const r = await raw('console_login', { method: 'POST', fields: { pin } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const c = r.cookies.find((x) => x.startsWith('zelvo_console='));
  return { cookie: c.split(';')[0], csrf: r.json.csrf, setCookie: c };
}

// A request of the app's kiosks with a device token: the robot's setup
// checks it with robot_status and then polls; the display polls with it in
// the query.
async function robotCall(action, token) {
  const res = await fetch(`${stand.apiBase}api.php?action=${action}`, { headers: { 'X-Device-Token': token } });
  return res.status;
}
const robotPoll = (token) => robotCall('robot_poll', token);
async function robotPollAnswer(token) {
  const res = await fetch(`${stand.apiBase}api.php?action=robot_poll`, { headers: { 'X-Device-Token': token } });
  return res.json();
}
async function displayPoll(token) {
  return (await stand.api('display_status', { token })).status;
}

async function addDevice(kind, name) {
  await page.locator('#device-kind').selectOption(kind);
  await page.locator('#device-name').fill(name);
  await page.getByRole('button', { name: 'Gerät hinzufügen' }).click();
  await page.locator('#new-token').waitFor({ state: 'visible' });
  return until(async () => (await page.locator('#new-token-text').textContent()).trim(), { what: 'the new token' });
}

// A visitor's selfie, the robot's photo of it and an ordered postcard.
async function orderedCard() {
  await stand.advance(60 * 1000);
  const robot = { 'X-Device-Token': stand.demo.robot_token };
  const poll = await (await fetch(`${stand.apiBase}api.php?action=robot_poll`, { headers: robot })).json();
  const session = (await stand.api('selfie_begin', { code: poll.selfie_code.code })).json;
  const job = (await stand.api('selfie_start', { session: session.session })).json;
  await stand.advance(2500);
  const form = new FormData();
  form.append('job', job.job);
  form.append('visitor_token', job.visitor_token);
  form.append('photo', new Blob([await jpeg(1)], { type: 'image/jpeg' }), 'foto.jpg');
  const up = await (await fetch(`${stand.apiBase}api.php?action=robot_upload`,
    { method: 'POST', headers: robot, body: form })).json();
  await stand.waitForPhoto(up.photo_id);
  const visitor = job.visitor_token;
  const start = await stand.api('card_start', { visitor_token: visitor, photo_id: up.photo_id });
  const order = start.json.order_id;
  const placed = await stand.api('card_order', {
    order_id: order, visitor_token: visitor, content: 'Viele Grüße vom Markt!', font_family: 'architects_daughter',
    font_size: '13', name: 'Oma Hildegard', street: 'Lindenstraße 7', zip: '04109', city: 'Leipzig',
  });
  assert.equal(placed.status, 200, JSON.stringify(placed.json));
  return { order, visitor };
}

// The demo pays its cards by itself after 5 s; these tests pay by hand.
async function withoutAutoPay() {
  const file = path.join(stand.dir, 'zelvo.toml');
  const text = await readFile(file, 'utf8');
  await writeFile(file, text.replace('auto_pay_seconds = 5', 'auto_pay_seconds = 0'));
  await stand.restart();
}

const cardState = async (c) => (await stand.api('card_status', { order_id: c.order, visitor_token: c.visitor })).json.state;

test('login: a wrong PIN is refused, the limit holds for the right one too, the right PIN opens the console', async () => {
  await page.goto(consoleUrl());
  await page.locator('#v-login').waitFor({ state: 'visible' });
  await shot('login');
  assert.equal(await page.locator('#nav').isVisible(), false, 'nothing of the console before the login');
  for (let i = 0; i < 5; i++) {
    await page.locator('#login-pin').fill('0000000');
    await page.locator('#login-go').click();
    await until(async () => (await page.locator('#login-error').textContent()) === 'PIN falsch.' &&
      await page.locator('#login-error').isVisible(), { what: `refusal ${i + 1}` });
    await page.evaluate(() => { document.getElementById('login-error').hidden = true; });
  }
  await page.locator('#login-pin').fill(stand.demo.pin);
  await page.locator('#login-go').click();
  await until(async () => (await page.locator('#login-error').textContent())?.startsWith('Zu viele Anmeldeversuche'),
    { what: 'the rate limit' });
  // One set of counters with the app's login.
  assert.equal((await stand.api('login', { pin: stand.demo.pin })).status, 429);

  await stand.advance(15 * 60 * 1000 + 1000);
  await login();
  await page.locator('#v-geraete').waitFor({ state: 'visible' });
  assert.match(await page.locator('#devices').textContent(), /Fotoautomat 1/);
  assert.equal(await page.evaluate(() => document.cookie.includes('zelvo_console')), false, 'HttpOnly');
  assertClean();
});

test('the address typed without its slash opens the console', async () => {
  const res = await fetch(`${stand.apiBase}console`, { redirect: 'manual' });
  assert.equal(res.status, 301);
  assert.equal(new URL(res.headers.get('location'), res.url).href, consoleUrl());
  // The page's own files are found from where the browser ends up.
  await page.goto(`${stand.apiBase}console`);
  await page.locator('#v-login').waitFor({ state: 'visible' });
  assert.equal(page.url(), consoleUrl());
  assert.equal(await page.locator('#login-go').evaluate((b) => getComputedStyle(b).borderRadius !== '0px'), true,
    'styled by the gallery\'s sheet');
  assertClean();
});

test('Geräte: the new token is shown once, scans to itself, works for the robot and stops when revoked', async () => {
  await login();
  await go('geraete');
  const token = await addDevice('robot', 'Automat Süd');
  assert.match(token, /^[A-Za-z0-9]{24}$/);
  assert.equal(await lines(page.locator('#new-token-text')), 1, 'not broken in two to type');
  await shot('geraete-token');
  assert.equal(await decodeQr(page.locator('#new-token-qr')), token);
  assert.equal(await robotCall('robot_status', token), 200, 'the robot setup accepts it');
  assert.equal(await robotPoll(token), 200, 'the robot kiosk polls with it');
  assert.equal(await displayPoll(token), 403, 'a robot\'s token is no display\'s');
  await page.getByRole('button', { name: 'Fertig' }).click();
  assert.equal((await page.content()).includes(token), false, 'gone from the page once typed in');

  // An output device's token is the display's, and only the display's.
  const screen = await addDevice('display', 'Bildschirm Nord');
  assert.equal(await decodeQr(page.locator('#new-token-qr')), screen);
  assert.equal(await displayPoll(screen), 200);
  assert.equal(await robotCall('robot_status', screen), 403);
  assert.match(await page.locator('#devices li', { hasText: 'Bildschirm Nord' }).textContent(), /Ausgabe-Gerät/);

  await page.getByRole('button', { name: 'Fertig' }).click();
  await page.reload();
  await page.locator('#v-geraete').waitFor({ state: 'visible' });
  const row = page.locator('#devices li', { hasText: 'Automat Süd' });
  await row.waitFor();
  for (const t of [token, screen]) assert.equal((await page.content()).includes(t), false, 'shown once only');
  assert.match(await row.textContent(), /zuletzt gesehen/);

  // The shutter: the demo's robot shoots by itself; a new one is left to
  // its kiosk until chosen here, and the choice reaches the robot's poll.
  const demoRow = page.locator('#devices li', { hasText: 'Fotoautomat 1' });
  assert.equal(await demoRow.getByLabel('Auslöser:').inputValue(), 'auto');
  assert.equal((await robotPollAnswer(stand.demo.robot_token)).shutter, 'auto');
  const choice = row.getByLabel('Auslöser:');
  assert.equal(await choice.inputValue(), '');
  assert.equal('shutter' in await robotPollAnswer(token), false);
  await shot('geraete-ausloeser');
  await choice.selectOption({ label: 'von Hand' });
  await until(async () => /Auslöser von Hand/.test(await page.locator('#flash').textContent()), { what: 'shutter set' });
  assert.equal((await robotPollAnswer(token)).shutter, 'manual');
  await row.getByLabel('Auslöser:').selectOption({ label: 'automatisch' });
  await until(async () => (await robotPollAnswer(token)).shutter === 'auto', { what: 'shutter auto' });

  await row.getByRole('button', { name: 'Sperren' }).click();
  await confirm();
  await until(async () => /gesperrt/.test(await row.textContent()), { what: 'revoked' });
  assert.equal(await robotPoll(token), 403);
  assert.equal(await robotPoll(stand.demo.robot_token), 200, 'the other robot goes on');
  assertClean();
});

test('Fotografen: the poster shows the invite as text and QR, the phone registers, shows its upload, is blocked', async () => {
  await login();
  await go('fotografen');
  await page.getByRole('button', { name: 'Einladung erstellen' }).click();
  await page.locator('#v-poster').waitFor({ state: 'visible' });
  const token = (await page.locator('#poster-token').textContent()).trim();
  assert.equal(await lines(page.locator('#poster-token')), 1);
  await shot('poster');
  assert.equal(await decodeQr(page.locator('#poster-qr')), token);
  // What the printer gets, from the browser's own print command as from
  // the button: the poster alone, black on white.
  await page.emulateMedia({ media: 'print' });
  const printed = () => page.evaluate(() => {
    const shown = (id) => document.getElementById(id).getClientRects().length > 0;
    return { nav: shown('nav'), button: shown('poster-print'), qr: shown('poster-qr'), token: shown('poster-token'),
      ground: getComputedStyle(document.body).backgroundColor, text: getComputedStyle(document.getElementById('poster-token')).color };
  });
  const poster = { nav: false, button: false, qr: true, token: true, ground: 'rgb(255, 255, 255)', text: 'rgb(0, 0, 0)' };
  assert.deepEqual(await printed(), poster, 'the printed page is the poster alone');
  await page.emulateMedia({ media: 'screen' });
  await page.evaluate(() => { window.print = () => { window.printCalls = (window.printCalls ?? 0) + 1; }; });
  await page.getByRole('button', { name: 'Aushang drucken' }).click();
  assert.equal(await page.evaluate(() => window.printCalls), 1);
  assert.equal(await page.locator('#nav').isVisible(), true, 'the console is back after printing');

  const reg = await stand.api('register_photographer', { reg_token: token, name: 'Handy Lena' });
  assert.equal(reg.status, 200, JSON.stringify(reg.json));
  const phone = reg.json.device_token;
  const form = new FormData();
  form.append('photo', new Blob([await jpeg(2)], { type: 'image/jpeg' }), 'a.jpg');
  const up = await fetch(`${stand.apiBase}api.php?action=upload_photo`,
    { method: 'POST', headers: { 'X-Device-Token': phone }, body: form });
  assert.equal(up.status, 200);

  await page.getByRole('button', { name: 'Schließen' }).click();
  const row = page.locator('#phones li', { hasText: 'Handy Lena' });
  await row.waitFor();
  assert.match(await row.textContent(), /letztes Foto/);
  await row.getByRole('button', { name: 'Sperren' }).click();
  await confirm();
  await until(async () => /gesperrt/.test(await row.textContent()), { what: 'blocked' });
  const status = await stand.api('photographer_status', {}, { 'X-Device-Token': phone });
  assert.equal(status.status, 403);
  assertClean();
});

test('Runden and Anfragen: the current round\'s photos deleted, a new round, and a visitor\'s request extended with „Freischalten“', async () => {
  const unwanted = await stand.robotUpload(await jpeg(3));
  await login();
  await go('runden');
  assert.match(await page.locator('#current-round').textContent(), /: 1 Foto,/);
  // One question with the count; "Abbrechen" keeps the photo.
  await page.getByRole('button', { name: 'Fotos der aktuellen Runde löschen' }).click();
  assert.equal(await page.locator('#confirm-title').textContent(), 'Das Foto der aktuellen Runde endgültig löschen?');
  await page.getByRole('button', { name: 'Abbrechen' }).click();
  assert.equal((await stand.photoIds()).includes(unwanted), true);
  const second = await stand.robotUpload(await jpeg(4));
  await page.reload();
  await until(async () => /: 2 Fotos/.test(await page.locator('#current-round').textContent()), { what: 'two photos' });
  await page.getByRole('button', { name: 'Fotos der aktuellen Runde löschen' }).click();
  assert.equal(await page.locator('#confirm-title').textContent(), 'Alle 2 Fotos der aktuellen Runde endgültig löschen?');
  await shot('runden-loeschen');
  await confirm();
  await until(async () => /^2 Fotos gelöscht/.test(await page.locator('#flash').textContent()), { what: 'photos deleted' });
  assert.equal((await stand.photoIds()).includes(unwanted), false);
  // The rounds are reloaded after the notice.
  await until(async () => /: 0 Fotos/.test(await page.locator('#current-round').textContent()), { what: 'reloaded' });
  // The mistake undone from the console, without a shell.
  await page.locator('#restore-box').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#restore-text').textContent(), '2 gelöschte Fotos lassen sich noch wiederherstellen.');
  await shot('runden-wiederherstellen');
  await page.getByRole('button', { name: 'Gelöschte Fotos wiederherstellen' }).click();
  await until(async () => /^2 Fotos wiederhergestellt/.test(await page.locator('#flash').textContent()), { what: 'restored' });
  assert.deepEqual((await stand.photoIds()).filter((id) => id === unwanted || id === second).sort(), [unwanted, second].sort());
  // The list is reloaded after the notice: nothing left to restore.
  await page.locator('#restore-box').waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'Fotos der aktuellen Runde löschen' }).click();
  await confirm();
  await until(async () => /: 0 Fotos/.test(await page.locator('#current-round').textContent()), { what: 'deleted again' });

  const oldToken = stand.galleryToken;
  await page.getByRole('button', { name: 'Neue Runde' }).click();
  await until(async () => /archiviert/.test(await page.locator('#flash').textContent()), { what: 'next round' });
  await page.locator('#rounds li').first().waitFor();
  await shot('runden');

  await stand.advance(31 * 60 * 1000); // the archived gallery closes
  assert.equal((await stand.api('gallery_status', { token: oldToken })).json.state, 'old');
  const asked = await stand.api('submit_unlock', { token: oldToken, name: 'Mara', contact: '0170 123', message: 'Bitte!' });
  assert.equal(asked.status, 200, JSON.stringify(asked.json));

  await login(); // half an hour idle has ended the first session
  await go('anfragen');
  const row = page.locator('#requests li', { hasText: 'Mara' });
  await row.waitFor();
  await shot('anfragen');
  await row.getByRole('button', { name: 'Freischalten' }).click();
  await page.locator('#no-requests').waitFor({ state: 'visible' });
  const reopened = (await stand.api('gallery_status', { token: oldToken })).json;
  assert.equal(reopened.state, 'current');
  assert.ok(reopened.grace_seconds_left > 0);
  assertClean();
});

test('Postkarten: cash marks a card paid, the PDF opens, a camt statement pays another', async () => {
  await withoutAutoPay();
  const cash = await orderedCard();
  const bank = await orderedCard();
  await login();
  await go('postkarten');
  const cashRow = page.locator(`#orders li[data-id="${cash.order}"]`);
  assert.equal(await cashRow.locator('.state').textContent(), 'bestellt');
  // The demo stand runs in test mode, and the section says so.
  assert.equal(await page.locator('#cards-test').textContent(),
    'Testmodus: Bestellungen und Zahlungen sind nur zum Ausprobieren, es wird kein Geld eingezogen.');
  assert.equal(await page.locator('#cards-test').isVisible(), true);
  await shot('postkarten');
  await cashRow.getByRole('button', { name: 'als bezahlt markieren' }).click();
  await confirm();
  await until(async () => ['paid', 'sent'].includes(await cardState(cash)), { what: 'cash payment' });
  await until(async () => (await cardState(cash)) === 'sent', { what: 'printed' });
  // A second tap (another phone, a stale page) records no second payment.
  const staff = await directLogin();
  const again = await raw('console_card_paid', { method: 'POST', cookie: staff.cookie, csrf: staff.csrf, fields: { id: cash.order } });
  assert.equal(again.status, 409);
  assert.match(await stand.cli('cards', 'show', String(cash.order)), /payments: 1\n/);

  await page.reload();
  await page.locator('#v-postkarten').waitFor({ state: 'visible' });
  assert.equal(await cashRow.locator('.state').textContent(), 'verschickt');
  const href = await cashRow.getByRole('link', { name: 'PDF' }).getAttribute('href');
  const pdf = await page.evaluate(async (u) => {
    const r = await fetch(u);
    return { status: r.status, type: r.headers.get('content-type'), head: (await r.text()).slice(0, 5) };
  }, new URL(href, page.url()).href);
  assert.deepEqual(pdf, { status: 200, type: 'application/pdf', head: '%PDF-' });
  await cashRow.getByRole('button', { name: 'Erneut drucken' }).click();
  await until(async () => /erneut gedruckt/.test(await page.locator('#flash').textContent()), { what: 'reprint' });

  const cards = await page.evaluate(async () => (await (await fetch('../api.php?action=console_cards')).json()).orders);
  const ref = cards.find((o) => o.id === bank.order).reference;
  assert.ok(ref, 'an ordered card has its payment reference');
  const camt = path.join(stand.root, 'statement.xml');
  await writeFile(camt, `<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.054.001.08"><BkToCstmrDbtCdtNtfctn>
<GrpHdr><MsgId>N-1</MsgId></GrpHdr><Ntfctn><Id>N-1-1</Id>
<Ntry><NtryRef>E-1</NtryRef><Amt Ccy="EUR">2.50</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts><Cd>BOOK</Cd></Sts>
<BookgDt><Dt>2026-12-20</Dt></BookgDt><NtryDtls><TxDtls><RmtInf><Strd><CdtrRefInf><Ref>${ref}</Ref></CdtrRefInf></Strd></RmtInf></TxDtls></NtryDtls></Ntry>
</Ntfctn></BkToCstmrDbtCdtNtfctn></Document>
`);
  await page.locator('#camt-file').setInputFiles(camt);
  await page.getByRole('button', { name: 'Einlesen' }).click();
  await page.locator('#camt-result li', { hasText: 'bezahlt' }).waitFor();
  await until(async () => ['paid', 'sent'].includes(await cardState(bank)), { what: 'bank payment' });

  // The visitor's bank sends it back: the card says so.
  const back = path.join(stand.root, 'return.xml');
  await writeFile(back, `<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt>
<GrpHdr><MsgId>S-2</MsgId></GrpHdr><Stmt><Id>S-2-1</Id><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>
<Ntry><Amt Ccy="EUR">2.50</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2026-12-22</Dt></BookgDt>
<AcctSvcrRef>NONREF</AcctSvcrRef><NtryDtls><TxDtls><RmtInf><Ustrd>RUECKUEBERWEISUNG ${ref}</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>
</Stmt></BkToCstmrStmt></Document>
`);
  await page.locator('#camt-file').setInputFiles(back);
  await page.getByRole('button', { name: 'Einlesen' }).click();
  await page.locator('#camt-result li', { hasText: 'zurückgebucht' }).waitFor();
  await page.locator(`#orders li[data-id="${bank.order}"]`, { hasText: 'zurückgebucht' }).waitFor();

  // A file that is no statement: the reason, not a generic refusal.
  const notCamt = path.join(stand.root, 'not-camt.xml');
  await writeFile(notCamt, '<?xml version="1.0"?><Document xmlns="urn:iso:std:iso:20022:tech:xsd:pain.001.001.03"/>');
  await page.locator('#camt-file').setInputFiles(notCamt);
  await page.getByRole('button', { name: 'Einlesen' }).click();
  await until(async () => /kein Kontoauszug im Format camt\.053 oder camt\.054/.test(await page.locator('#flash').textContent()),
    { what: 'the refusal reason' });

  // Strangers' transfers come in pages of 50.
  const many = path.join(stand.root, 'many.xml');
  const entries = Array.from({ length: 60 }, (_, i) => `<Ntry><Amt Ccy="EUR">1.${String(i).padStart(2, '0')}</Amt>
<CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2026-12-23</Dt></BookgDt><AcctSvcrRef>NONREF</AcctSvcrRef>
<NtryDtls><TxDtls><RmtInf><Ustrd>Miete ${i}</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>`).join('\n');
  await writeFile(many, `<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt>
<GrpHdr><MsgId>S-3</MsgId></GrpHdr><Stmt><Id>S-3-1</Id><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>
${entries}
</Stmt></BkToCstmrStmt></Document>
`);
  await page.locator('#camt-file').setInputFiles(many);
  await page.getByRole('button', { name: 'Einlesen' }).click();
  await until(async () => (await page.locator('#unmatched li').count()) === 50, { what: 'the first page' });
  assert.equal(await page.locator('#unmatched-count').textContent(), '(60)');
  assert.match(await page.locator('#unmatched li').first().textContent(), /1,59 €/);
  // The list's head, where the stand looks (the whole page is 60 statement lines long).
  await page.locator('#unmatched-count').scrollIntoViewIfNeeded();
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'console-postkarten-unmatched.png') });
  await page.getByRole('button', { name: 'Weitere laden' }).click();
  await until(async () => (await page.locator('#unmatched li').count()) === 60, { what: 'the second page' });
  assert.equal(await page.locator('#unmatched-more').isHidden(), true);
  const ids = await page.locator('#unmatched li').evaluateAll((els) => els.map((e) => e.dataset.id));
  assert.equal(new Set(ids).size, 60, 'no payment twice, none left out');
  assertClean();
});

// CUPS's own printer simulator as the stand's card printer (see
// testing/printer), on a free loopback port.
async function cardPrinter() {
  const port = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
  const dir = await mkdtemp(path.join(os.tmpdir(), 'zelvo-printer-'));
  const proc = spawn(path.resolve(here, '../../../testing/printer/run-card-printer.sh'), [String(port), dir],
    { stdio: 'ignore', detached: true });
  await until(() => new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); }).on('error', () => resolve(false));
  }), { what: 'the card printer' });
  return {
    uri: `ipp://localhost:${port}/ipp/print`,
    hold: (reason) => writeFile(path.join(dir, 'hold'), reason),
    release: () => rm(path.join(dir, 'hold'), { force: true }),
    stop: async () => { process.kill(-proc.pid, 'SIGTERM'); await rm(dir, { recursive: true, force: true }); },
  };
}

test('Postkarten: the printer\'s state and each card\'s print state; "sent" once the card came out', async () => {
  const printer = await cardPrinter();
  try {
    await printer.hold('media-empty');
    const file = path.join(stand.dir, 'zelvo.toml');
    const text = await readFile(file, 'utf8');
    await writeFile(file, text.replace('auto_pay_seconds = 5', 'auto_pay_seconds = 0')
      .replace('[cards]\n', `[cards]\nprinter = "${printer.uri}"\n`));
    await stand.restart();
    const card = await orderedCard();
    await login();
    await go('postkarten');
    const row = page.locator(`#orders li[data-id="${card.order}"]`);
    await row.getByRole('button', { name: 'als bezahlt markieren' }).click();
    await confirm();
    await until(async () => /Drucker: kein Papier/.test(await row.textContent()), { what: 'the printer\'s reason on the card' });
    await page.reload();
    await page.locator('#v-postkarten').waitFor({ state: 'visible' });
    await until(async () => (await page.locator('#printer-state').textContent()) === 'Drucker: kein Papier',
      { what: 'the printer\'s state' });
    assert.equal(await row.locator('.state').textContent(), 'bezahlt');
    assert.equal(await row.getByRole('button', { name: 'Erneut drucken' }).count(), 0,
      'a card waiting at the printer is not sent to it twice');
    assert.equal(await cardState(card), 'paid', 'not sent while the printer has no cards');
    await shot('postkarten-drucker');
    await printer.release();
    await until(async () => (await cardState(card)) === 'sent', { what: 'printed', timeout: 15000 });
    await page.reload();
    await page.locator('#v-postkarten').waitFor({ state: 'visible' });
    await until(async () => /Gedruckt/.test(await row.textContent()), { what: 'printed on the page' });
    assert.equal(await page.locator('#printer-state').textContent(), 'Drucker: bereit');
    await row.getByRole('button', { name: 'Erneut drucken' }).waitFor();
    assertClean();
  } finally {
    await printer.stop();
  }
});

test('Einstellungen: Wi-Fi and price reach the display and the visitors at once and survive a restart; a new PIN logs out', async () => {
  await login();
  await go('einstellungen');
  await shot('einstellungen');
  await page.locator('#set-price').fill('3,00001');
  await page.getByRole('button', { name: 'Speichern' }).click();
  await until(async () => /höchstens zwei Nachkommastellen/.test(await page.locator('#flash').textContent()), { what: 'refused price' });

  await page.locator('#set-ssid').fill('Markt-WLAN');
  await page.locator('#set-password').fill('glühwein2026');
  await page.locator('#set-price').fill('3,20');
  await page.getByRole('button', { name: 'Speichern' }).click();
  await until(async () => (await page.locator('#flash').textContent()) === 'Gespeichert.', { what: 'saved' });
  const seen = async () => {
    const d = await stand.api('display_status', { token: stand.demo.display_token });
    const c = await stand.api('card_config');
    return { wifi: d.json.wifi, price: c.json.price };
  };
  const expected = { wifi: { ssid: 'Markt-WLAN', password: 'glühwein2026' }, price: 3.2 };
  assert.deepEqual(await seen(), expected, 'the display\'s next poll');
  await stand.restart();
  assert.deepEqual(await seen(), expected, 'after a restart');

  // PIN change: the old PIN is required; then every session is gone.
  const other = await directLogin();
  const app = (await stand.api('login', { pin: stand.demo.pin })).json.admin_token;
  await page.goto(consoleUrl('#/einstellungen'));
  await page.locator('#v-einstellungen').waitFor({ state: 'visible' });
  // Asked twice, digits only; the page says what is wrong before anyone is logged out.
  assert.deepEqual(await page.locator('#pin-form input').evaluateAll((l) => l.map((i) => i.inputMode)), ['numeric', 'numeric', 'numeric']);
  await page.locator('#pin-old').fill(stand.demo.pin);
  for (const [fresh, again, why] of [
    ['2468135', '2468137', 'Die beiden neuen PINs stimmen nicht überein.'],
    ['24ab', '24ab', 'Die neue PIN braucht 4 bis 12 Ziffern.'],
    ['123', '123', 'Die neue PIN braucht 4 bis 12 Ziffern.'],
  ]) {
    await page.locator('#pin-new').fill(fresh);
    await page.locator('#pin-repeat').fill(again);
    await page.getByRole('button', { name: 'PIN ändern' }).click();
    assert.equal(await page.locator('#pin-error').textContent(), why);
  }
  await shot('pin-mismatch');
  assert.equal((await raw('console_devices', { cookie: other.cookie })).status, 200, 'nobody logged out yet');
  await page.locator('#pin-old').fill('0000');
  await page.locator('#pin-new').fill('24681357');
  await page.locator('#pin-repeat').fill('24681357');
  await page.getByRole('button', { name: 'PIN ändern' }).click();
  await until(async () => (await page.locator('#flash').textContent()) === 'PIN falsch.', { what: 'old PIN refused' });
  assert.equal(await page.locator('#pin-error').isVisible(), false);
  await page.locator('#pin-old').fill(stand.demo.pin);
  await page.getByRole('button', { name: 'PIN ändern' }).click();
  await page.locator('#v-login').waitFor({ state: 'visible' });
  assert.equal((await raw('console_devices', { cookie: other.cookie })).status, 401, 'another console session');
  assert.equal((await stand.api('admin_requests', {}, { 'X-Admin-Token': app })).status, 403, 'the app\'s admin');
  await login('24681357');
  assertClean();
});

test('Geräte on a phone: the new one-time token is brought into view and focused; a robot that only uploads is seen', async () => {
  await stand.robotUpload(await jpeg(4));
  await login();
  await go('geraete');
  const robot = page.locator('#devices li').first();
  assert.match(await robot.textContent(), /Fotoautomat.*zuletzt gesehen/);
  await page.locator('#device-name').fill('Automat West');
  await page.locator('#device-name').press('Enter');
  await page.locator('#new-token').waitFor({ state: 'visible' });
  await until(() => page.evaluate(() => document.activeElement?.id === 'new-token'), { what: 'the token box focused' });
  const box = await page.evaluate(() => {
    const r = document.getElementById('new-token-text').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, screen: innerHeight, label: document.activeElement.getAttribute('aria-labelledby') };
  });
  assert.ok(box.top >= 0 && box.bottom <= box.screen, JSON.stringify(box));
  assert.equal(await page.locator(`#${box.label}`).textContent(), 'Neues Gerät: einmaliger Token');
  await page.screenshot({ path: path.join(SHOTS, 'console-geraete-token-phone.png') });
  assertClean();
});

test('an expired session says so and keeps the typed price for after the login', async () => {
  await login();
  await go('einstellungen');
  await page.locator('#set-price').fill('4,50');
  await page.locator('#set-ssid').fill('Markt-Süd');
  await stand.advance(31 * 60 * 1000); // half an hour idle ends a session
  await page.getByRole('button', { name: 'Speichern' }).click();
  await page.locator('#v-login').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#login-error').textContent(), 'Die Sitzung ist abgelaufen – bitte neu anmelden.');
  await shot('session-expired');
  await page.locator('#login-pin').fill(stand.demo.pin);
  await page.locator('#login-go').click();
  await page.locator('#v-einstellungen').waitFor({ state: 'visible' });
  await until(async () => /noch einmal speichern/.test(await page.locator('#flash').textContent()), { what: 'the kept input named' });
  assert.equal(await page.locator('#set-price').inputValue(), '4,50');
  assert.equal(await page.locator('#set-ssid').inputValue(), 'Markt-Süd');
  assert.equal((await stand.api('card_config')).json.price !== 4.5, true, 'not saved behind the admin\'s back');
  await page.getByRole('button', { name: 'Speichern' }).click();
  await until(async () => (await page.locator('#flash').textContent()) === 'Gespeichert.', { what: 'saved' });
  assert.equal((await stand.api('card_config')).json.price, 4.5);
  assertClean();
});

test('security: every action is refused without a session, with a bad CSRF token, from a foreign origin, after logout or idling', async () => {
  const s = await directLogin();
  assert.match(s.setCookie, /; HttpOnly/);
  assert.match(s.setCookie, /; SameSite=Strict/);
  assert.doesNotMatch(s.setCookie, /Secure/, 'plain HTTP on loopback');
  const gets = ['console_session', 'console_devices', 'console_rounds', 'console_requests', 'console_cards',
    'console_settings', 'console_card_pdf'];
  const posts = {
    console_device_add: { kind: 'robot', name: 'Fremd' }, console_device_revoke: { id: '1' },
    console_invite: {}, console_photographer_block: { id: '1' }, console_round_next: {},
    console_round_delete: { id: '0' }, console_round_extend: { id: '1' }, console_card_paid: { id: '1' },
    console_card_reprint: { id: '1' }, console_settings_save: { wifi_ssid: 'Fremd' },
    console_pin: { old_pin: stand.demo.pin, new_pin: '99999999' }, console_logout: {}, console_camt: {},
  };
  const before = await raw('console_devices', { cookie: s.cookie });
  for (const a of gets) assert.equal((await raw(a)).status, 401, `${a} without a session`);
  for (const [a, fields] of Object.entries(posts)) {
    const cases = {
      'no session': { csrf: s.csrf },
      'no CSRF token': { cookie: s.cookie },
      'a wrong CSRF token': { cookie: s.cookie, csrf: s.csrf.replace(/.$/, (c) => (c === '0' ? '1' : '0')) },
      'a foreign origin': { cookie: s.cookie, csrf: s.csrf, from: 'http://evil.example' },
      'no origin': { cookie: s.cookie, csrf: s.csrf, from: null },
    };
    for (const [why, opts] of Object.entries(cases)) {
      const r = await raw(a, { method: 'POST', fields, ...opts });
      assert.ok([401, 403].includes(r.status), `${a} with ${why}: ${r.status}`);
    }
  }
  const after = await raw('console_devices', { cookie: s.cookie });
  assert.deepEqual(after.json.devices, before.json.devices, 'nothing was added or revoked');
  assert.equal((await raw('console_settings', { cookie: s.cookie })).json.wifi_ssid, stand.demo.wifi.ssid);
  assert.equal((await raw('console_login', { method: 'POST', fields: { pin: stand.demo.pin }, from: 'http://evil.example' })).status, 403,
    'no login from a foreign page');

  // The same session works, then logs out and is dead.
  assert.equal((await raw('console_invite', { method: 'POST', cookie: s.cookie, csrf: s.csrf })).status, 200);
  assert.equal((await raw('console_logout', { method: 'POST', cookie: s.cookie, csrf: s.csrf })).status, 200);
  for (const a of gets) assert.equal((await raw(a, { cookie: s.cookie })).status, 401, `${a} after logout`);
  for (const [a, fields] of Object.entries(posts))
    assert.equal((await raw(a, { method: 'POST', cookie: s.cookie, csrf: s.csrf, fields })).status, 401, `${a} after logout`);

  // Idle: half an hour without a request ends a session.
  const idle = await directLogin();
  await stand.advance(29 * 60 * 1000);
  assert.equal((await raw('console_devices', { cookie: idle.cookie })).status, 200);
  await stand.advance(29 * 60 * 1000);
  assert.equal((await raw('console_devices', { cookie: idle.cookie })).status, 200, 'each request restarts the idle time');
  await stand.advance(31 * 60 * 1000);
  assert.equal((await raw('console_devices', { cookie: idle.cookie })).status, 401);
});

test('security: Secure behind TLS, and the access log holds no token, PIN or postal address', async () => {
  const file = path.join(stand.dir, 'zelvo.toml');
  await writeFile(file, (await readFile(file, 'utf8')) + '\n[http]\ntrusted_proxies = ["127.0.0.1"]\n');
  await stand.restart();
  const tls = await raw('console_login', {
    method: 'POST', fields: { pin: stand.demo.pin }, from: `https://127.0.0.1:${stand.port}`,
    headers: { 'X-Forwarded-Proto': 'https' },
  });
  assert.equal(tls.status, 200);
  assert.match(tls.cookies.find((c) => c.startsWith('zelvo_console=')), /; Secure/);

  const card = await orderedCard();
  await login();
  await go('geraete');
  await page.locator('#device-name').fill('Log-Test');
  await page.getByRole('button', { name: 'Gerät hinzufügen' }).click();
  await page.locator('#new-token').waitFor({ state: 'visible' });
  const token = (await page.locator('#new-token-text').textContent()).trim();
  await go('fotografen');
  await page.getByRole('button', { name: 'Einladung erstellen' }).click();
  await page.locator('#v-poster').waitFor({ state: 'visible' });
  const invite = (await page.locator('#poster-token').textContent()).trim();
  // The secrets also travel to the server the ways the devices send them.
  assert.equal(await robotCall('robot_status', token), 200);
  const reg = await stand.api('register_photographer', { reg_token: invite, name: 'Handy Log' });
  assert.equal(reg.status, 200, JSON.stringify(reg.json));
  const phone = reg.json.device_token;
  assert.equal((await stand.api('photographer_status', {}, { 'X-Device-Token': phone })).status, 200);
  await go('postkarten');
  await page.locator(`#orders li[data-id="${card.order}"]`).waitFor();
  const session = (await ctx.cookies()).find((c) => c.name === 'zelvo_console').value;

  const log = stand.stderr();
  assert.match(log, /console_device_add 200/, 'the log is there');
  for (const secret of [stand.demo.pin, token, invite, phone, session, 'Lindenstraße', 'Hildegard', card.visitor]) {
    assert.ok(secret.length >= 6, 'a secret to look for');
    assert.equal(log.includes(secret), false, `${secret} in the access log`);
  }
});
