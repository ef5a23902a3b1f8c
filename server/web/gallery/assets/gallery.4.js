import {
  POLL_MS, galleryTokenFromHash, readStatus, effectiveSecondsLeft, countdownText, isUrgent,
  canRequestExtension, photoUrl, apiUrl, zipUrl, appLink, errorText, NO_CONNECTION, ServerClock, gridColumns,
  zipLabel, canOpenApp,
} from './core.2.js';

const $ = (id) => document.getElementById(id);
const REQUEST_TIMEOUT_MS = 20000;
const SWIPE_MIN_PX = 40;

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const clock = new ServerClock(() => Date.now());

async function api(action, fields) {
  let res;
  try {
    res = await fetch(apiUrl(action, fields), {
      cache: 'no-store',
      credentials: 'same-origin',
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
  } catch {
    throw new ApiError(0, NO_CONNECTION);
  }
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (body && typeof body === 'object') clock.update(body.now_ms);
  if (!res.ok) throw new ApiError(res.status, errorText(res.status, body));
  return body && typeof body === 'object' && !Array.isArray(body) ? body : {};
}

const token = galleryTokenFromHash(location.hash);
// The token is fixed for the page's life; another link is another page.
window.addEventListener('hashchange', () => {
  if (galleryTokenFromHash(location.hash) !== token) location.reload();
});

const appPossible = canOpenApp(navigator.userAgent, navigator.userAgentData, navigator.maxTouchPoints);

const state = {
  status: null,
  error: null,
  busy: false,
  requested: false,
  // Answers are applied in the order their requests were sent, so a poll
  // sent before a deletion cannot bring the deleted gallery back on screen.
  sent: 0,
  applied: 0,
};

const views = ['v-notoken', 'v-loading', 'v-failed', 'v-unknown', 'v-expired', 'v-deleted', 'v-current'];
function show(id) {
  for (const v of views) $(v).hidden = v !== id;
}

// ---- photo grid ---------------------------------------------------------

const cells = new Map(); // photo id -> <li>
let order = [];

// Thumbnails are drawn at no more than 2x: at 3x the server's next size up
// is twice the bytes, which on a market's mobile line the first screen of
// photos cannot afford, and a 110-point cell does not show the difference.
const THUMB_MAX_DPR = 2;

function thumbWidth() {
  const grid = $('grid');
  const width = grid.clientWidth || document.documentElement.clientWidth - 32;
  return gridColumns(width, 110, 8).colWidth * Math.min(window.devicePixelRatio || 1, THUMB_MAX_DPR);
}

// Which thumbnails are fetched when. The browser's own lazy loading starts
// every image within a few thousand pixels of the viewport at once, so on a
// slow line the first screen shares the bandwidth with dozens of photos
// nobody sees yet, and even the screen's own twenty-odd photos all arrive
// together at the end. Here cells on screen are fetched top to bottom, a few
// at a time, so the first rows appear first; once the first screen is in,
// cells up to a screen ahead follow, so scrolling finds them loaded.
const THUMBS_IN_FLIGHT = 6;
const thumbs = {
  observer: null,
  ahead: false,
  queue: [],          // images seen, in the order they came into view
  loading: new Map(), // images requested that have not arrived yet -> their listeners
};

// The full view wants the line to itself: thumbnails still on their way are
// called off (the browser drops a request whose image lost its src) and go
// first in the queue again.
function pauseThumbs() {
  const paused = [...thumbs.loading.keys()];
  for (const [img, listening] of thumbs.loading) {
    listening.abort();
    img.removeAttribute('src');
  }
  thumbs.loading.clear();
  thumbs.queue.unshift(...paused);
}

// While the full view waits for its photo, no new thumbnail is started:
// on a slow line each one would take a share of the bandwidth the photo
// being looked at needs.
function pumpThumbs() {
  while (!full.loading && thumbs.loading.size < THUMBS_IN_FLIGHT && thumbs.queue.length > 0) {
    const img = thumbs.queue.shift();
    const listening = new AbortController();
    thumbs.loading.set(img, listening);
    const { signal } = listening;
    img.addEventListener('load', () => {
      img.classList.add('loaded');
      thumbDone(img);
    }, { once: true, signal });
    img.addEventListener('error', () => {
      img.classList.add('failed');
      thumbDone(img);
    }, { once: true, signal });
    img.src = img.dataset.src;
  }
  if (full.loading) return;
  if (!thumbs.ahead && thumbs.loading.size === 0 && thumbs.queue.length === 0) {
    thumbs.ahead = true;
    observeThumbs('0px 0px 100% 0px');
  }
}

function thumbDone(img) {
  thumbs.loading.get(img)?.abort();
  if (thumbs.loading.delete(img)) pumpThumbs();
}

// A cell that is gone (its photo deleted) no longer waits or holds a slot.
function forgetThumb(img) {
  thumbs.observer?.unobserve(img);
  thumbs.queue = thumbs.queue.filter((i) => i !== img);
  thumbDone(img);
}

function observeThumbs(margin) {
  thumbs.observer?.disconnect();
  thumbs.observer = new IntersectionObserver((entries) => {
    const seen = entries.filter((e) => e.isIntersecting).map((e) => e.target);
    // Top to bottom, whatever order the browser reports them in.
    seen.sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    for (const img of seen) {
      thumbs.observer.unobserve(img);
      thumbs.queue.push(img);
    }
    pumpThumbs();
  }, { rootMargin: margin });
  watchThumbs();
}

// How many cells the first screen shows, from the grid's geometry, measured
// while the grid is still empty: the observer's first report waits for a
// frame, and laying out hundreds of new cells to ask each one took 0.2 s and
// more in headless Chromium with 300 photos; a phone is no faster.
const CELL_HEIGHT = 110;
const CELL_GAP = 8;
function cellsOnScreen() {
  const grid = $('grid');
  const top = grid.getBoundingClientRect().top;
  const { cols } = gridColumns(grid.clientWidth, 110, CELL_GAP);
  const rows = Math.ceil((window.innerHeight - top) / (CELL_HEIGHT + CELL_GAP));
  return grid.clientWidth > 0 && rows > 0 ? rows * cols : 0;
}

function watchThumbs() {
  for (const li of cells.values()) {
    const img = li.querySelector('img');
    if (!img.hasAttribute('src') && !thumbs.queue.includes(img)) thumbs.observer.observe(img);
  }
}

function makeCell(id, width) {
  const li = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'cell';
  const img = document.createElement('img');
  img.decoding = 'async';
  img.width = 110;
  img.height = 110;
  img.dataset.src = photoUrl(id, token, width);
  button.append(img);
  button.addEventListener('click', () => openViewer(id));
  li.append(button);
  return li;
}

function renderGrid(ids) {
  const grid = $('grid');
  const firstScreen = thumbs.observer ? 0 : cellsOnScreen();
  const wanted = new Set(ids);
  for (const [id, li] of cells) {
    if (!wanted.has(id)) {
      li.remove();
      cells.delete(id);
      forgetThumb(li.querySelector('img'));
    }
  }
  const width = thumbWidth();
  // Existing cells stay in place (their images are not fetched again); only
  // new ones are created, and nodes move only if the order changed.
  let at = grid.firstElementChild;
  ids.forEach((id, i) => {
    let li = cells.get(id);
    if (!li) {
      li = makeCell(id, width);
      cells.set(id, li);
    }
    const img = li.querySelector('img');
    const alt = `Foto ${i + 1} von ${ids.length}`;
    if (img.alt !== alt) img.alt = alt;
    if (li !== at) grid.insertBefore(li, at);
    else at = at.nextElementSibling;
  });
  order = ids.slice();
  if (thumbs.observer) {
    watchThumbs();
  } else {
    for (const id of ids.slice(0, firstScreen)) thumbs.queue.push(cells.get(id).querySelector('img'));
    observeThumbs('0px');
    if (thumbs.queue.length > 0) pumpThumbs();
  }
}

// ---- drawing ------------------------------------------------------------

function render() {
  const { status, error } = state;
  // The app opens only galleries that still have photos to show.
  $('app-link-row').hidden = !token || !appPossible || !status || !['current', 'old'].includes(status.state);
  if (!token) return show('v-notoken');
  if (!status && error) {
    $('failed-text').textContent = error;
    return show('v-failed');
  }
  if (!status) return show('v-loading');
  if (status.notFound) {
    if (viewer.open) viewer.close();
    $('unknown-text').textContent = state.unknownText || 'Galerie nicht gefunden.';
    return show('v-unknown');
  }
  if (status.state === 'old' || status.state === 'expired') {
    if (viewer.open) viewer.close();
    // Only a closed link whose photos are still kept can be reopened.
    const gone = status.state === 'expired';
    $('expired-gone').hidden = !gone;
    $('expired-request').hidden = gone;
    $('requested').hidden = !state.requested;
    $('unlock-error').hidden = !state.unlockError;
    $('unlock-error').textContent = state.unlockError || '';
    updateUnlockButton();
    $('delete').disabled = state.busy;
    return show('v-expired');
  }
  if (status.state === 'deleted') {
    if (viewer.open) viewer.close();
    return show('v-deleted');
  }
  const s = effectiveSecondsLeft(status, clock.nowMs());
  const cd = $('countdown');
  cd.hidden = s === null;
  if (s !== null) {
    cd.textContent = countdownText(s);
    cd.classList.toggle('urgent', isUrgent(s));
  }
  // The link above the grid first: the first screen's cells are counted
  // from where the grid starts.
  $('zip').hidden = status.photoIds.length === 0;
  const label = zipLabel(status.photoIds.length, status.bytes);
  if ($('zip').textContent !== label) $('zip').textContent = label;
  $('empty').hidden = status.photoIds.length > 0;
  show('v-current');
  renderGrid(status.photoIds);
  if (viewer.open) syncViewer();
}

function updateUnlockButton() {
  $('unlock').disabled = !canRequestExtension($('f-name').value, $('f-contact').value, state.busy);
}

// ---- polling ------------------------------------------------------------

async function refresh() {
  const seq = ++state.sent;
  try {
    const body = await api('gallery_status', { token });
    if (seq <= state.applied) return;
    state.applied = seq;
    state.status = readStatus(body);
    state.error = null;
  } catch (e) {
    if (seq <= state.applied) return;
    if (e.status === 404) {
      // Unknown, mistyped or long purged: the server's own sentence.
      state.applied = seq;
      state.status = { ...readStatus({}), notFound: true };
      state.unknownText = e.message;
    } else {
      state.error = e.message;
    }
  }
  render();
}

let timer = 0;
function schedule() {
  clearTimeout(timer);
  timer = 0;
  if (document.visibilityState !== 'visible') return;
  timer = setTimeout(() => {
    refresh();
    schedule();
  }, POLL_MS);
}

document.addEventListener('visibilitychange', () => {
  if (!token) return;
  if (document.visibilityState === 'visible') refresh();
  schedule();
});

// ---- expired: extension and deletion ------------------------------------

for (const id of ['f-name', 'f-contact']) $(id).addEventListener('input', updateUnlockButton);

$('f-message').addEventListener('input', (e) => {
  const lines = e.target.value.split('\n').length;
  e.target.rows = Math.min(4, Math.max(2, lines));
});

$('unlock-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  if (!canRequestExtension($('f-name').value, $('f-contact').value, state.busy)) return;
  state.busy = true;
  state.unlockError = null;
  render();
  try {
    await api('submit_unlock', {
      token,
      name: $('f-name').value,
      contact: $('f-contact').value,
      message: $('f-message').value,
    });
    state.requested = true;
    state.error = null;
  } catch (err) {
    state.unlockError = err.message;
    // The gallery is gone after all: the next poll shows why; ask now.
    if (err.status === 404 || err.status === 410) refresh();
  }
  state.busy = false;
  render();
});

const confirmDialog = $('confirm');
$('delete').addEventListener('click', () => {
  if (!state.busy) confirmDialog.showModal();
});

confirmDialog.addEventListener('close', async () => {
  if (confirmDialog.returnValue !== 'delete') return;
  confirmDialog.returnValue = '';
  state.busy = true;
  render();
  const seq = ++state.sent;
  try {
    await api('delete_gallery', { token });
    if (seq > state.applied) {
      state.applied = seq;
      state.status = readStatus({ state: 'deleted' });
    }
  } catch (err) {
    state.error = err.message;
  }
  state.busy = false;
  render();
});

$('retry').addEventListener('click', () => refresh());

// ---- full-screen view ---------------------------------------------------

const viewer = $('viewer');
let viewing = -1; // photo id shown in the viewer

function screenWidth() {
  return Math.max(window.screen?.width || 0, document.documentElement.clientWidth) * (window.devicePixelRatio || 1);
}

function openViewer(id) {
  viewing = id;
  syncViewer();
  if (!viewer.open) viewer.showModal();
}

// The full view's photo comes by fetch, not by <img src>: so its progress
// can be shown, it goes ahead of the thumbnails (high priority, and no new
// thumbnail starts meanwhile), and its bytes are at hand when "Teilen" is
// tapped, so navigator.share runs within the tap's user activation instead
// of after a download that outlasts it. On a phone the screen's width asks
// for the 1920-px rendition, the size that is shared.
const full = {
  id: -1,
  url: '',
  blob: null,
  objectUrl: '',
  controller: null,
  loading: false,
  failed: false,
};

function fullProgress(text) {
  $('viewer-progress').textContent = text;
}

async function loadFull(id, url) {
  full.controller?.abort();
  if (full.objectUrl) URL.revokeObjectURL(full.objectUrl);
  const img = $('viewer-img');
  // The old photo goes at once: the counter already names the new one.
  img.hidden = true;
  img.removeAttribute('src');
  img.dataset.src = url;
  Object.assign(full, { id, url, blob: null, objectUrl: '', loading: true, failed: false });
  pauseThumbs();
  const controller = new AbortController();
  full.controller = controller;
  $('viewer-loading').hidden = false;
  $('viewer-retry').hidden = true;
  $('viewer-loading').querySelector('.spinner').hidden = false;
  fullProgress('Foto wird geladen …');
  try {
    const res = await fetch(url, { credentials: 'same-origin', signal: controller.signal, priority: 'high' });
    if (!res.ok) throw new Error(String(res.status));
    const total = Number(res.headers.get('content-length')) || 0;
    const chunks = [];
    let received = 0;
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      received += value.length;
      if (total > 0) fullProgress(`Foto wird geladen … ${Math.min(99, Math.floor((100 * received) / total))} %`);
    }
    const blob = new Blob(chunks, { type: 'image/jpeg' });
    const objectUrl = URL.createObjectURL(blob);
    img.src = objectUrl;
    await img.decode().catch(() => {});
    if (full.controller !== controller) {
      URL.revokeObjectURL(objectUrl);
      return;
    }
    Object.assign(full, { blob, objectUrl, loading: false, controller: null });
    img.hidden = false;
    $('viewer-loading').hidden = true;
    if (full.shareWaiting) shareReady();
  } catch {
    if (full.controller !== controller) return; // another photo took its place
    Object.assign(full, { loading: false, failed: true, controller: null });
    $('viewer-loading').querySelector('.spinner').hidden = true;
    fullProgress('Das Foto konnte nicht geladen werden.');
    $('viewer-retry').hidden = false;
    if (full.shareWaiting) shareSays('Teilen geht erst, wenn das Foto geladen ist.', true);
    full.shareWaiting = false;
  }
  pumpThumbs();
}

function stopFull() {
  full.controller?.abort();
  full.controller = null;
  if (full.loading) {
    full.loading = false;
    full.url = ''; // opened again, it starts afresh
    pumpThumbs();
  }
}

function syncViewer() {
  const i = order.indexOf(viewing);
  if (i < 0) {
    viewer.close();
    return;
  }
  const img = $('viewer-img');
  const src = photoUrl(viewing, token, screenWidth());
  if (full.url !== src || full.id !== viewing) {
    shareSays('');
    loadFull(viewing, src);
  }
  img.alt = `Foto ${i + 1} von ${order.length}`;
  $('viewer-pos').textContent = `${i + 1} / ${order.length}`;
  const save = $('viewer-save');
  save.href = photoUrl(viewing, token);
  save.download = `foto-${viewing}.jpg`;
  $('viewer-prev').disabled = i === 0;
  $('viewer-next').disabled = i === order.length - 1;
}

function step(delta) {
  const i = order.indexOf(viewing);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= order.length) return;
  viewing = order[j];
  syncViewer();
}

// The dialog gives focus back to the photo that opened it, and its close
// event comes a task later: focus would rest on the wrong photo in between.
// So the viewer's own ways out move it at once; the event covers the rest.
function focusShown() {
  const li = cells.get(viewing);
  if (li) li.querySelector('button').focus();
}

function closeViewer() {
  viewer.close();
  focusShown();
}

viewer.addEventListener('close', () => {
  stopFull();
  shareSays('');
  focusShown();
});
$('viewer-retry').addEventListener('click', () => {
  full.url = '';
  syncViewer();
});
$('viewer-close').addEventListener('click', closeViewer);
$('viewer-prev').addEventListener('click', () => step(-1));
$('viewer-next').addEventListener('click', () => step(1));
viewer.addEventListener('keydown', (e) => {
  if (e.key === 'ArrowLeft') {
    e.preventDefault();
    step(-1);
  } else if (e.key === 'ArrowRight') {
    e.preventDefault();
    step(1);
  } else if (e.key === 'Escape') {
    e.preventDefault();
    closeViewer();
  }
});

const stage = $('viewer-stage');
let swipeFrom = null;
stage.addEventListener('pointerdown', (e) => {
  swipeFrom = { x: e.clientX, y: e.clientY, id: e.pointerId };
});
stage.addEventListener('pointerup', (e) => {
  if (!swipeFrom || swipeFrom.id !== e.pointerId) return;
  const dx = e.clientX - swipeFrom.x;
  const dy = e.clientY - swipeFrom.y;
  swipeFrom = null;
  if (Math.abs(dx) >= SWIPE_MIN_PX && Math.abs(dx) > Math.abs(dy)) step(dx < 0 ? 1 : -1);
});
stage.addEventListener('pointercancel', () => {
  swipeFrom = null;
});
stage.addEventListener('dragstart', (e) => e.preventDefault());

function canShareFiles() {
  try {
    return !!navigator.canShare?.({ files: [new File([''], 'foto.jpg', { type: 'image/jpeg' })] });
  } catch {
    return false;
  }
}

const share = $('viewer-share');
share.hidden = !canShareFiles();

function shareSays(text, error = false) {
  const p = $('share-status');
  p.textContent = text;
  p.classList.toggle('red', error);
  p.hidden = !text;
}

function shareNow() {
  full.shareWaiting = false;
  const file = new File([full.blob], `foto-${full.id}.jpg`, { type: 'image/jpeg' });
  shareSays('');
  // Called in the same task as the tap: no await before share().
  navigator.share({ files: [file] }).catch((e) => {
    if (e?.name === 'AbortError') return; // the visitor closed the share sheet
    shareSays(e?.name === 'NotAllowedError'
      ? 'Teilen wurde nicht erlaubt. Bitte noch einmal auf „Teilen“ tippen.'
      : 'Teilen hat nicht geklappt.', true);
  });
}

// The photo arrived after the tap: share if the tap still counts, or ask
// for one more.
function shareReady() {
  if (navigator.userActivation?.isActive) shareNow();
  else {
    full.shareWaiting = false;
    shareSays('Das Foto ist bereit – bitte noch einmal auf „Teilen“ tippen.');
  }
}

share.addEventListener('click', () => {
  if (full.blob && full.id === viewing) {
    shareNow();
  } else if (full.failed) {
    shareSays('Teilen geht erst, wenn das Foto geladen ist.', true);
  } else {
    full.shareWaiting = true;
    shareSays('Das Foto wird noch geladen, Teilen folgt …');
  }
});

// ---- start --------------------------------------------------------------

// Without the app a custom scheme does nothing at all: if the page is still
// in front a moment later, nothing opened, and the visitor is told.
const APP_OPEN_WAIT_MS = 2500;
$('app-link').addEventListener('click', () => {
  $('app-link-note').hidden = true;
  const started = Date.now();
  let left = false;
  const gone = () => { left = true; };
  window.addEventListener('pagehide', gone, { once: true });
  window.addEventListener('blur', gone, { once: true });
  document.addEventListener('visibilitychange', gone, { once: true });
  setTimeout(() => {
    window.removeEventListener('pagehide', gone);
    window.removeEventListener('blur', gone);
    document.removeEventListener('visibilitychange', gone);
    if (!left && document.visibilityState === 'visible' && Date.now() - started < APP_OPEN_WAIT_MS * 4)
      $('app-link-note').hidden = false;
  }, APP_OPEN_WAIT_MS);
});

if (token) {
  $('app-link').href = appLink(token);
  $('zip').href = zipUrl(token);
  render();
  refresh();
  schedule();
} else {
  render();
}
