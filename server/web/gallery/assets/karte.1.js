// The postcard in the visitor's browser: text with the server's fit, the
// address, the order, the payment and the confirmation, as in the app. What
// was typed and the placed order are kept per order in localStorage, so a
// step back or a reopened link finds them again.
import { charCount } from './core.2.js';
import { $, call, showView } from './stand.1.js';

export const FONTS = [
  { key: 'architects_daughter', label: 'Architects Daughter', min: 12, max: 14 },
  { key: 'reenie_beanie', label: 'Reenie Beanie', min: 15, max: 17 },
  { key: 'special_elite', label: 'Special Elite', min: 11, max: 13 },
];
const FIT_DELAY_MS = 600;
const STATUS_MS = 4000;

const m = /\/k\/(\d+)\/([\p{L}\p{N}_-]+)/u.exec(location.hash);
const photoId = m ? Number(m[1]) : null;
const visitorToken = m ? m[2] : null;
const key = `zelvo.card.${photoId}.${visitorToken}`;

let s = {
  step: 'text', orderId: null, content: '', fontIndex: 0, fontSize: 13,
  name: '', street: '', zip: '', city: '', order: null, payTab: null,
};
let config = null;
let fit = null;
let fitTimer = 0;
let fitAbort = null;
let busy = false;
let checkoutId = null;

const graphemes = (t) => (typeof Intl.Segmenter === 'function'
  ? [...new Intl.Segmenter('de', { granularity: 'grapheme' }).segment(t)].length : charCount(t));

function save() {
  try { localStorage.setItem(key, JSON.stringify(s)); } catch { /* private mode: kept for this visit only */ }
}

function restore() {
  try {
    const kept = JSON.parse(localStorage.getItem(key) ?? 'null');
    if (kept && typeof kept === 'object') s = { ...s, ...kept };
  } catch { /* nothing kept */ }
}

export function priceText(price) {
  return `${(Number(price) || 0).toFixed(2)} €`;
}

function setStep(step) {
  s.step = step;
  // A sent card needs neither its address nor its text on this phone any more.
  if (step === 'sent') s = { ...s, content: '', name: '', street: '', zip: '', city: '', order: null };
  save();
  showView(`v-${step}`);
  for (const li of document.querySelectorAll('.steps li')) {
    if (li.dataset.step === step) li.setAttribute('aria-current', 'step');
    else li.removeAttribute('aria-current');
  }
  if (step === 'payment') showPayment();
}

// --- text ----------------------------------------------------------------------

function drawText() {
  const f = FONTS[s.fontIndex];
  const t = $('content');
  t.className = `card-preview f-${f.key}`;
  t.style.fontSize = `${s.fontSize * 1.4}px`; // set through the CSSOM, which the CSP allows
  $('char-count').textContent = `${graphemes(s.content)}/450`;
  $('size').textContent = `Schriftgröße: ${s.fontSize}`;
  const label = $('fit');
  if (!fit) { label.textContent = ''; label.className = ''; }
  else if (fit.fits) {
    label.textContent = fit.lines_used === 1 ? '✓ Passt (1 Zeile)' : `✓ Passt (${fit.lines_used} Zeilen)`;
    label.className = 'fit-ok';
  }
  else { label.textContent = '⚠ Zu lang'; label.className = 'fit-bad'; }
  for (const input of document.querySelectorAll('#fonts input')) input.checked = Number(input.value) === s.fontIndex;
  $('to-address').disabled = !(s.orderId && graphemes(s.content) >= 3 && fit?.fits === true);
}

// Only the last of a burst of changes is asked, 600 ms after it; an answer
// to an older question is dropped.
function scheduleFit() {
  clearTimeout(fitTimer);
  fitAbort?.abort();
  if (!s.orderId) return;
  const asked = { order_id: String(s.orderId), visitor_token: visitorToken, content: s.content,
    font_family: FONTS[s.fontIndex].key, font_size: String(s.fontSize) };
  fitTimer = setTimeout(async () => {
    const ctrl = new AbortController();
    fitAbort = ctrl;
    try {
      const a = await call('card_fit', asked, { signal: ctrl.signal });
      if (ctrl.signal.aborted) return;
      fit = a;
      if (a.fits === false && a.suggested_font_size > 0 && a.suggested_font_size !== Number(asked.font_size)) {
        s.fontSize = a.suggested_font_size;
        save();
      }
      drawText();
    } catch {
      // No message: the label keeps the last answer.
    }
  }, FIT_DELAY_MS);
}

function buildFonts() {
  const box = $('fonts');
  FONTS.forEach((f, i) => {
    const label = document.createElement('label');
    label.className = `f-${f.key}`;
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = 'font';
    input.value = String(i);
    input.addEventListener('change', () => {
      s.fontIndex = i;
      save();
      // Another font takes another room: the fit is asked again.
      fit = null;
      drawText();
      scheduleFit();
    });
    label.append(input, f.label);
    box.append(label);
  });
}

// --- address and order ------------------------------------------------------------

const addressFields = [['a-name', 'name'], ['a-street', 'street'], ['a-zip', 'zip'], ['a-city', 'city']];

function drawAddress() {
  const price = s.order?.price ?? config?.price ?? 0;
  $('order').textContent = `Karte bestellen (${priceText(price)})`;
  $('order').disabled = busy || graphemes(s.name) < 2 || graphemes(s.street) < 2 || graphemes(s.zip) !== 5 || graphemes(s.city) < 2;
}

async function placeOrder() {
  if (!s.orderId) return;
  busy = true;
  drawAddress();
  $('address-error').textContent = '';
  try {
    s.order = await call('card_order', {
      order_id: String(s.orderId), visitor_token: visitorToken, content: s.content, font_family: FONTS[s.fontIndex].key,
      font_size: String(s.fontSize), name: s.name, street: s.street, zip: s.zip, city: s.city,
    });
    s.payTab = null;
    setStep('payment');
    checkStatus();
  } catch (e) {
    $('address-error').textContent = e.message;
  } finally {
    busy = false;
    drawAddress();
  }
}

// --- payment --------------------------------------------------------------------

// The EPC payload's lines: BIC 4, name 5, IBAN 6, amount 7, reference 9.
export function epcFields(epc) {
  const l = String(epc ?? '').split(/\r?\n/);
  return { bic: l[4] ?? '', name: l[5] ?? '', iban: l[6] ?? '', amount: (l[7] ?? '').replace(/^EUR/, ''), reference: l[9] || l[10] || '' };
}

function qrModules(text) {
  const qr = window.qrcode(0, 'M');
  window.qrcode.stringToBytes = window.qrcode.stringToBytesFuncs['UTF-8'];
  qr.addData(text, 'Byte');
  qr.make();
  return qr;
}

function drawQr(box, text, label) {
  const qr = qrModules(text);
  const n = qr.getModuleCount();
  const q = 4;
  let d = '';
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c + q} ${r + q}h1v1h-1z`;
  const NS = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', `0 0 ${n + 2 * q} ${n + 2 * q}`);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', label);
  svg.setAttribute('shape-rendering', 'crispEdges');
  const path = document.createElementNS(NS, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', '#000');
  svg.append(path);
  box.replaceChildren(svg);
  return qr;
}

// A picture of the code for banking apps that read one from the photo library.
function qrPng(qr, scale = 8) {
  const n = qr.getModuleCount();
  const q = 4;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = (n + 2 * q) * scale;
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#000';
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (qr.isDark(r, c)) g.fillRect((c + q) * scale, (r + q) * scale, scale, scale);
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
}

function copyRows(dl, rows) {
  dl.replaceChildren();
  for (const [label, value] of rows) {
    if (!value) continue;
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    const v = document.createElement('span');
    v.className = 'value';
    v.textContent = value;
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'plain bordered';
    b.textContent = 'Kopieren';
    b.setAttribute('aria-label', `${label} kopieren`);
    b.addEventListener('click', async () => {
      b.textContent = (await copyText(value, v)) ? 'Kopiert' : 'Nicht kopiert';
    });
    dd.append(v, b);
    dl.append(dt, dd);
  }
}

// The clipboard API exists only in secure contexts; over plain http the
// text is selected and copied the old way.
async function copyText(text, element) {
  try {
    if (navigator.clipboard) { await navigator.clipboard.writeText(text); return true; }
  } catch { /* falls back below */ }
  const range = document.createRange();
  range.selectNodeContents(element);
  const sel = getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  try { return document.execCommand('copy'); } catch { return false; }
}

function tabsFor(order) {
  const tabs = [];
  if (order.epc) tabs.push({ value: 0, id: 'p-giro', label: 'GiroCode' });
  if (config?.nano_ready && order.nano?.uri) tabs.push({ value: 1, id: 'p-nano', label: 'Nano' });
  // The card widget in the browser is the stand's stand-in of test mode:
  // the provider's own is loaded from its host, which the pages' CSP keeps out.
  if (config?.sumup_ready && config?.is_test) tabs.push({ value: 2, id: 'p-card', label: 'Karte (SumUp)' });
  return tabs;
}

function showPayment() {
  const order = s.order;
  if (!order) return;
  $('test-mode').hidden = !config?.is_test;
  const tabs = tabsFor(order);
  if (s.payTab === null || !tabs.some((t) => t.value === s.payTab)) s.payTab = tabs[0]?.value ?? 2;
  const list = $('tabs');
  list.replaceChildren();
  for (const t of tabs) {
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'tab');
    b.id = `tab-${t.value}`;
    b.setAttribute('aria-controls', t.id);
    b.setAttribute('aria-selected', String(t.value === s.payTab));
    b.tabIndex = t.value === s.payTab ? 0 : -1;
    b.textContent = t.label;
    b.addEventListener('click', () => { s.payTab = t.value; save(); showPayment(); b.focus(); });
    b.addEventListener('keydown', (e) => {
      const i = tabs.indexOf(t);
      const j = e.key === 'ArrowRight' ? i + 1 : e.key === 'ArrowLeft' ? i - 1 : null;
      if (j === null) return;
      const next = tabs[(j + tabs.length) % tabs.length];
      s.payTab = next.value;
      save();
      showPayment();
      $(`tab-${next.value}`).focus();
    });
    list.append(b);
  }
  for (const t of [{ id: 'p-giro', value: 0 }, { id: 'p-nano', value: 1 }, { id: 'p-card', value: 2 }]) {
    $(t.id).hidden = t.value !== s.payTab;
    $(t.id).setAttribute('aria-labelledby', `tab-${t.value}`);
  }
  const price = priceText(order.price ?? config?.price);
  if (s.payTab === 0 && order.epc) {
    const qr = drawQr($('giro-qr'), order.epc, 'GiroCode');
    const f = epcFields(order.epc);
    copyRows($('giro-copy'), [['Empfänger', f.name], ['IBAN', f.iban], ['Betrag (€)', f.amount ? Number(f.amount).toFixed(2) : ''], ['Verwendungszweck', f.reference]]);
    $('giro-amount').textContent = `Betrag: ${price}`;
    qrPng(qr).then((blob) => {
      if (!blob) return;
      const a = $('giro-save');
      if (a.dataset.url) URL.revokeObjectURL(a.dataset.url);
      a.dataset.url = URL.createObjectURL(blob);
      a.href = a.dataset.url;
    });
  } else if (s.payTab === 1 && order.nano?.uri) {
    drawQr($('nano-qr'), order.nano.uri, 'Nano-Zahlung');
    $('nano-open').href = order.nano.uri;
    copyRows($('nano-copy'), [['Adresse', order.nano.address], ['Betrag', order.nano.amount_display]]);
    $('nano-amount').textContent = order.nano.amount_display ? `Betrag: ${order.nano.amount_display}` : '';
  } else if (s.payTab === 2) {
    mountCard();
  }
}

async function mountCard() {
  if (!checkoutId) {
    try {
      const a = await call('card_pay_sumup', { order_id: String(s.orderId), visitor_token: visitorToken });
      checkoutId = typeof a.checkout_id === 'string' ? a.checkout_id : null;
    } catch {
      return; // keeps "SumUp-Kasse wird vorbereitet …"
    }
  }
  if (!checkoutId || $('sumup-card').childElementCount) return;
  // A stand in test mode serves a stand-in of the provider's widget here.
  await loadScript('test-checkout/sdk.js');
  $('card-wait').hidden = true;
  window.SumUpCard.mount({ id: 'sumup-card', checkoutId, locale: 'de-DE', onResponse: () => checkStatus() });
}

function loadScript(src) {
  return new Promise((resolve, reject) => {
    if (document.querySelector(`script[src="${src}"]`)) { resolve(); return; }
    const el = document.createElement('script');
    el.src = src;
    el.onload = resolve;
    el.onerror = reject;
    document.head.append(el);
  });
}

async function checkStatus() {
  if (!s.orderId || s.step !== 'payment') return;
  try {
    const a = await call('card_status', { order_id: String(s.orderId), visitor_token: visitorToken });
    if ((a.state === 'sent' || a.sent === true) && s.step === 'payment') setStep('sent');
  } catch {
    // The next tick asks again.
  }
}

// --- start -----------------------------------------------------------------------

async function load() {
  restore();
  buildFonts();
  $('content').value = s.content;
  for (const [id, field] of addressFields) $(id).value = s[field];
  drawText();
  try {
    config = await call('card_config');
    if (!config.enabled) { $('text-error').textContent = 'Postkarten sind gerade deaktiviert.'; setStep('text'); return; }
    // A placed order comes back as it was left; card_start would open a new one.
    let placed = false;
    if (s.step === 'sent' && s.orderId) {
      placed = true;
    } else if (s.order && s.orderId) {
      try {
        const st = await call('card_status', { order_id: String(s.orderId), visitor_token: visitorToken });
        placed = st.state !== 'open';
        if (st.state === 'sent' || st.sent === true) s.step = 'sent';
      } catch {
        placed = true; // not reachable now: the kept order is shown and its status asked again
      }
    }
    if (!placed) {
      s.order = null;
      const a = await call('card_start', { visitor_token: visitorToken, photo_id: String(photoId) });
      if (Number.isInteger(a.order_id)) {
        if (s.orderId !== a.order_id) s = { ...s, orderId: a.order_id, step: 'text' };
      } else {
        s.orderId = null;
      }
    }
  } catch (e) {
    $('text-error').textContent = e.message;
    setStep('text');
    drawText();
    return;
  }
  drawAddress();
  if (s.step === 'sent') setStep('sent');
  else setStep(s.order ? 'payment' : s.step === 'address' ? 'address' : 'text');
  drawText();
  // A placed order's text is settled: the server no longer fits it.
  if (!s.order && s.step !== 'sent') scheduleFit();
}

$('content').addEventListener('input', () => { s.content = $('content').value; save(); drawText(); scheduleFit(); });
$('size-up').addEventListener('click', () => { s.fontSize = Math.min(s.fontSize + 1, FONTS[s.fontIndex].max); save(); drawText(); scheduleFit(); });
$('size-down').addEventListener('click', () => { s.fontSize = Math.max(s.fontSize - 1, FONTS[s.fontIndex].min); save(); drawText(); scheduleFit(); });
$('to-address').addEventListener('click', () => { setStep('address'); drawAddress(); });
$('back').addEventListener('click', () => { setStep('text'); drawText(); });
for (const [id, field] of addressFields) $(id).addEventListener('input', () => { s[field] = $(id).value; save(); drawAddress(); });
$('address-form').addEventListener('submit', (e) => { e.preventDefault(); if (!$('order').disabled) placeOrder(); });
setInterval(checkStatus, STATUS_MS);

if (photoId === null) $('load-error').textContent = 'Dieser Link enthält keine Postkarte. Öffne sie über dein Selfie.';
else load();
