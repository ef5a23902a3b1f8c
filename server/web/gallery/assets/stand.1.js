// What the visitor's and photographer's pages share: the calls to api.php,
// their German failures, and the clock sync that keeps a countdown in step
// with the kiosk's.
import { apiUrl, errorText, NO_CONNECTION } from './core.2.js';

export const TOO_MANY = 'Zu viele Versuche – bitte kurz warten.';

// The server's clock as the app estimates it: each answer's now_ms taken at
// the midpoint of its round trip; within a 30 s window only a shorter round
// trip replaces the estimate, and a new window starts from scratch.
export class ClockSync {
  constructor(localMs = () => performance.now()) {
    this.localMs = localMs;
    this.offsetMs = 0;
    this.bestRttMs = Infinity;
    this.windowStartMs = -Infinity;
    this.samples = 0;
  }
  ingest(serverMs, sentMs) {
    if (typeof serverMs !== 'number' || !Number.isFinite(serverMs)) return;
    const now = this.localMs();
    const rtt = now - sentMs;
    if (now - this.windowStartMs >= 30000) {
      this.bestRttMs = Infinity;
      this.windowStartMs = now;
    } else if (!(rtt < this.bestRttMs)) {
      return;
    }
    this.offsetMs = serverMs - (now - rtt / 2);
    this.bestRttMs = rtt;
    this.samples++;
  }
  serverNowMs() {
    return this.localMs() + this.offsetMs;
  }
}

export const clock = new ClockSync();

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// One action; resolves with the answer's JSON, rejects with an ApiError
// carrying the German sentence to show. `body` makes it a POST.
export async function call(action, fields = {}, { body, headers, signal, onProgress } = {}) {
  const url = apiUrl(action, fields);
  const sent = performance.now();
  let status;
  let text;
  try {
    if (onProgress && body) {
      ({ status, text } = await xhrPost(url, body, headers, signal, onProgress));
    } else {
      const res = await fetch(url, { method: body ? 'POST' : 'GET', body, headers, signal, cache: 'no-store' });
      status = res.status;
      text = await res.text();
    }
  } catch (e) {
    if (e?.name === 'AbortError') throw e;
    throw new ApiError(0, NO_CONNECTION, null);
  }
  let json = null;
  try { json = JSON.parse(text); } catch { json = null; }
  if (json && typeof json === 'object') clock.ingest(json.now_ms, sent);
  if (status >= 200 && status < 300 && json && typeof json === 'object' && !Array.isArray(json)) return json;
  throw new ApiError(status, status === 429 ? TOO_MANY : errorText(status, json), json);
}

// fetch() cannot report upload progress; XMLHttpRequest can.
function xhrPost(url, body, headers, signal, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', url);
    for (const [k, v] of Object.entries(headers ?? {})) xhr.setRequestHeader(k, v);
    xhr.upload.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded / e.total); };
    xhr.onload = () => resolve({ status: xhr.status, text: xhr.responseText });
    xhr.onerror = () => reject(new TypeError('network'));
    xhr.ontimeout = () => reject(new TypeError('timeout'));
    xhr.onabort = () => reject(new DOMException('aborted', 'AbortError'));
    signal?.addEventListener('abort', () => xhr.abort(), { once: true });
    xhr.send(body);
  });
}

// The part of a hash link after "/X/", letters and digits only.
export function hashPart(hash, key) {
  const m = new RegExp(`/${key}/([\\p{L}\\p{N}_-]+)`, 'u').exec(String(hash ?? ''));
  return m ? m[1] : null;
}

export const $ = (id) => document.getElementById(id);

// Shows one of the page's views and moves the focus to its heading, so a
// screen reader and a keyboard follow the change.
export function showView(id) {
  for (const v of document.querySelectorAll('main > section')) v.hidden = v.id !== id;
  const view = $(id);
  const target = view.querySelector('[data-focus]') ?? view.querySelector('h2');
  if (target) {
    if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    target.focus({ preventScroll: true });
  }
}
