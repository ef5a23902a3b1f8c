// Pure rules of the gallery page: no DOM, no network, no clock of its own,
// so they can be checked one by one outside the browser.

export const POLL_MS = 5000;
export const URGENT_BELOW_SEC = 300;
// Requested thumbnail widths are rounded up to this step so that a few
// resizes or different cell widths still hit the browser cache.
export const WIDTH_STEP = 64;

// The token is the leading run of letters and digits after "/g/", the same
// rule the app applies to scanned links.
export function galleryTokenFromHash(hash) {
  const m = /\/g\/([\p{L}\p{N}]+)/u.exec(String(hash ?? ''));
  return m ? m[1] : null;
}

function asNumber(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

function asInt(v) {
  const n = asNumber(v);
  return n === undefined ? undefined : Math.trunc(n);
}

const STATES = new Set(['current', 'old', 'expired', 'deleted']);

// Reads an answer leniently: wrong types give the defaults instead of
// breaking the page.
export function readStatus(obj) {
  const o = obj && typeof obj === 'object' && !Array.isArray(obj) ? obj : {};
  const state = STATES.has(o.state) ? o.state : 'unknown';
  const photoIds = [];
  if (Array.isArray(o.photos)) {
    for (const p of o.photos) {
      const id = asInt(p && typeof p === 'object' ? p.id : undefined);
      if (id !== undefined) photoIds.push(id);
    }
  }
  return {
    state,
    validUntilSec: asNumber(o.valid_until),
    secondsLeft: asInt(o.seconds_left),
    graceSecondsLeft: asInt(o.grace_seconds_left),
    photoIds,
    bytes: Math.max(0, asInt(o.bytes) ?? 0),
  };
}

// Seconds the link has left, or null for no countdown. Never negative: a
// visitor reading "-1:00" learns nothing the expired view does not say.
export function effectiveSecondsLeft(status, serverNowMs) {
  if (!status) return null;
  let s;
  if (status.secondsLeft !== undefined) s = status.secondsLeft;
  else if (status.graceSecondsLeft !== undefined) s = status.graceSecondsLeft;
  else if (status.validUntilSec !== undefined) s = Math.trunc(status.validUntilSec - serverNowMs / 1000);
  else return null;
  if (!Number.isSafeInteger(s)) return s > 0 ? null : 0;
  return Math.max(0, s);
}

export function countdownText(s) {
  const minutes = Math.trunc(s / 60);
  const seconds = Math.max(0, s - 60 * minutes);
  return `Token läuft noch ${minutes}:${String(seconds).padStart(2, '0')}`;
}

export function isUrgent(s) {
  return s < URGENT_BELOW_SEC;
}

// Characters as typed, spaces included, counted by code point like the server.
export function charCount(text) {
  return [...String(text)].length;
}

export function canRequestExtension(name, contact, busy) {
  return !busy && charCount(name) >= 2 && charCount(contact) >= 3;
}

export function roundWidth(px) {
  if (!(px > 0)) return WIDTH_STEP;
  return Math.ceil(px / WIDTH_STEP) * WIDTH_STEP;
}

// The only place photo URLs are built: the server answers the smallest
// rendition at least `width` pixels wide; without a width it sends the
// original.
export function photoUrl(id, token, width) {
  let url = `photo.php?id=${encodeURIComponent(id)}&t=${encodeURIComponent(token)}`;
  if (width !== undefined) url += `&w=${roundWidth(width)}`;
  return url;
}

export function apiUrl(action, fields) {
  const q = new URLSearchParams({ action, ...fields });
  return `api.php?${q.toString()}`;
}

export function zipUrl(token) {
  return apiUrl('gallery_zip', { token });
}

// German counts: one photo is "1 Foto". Number and word (and number and
// unit below) are held together by a no-break space, so a narrow button
// never ends a line with "5".
const NBSP = '\u00a0';
export function photoCountText(n) {
  return n === 1 ? `1${NBSP}Foto` : `${n.toLocaleString('de-DE')}${NBSP}Fotos`;
}

// Decimal units, as phones show free space; one decimal below 10.
export function sizeText(bytes) {
  const units = [['GB', 1e9], ['MB', 1e6], ['kB', 1e3]];
  for (const [unit, f] of units) {
    if (bytes >= f) {
      const v = bytes / f;
      const text = v < 10 ? (Math.round(v * 10) / 10).toLocaleString('de-DE') : Math.round(v).toLocaleString('de-DE');
      return `${text}${NBSP}${unit}`;
    }
  }
  return `${Math.max(0, Math.round(bytes))}${NBSP}B`;
}

export function zipLabel(count, bytes) {
  return `Alle herunterladen (${photoCountText(count)}, ${sizeText(bytes)})`;
}

// The app link only works where the app can be installed: a phone or a
// tablet. Desktop browsers would show nothing or an error page.
// iPadOS names itself a Mac; only its touch screen tells it apart.
export function canOpenApp(userAgent, uaData, maxTouchPoints = 0) {
  if (uaData && typeof uaData.mobile === 'boolean' && uaData.mobile) return true;
  const ua = String(userAgent ?? '');
  return /Android|iPhone|iPad|iPod/i.test(ua) || (/Macintosh/.test(ua) && maxTouchPoints > 1);
}

export function appLink(token) {
  return `glimmora://g/${encodeURIComponent(token)}`;
}

// The text shown for a failed answer: the server's own sentence when it
// sent one.
export function errorText(status, body) {
  if (body && typeof body === 'object' && !Array.isArray(body) && typeof body.error === 'string' && body.error)
    return body.error;
  if (body === null || typeof body !== 'object' || Array.isArray(body))
    return `Serverfehler ${status}`;
  return `Fehler ${status}`;
}

export const NO_CONNECTION = 'Keine Verbindung zum Stand. Bitte prüfe deine Internetverbindung.';

// Server time from the last answer's "now_ms", carried forward with the
// given local clock; the phone's own clock may be off by hours.
export class ServerClock {
  constructor(localNowMs) {
    this.localNowMs = localNowMs;
    this.offsetMs = 0;
  }
  update(nowMs) {
    if (typeof nowMs === 'number' && Number.isFinite(nowMs)) this.offsetMs = nowMs - this.localNowMs();
  }
  nowMs() {
    return this.localNowMs() + this.offsetMs;
  }
}

// How many columns of at least `min` px fit, and how wide each is drawn.
export function gridColumns(width, min, gap) {
  const cols = Math.max(1, Math.floor((width + gap) / (min + gap)));
  return { cols, colWidth: Math.max(min, (width - gap * (cols - 1)) / cols) };
}
