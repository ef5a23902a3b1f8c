// The page's pure rules, without a browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  galleryTokenFromHash, readStatus, effectiveSecondsLeft, countdownText, isUrgent, canRequestExtension,
  photoUrl, errorText, ServerClock, gridColumns, zipLabel, canOpenApp,
} from '../gallery/assets/core.2.js';

test('token from the hash route', () => {
  const cases = [
    ['#/g/AbC123', 'AbC123'],
    ['#/g/AbC123?x=1', 'AbC123'],
    ['#/g/abc-def', 'abc'],
    ['#/g/Grüße9', 'Grüße9'],
    ['#/g/𝐀b', '𝐀b'],
    ['#/g/', null],
    ['#/g/-abc', null],
    ['#/x/abc', null],
    ['', null],
    [undefined, null],
  ];
  for (const [hash, want] of cases) assert.equal(galleryTokenFromHash(hash), want, String(hash));
});

test('status answers are read leniently', () => {
  assert.deepEqual(readStatus({}), {
    state: 'unknown', validUntilSec: undefined, secondsLeft: undefined, graceSecondsLeft: undefined, photoIds: [], bytes: 0,
  });
  assert.deepEqual(readStatus(null).state, 'unknown');
  assert.deepEqual(readStatus([]).state, 'unknown');
  const s = readStatus({
    state: 'current', valid_until: 1750000123.5, seconds_left: 42.9, grace_seconds_left: 'x',
    photos: [{ id: 3 }, { id: '4' }, null, 7, { id: 9 }],
  });
  assert.equal(s.state, 'current');
  assert.equal(s.validUntilSec, 1750000123.5);
  assert.equal(s.secondsLeft, 42);
  assert.equal(s.graceSecondsLeft, undefined);
  assert.deepEqual(s.photoIds, [3, 9]);
  assert.equal(readStatus({ state: 'gone' }).state, 'unknown');
  assert.equal(readStatus({ bytes: 1234.7 }).bytes, 1234);
  assert.equal(readStatus({ bytes: -5 }).bytes, 0);
  assert.equal(readStatus({ bytes: '99' }).bytes, 0);
});

test('download label: "1 Foto", German numbers and decimal sizes', () => {
  const cases = [
    [1, 2_100_000, 'Alle herunterladen (1 Foto, 2,1 MB)'],
    [2, 999, 'Alle herunterladen (2 Fotos, 999 B)'],
    [300, 999_000_000, 'Alle herunterladen (300 Fotos, 999 MB)'],
    [1200, 3_450_000_000, 'Alle herunterladen (1.200 Fotos, 3,5 GB)'],
    [5, 10_000, 'Alle herunterladen (5 Fotos, 10 kB)'],
  ];
  for (const [n, bytes, want] of cases) assert.equal(zipLabel(n, bytes).replaceAll('\u00a0', ' '), want);
  assert.equal(zipLabel(1, 5000), 'Alle herunterladen (1\u00a0Foto, 5\u00a0kB)'); // never broken inside a figure
});

test('the app link is offered on phones and tablets only', () => {
  const cases = [
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', undefined, 5, true],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile', undefined, 5, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Safari', undefined, 5, true], // iPadOS
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Safari', undefined, 0, false],
    ['Mozilla/5.0 (X11; Linux x86_64) Chrome/120', { mobile: false }, 0, false],
    ['Mozilla/5.0 (X11; Linux x86_64) Chrome/120', { mobile: true }, 0, true],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', undefined, 10, false], // a touch laptop
  ];
  for (const [ua, data, touch, want] of cases) assert.equal(canOpenApp(ua, data, touch), want, ua);
});

test('seconds left: first present field wins, server clock, never negative', () => {
  const now = 1_750_000_000_000;
  const cases = [
    [{ secondsLeft: 300, graceSecondsLeft: 10, validUntilSec: 1 }, 300],
    [{ graceSecondsLeft: 10, validUntilSec: now / 1000 + 99 }, 10],
    [{ validUntilSec: now / 1000 + 125.9 }, 125],
    [{ validUntilSec: now / 1000 - 5 }, 0],
    [{ secondsLeft: -5 }, 0],
    [{ secondsLeft: -65 }, 0],
    [{ validUntilSec: 1e300 }, null],
    [{ validUntilSec: -1e300 }, 0],
    [{}, null],
  ];
  for (const [fields, want] of cases) {
    const status = { state: 'current', photoIds: [], ...fields };
    assert.equal(effectiveSecondsLeft(status, now), want, JSON.stringify(fields));
  }
  assert.equal(effectiveSecondsLeft(null, now), null);
});

test('countdown text and colour', () => {
  const cases = [
    [300, 'Token läuft noch 5:00', false],
    [299, 'Token läuft noch 4:59', true],
    [125, 'Token läuft noch 2:05', true],
    [0, 'Token läuft noch 0:00', true],
    [3600, 'Token läuft noch 60:00', false],
  ];
  for (const [s, text, urgent] of cases) {
    assert.equal(countdownText(s), text);
    assert.equal(isUrgent(s), urgent, String(s));
  }
});

test('extension button: name 2 and contact 3 characters as typed', () => {
  const cases = [
    ['A', '12345', false, false],
    ['Al', '12', false, false],
    ['Al', '123', false, true],
    ['  ', '123', false, true],
    ['😀', '123', false, false], // one character, two UTF-16 units
    ['😀😀', '+49', false, true],
    ['Al', '123', true, false],
  ];
  for (const [name, contact, busy, want] of cases)
    assert.equal(canRequestExtension(name, contact, busy), want, JSON.stringify([name, contact, busy]));
});

test('photo URLs: token escaped, width rounded up, original without width', () => {
  assert.equal(photoUrl(5, 'a&b c'), 'photo.php?id=5&t=a%26b%20c');
  assert.equal(photoUrl(5, 'T', 1), 'photo.php?id=5&t=T&w=64');
  assert.equal(photoUrl(5, 'T', 256), 'photo.php?id=5&t=T&w=256');
  assert.equal(photoUrl(5, 'T', 256.5), 'photo.php?id=5&t=T&w=320');
});

test('error texts follow the server', () => {
  assert.equal(errorText(429, { error: 'Zu viele Anfragen.' }), 'Zu viele Anfragen.');
  assert.equal(errorText(404, {}), 'Fehler 404');
  assert.equal(errorText(502, null), 'Serverfehler 502');
  assert.equal(errorText(500, [1]), 'Serverfehler 500');
});

test('server clock carries the answer time forward on the local clock', () => {
  let local = 1000;
  const c = new ServerClock(() => local);
  c.update(5_000_000);
  local += 2500;
  assert.equal(c.nowMs(), 5_002_500);
  c.update('nonsense');
  assert.equal(c.nowMs(), 5_002_500);
});

test('grid columns of at least 110 px with 8 px gaps', () => {
  assert.deepEqual(gridColumns(358, 110, 8), { cols: 3, colWidth: (358 - 16) / 3 });
  assert.deepEqual(gridColumns(100, 110, 8), { cols: 1, colWidth: 110 });
  assert.equal(gridColumns(788, 110, 8).cols, 6);
});
