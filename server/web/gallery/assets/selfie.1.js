// The selfie in the visitor's browser: the stand's code, a countdown to the
// capture by the server's clock, then the photo.
import { photoUrl } from './core.2.js';
import { $, call, clock, hashPart, showView } from './stand.1.js';

const CODE_LENGTH = 6;
const state = { session: null, job: null, status: null, galleryToken: null, busy: false, phase: 'code' };
let countTimer = 0;

// Seconds to the capture by the estimated server clock; the kiosk shows
// "Bitte lächeln!" from the moment fewer than one are left, and so does this
// page.
export function secondsToCapture(job) {
  return job.capture_at - clock.serverNowMs() / 1000;
}

function wholeSeconds(s) {
  if (!Number.isFinite(s)) return s > 0 ? Infinity : 0;
  return Math.max(0, Math.trunc(s));
}

function setPhase(phase) {
  state.phase = phase;
  document.body.dataset.phase = phase;
  showView(`v-${phase === 'done' && state.status?.state === 'missed' ? 'missed' : phase}`);
}

function setError(text) {
  for (const id of ['code-error', 'ready-error', 'done-error', 'missed-error']) $(id).textContent = text ?? '';
}

function updateStart() {
  $('start').disabled = state.busy || [...$('code').value].length < CODE_LENGTH;
}

async function startSelfie() {
  state.busy = true;
  updateStart();
  try {
    state.session = await call('selfie_begin', { code: $('code').value });
    if (!state.session.gate) {
      setPhase('ready');
      setError('Code nicht gültig – die Session läuft ohne Freigabe weiter.');
      return;
    }
    state.job = await call('selfie_start', { session: state.session.session });
    setError(null);
    setPhase('countdown');
    showCount();
  } catch (e) {
    setError(e.message);
  } finally {
    state.busy = false;
    updateStart();
  }
}

// Redrawn at each whole second of the server clock rather than on a
// one-second timer, which would lag the kiosk by up to a second.
function showCount() {
  clearTimeout(countTimer);
  if (state.phase !== 'countdown' || !state.job) return;
  const left = secondsToCapture(state.job);
  const n = wholeSeconds(left);
  const smiling = n < 1;
  $('count-box').hidden = smiling;
  $('smile').hidden = !smiling;
  const text = smiling ? 'Bitte lächeln!' : String(n);
  if ($('count').textContent !== String(n)) $('count').textContent = String(n);
  if ($('count-said').textContent !== text) $('count-said').textContent = text;
  if (!smiling && Number.isFinite(left)) {
    const toNext = (left - Math.floor(left)) * 1000;
    countTimer = setTimeout(showCount, Math.max(1, Math.min(1000, toNext + 1)));
  }
}

// Once a second for the page's whole life: while counting down each tick
// asks the server's time again (the shortest round trip wins), and from 0
// on it asks whether the robot delivered.
function tick() {
  if (state.phase !== 'countdown' || !state.job) return;
  if (wholeSeconds(secondsToCapture(state.job)) <= 0) pollStatus();
  else call('health').then(showCount, () => {});
}

async function pollStatus() {
  const job = state.job;
  if (!job) return;
  let status;
  try {
    status = await call('selfie_status', { job: job.job, visitor_token: job.visitor_token });
  } catch {
    return; // the next tick asks again
  }
  if (state.job !== job || state.phase !== 'countdown') return;
  state.status = status;
  if (status.state === 'done') {
    if (!state.galleryToken) await fetchGallery(job);
    if (state.job !== job || state.phase !== 'countdown') return;
    showDone();
  } else if (status.state === 'missed') {
    setPhase('done');
  }
}

async function fetchGallery(job) {
  try {
    const a = await call('selfie_gallery', { job: job.job, visitor_token: job.visitor_token });
    if (typeof a.gallery === 'string') state.galleryToken = a.gallery.replaceAll('#/g/', '') || null;
  } catch {
    // The success view goes without the gallery link.
  }
}

function showDone() {
  const { status, galleryToken, job } = state;
  const photoId = Number.isInteger(status.photo_id) ? status.photo_id : null;
  const img = $('photo');
  if (photoId !== null && galleryToken) {
    img.src = photoUrl(photoId, galleryToken, Math.min(innerWidth, 420) * Math.min(devicePixelRatio || 1, 2));
    img.hidden = false;
  }
  const toGallery = $('to-gallery');
  toGallery.hidden = !galleryToken;
  if (galleryToken) toGallery.href = `./#/g/${encodeURIComponent(galleryToken)}`;
  const toCard = $('to-card');
  toCard.hidden = !(photoId !== null && status.card_ready === true);
  toCard.href = `karte.html#/k/${photoId}/${encodeURIComponent(job.visitor_token)}`;
  setPhase('done');
}

function reset() {
  clearTimeout(countTimer);
  Object.assign(state, { session: null, job: null, status: null, galleryToken: null });
  $('code').value = '';
  $('photo').hidden = true;
  $('photo').removeAttribute('src');
  setError(null);
  setPhase('code');
  updateStart();
  $('code').focus();
}

$('code').addEventListener('input', updateStart);
$('code-form').addEventListener('submit', (e) => {
  e.preventDefault();
  if (!$('start').disabled) startSelfie();
});
$('ready-reset').addEventListener('click', reset);
$('missed-reset').addEventListener('click', reset);

// A link from the kiosk's QR tile carries the code: "selfie.html#/s/123456".
const fromLink = hashPart(location.hash, 's');
if (fromLink) {
  $('code').value = fromLink;
  history.replaceState(null, '', location.pathname);
}
document.body.dataset.phase = 'code';
updateStart();
(fromLink ? $('start') : $('code')).focus();
setInterval(tick, 1000);
