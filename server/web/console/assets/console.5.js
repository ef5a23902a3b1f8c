// The stand's console: one page, a section per hash route. Everything it
// shows comes from api.php's console_* actions; the session is an HttpOnly
// cookie, and every changing request carries the session's CSRF token.
const API = '../api.php';
const $ = (id) => document.getElementById(id);
const VIEWS = ['geraete', 'fotografen', 'runden', 'anfragen', 'postkarten', 'einstellungen'];
const STATES = { open: 'offen', ordered: 'bestellt', paid: 'bezahlt', sent: 'verschickt' };
const KINDS = { robot: 'Fotoautomat', display: 'Ausgabe-Gerät' };

let csrf = null;
let cardsEnabled = false;

class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

async function call(action, { params = {}, form = null, body = null } = {}) {
  const q = new URLSearchParams({ action, ...params });
  const init = { credentials: 'same-origin', cache: 'no-store' };
  if (form || body) {
    init.method = 'POST';
    init.headers = csrf ? { 'X-CSRF-Token': csrf } : {};
    init.body = body || new URLSearchParams(form);
  }
  let res;
  try {
    res = await fetch(`${API}?${q}`, init);
  } catch {
    throw new ApiError(0, 'Der Stand ist nicht erreichbar.');
  }
  const json = await res.json().catch(() => ({}));
  if (res.status === 401) {
    // A session that ran out under the admin's hands: said so, and what was
    // typed into the open section waits for the next login.
    if (csrf) {
      keepInput();
      showLogin(json.error || 'Die Sitzung ist abgelaufen – bitte neu anmelden.');
    } else {
      showLogin();
    }
    throw new ApiError(401, json.error || 'Nicht angemeldet.');
  }
  if (!res.ok) throw new ApiError(res.status, json.error || `Fehler ${res.status}`);
  return json;
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function photos(n) {
  return n === 1 ? '1 Foto' : `${n} Fotos`;
}

function when(seconds) {
  if (seconds === null || seconds === undefined) return '–';
  return new Date(seconds * 1000).toLocaleString('de-DE', { dateStyle: 'short', timeStyle: 'short' });
}

function flash(text, error = false) {
  const f = $('flash');
  f.textContent = text;
  f.classList.toggle('error', error);
  f.hidden = !text;
}

// Runs an action from a button; the answer's German sentence on failure.
async function act(fn) {
  try {
    flash('');
    return await fn();
  } catch (e) {
    if (e.status !== 401) flash(e.message, true);
    return undefined;
  }
}

const SVG = 'http://www.w3.org/2000/svg';
function drawQr(box, qr) {
  box.replaceChildren();
  if (!qr) return;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${qr.size} ${qr.size}`);
  svg.setAttribute('shape-rendering', 'crispEdges');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', 'QR-Code');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', qr.d);
  path.setAttribute('fill', '#000');
  svg.append(path);
  box.append(svg);
}

function confirmAsk(title, text, okLabel) {
  const d = $('confirm');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel;
  d.returnValue = 'cancel';
  d.showModal();
  return new Promise((resolve) => d.addEventListener('close', () => resolve(d.returnValue === 'ok'), { once: true }));
}

function showOnly(id) {
  for (const s of document.querySelectorAll('main > section')) s.hidden = s.id !== id;
}

function showLogin(why = '') {
  csrf = null;
  $('nav').hidden = true;
  clearTimeout(cardsRefresh);
  showOnly('v-login');
  $('login-error').textContent = why;
  $('login-error').hidden = !why;
  $('login-pin').focus();
}

// Typed values of the section open when the session ended; PINs and files
// are not kept.
let keptInput = null;
function keepInput() {
  const section = [...document.querySelectorAll('main > section')].find((x) => !x.hidden && x.id !== 'v-login');
  if (!section) return;
  const fields = {};
  for (const f of section.querySelectorAll('input, select, textarea')) {
    if (f.id && f.type !== 'password' && f.type !== 'file') fields[f.id] = f.value;
  }
  keptInput = { section: section.id, fields };
}

// After the section loaded afresh: the kept values back in, and a word if
// any of them was not saved yet.
function restoreInput() {
  const kept = keptInput;
  keptInput = null;
  if (!kept || $(kept.section)?.hidden) return;
  let changed = false;
  for (const [id, value] of Object.entries(kept.fields)) {
    const f = $(id);
    if (f && f.value !== value) {
      f.value = value;
      changed = true;
    }
  }
  if (changed) flash('Deine Eingaben sind noch da – bitte noch einmal speichern.');
}

// --- Geräte -------------------------------------------------------------
async function loadDevices() {
  const d = await call('console_devices');
  $('devices').replaceChildren(...d.devices.map((dev) => el('li', { 'data-id': dev.id },
    el('span', { class: 'grow' }, el('strong', {}, dev.name), ' · ', KINDS[dev.kind] || dev.kind,
      el('br'), el('span', { class: 'secondary' },
        dev.last_seen ? `zuletzt gesehen ${when(dev.last_seen)}` : 'seit dem Start nicht gesehen')),
    dev.kind === 'robot' && dev.active ? shutterChoice(dev) : null,
    el('span', { class: 'state' }, dev.active ? 'aktiv' : 'gesperrt'),
    dev.active ? el('button', { type: 'button', class: 'destructive', on: { click: () => revokeDevice(dev) } }, 'Sperren') : null)));
  if (!d.devices.length) $('devices').append(el('li', { class: 'secondary' }, 'Noch keine Geräte.'));
  return d;
}

// A robot's shutter: at 0 by itself, or pressed by someone at the kiosk.
// Until the staff choose, the kiosk's own setting holds.
const SHUTTERS = [['auto', 'automatisch'], ['manual', 'von Hand']];
function shutterChoice(dev) {
  const id = `shutter-${dev.id}`;
  const select = el('select', { id, name: 'shutter', on: { change: () => setShutter(dev, select.value) } },
    ...(dev.shutter ? [] : [el('option', { value: '' }, 'wie am Gerät eingestellt')]),
    ...SHUTTERS.map(([value, label]) => el('option', { value }, label)));
  select.value = dev.shutter || '';
  return el('span', { class: 'shutter' }, el('label', { for: id }, 'Auslöser:'), ' ', select);
}

async function setShutter(dev, shutter) {
  await act(async () => {
    await call('console_device_shutter', { form: { id: dev.id, shutter } });
    flash(`„${dev.name}“: Auslöser ${shutter === 'auto' ? 'automatisch' : 'von Hand'}.`);
    await loadDevices();
  });
}

async function revokeDevice(dev) {
  if (!await confirmAsk(`„${dev.name}“ sperren?`, 'Das Gerät kann sich danach nicht mehr anmelden. Das lässt sich nicht rückgängig machen.', 'Sperren')) return;
  await act(async () => { await call('console_device_revoke', { form: { id: dev.id } }); await loadDevices(); });
}

$('device-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act(async () => {
    const r = await call('console_device_add', { form: { kind: $('device-kind').value, name: $('device-name').value } });
    $('new-token-text').textContent = r.token;
    drawQr($('new-token-qr'), r.qr);
    $('new-token').hidden = false;
    $('device-name').value = '';
    await loadDevices();
    // On a phone the box lands below the screen: brought up and focused, so
    // it is seen and read out.
    $('new-token').scrollIntoView({ block: 'start', behavior: 'instant' });
    $('new-token').focus({ preventScroll: true });
  });
});
$('new-token-done').addEventListener('click', () => {
  // Shown once: gone from the page as soon as it is typed in.
  $('new-token').hidden = true;
  $('new-token-text').textContent = '';
  $('new-token-qr').replaceChildren();
});

// --- Fotografen ---------------------------------------------------------
async function loadPhotographers() {
  const d = await call('console_devices');
  $('phones').replaceChildren(...d.photographers.map((p) => el('li', { 'data-id': p.id },
    el('span', { class: 'grow' }, el('strong', {}, p.name), el('br'),
      el('span', { class: 'secondary' }, p.last_upload ? `letztes Foto ${when(p.last_upload)}` : 'noch kein Foto')),
    el('span', { class: 'state' }, p.active ? 'aktiv' : 'gesperrt'),
    p.active ? el('button', { type: 'button', class: 'destructive', on: { click: () => blockPhone(p) } }, 'Sperren') : null)));
  if (!d.photographers.length) $('phones').append(el('li', { class: 'secondary' }, 'Noch keine Handys registriert.'));
  $('invites').replaceChildren(...d.invites.slice().reverse().map((i) => el('li', {},
    el('span', { class: 'grow' }, `Einladung ${i.id}: gültig bis ${when(i.expires_at)}`),
    el('span', { class: 'secondary' }, `${i.uses}× benutzt`))));
}

async function blockPhone(p) {
  if (!await confirmAsk(`„${p.name}“ sperren?`, 'Das Handy kann danach keine Fotos mehr hochladen.', 'Sperren')) return;
  await act(async () => { await call('console_photographer_block', { form: { id: p.id } }); await loadPhotographers(); });
}

$('invite').addEventListener('click', () => act(async () => {
  const r = await call('console_invite', { form: {} });
  $('poster-token').textContent = r.token;
  $('poster-until').textContent = `Gültig bis ${when(r.expires_at)}`;
  drawQr($('poster-qr'), r.qr);
  showOnly('v-poster');
}));
$('poster-print').addEventListener('click', () => window.print());
$('poster-close').addEventListener('click', () => {
  $('poster-token').textContent = '';
  $('poster-qr').replaceChildren();
  route();
});

// --- Runden und Anfragen ------------------------------------------------
async function loadRounds() {
  const d = await call('console_rounds');
  $('current-round').textContent = `Laufende Runde ${d.current.id}: ${photos(d.current.count)}, seit ${when(d.current.started_at)}`;
  $('rounds').replaceChildren(...d.groups.map((g) => el('li', { 'data-id': g.id },
    el('span', { class: 'grow' }, `Runde ${g.id}: ${photos(g.count)}`, el('br'),
      el('span', { class: 'secondary' }, g.deleted ? 'gelöscht'
        : g.seconds_left > 0 ? `Galerie offen, noch ${Math.ceil(g.seconds_left / 60)} min` : 'Galerie geschlossen')),
    g.deleted ? null : el('button', { type: 'button', class: 'gold', on: { click: () => extend(g.id) } }, 'Freischalten'),
    g.deleted ? null : el('button', { type: 'button', class: 'destructive', on: { click: () => deleteRound(g.id) } }, 'Löschen'))));
  if (!d.groups.length) $('rounds').append(el('li', { class: 'secondary' }, 'Noch keine archivierten Runden.'));
  currentCount = d.current.count;
  $('restore-box').hidden = !(d.held > 0);
  $('restore-text').textContent = d.held === 1 ? '1 gelöschtes Foto lässt sich noch wiederherstellen.'
    : `${d.held} gelöschte Fotos lassen sich noch wiederherstellen.`;
}
let currentCount = 0;

async function extend(id) {
  await act(async () => {
    await call('console_round_extend', { form: { id } });
    flash(`Runde ${id} ist freigeschaltet.`);
    await (location.hash === '#/anfragen' ? loadRequests() : loadRounds());
  });
}

async function deleteRound(id) {
  if (!await confirmAsk(`Runde ${id} löschen?`, 'Die Fotos dieser Runde werden endgültig gelöscht.', 'Löschen')) return;
  await act(async () => { await call('console_round_delete', { form: { id } }); await loadRounds(); });
}

$('round-next').addEventListener('click', () => act(async () => {
  const r = await call('console_round_next', { form: {} });
  flash(`Runde ${r.archived} archiviert, Runde ${r.round} läuft.`);
  await loadRounds();
}));
$('round-clear').addEventListener('click', async () => {
  const n = currentCount;
  if (!await confirmAsk(n === 1 ? 'Das Foto der aktuellen Runde endgültig löschen?' : `Alle ${n} Fotos der aktuellen Runde endgültig löschen?`,
    'Für Besucher und Ausgabe sind sie sofort weg. 24 Stunden lang lassen sie sich hier wiederherstellen.', 'Löschen')) return;
  await act(async () => {
    const r = await call('console_round_delete', { form: { id: 0 } });
    flash(`${photos(r.held)} gelöscht (24 Stunden lang wiederherstellbar).`);
    await loadRounds();
  });
});
$('round-restore').addEventListener('click', () => act(async () => {
  const r = await call('console_round_restore', { form: {} });
  flash(`${photos(r.restored)} wiederhergestellt.`);
  await loadRounds();
}));

async function loadRequests() {
  const d = await call('console_requests');
  $('no-requests').hidden = d.requests.length > 0;
  $('requests').replaceChildren(...d.requests.map((q) => el('li', { 'data-id': q.id },
    el('span', { class: 'grow' }, el('strong', {}, q.name), ` · ${q.contact}`, el('br'),
      el('span', { class: 'secondary' }, `Runde ${q.round}, ${when(q.created_at)}`),
      q.message ? el('br') : null, q.message || null),
    el('button', { type: 'button', class: 'gold', on: { click: () => extend(q.round) } }, 'Freischalten'))));
}

// --- Postkarten ---------------------------------------------------------
// While a paid card waits for the printer, the section asks again on its
// own, so an empty tray shows up (and goes away) without a reload.
let cardsRefresh = null;
async function loadCards() {
  clearTimeout(cardsRefresh);
  const d = await call('console_cards');
  if (d.printer !== null && d.orders.some((o) => o.state === 'paid')) {
    cardsRefresh = setTimeout(() => { if (!$('v-postkarten').hidden && csrf) act(loadCards); }, 3000);
  }
  $('cards-off').hidden = d.enabled;
  $('cards-test').hidden = !(d.enabled && d.test_mode);
  $('cards-on').hidden = !d.enabled;
  $('printer-state').hidden = d.printer === null;
  $('printer-state').textContent = d.printer === null ? '' : `Drucker: ${d.printer.replace(/^Drucker:? */, '')}`;
  $('printer-state').classList.toggle('red', d.printer !== null && d.printer !== 'bereit');
  $('orders').replaceChildren(...d.orders.map((o) => el('li', { 'data-id': o.id },
    el('span', { class: 'grow' }, `Karte ${o.id}`, o.price !== null ? ` · ${o.price.toFixed(2).replace('.', ',')} €` : '',
      el('br'), el('span', { class: 'secondary' }, o.reference ? `Referenz ${o.reference}` : `angelegt ${when(o.created_at)}`),
      o.print_state ? el('span', { class: o.state === 'paid' && o.print_error ? 'red' : 'secondary' }, ` · ${o.print_state}`)
        : o.print_error ? el('span', { class: 'red' }, ' · Drucken fehlgeschlagen') : null,
      o.returned ? el('span', { class: 'red' }, ' · zurückgebucht') : null),
    el('span', { class: 'state', 'data-state': o.state }, STATES[o.state] || o.state),
    o.state === 'ordered' ? el('button', { type: 'button', class: 'gold', on: { click: () => markPaid(o) } }, 'als bezahlt markieren') : null,
    o.state === 'sent' ? el('a', { class: 'gold', href: `${API}?action=console_card_pdf&id=${o.id}`, target: '_blank', rel: 'noopener' }, 'PDF') : null,
    // With a printer a paid card is on its way already; a second job would print it twice.
    o.state === 'sent' || (o.state === 'paid' && d.printer === null)
      ? el('button', { type: 'button', class: 'plain', on: { click: () => reprint(o) } }, 'Erneut drucken') : null)));
  if (!d.orders.length) $('orders').append(el('li', { class: 'secondary' }, 'Noch keine Bestellungen.'));
  $('unmatched').replaceChildren();
  showUnmatched(d);
}

const OUTCOMES = { returned: 'Rückbuchung', unknown_order: 'keine Bestellung' };

// Money no order claims comes in pages of 50, newest first.
function showUnmatched(d) {
  $('unmatched-count').textContent = d.unmatched_total ? `(${d.unmatched_total})` : '';
  $('unmatched').append(...d.unmatched.map((p) => el('li', { 'data-id': p.id },
    el('span', { class: 'grow' }, `${p.amount.toFixed(2).replace('.', ',')} € · ${p.method}`,
      p.reference ? ` · ${p.reference}` : ' · ohne Referenz', el('br'),
      el('span', { class: 'secondary' }, when(p.created_at))),
    el('span', { class: 'secondary' }, OUTCOMES[p.outcome] || p.outcome))));
  if (!d.unmatched_total) $('unmatched').append(el('li', { class: 'secondary' }, 'Keine.'));
  $('unmatched-more').hidden = d.unmatched_next === null;
  $('unmatched-more').dataset.before = d.unmatched_next ?? '';
}

$('unmatched-more').addEventListener('click', () => act(async () => {
  showUnmatched(await call('console_cards', { params: { unmatched_before: $('unmatched-more').dataset.before } }));
}));

async function markPaid(o) {
  if (!await confirmAsk(`Karte ${o.id} als bezahlt markieren?`, 'Nur wenn das Geld bar am Stand bezahlt wurde.', 'als bezahlt markieren')) return;
  await act(async () => { await call('console_card_paid', { form: { id: o.id } }); await loadCards(); });
}

async function reprint(o) {
  await act(async () => { await call('console_card_reprint', { form: { id: o.id } }); flash(`Karte ${o.id} wird erneut gedruckt.`); await loadCards(); });
}

$('camt-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const file = $('camt-file').files[0];
  if (!file) { flash('Bitte eine camt-Datei (XML) wählen.', true); return; }
  act(async () => {
    const body = new FormData();
    body.append('camt', file);
    const r = await call('console_camt', { body });
    $('camt-result').replaceChildren(...r.entries.map((e) => el('li', {},
      el('span', { class: 'grow' }, `${e.amount} ${e.currency}`, e.reference ? ` · ${e.reference}` : '',
        e.order_id ? ` · Karte ${e.order_id}` : ''),
      el('span', { class: e.paid ? 'green' : 'secondary' }, e.note))));
    if (r.entries_total > r.entries.length) $('camt-result').append(el('li', { class: 'secondary' }, `… und ${r.entries_total - r.entries.length} weitere Buchungen`));
    flash(`${r.entries_total} Buchungen gelesen, ${r.paid} Karten bezahlt.`);
    await loadCards();
  });
});

// --- Einstellungen ------------------------------------------------------
async function loadSettings() {
  const d = await call('console_settings');
  $('set-ssid').value = d.wifi_ssid;
  $('set-password').value = d.wifi_password;
  $('set-price').value = d.price.replace('.', ',');
}

$('settings-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act(async () => {
    await call('console_settings_save', { form: { wifi_ssid: $('set-ssid').value, wifi_password: $('set-password').value, price: $('set-price').value } });
    flash('Gespeichert.');
    await loadSettings();
  });
});

// What a PIN is, the same rule as the app's field and `zelvo-server pin set`.
const PIN_RULE = /^[0-9]{4,12}$/;
$('pin-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const error = $('pin-error');
  const fresh = $('pin-new').value;
  const why = !PIN_RULE.test(fresh) ? 'Die neue PIN braucht 4 bis 12 Ziffern.'
    : fresh !== $('pin-repeat').value ? 'Die beiden neuen PINs stimmen nicht überein.' : '';
  error.textContent = why;
  error.hidden = !why;
  if (why) {
    $(PIN_RULE.test(fresh) ? 'pin-repeat' : 'pin-new').focus();
    return;
  }
  act(async () => {
    await call('console_pin', { form: { old_pin: $('pin-old').value, new_pin: $('pin-new').value } });
    $('pin-old').value = '';
    $('pin-new').value = '';
    $('pin-repeat').value = '';
    showLogin();
    flash('PIN geändert – bitte mit der neuen PIN anmelden.');
  });
});

// --- Anmeldung und Wege -------------------------------------------------
$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  $('login-error').hidden = true;
  try {
    const r = await call('console_login', { form: { pin: $('login-pin').value } });
    csrf = r.csrf;
    $('login-pin').value = '';
    flash('');
    await enter();
    restoreInput();
  } catch (e) {
    $('login-error').textContent = e.message;
    $('login-error').hidden = false;
  }
});

$('logout').addEventListener('click', () => act(async () => {
  await call('console_logout', { form: {} });
  showLogin();
}));

const LOADERS = {
  geraete: loadDevices,
  fotografen: loadPhotographers,
  runden: loadRounds,
  anfragen: loadRequests,
  postkarten: loadCards,
  einstellungen: loadSettings,
};

async function route() {
  if (!csrf) return;
  const name = (location.hash.match(/^#\/([a-z]+)/) || [])[1];
  const view = VIEWS.includes(name) ? name : 'geraete';
  for (const a of document.querySelectorAll('#nav a')) a.classList.toggle('active', a.dataset.view === view);
  showOnly(`v-${view}`);
  await act(LOADERS[view]);
}

async function enter() {
  $('nav').hidden = false;
  await route();
}

window.addEventListener('hashchange', () => { flash(''); route(); });

(async () => {
  try {
    const s = await call('console_session');
    csrf = s.csrf;
    cardsEnabled = s.cards;
    document.body.dataset.cards = String(cardsEnabled);
    await enter();
  } catch (e) {
    if (e.status !== 401) { showLogin(); flash(e.message, true); }
  }
})();
