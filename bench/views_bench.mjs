// Script time and DOM size of the library views with large libraries held in
// the page: a keystroke in the search field to the results drawn, a click on an
// artist with 2,000 tracks to the page drawn, a 5,000-track playlist opened,
// favorites with 5,000 entries and a full listening log of 3,000 listens, each
// beside the same view of a 100-track library. The tracks are records put into
// the page's state (the views work on the library in memory), so the figures
// are the page's own work; the program's start with a real library is the page
// benchmark's.
//
// `performance.now()` moves in 1 ms steps in the page: each figure is the mean
// over a batch of 10 consecutive calls, median of 7 batches.
//
// Run under an X server and a D-Bus session, e.g.
//   bash scripts/with-session.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node bench/views_bench.mjs --bin build/cadenza [--sizes 20000,100000]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch } from '../tests/e2e/harness.mjs';

const opts = { bin: path.resolve('build/cadenza'), sizes: '20000,100000' };
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const sizes = String(opts.sizes).split(',').map(Number);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-views-bench-'));
const music = path.join(tmp, 'music');
fs.mkdirSync(music);
const app = await launch({ tmp, bin: path.resolve(opts.bin), musicFolder: music });
const { driver } = app;
await driver.manage().window().setRect({ width: 1280, height: 900 });
await driver.wait(() => driver.executeScript(() => window.Cadenza.currentView === 'home'), 20000);

// Runs in the page: builds the library, then times each view.
function measure(size) {
  const S = window.Cadenza;
  const C = window.CadenzaCatalog;
  const P = window.CadenzaPlaylists;
  const words = ['luce', 'mare', 'notte', 'vento', 'fiume', 'stella', 'strada', 'cielo', 'sole', 'pietra'];
  const tracks = [];
  for (let i = 0; i < size; i += 1) {
    // Artist 0 has 2,000 tracks; the others share the rest.
    const artist = i % 10 === 0 && i < 20000 ? 'Artista Zero' : `Artista ${1 + (i % 997)}${i % 7 === 0 ? ` feat. Ospite ${i % 31}` : ''}`;
    tracks.push({
      id: `t${i}.mp3`,
      title: `${words[i % 10]} ${words[(i >> 3) % 10]} ${i}`,
      artist,
      album: `Album ${i % 1500}`,
      genre: ['Pop', 'Rock', 'House', 'Jazz'][i % 4],
      year: 1990 + (i % 30),
      durationSecs: 180,
      cover: null,
    });
  }
  const ids = tracks.map((t) => t.id);
  const now = Date.now();
  S.tracks = tracks;
  S.playlists = [{ id: 'grande', title: 'Grande', description: '', tracks: ids.slice(0, 5000) }];
  localStorage.setItem('cadenza_favorites', JSON.stringify(ids.slice(-5000)));
  localStorage.setItem('cadenza_listen_log', JSON.stringify(
    Array.from({ length: 3000 }, (_, i) => ({ id: ids[(i * 7) % ids.length], at: now - i * 600000 }))));
  const field = document.getElementById('searchInput');
  const nodes = (id) => document.getElementById(id).getElementsByTagName('*').length;
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const time = (fn) => {
    fn(0); // the first call may build the library's indexes
    const means = [];
    for (let b = 0; b < 7; b += 1) {
      const t0 = performance.now();
      for (let k = 0; k < 10; k += 1) fn(k);
      means.push((performance.now() - t0) / 10);
    }
    return median(means);
  };
  const out = { size };
  window.CadenzaUI.switchView('all');
  const queries = ['s', 'st', 'str', 'stra', 'strad', 'strada', 'strada n', 'mare 4', 'zzz', 'cielo'];
  out.searchMs = time((k) => {
    field.value = queries[k % queries.length];
    field.dispatchEvent(new Event('input'));
  });
  out.searchNodes = nodes('view-all');
  window.CadenzaUI.switchView('home');
  out.artistMs = time(() => C.openArtist('Artista Zero'));
  out.artistTracks = C.tracksByArtist('Artista Zero').length;
  out.artistNodes = nodes('artistView');
  out.playlistMs = time(() => P.openPlaylistById('grande'));
  out.playlistNodes = nodes('playlistView');
  out.favoritesMs = time(() => C.renderFavorites());
  window.CadenzaUI.openFavorites();
  out.favoritesNodes = nodes('view-favorites');
  field.value = '';
  return out;
}

const results = [];
for (const size of [100, ...sizes]) {
  const r = await driver.executeScript(measure, size);
  // The history draws when its answer comes: timed from the tab to the first day drawn.
  r.historyMs = await driver.executeAsyncScript((done) => {
    const t0 = performance.now();
    window.CadenzaUI.activateTab('history');
    const poll = () => {
      if (document.querySelector('#historyContent .history-day')) {
        done(performance.now() - t0);
      } else {
        setTimeout(poll, 1);
      }
    };
    poll();
  });
  r.historyNodes = await driver.executeScript(() => document.getElementById('view-history').getElementsByTagName('*').length);
  results.push(r);
  console.error(JSON.stringify(r));
}
await app.stop();

const row = (label, key, unit = '') => `| ${label} | ${results.map((r) => `${typeof r[key] === 'number' ? (unit ? r[key].toFixed(1) : r[key]) : r[key]}${unit}`).join(' | ')} |`;
console.log(`| figure | ${results.map((r) => `${r.size} tracks`).join(' | ')} |`);
console.log(`|---|${results.map(() => '---').join('|')}|`);
for (const [label, key, unit] of [
  ['keystroke in the search field to results drawn', 'searchMs', ' ms'],
  ['nodes of the search view', 'searchNodes'],
  ['artist page drawn (tracks of the artist)', 'artistMs', ' ms'],
  ['tracks of that artist', 'artistTracks'],
  ['nodes of the artist page', 'artistNodes'],
  ['5,000-track playlist opened', 'playlistMs', ' ms'],
  ['nodes of the playlist page', 'playlistNodes'],
  ['favorites (5,000) drawn', 'favoritesMs', ' ms'],
  ['nodes of the favorites view', 'favoritesNodes'],
  ['history tab to the first day drawn (3,000 listens)', 'historyMs', ' ms'],
  ['nodes of the history view', 'historyNodes'],
]) console.log(row(label, key, unit));
