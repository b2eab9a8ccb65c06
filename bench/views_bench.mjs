// Script time and DOM size of the library views with large libraries held in
// the page: a keystroke in the search field to the results drawn, a click on an
// artist with 2,000 tracks to the page drawn, a 5,000-track playlist opened,
// favorites with 5,000 entries and a full listening log of 3,000 listens, each
// beside the same view of a 100-track library. The timed tracks are records put
// into the page's state (the views work on the library in memory), so the
// figures are the page's own work; the program's start with a real library is
// the page benchmark's.
//
// `performance.now()` moves in 1 ms steps in the page: each figure is the mean
// over a batch of 10 consecutive calls, median of 7 batches.
//
// Whole-program PSS (the program and every process under it, bench/pss.mjs):
// each size runs in its own start of the program on the generated library of
// that size (bench/library/generate.py, `LIBRARIES/library-N`, with a warm scan
// cache), measured 2 s after the library is in the page, the Home drawn and
// the page drawing frames again (at least 10 in a second), then 2 s after the views above were opened (their records replace the
// generated library's in the page; the core keeps the generated one).
//
// Run through bench/views.sh, or under an X server and a D-Bus session:
//   bash scripts/with-session.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node bench/views_bench.mjs --bin build/cadenza --libraries /tmp/cadenza-bench \
//       [--sizes 20000,100000] [--shots DIR]
// `--shots DIR` saves a screenshot of each size's Home as it is first drawn
// (home-N.png) and again after a forced full repaint (home-N-repainted.png).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch } from '../tests/e2e/harness.mjs';
import { programPid, pss, pssByName } from './pss.mjs';

const opts = {
  bin: path.resolve('build/cadenza'),
  sizes: '20000,100000',
  libraries: process.env.CADENZA_BENCH_DIR || '/tmp/cadenza-bench',
  shots: '',
};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const sizes = String(opts.sizes).split(',').map(Number);
const bin = path.resolve(opts.bin);
// The bare WebKitGTK window of bench/shell.sh (same size, same sandbox, an
// empty page), whole-program PSS measured 2026-12-15: the peer of the PSS rows.
const BARE_WINDOW_MIB = 236.2;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.error('[views]', ...a);

// The generated library of `size` tracks and a scan cache of it, made once by
// an untimed headless scan.
function library(size) {
  const folder = path.join(path.resolve(opts.libraries), `library-${size}`);
  if (!fs.existsSync(path.join(folder, `.generated-${size}`))) {
    throw new Error(`no generated library ${folder}: /usr/bin/python3 bench/library/generate.py ${folder} ${size}`);
  }
  const cache = path.join(path.resolve(opts.libraries), 'views', `scan_cache-${size}.json`);
  if (!fs.existsSync(cache)) {
    fs.mkdirSync(path.dirname(cache), { recursive: true });
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-views-scan-'));
    const app = path.join(tmp, 'data', 'com.cadenza.app');
    fs.mkdirSync(app, { recursive: true });
    fs.writeFileSync(path.join(app, 'settings.json'), JSON.stringify({ music_folder: folder, active_source: 'device' }));
    const r = spawnSync(bin, ['--headless'], {
      input: '{"id":1,"cmd":"scan_library"}\n',
      env: { ...process.env, XDG_DATA_HOME: path.join(tmp, 'data'), XDG_CACHE_HOME: path.join(tmp, 'cache') },
      maxBuffer: 1 << 30,
    });
    if (r.status !== 0 || !fs.existsSync(path.join(app, 'scan_cache.json'))) {
      throw new Error(`the headless scan of ${folder} failed (${r.status}): ${String(r.stderr).slice(-1000)}`);
    }
    fs.copyFileSync(path.join(app, 'scan_cache.json'), cache);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return { folder, cache };
}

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

// The history draws when its answer comes: timed from the tab to the first day drawn.
function history(done) {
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
}

// Under a virtual X server the webview does not always paint what changed since
// its last frame (tests/e2e/screens.mjs): one pixel of height and back makes it
// paint the whole page.
async function screenshot(driver, name, repaint) {
  if (repaint) {
    const rect = await driver.manage().window().getRect();
    await driver.manage().window().setRect({ width: rect.width, height: rect.height + 1 });
    await driver.manage().window().setRect({ width: rect.width, height: rect.height });
    await sleep(250);
  }
  fs.mkdirSync(path.resolve(opts.shots), { recursive: true });
  const file = path.join(path.resolve(opts.shots), `${name}.png`);
  fs.writeFileSync(file, await driver.takeScreenshot(), 'base64');
  log(`screenshot ${file}`);
}

async function runSize(size) {
  const lib = library(size);
  const t0 = performance.now();
  const app = await launch({
    bin,
    musicFolder: lib.folder,
    prepare: (dataDir) => fs.copyFileSync(lib.cache, path.join(dataDir, 'scan_cache.json')),
  });
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 600000 });
    await driver.manage().window().setRect({ width: 1280, height: 900 });
    await driver.wait(
      () => driver.executeScript((n) => {
        const home = document.getElementById('homeContent');
        return window.Cadenza.currentView === 'home' && window.Cadenza.tracks.length === n &&
          home.children.length > 0 && !home.querySelector('.home-loading');
      }, size),
      300000,
      `the ${size}-track library and the Home were not drawn`,
    );
    const loadedMs = performance.now() - t0;
    // The page goes on with its start for seconds after the first drawing of
    // the Home (the Home is drawn again, the web process hardly renders a
    // frame): memory is read once the page draws frames again, 2 s later.
    const quietMs = await driver.executeAsyncScript((done) => {
      const t = performance.now();
      let frames = 0;
      let since = performance.now();
      const frame = () => {
        frames += 1;
        const now = performance.now();
        if (now - since >= 1000) {
          if (frames >= 10 || now - t > 60000) return done(now - t);
          frames = 0;
          since = now;
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    await sleep(2000);
    const pid = programPid(bin, path.join(app.tmp, 'data'));
    const loaded = pss(pid);
    log(`${size}: library and Home drawn ${loadedMs.toFixed(0)} ms after the launch, frames again ${quietMs.toFixed(0)} ms later; PSS ${(loaded.total / 1024).toFixed(1)} MiB: ${pssByName(loaded)}`);
    if (opts.shots) {
      await screenshot(driver, `home-${size}`, false);
      await screenshot(driver, `home-${size}-repainted`, true);
    }
    const r = await driver.executeScript(measure, size);
    r.historyMs = await driver.executeAsyncScript(history);
    r.historyNodes = await driver.executeScript(() => document.getElementById('view-history').getElementsByTagName('*').length);
    await sleep(2000);
    const after = pss(pid);
    log(`${size}: PSS after the views ${(after.total / 1024).toFixed(1)} MiB: ${pssByName(after)}`);
    r.loadedMiB = loaded.total / 1024;
    r.loadedRatio = r.loadedMiB / BARE_WINDOW_MIB;
    r.viewsMiB = after.total / 1024;
    r.viewsRatio = r.viewsMiB / BARE_WINDOW_MIB;
    r.loadedParts = pssByName(loaded);
    r.viewsParts = pssByName(after);
    return r;
  } finally {
    await app.stop();
  }
}

const results = [];
for (const size of [100, ...sizes]) {
  const r = await runSize(size);
  results.push(r);
  console.error(JSON.stringify(r));
}

const cell = (v, unit) => (typeof v !== 'number' ? v : unit === 'ratio' ? v.toFixed(2) : unit ? `${v.toFixed(1)}${unit}` : v);
const row = (label, key, unit = '') => `| ${label} | ${results.map((r) => cell(r[key], unit)).join(' | ')} |`;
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
  ['whole-program PSS, library loaded and Home drawn', 'loadedMiB', ' MiB'],
  [`  beside the bare WebKitGTK window (${BARE_WINDOW_MIB} MiB, bench/shell.sh)`, 'loadedRatio', 'ratio'],
  ['whole-program PSS after the views were opened', 'viewsMiB', ' MiB'],
  [`  beside the bare WebKitGTK window (${BARE_WINDOW_MIB} MiB)`, 'viewsRatio', 'ratio'],
]) console.log(row(label, key, unit));
console.log('');
for (const r of results) {
  console.log(`PSS by process, MiB, ${r.size} tracks: loaded ${r.loadedParts}; after the views ${r.viewsParts}`);
}
