// The photographer's phone in the browser: registration from the poster's
// link, then uploads that survive a dropped Wi-Fi and a reload. Every photo
// sits in IndexedDB under its upload_id until the server acknowledged it;
// a repeat after a lost acknowledgement is answered with the first photo,
// so nothing is filed twice.
import { $, call, hashPart, showView } from './stand.1.js';

const TOKEN_KEY = 'zelvo.photographer';
const RETRY_MS = [1000, 2000, 4000, 8000];
let device = readDevice();
let running = false;
let wake = null;
const progress = new Map(); // upload_id -> 0..1

function readDevice() {
  try {
    const d = JSON.parse(localStorage.getItem(TOKEN_KEY) ?? 'null');
    return d && typeof d.token === 'string' ? d : null;
  } catch {
    return null;
  }
}

// A random UUID. crypto.randomUUID exists only in secure contexts, and a
// stand's Wi-Fi may serve the page over plain http.
export function uploadId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// --- IndexedDB -------------------------------------------------------------

let dbPromise = null;
function db() {
  dbPromise ??= new Promise((resolve, reject) => {
    const req = indexedDB.open('zelvo-photographer', 1);
    req.onupgradeneeded = () => req.result.createObjectStore('photos', { keyPath: 'upload_id' });
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
  return dbPromise;
}

async function store(mode, fn) {
  const d = await db();
  return new Promise((resolve, reject) => {
    const tx = d.transaction('photos', mode);
    const req = fn(tx.objectStore('photos'));
    tx.oncomplete = () => resolve(req?.result);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

const allPhotos = async () => ((await store('readonly', (s) => s.getAll())) ?? []).sort((a, b) => a.added - b.added);
const putPhoto = (p) => store('readwrite', (s) => s.put(p));
const dropPhoto = (id) => store('readwrite', (s) => s.delete(id));

// --- registration ------------------------------------------------------------

function updateRegister() {
  $('register').disabled = [...$('reg-token').value].length < 8 || [...$('dev-name').value.trim()].length < 2;
}

async function register() {
  $('register').disabled = true;
  $('register-error').textContent = '';
  try {
    const a = await call('register_photographer', { reg_token: $('reg-token').value.trim(), name: $('dev-name').value.trim() });
    if (typeof a.device_token !== 'string' || !a.device_token) throw new Error('Antwort ohne device_token.');
    device = { token: a.device_token, name: $('dev-name').value.trim() };
    localStorage.setItem(TOKEN_KEY, JSON.stringify(device));
    showUpload();
  } catch (e) {
    $('register-error').textContent = e.message;
  } finally {
    updateRegister();
  }
}

function showRegister(message = '') {
  showView('v-register');
  $('register-error').textContent = message;
  updateRegister();
}

async function showUpload() {
  $('device-name').textContent = device.name ? `Angemeldet als ${device.name}` : '';
  showView('v-upload');
  await render();
  kick();
}

// --- uploads -----------------------------------------------------------------

async function addFiles(files) {
  let t = Date.now();
  for (const file of files) {
    await putPhoto({ upload_id: uploadId(), blob: file, name: file.name || 'foto.jpg', type: file.type, added: t++ });
  }
  $('uploaded').textContent = '';
  await render();
  kick();
}

async function render() {
  const photos = await allPhotos();
  const waiting = photos.filter((p) => !p.refused).length;
  $('waiting').textContent = waiting === 0 ? '' : waiting === 1 ? '1 Foto wartet auf Upload' : `${waiting} Fotos warten auf Upload`;
  const list = $('queue');
  const seen = new Set();
  for (const p of photos) {
    seen.add(p.upload_id);
    let li = list.querySelector(`[data-id="${p.upload_id}"]`);
    if (!li) {
      li = document.createElement('li');
      li.dataset.id = p.upload_id;
      const name = document.createElement('span');
      name.className = 'name';
      const note = document.createElement('span');
      note.className = 'note secondary';
      const bar = document.createElement('progress');
      bar.max = 1;
      li.append(name, note, bar);
      list.append(li);
    }
    li.querySelector('.name').textContent = p.name;
    const bar = li.querySelector('progress');
    bar.value = progress.get(p.upload_id) ?? 0;
    bar.setAttribute('aria-label', `${p.name}: Fortschritt`);
    li.querySelector('.note').textContent = p.refused ? p.refused
      : progress.has(p.upload_id) ? `${Math.round(bar.value * 100)} %` : 'wartet';
    if (p.refused && !li.querySelector('button')) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'plain';
      b.textContent = 'Verwerfen';
      b.addEventListener('click', async () => { await dropPhoto(p.upload_id); await render(); });
      li.append(b);
    }
  }
  for (const li of [...list.children]) if (!seen.has(li.dataset.id)) li.remove();
}

function kick() {
  if (wake) wake();
  if (!running) run();
}

const pause = (ms) => new Promise((r) => { wake = r; setTimeout(r, ms); });

// One photo at a time, oldest first, until none waits. Anything short of
// an answer (no network, the server away) is tried again; a refusal of the
// photo itself is shown and kept until the photographer discards it.
async function run() {
  running = true;
  let failures = 0;
  try {
    for (;;) {
      if (!device) return;
      const next = (await allPhotos()).find((p) => !p.refused);
      if (!next) return;
      progress.set(next.upload_id, 0);
      render();
      const form = new FormData();
      form.append('upload_id', next.upload_id);
      form.append('photo', next.blob, next.name);
      try {
        await call('upload_photo', {}, {
          body: form,
          headers: { 'X-Device-Token': device.token },
          onProgress: (f) => { progress.set(next.upload_id, f); render(); },
        });
        await dropPhoto(next.upload_id);
        progress.delete(next.upload_id);
        failures = 0;
        $('upload-error').textContent = '';
        $('uploaded').textContent = 'Foto hochgeladen – sofort in der Galerie.';
        await render();
      } catch (e) {
        progress.delete(next.upload_id);
        if (e.status === 401 || e.status === 403) {
          localStorage.removeItem(TOKEN_KEY);
          device = null;
          showRegister('Gerät wurde gesperrt – bitte neu registrieren.');
          return;
        }
        if (e.status === 400 || e.status === 413 || e.status === 415) {
          await putPhoto({ ...next, refused: e.message });
          await render();
          continue;
        }
        $('upload-error').textContent = e.message;
        await render();
        await pause(RETRY_MS[Math.min(failures++, RETRY_MS.length - 1)]);
      }
    }
  } finally {
    running = false;
  }
}

// --- start -------------------------------------------------------------------

$('reg-token').addEventListener('input', updateRegister);
$('dev-name').addEventListener('input', updateRegister);
$('register-form').addEventListener('submit', (e) => {
  e.preventDefault();
  if (!$('register').disabled) register();
});
for (const id of ['pick-camera', 'pick-library']) {
  $(id).addEventListener('change', (e) => {
    const files = [...e.target.files];
    e.target.value = '';
    if (files.length) addFiles(files);
  });
}
for (const b of document.querySelectorAll('[data-picks]')) b.addEventListener('click', () => $(b.dataset.picks).click());
addEventListener('online', kick);

// The poster's link: "fotograf.html#/r/INVITE".
const invite = hashPart(location.hash, 'r');
if (invite) history.replaceState(null, '', location.pathname);
if (device && !invite) {
  showUpload();
  call('photographer_status', {}, { headers: { 'X-Device-Token': device.token } }).catch((e) => {
    if (e.status === 403 || e.status === 401) {
      localStorage.removeItem(TOKEN_KEY);
      device = null;
      showRegister('Gerät wurde gesperrt – bitte neu registrieren.');
    }
  });
} else {
  if (invite) $('reg-token').value = invite;
  showRegister();
  $(invite ? 'dev-name' : 'reg-token').focus();
}
