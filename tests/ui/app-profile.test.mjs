// The Profilo view's pure helpers: cloud space, grace date, server address,
// upload summary, fetch query.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import '../../ui/app-profile.js';

const P = globalThis.CadenzaProfile;
const GB = 1073741824;

test('the cloud space: GB texts, fill, full from 90 %, hidden without a personal quota', () => {
  const own = (usedBytes, quotaBytes, extra = {}) => ({ scope: 'own', usedBytes, quotaBytes, readOnly: false, graceUntil: null, ...extra });
  const cases = [
    [own(9.5 * GB, 10 * GB), { text: '9.5 GB di 10.0 GB', percent: 95, full: true }],
    [own(0.2 * GB, 0.5 * GB), { text: '0.20 GB di 0.50 GB', percent: 40, full: false }],
    [own(0.25 * GB, 1.5 * GB), { text: '0.25 GB di 1.5 GB', percent: 17, full: false }],
    [own(0.895 * GB, GB), { text: '0.90 GB di 1.0 GB', percent: 90, full: true }], // 89.5 rounds to 90
    [own(0.894 * GB, GB), { text: '0.89 GB di 1.0 GB', percent: 89, full: false }],
    [own(12 * GB, 10 * GB), { text: '12.0 GB di 10.0 GB', percent: 100, full: true }], // over quota: the bar stops at 100
    [own(0, 2 * GB), { text: '0.00 GB di 2.0 GB', percent: 0, full: false }],
  ];
  for (const [usage, want] of cases) {
    assert.deepEqual(P.cloudSpace(usage), { ...want, grace: null }, JSON.stringify(usage));
  }
  for (const hidden of [null, undefined, 'x', { scope: 'shared', usedBytes: 1, quotaBytes: GB },
    own(5, 0), own(5, undefined), { usedBytes: 1, quotaBytes: GB }]) {
    assert.equal(P.cloudSpace(hidden), null, JSON.stringify(hidden));
  }
});

test('an expired plan gives the grace note with the date in Italian; without both flags there is none', () => {
  const base = { scope: 'own', usedBytes: GB, quotaBytes: 2 * GB };
  assert.equal(P.cloudSpace({ ...base, readOnly: true, graceUntil: '2027-03-05' }).grace,
    'Il tuo piano Cloud e’ scaduto. Puoi scaricare i tuoi file dal sito entro il 5 marzo 2027; dopo quella data verranno eliminati.');
  assert.equal(P.cloudSpace({ ...base, readOnly: true, graceUntil: null }).grace, null);
  assert.equal(P.cloudSpace({ ...base, readOnly: false, graceUntil: '2027-03-05' }).grace, null);
  const dates = [
    ['2027-01-01', '1 gennaio 2027'], // calendar dates do not move with the time zone
    ['2026-12-31', '31 dicembre 2026'],
    ['2027-08-15', '15 agosto 2027'],
    ['2027-13-01', '2027-13-01'], // unreadable: shown as written
    ['domani', 'domani'],
  ];
  for (const [given, want] of dates) assert.equal(P.italianDate(given), want, given);
});

test('the server address: stored or default while the field is hidden, the field trimmed or default while shown', () => {
  const D = P.DEFAULT_SERVER_URL;
  const cases = [
    [[false, 'ignored', 'https://a.example'], 'https://a.example'],
    [[false, '', ''], D],
    [[false, '', null], D],
    [[true, '  https://b.example  ', 'https://a.example'], 'https://b.example'],
    [[true, '   ', 'https://a.example'], D],
    [[true, '', ''], D],
  ];
  for (const [args, want] of cases) assert.equal(P.serverAddress(...args), want, JSON.stringify(args));
  assert.equal(P.hostLabel('https://music.example:8443/x'), 'music.example:8443/x');
  assert.equal(P.hostLabel('HTTP://127.0.0.1:9'), '127.0.0.1:9');
  assert.equal(P.hostLabel('ftp://x'), 'ftp://x');
});

test('the upload summary names added, present and invalid files in that order', () => {
  const cases = [
    [{ added: 1, present: 1, invalid: 1 }, '1 brano aggiunto, 1 già presenti, 1 non validi.'],
    [{ added: 3 }, '3 brani aggiunti.'],
    [{ present: 2, invalid: 1 }, '2 già presenti, 1 non validi.'],
    [{}, 'Nessun brano aggiunto.'],
  ];
  for (const [counts, want] of cases) assert.equal(P.uploadSummary(counts), want);
  assert.equal(P.fileName('/home/anna/Musica/a b.mp3'), 'a b.mp3');
  assert.equal(P.fileName('C:\\Musica\\c.flac'), 'c.flac');
});

test('a fetch needs two characters once trimmed', () => {
  assert.equal(P.fetchQuery(' a '), null);
  assert.equal(P.fetchQuery('   '), null);
  assert.equal(P.fetchQuery('é'), null);
  assert.equal(P.fetchQuery('  ab '), 'ab');
  assert.equal(P.fetchQuery('🎵🎵'), '🎵🎵');
});
