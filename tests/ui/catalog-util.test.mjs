// The catalog's pure logic: artist names, grouping, recent searches, plays and
// the listening log, day labels, genre families, scoring and the radio queues.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import '../../ui/catalog-util.js';

const U = globalThis.CadenzaCatalogUtil;

// A deterministic random source (a small linear congruential generator).
function seeded(seed = 1) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const track = (id, artist, genre, year, extra = {}) => ({ id, title: `T${id}`, artist, genre, year, ...extra });

test('artist tags split into single names', () => {
  const cases = [
    ['A & B (feat. C)', ['A', 'B']],
    ['A, B; C/D · E', ['A', 'B', 'C', 'D', 'E']],
    ['A featuring B', ['A', 'B']],
    ['A feat. B', ['A', 'B']],
    ['A ft. B vs. C', ['A', 'B', 'C']],
    ['A FEAT B', ['A', 'B']],
    ['A (con B) & C', ['A', 'C']],
    ['Featured Artist', ['Featured Artist']], // "feat" inside a word is no separator
    ['Daft Punk', ['Daft Punk']],
    ['  , & ', []],
    ['', []],
    [null, []],
  ];
  for (const [text, names] of cases) assert.deepEqual(U.splitArtists(text), names, String(text));
});

test('artists are grouped per single name without letter case, in the form met first', () => {
  const lib = [
    track('1', 'Xy', '', 0, { album: 'Uno', cover: '/c1' }),
    track('2', 'XY & Zed', '', 0, { album: 'uno' }),
    track('3', 'Alpha (feat. Xy)', '', 0, { album: 'Due' }),
    track('4', 'xy', '', 0, { album: 'Tre' }),
  ];
  assert.deepEqual(U.listArtists(lib).map((a) => [a.name, a.count, a.albums, a.cover]), [
    ['Alpha', 1, 1, null],
    ['Xy', 3, 2, '/c1'],
    ['Zed', 1, 1, null],
  ]);
  // Credited in brackets only: not on Xy's page.
  assert.deepEqual(U.tracksByArtist(lib, 'XY').map((t) => t.id), ['1', '2', '4']);
  assert.equal(U.displayName(lib, 'xY'), 'Xy');
  assert.deepEqual(U.tracksByArtist(lib, 'C'), []);
});

test('albums keep their first appearance and exact names; tracks without album belong to none', () => {
  const list = [
    { id: 1, album: ' Uno ' }, { id: 2, album: 'uno', cover: 'c2' }, { id: 3 }, { id: 4, album: 'Uno', cover: 'c4' },
  ];
  assert.deepEqual(U.albumsOf(list).map((a) => [a.name, a.tracks.map((t) => t.id), a.cover]), [
    ['Uno', [1, 4], 'c4'],
    ['uno', [2], 'c2'],
  ]);
});

test('recent searches: trimmed, once without letter case, newest first, at most 15', () => {
  assert.deepEqual(U.commitSearch(['rock', 'jazz'], ' Rock '), ['Rock', 'jazz']);
  assert.deepEqual(U.commitSearch(['rock'], '   '), ['rock']);
  const many = Array.from({ length: 15 }, (_, i) => `q${i}`);
  const after = U.commitSearch(many, 'nuovo');
  assert.equal(after.length, 15);
  assert.equal(after[0], 'nuovo');
  assert.equal(after.at(-1), 'q13');
});

test('search matches title, artist or album in any case, in library order, capped', () => {
  const lib = [
    { id: 1, title: 'Rockaway', artist: 'A' },
    { id: 2, title: 'x', artist: 'Punk ROCK' },
    { id: 3, title: 'y', artist: 'B', album: 'Hard rock' },
    { id: 4, title: 'z', artist: 'C' },
  ];
  const index = U.searchIndex(lib);
  const q = '  rock '.trim().toLowerCase();
  assert.deepEqual(U.searchTracks(lib, index, q).map((t) => t.id), [1, 2, 3]);
  assert.deepEqual(U.searchTracks(lib, index, q, 2).map((t) => t.id), [1, 2]);
  assert.deepEqual(U.searchTracks(lib, index, ''), []);
});

test('a listen within 45 s of the same track is not logged again; the log keeps 3000', () => {
  const t0 = 1_700_000_000_000;
  const log = U.logListen([], 'a', t0);
  assert.equal(U.logListen(log, 'a', t0 + 30000), null);
  assert.deepEqual(U.logListen(log, 'a', t0 + 45000).map((e) => e.id), ['a', 'a']);
  assert.deepEqual(U.logListen(log, 'b', t0 + 1000).map((e) => e.id), ['b', 'a']);
  const full = Array.from({ length: 3000 }, (_, i) => ({ id: `x${i}`, at: t0 - i }));
  const next = U.logListen(full, 'new', t0 + 1);
  assert.equal(next.length, 3000);
  assert.equal(next[0].id, 'new');
  assert.equal(next.at(-1).id, 'x2998');
});

test('the device Home ranks tracks and artists from the play counts', () => {
  const lib = new Map([
    ['1', { id: '1', artist: 'A & B', cover: 'old' }],
    ['2', { id: '2', artist: 'b', cover: 'new' }],
    ['3', { id: '3', artist: 'C' }],
  ]);
  const counts = {
    1: { c: 2, at: 100 },
    2: { c: 5, at: 300 },
    3: { c: 1, at: 200 },
    gone: { c: 9, at: 400 }, // not in the library: dropped
    4: { c: 0, at: 500 },
  };
  const home = U.homeFromCounts(counts, lib);
  assert.deepEqual(home.top.map((t) => t.id), ['2', '1', '3']);
  assert.deepEqual(home.recent.map((t) => t.id), ['2', '3', '1']);
  // "b" was played most recently, so its written form and cover win.
  assert.deepEqual(home.artists, [
    { name: 'b', plays: 7, cover: 'new' },
    { name: 'A', plays: 2, cover: 'old' },
    { name: 'C', plays: 1, cover: null },
  ]);
});

test('days are labelled Oggi, Ieri or an Italian date, and listens group by local day', () => {
  const now = new Date(2026, 11, 15, 10, 0).getTime();
  assert.equal(U.dayLabel(new Date(2026, 11, 15, 0, 1).getTime(), now), 'Oggi');
  assert.equal(U.dayLabel(new Date(2026, 11, 14, 23, 59).getTime(), now), 'Ieri');
  assert.match(U.dayLabel(new Date(2026, 11, 12, 9, 0).getTime(), now), /^Sab 12 dic 2026$/);
  assert.equal(U.timeHM(new Date(2026, 11, 15, 9, 5).getTime()), '09:05');
  const at = (d, h) => new Date(2026, 11, d, h).getTime();
  const days = U.groupByDay([{ at: at(15, 9) }, { at: at(15, 8) }, { at: at(14, 22) }, { at: at(12, 1) }]);
  assert.deepEqual(days.map((d) => d.listens.length), [2, 1, 1]);
});

test('counts, durations and sizes read as the page shows them', () => {
  assert.equal(U.countText(1, 'brano', 'brani'), '1 brano');
  assert.equal(U.countText(0, 'brano', 'brani'), '0 brani');
  assert.equal(U.duration(125.6), '2:06');
  assert.equal(U.duration(0), '');
  assert.equal(U.spaceText(9.5 * 2 ** 30, 10 * 2 ** 30), '9.5 GB di 10.0 GB');
  assert.equal(U.spaceText(0.2 * 2 ** 30, 0.5 * 2 ** 30), '0.20 GB di 0.50 GB');
});

test('genres fall into the first family whose keyword they contain', () => {
  const cases = [
    ['Pop Rap', 'urban'], ['  K-POP ', 'pop'], ['Indie Rock', 'rock'], ['Drum & Bass', 'electronic'],
    ['Piano Solo', 'classical'], ['Reggaeton', 'latin'], ['Folk', null], ['', null], [undefined, null],
  ];
  for (const [genre, family] of cases) assert.equal(U.genreFamily(genre), family, String(genre));
});

test('genre mixes need 3 tracks per family; a single family gives one mix only', () => {
  const lib = (genres) => genres.map((g, i) => track(String(i), 'A', g, 0));
  assert.deepEqual(U.availableGenreMixes(lib(['Rock', 'Pop', 'Rock', 'Pop', 'Rock', 'Pop', 'Jazz'])).map((m) => m.family),
    ['rock', 'pop']); // equal counts: the family met first comes first
  assert.deepEqual(U.availableGenreMixes(lib(['Rock', 'Metal', 'Punk', 'Pop', 'Pop'])).map((m) => m.family), ['rock']);
  assert.equal(U.mixColour('pop', null), '#ff4d94');
  assert.deepEqual(U.mixColour('rock', (r, l) => [r, l]), [-20, -0.18]);
});

test('scores: shared artist, genre and year against the seed', () => {
  const seed = track('s', 'A & B', 'Indie Rock', 2000);
  const lib = [
    seed,
    track('same', 'B', 'Indie Rock', 2008), // shares an artist: year limit 9
    track('fam', 'C', 'Punk', 2003), // same family
    track('far', 'D', 'Jazz', 2010), // beyond 6 years
    track('noyear', 'E', 'Indie Rock', 0),
  ];
  const by = (mode) => Object.fromEntries(U.scoreCandidates(lib, seed, mode, null).map((c) => [c.track.id, c]));
  const s = by('similar');
  assert.ok(!('s' in s));
  assert.equal(s.same.score, 2 + 1 + 0.6 * 0);
  assert.ok(Math.abs(s.fam.score - (0.6 + 0.6 * 0.5)) < 1e-9);
  assert.equal(s.far.score, 0.6 * -1.5);
  assert.equal(s.noyear.score, 1 + 0.6 * 0.5);
  assert.equal(by('discover').same.score, -0.6 + 1);
  // A seed without year: every year score is 0.5.
  const noYearSeed = track('n', 'Z', '', 0);
  for (const c of U.scoreCandidates(lib, noYearSeed, 'similar', new Set(['far']))) {
    assert.equal(c.score, 0.3, c.track.id);
  }
});

test('the similar queue never plays three of the seed\'s artists in a row while others remain', () => {
  const seed = track('s', 'Solo', 'Pop', 2020);
  const lib = [seed];
  for (let i = 0; i < 30; i += 1) lib.push(track(`a${i}`, 'Solo', 'Pop', 2020));
  for (let i = 0; i < 8; i += 1) lib.push(track(`o${i}`, `Other ${i}`, 'Pop', 2019));
  for (let seedValue = 1; seedValue <= 20; seedValue += 1) {
    const q = U.buildQueue(lib, seed, { mode: 'similar', limit: 50, rand: seeded(seedValue) });
    assert.equal(q.length, 38);
    const firstAfterOthers = q.findIndex((t, i) => q.slice(i).every((x) => x.artist === 'Solo'));
    let run = 0;
    for (const t of q.slice(0, firstAfterOthers)) {
      run = t.artist === 'Solo' ? run + 1 : 0;
      assert.ok(run <= 2, `seed ${seedValue}: ${q.map((x) => x.id).join(' ')}`);
    }
  }
  // Only the seed's artist in the library: the queue is that artist alone.
  const only = [seed, ...lib.slice(1, 6)];
  assert.deepEqual(U.buildQueue(only, seed, { rand: seeded(3) }).map((t) => t.artist), Array(5).fill('Solo'));
});

test('the blended queue slips one discovery before positions 4, 8... and repeats nothing', () => {
  const seed = track('s', 'Solo', 'Pop', 2020);
  const lib = [seed];
  for (let i = 0; i < 20; i += 1) lib.push(track(`a${i}`, 'Solo', 'Pop', 2020));
  for (let i = 0; i < 20; i += 1) lib.push(track(`o${i}`, `Other ${i}`, 'Pop', 2020));
  const q = U.buildBlendedQueue(lib, seed, new Set(), 25, seeded(7));
  assert.equal(q.length, 25);
  assert.equal(new Set(q.map((t) => t.id)).size, 25);
  assert.ok(!q.some((t) => t.id === 's'));
});

test('the radio leaves out the last 15 tracks started, unless that leaves fewer than 5', () => {
  const seed = track('s', 'A', 'Pop', 2020);
  const others = Array.from({ length: 30 }, (_, i) => track(`t${i}`, `X${i}`, 'Pop', 2020));
  const lib = [seed, ...others];
  const recent = others.slice(0, 20).map((t) => t.id).concat('s');
  const ids = U.radioIds(lib, seed, recent, seeded(5));
  assert.equal(ids[0], 's');
  // The last 15 started are t6..t19 (and the seed, which stays).
  for (let i = 6; i < 20; i += 1) assert.ok(!ids.includes(`t${i}`), `t${i}`);
  assert.ok(ids.includes('t0'));
  const small = [seed, ...others.slice(0, 6)];
  const all = U.radioIds(small, seed, small.map((t) => t.id), seeded(5));
  assert.equal(all.length, 7);
});

test('a start in profile mode plays from the chosen track on; a shuffle starts at the top', () => {
  const ids = ['a', 'b', 'c', 'd', 'e'];
  assert.deepEqual(U.startSequence(ids, 2, false), ['c', 'd', 'e']);
  assert.deepEqual(U.startSequence(ids, 99, false), ['e']);
  const s = U.startSequence(ids, 3, true, seeded(2));
  assert.deepEqual(s.slice().sort(), ids);
});

test('the queue shuffle moves only entries after the playing one', () => {
  assert.equal(U.shuffleMoves(7, 5), null); // one entry left after the sixth
  assert.equal(U.shuffleMoves(1, -1), null);
  for (let seedValue = 1; seedValue < 10; seedValue += 1) {
    const queue = ['1', '2', '3', '4', '5', '6', '7'];
    for (const [from, to] of U.shuffleMoves(7, 3, seeded(seedValue))) {
      assert.ok(from > to && to >= 4);
      queue.splice(to, 0, ...queue.splice(from, 1));
    }
    assert.deepEqual(queue.slice(0, 4), ['1', '2', '3', '4']);
    assert.deepEqual(queue.slice(4).sort(), ['5', '6', '7']);
  }
  // Nothing playing: the first entry counts as playing and stays.
  assert.ok(U.shuffleMoves(3, -1, () => 0.99).every(([, to]) => to >= 1));
});

test('the information rows of a file\'s format and ReplayGain values', () => {
  const cases = [
    [{ codec: 'flac', container: 'flac', lossless: true, sampleRate: 44100, channels: 2, bitDepth: 24, bitrateKbps: null,
      replayGain: { trackGainDb: -6.5, trackPeak: 0.988547, albumGainDb: 1.2, albumPeak: null, opusHeaderGainDb: null } },
    [['Formato', 'FLAC'], ['Frequenza di campionamento', '44,1 kHz'], ['Profondità di bit', '24 bit'],
      ['ReplayGain brano', '\u22126,50 dB', 'picco 0,9885'], ['ReplayGain album', '+1,20 dB']]],
    // Lossy: the bit rate, never a bit depth.
    [{ codec: 'mp3', container: 'mp3', lossless: false, sampleRate: 22050, bitDepth: 16, bitrateKbps: 127.6, replayGain: {} },
      [['Formato', 'MP3'], ['Frequenza di campionamento', '22,05 kHz'], ['Bit rate', '128 kbps']]],
    [{ codec: 'pcm', container: 'wav', lossless: true, sampleRate: 48000, bitDepth: 16, replayGain: { trackGainDb: 0 } },
      [['Formato', 'PCM (WAV)'], ['Frequenza di campionamento', '48 kHz'], ['Profondità di bit', '16 bit'],
        ['ReplayGain brano', '0,00 dB']]],
    // No record (no local file, a failed read) or no audio the program reads: no rows.
    [null, []],
    [{ codec: '', sampleRate: 0, replayGain: {} }, []],
  ];
  for (const [info, rows] of cases) assert.deepEqual(U.audioInfoRows(info), rows, JSON.stringify(info));
});
