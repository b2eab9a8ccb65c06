// Page figures of the whole program with a large library:
//  1. start to the library drawn (the console line "Avvio completato: n brani.")
//     with the 20,000-track library and a warm scan cache, beside the same start
//     with an empty music folder, median of 5 starts each;
//  2. script time of the page's handlers per position tick and per state event
//     with a track playing, the right panel shown and synchronised lyrics loaded;
//  3. whole-program PSS (the program and every process under it) with the
//     library loaded, then every minute of real-time playback with the lyrics
//     following the engine's ticks.
// Run through bench/page.sh, which builds the program, makes the libraries and
// provides the X server and the D-Bus session.
//
// Usage: node bench/page_bench.mjs --bin BUILD/cadenza --library DIR20K --work DIR [--minutes 10] [--runs 5]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { inPage, launch, makeLibrary } from '../tests/e2e/harness.mjs';
import { programPid, pss, pssByName } from './pss.mjs';

const opts = { minutes: 10, runs: 5, ticks: 2000, states: 500 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  const value = process.argv[i + 1];
  if (value === undefined) throw new Error(`${process.argv[i]} needs a value`);
  opts[key] = ['bin', 'library', 'work'].includes(key) ? path.resolve(value) : Number(value);
}
for (const key of ['bin', 'library', 'work']) if (!opts[key]) throw new Error(`--${key} is required`);

const LONG_SECONDS = 180; // the played tracks
const LYRIC_LINES = 400; // one every 1.5 s
const LYRIC_STEP = 1.5;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const log = (...a) => console.error('[page]', ...a);

// ---- the fake lyrics service ----

function lrcStamp(t) {
  const m = Math.floor(t / 60);
  const s = t - m * 60;
  return `[${String(m).padStart(2, '0')}:${s.toFixed(2).padStart(5, '0')}]`;
}

async function startLyricsService() {
  const synced = [];
  const plain = [];
  for (let i = 0; i < LYRIC_LINES; i++) {
    const text = `Riga ${i + 1}: il vento porta via la notte sul mare`;
    synced.push(`${lrcStamp(i * LYRIC_STEP)} ${text}`);
    plain.push(text);
  }
  const service = { requests: 0 };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/api/get') {
      res.writeHead(404).end();
      return;
    }
    service.requests += 1;
    res.setHeader('content-type', 'application/json');
    res.end(
      JSON.stringify({
        id: service.requests,
        trackName: url.searchParams.get('track_name') || '',
        artistName: url.searchParams.get('artist_name') || '',
        albumName: 'Album',
        duration: Number(url.searchParams.get('duration')) || 0,
        instrumental: false,
        plainLyrics: plain.join('\n'),
        syncedLyrics: synced.join('\n'),
      }),
    );
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  service.url = `http://127.0.0.1:${server.address().port}`;
  service.close = () => new Promise((r) => server.close(r));
  return service;
}

// The program is one instance per session bus: the next start must wait until
// the killed one's name is gone from the bus, or it would hand its start over.
async function busNameReleased() {
  for (let i = 0; i < 100; ++i) {
    const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'com.cadenza.app'], { encoding: 'utf8' });
    if (r.status !== 0 || !/true/.test(r.stdout)) return;
    await sleep(50);
  }
}

// ---- 1. start to the library drawn ----

function dataFolders() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-page-'));
  const app = path.join(tmp, 'data', 'com.cadenza.app');
  fs.mkdirSync(app, { recursive: true });
  fs.mkdirSync(path.join(tmp, 'cache'), { recursive: true });
  return { tmp, app };
}

// One start on `folder`: milliseconds from spawn to the start line and the
// number of tracks it names. `warmCache` (a scan_cache.json) is laid first;
// `keepCache` receives the cache the start wrote.
async function timedStart(folder, { warmCache, keepCache } = {}) {
  const { tmp, app } = dataFolders();
  fs.writeFileSync(path.join(app, 'settings.json'), JSON.stringify({ music_folder: folder, active_source: 'device' }));
  if (warmCache) fs.copyFileSync(warmCache, path.join(app, 'scan_cache.json'));
  const t0 = performance.now();
  const child = spawn(opts.bin, [], {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, XDG_DATA_HOME: path.join(tmp, 'data'), XDG_CACHE_HOME: path.join(tmp, 'cache'), CADENZA_LOG: 'info' },
  });
  const exited = new Promise((r) => child.once('exit', r));
  let text = '';
  let timer;
  const result = await new Promise((resolve, reject) => {
    // WebKitGTK writes the page's console messages to standard error here,
    // whatever the setting's name says: both streams are read.
    const look = (chunk) => {
      text += chunk;
      const m = text.match(/Avvio completato: (\d+) brani\./);
      if (m) resolve({ ms: performance.now() - t0, tracks: Number(m[1]) });
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.once('exit', (code) => reject(new Error(`the program ended (${code}) before the start line: ${text}`)));
    timer = setTimeout(() => reject(new Error(`no start line after 120 s: ${text.slice(-2000)}`)), 120000);
  }).finally(() => clearTimeout(timer));
  if (keepCache) {
    // The cache file is renamed into place once written.
    const cache = path.join(app, 'scan_cache.json');
    for (let i = 0; i < 100 && !fs.existsSync(cache); ++i) await sleep(100);
    if (fs.existsSync(cache)) fs.copyFileSync(cache, keepCache);
  }
  process.kill(-child.pid, 'SIGKILL');
  await exited;
  await busNameReleased();
  fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return result;
}

async function startFigures() {
  const empty = path.join(opts.work, 'empty-music');
  fs.mkdirSync(empty, { recursive: true });
  const warm = path.join(opts.work, 'scan_cache-20000.json');
  // Untimed first starts: the scan cache of the big library, and the program's
  // files in the page cache for both.
  const first = await timedStart(opts.library, { keepCache: warm });
  log(`untimed first start, 20k: ${first.ms.toFixed(0)} ms, ${first.tracks} tracks`);
  if (!fs.existsSync(warm)) throw new Error('the first start wrote no scan cache');
  await timedStart(empty);
  const big = [];
  const none = [];
  // Interleaved, so that the load of the machine falls on both alike.
  for (let i = 0; i < opts.runs; ++i) {
    const b = await timedStart(opts.library, { warmCache: warm });
    const e = await timedStart(empty);
    if (b.tracks !== first.tracks || e.tracks !== 0) throw new Error(`unexpected track counts ${b.tracks}, ${e.tracks}`);
    big.push(b.ms);
    none.push(e.ms);
    log(`start ${i + 1}: 20k ${b.ms.toFixed(0)} ms, empty ${e.ms.toFixed(0)} ms`);
  }
  return { tracks: first.tracks, big, none };
}

// ---- 2. script time per event ----

// Times calls of `__cadenzaDeliver.event` in the page. performance.now() moves
// in 1 ms steps in WebKitGTK (measured and reported), so calls are timed in
// batches of consecutive calls and each batch's time is divided by its length:
// the figures are means per call over a batch, not single calls. A rendering
// update runs between batches, as between real events.
const PAGE_TIMER = `
  window.__pageBench = (() => {
    const now = () => performance.now();
    function resolution() {
      const steps = [];
      let last = now();
      for (let i = 0; i < 1e7 && steps.length < 50; ++i) {
        const t = now();
        if (t !== last) { steps.push(t - last); last = t; }
      }
      return Math.min(...steps);
    }
    const frame = () => new Promise((r) => { let done = false; const go = () => { if (!done) { done = true; r(); } };
      requestAnimationFrame(go); setTimeout(go, 50); });
    async function run(name, payloads, batch) {
      const perCall = [];
      for (let i = 0; i < payloads.length; i += batch) {
        const chunk = payloads.slice(i, i + batch);
        await frame();
        const t0 = now();
        for (const p of chunk) window.__cadenzaDeliver.event(name, p);
        perCall.push((now() - t0) / chunk.length);
      }
      return perCall;
    }
    return { run, resolution };
  })();`;

const TICK = 'player://position-tick';
const BATCH = 10;

// The program on `folder` with its warm scan cache, the fake lyrics service and
// real-time playback on SDL's dummy driver.
function launchPlaying(lyrics, folder, warmCache) {
  return launch({
    bin: opts.bin,
    musicFolder: folder,
    env: { CADENZA_LRCLIB_URL: lyrics.url, SDL_AUDIODRIVER: 'dummy' },
    prepare: (dataDir) => fs.copyFileSync(warmCache, path.join(dataDir, 'scan_cache.json')),
  });
}

async function eventFigures(lyrics, folder, warmCache) {
  const app = await launchPlaying(lyrics, folder, warmCache);
  try {
    const d = app.driver;
    await d.manage().setTimeouts({ script: 600000 });
    await waitStarted(d);
    const real = await playWithLyrics(d, 1);
    // The engine is paused: only the calls below reach the page's handlers.
    await inPage(d, (done) => {
      const off = CadenzaAPI.onPlayerState((s) => {
        if (s.status !== 'playing') { off(); done(); }
      });
      CadenzaAPI.pause();
    });
    await d.executeScript(PAGE_TIMER);
    const step = await d.executeScript('return window.__pageBench.resolution()');
    const run = (name, payloads, batch) =>
      inPage(d, (name, p, batch, done) => window.__pageBench.run(name, p, batch).then(done), name, payloads, batch);
    const at = (xs) => xs.map((positionSecs) => ({ positionSecs }));
    // Playback as it comes: four ticks a second, the line changing every sixth.
    const tick = await run(TICK, at(Array.from({ length: opts.ticks }, (_, i) => 0.25 * (i + 1))), BATCH);
    const followed = await d.executeScript(
      "return document.querySelector('#npLyrics .np-line.current')?.textContent || null",
    );
    // The two kinds of tick apart: every call inside one line's interval, and
    // every call on the next line.
    await run(TICK, at([300]), 1);
    const sameLine = await run(TICK, at(Array.from({ length: 1000 }, (_, i) => 300 + 0.001 * i)), 50);
    await run(TICK, at([0]), 1);
    const nextLine = await run(TICK, at(Array.from({ length: LYRIC_LINES }, (_, j) => LYRIC_STEP * j + 0.1)), BATCH);
    const states = Array.from({ length: opts.states }, (_, i) => ({
      ...real,
      status: i % 2 === 0 ? 'playing' : 'paused',
      positionSecs: 0.5 * (i + 1),
    }));
    const state = await run('player://state-changed', states, BATCH);
    return { step, tick, sameLine, nextLine, state, followed, sample: real };
  } finally {
    await app.stop();
  }
}

async function waitStarted(d) {
  // The start sequence has ended once the tracks are in the page and the
  // player has drawn its defaults; the queue below replaces them.
  await d.wait(() => d.executeScript('return window.Cadenza.tracks.length > 0'), 120000, 'no library');
  await sleep(2000);
}

// Shows the right panel, plays the long tracks from `first` on and waits for
// the synchronised lines of the playing one; answers the first real state
// event seen while playing.
async function playWithLyrics(d, count) {
  const state = await inPage(
    d,
    (count, done) => {
      window.CadenzaPlayer.setNowPanel(true);
      const ids = window.Cadenza.tracks.filter((t) => /(^|\/)long\//.test(t.id)).map((t) => t.id).sort();
      const off = window.CadenzaAPI.onPlayerState((s) => {
        if (s.status === 'playing' && s.currentTrack) { off(); done(s); }
      });
      window.CadenzaAPI.playTracks(ids.slice(0, count), 0, false).catch((e) => done({ error: String(e) }));
    },
    count,
  );
  if (!state || state.error) throw new Error(`playback did not start: ${JSON.stringify(state)}`);
  await d.wait(
    () => d.executeScript(`return document.querySelectorAll('#npLyrics .np-line').length === ${LYRIC_LINES}`),
    20000,
    'no synchronised lyrics in the right panel',
  );
  return state;
}

// ---- 3. memory over playback ----

async function memoryFigures(lyrics, folder, warmCache) {
  const app = await launchPlaying(lyrics, folder, warmCache);
  try {
    const d = app.driver;
    await d.manage().setTimeouts({ script: 60000 });
    await waitStarted(d);
    const pid = programPid(opts.bin, path.join(app.tmp, 'data'));
    const tracks = await d.executeScript('return window.Cadenza.tracks.length');
    const samples = [{ minute: 0, ...pss(pid), line: null }];
    log(`PSS at start (${tracks} tracks): ${(samples[0].total / 1024).toFixed(1)} MiB`);
    const count = Math.ceil((opts.minutes * 60) / LONG_SECONDS) + 1;
    const requestsBefore = lyrics.requests;
    await playWithLyrics(d, count);
    const t0 = Date.now();
    for (let m = 1; m <= opts.minutes; ++m) {
      await sleep(Math.max(0, t0 + m * 60000 - Date.now()));
      const where = await d.executeScript(
        "const c = document.querySelector('#npLyrics .np-line.current'); " +
          "return [window.Cadenza.currentTrackIndex, c ? c.textContent : null, document.getElementById('currentTime').textContent]",
      );
      samples.push({ minute: m, ...pss(pid), line: where });
      log(`minute ${m}: ${(samples[m].total / 1024).toFixed(1)} MiB, track ${where[0]}, ${where[2]}, line "${where[1]}"`);
    }
    return { tracks, samples, lyricsRequests: lyrics.requests - requestsBefore };
  } finally {
    await app.stop();
  }
}

// ---- the libraries ----

// The played tracks: three-minute tagged MP3s in `long/`, enough for the run.
function longTracks(dir, count) {
  const wanted = [];
  for (let i = 1; i <= count; ++i) {
    const file = `long/${String(i).padStart(2, '0')} Brano lungo ${i}.mp3`;
    if (!fs.existsSync(path.join(dir, file))) {
      wanted.push({ file, title: `Brano lungo ${i}`, artist: 'Orchestra di prova', album: 'Lunghi', genre: 'Classica', year: 2001, seconds: LONG_SECONDS });
    }
  }
  fs.mkdirSync(path.join(dir, 'long'), { recursive: true });
  if (wanted.length) makeLibrary(dir, wanted);
}

// The folder of the runs with playback: the big library (hard links, same
// files) beside the long tracks, so that the page holds the full library while
// they play.
function memoryLibrary(count) {
  const dir = path.join(opts.work, 'page-library');
  if (!fs.existsSync(path.join(dir, 'library'))) {
    fs.mkdirSync(dir, { recursive: true });
    const r = spawnSync('cp', ['-al', opts.library, path.join(dir, 'library.part')], { stdio: 'inherit' });
    if (r.status !== 0) throw new Error('cp -al failed');
    fs.renameSync(path.join(dir, 'library.part'), path.join(dir, 'library'));
  }
  longTracks(dir, count);
  return dir;
}

// ---- report ----

const fmt = (x, digits = 1) => x.toFixed(digits);

async function main() {
  fs.mkdirSync(opts.work, { recursive: true });
  const playCount = Math.ceil((opts.minutes * 60) / LONG_SECONDS) + 1;
  const memFolder = memoryLibrary(playCount);

  const starts = await startFigures();
  const lyrics = await startLyricsService();
  try {
    // The big library beside the long tracks, for the two runs with playback.
    const memWarm = path.join(opts.work, 'scan_cache-page.json');
    await timedStart(memFolder, { keepCache: memWarm });
    const events = await eventFigures(lyrics, memFolder, memWarm);
    const memory = await memoryFigures(lyrics, memFolder, memWarm);

    const bigMs = median(starts.big);
    const noneMs = median(starts.none);
    console.log(`\n## Page figures (${new Date().toISOString().slice(0, 10)}, ${os.cpus().length} cores)\n`);
    console.log('| figure | value | beside | goal |');
    console.log('|---|---|---|---|');
    console.log(
      `| start to the library drawn, ${starts.tracks} tracks, warm scan cache (median of ${opts.runs}) | ${fmt(bigMs)} ms | empty music folder ${fmt(noneMs)} ms: ratio ${(bigMs / noneMs).toFixed(2)} | ratio <= 1.5 |`,
    );
    const ev = (name, r, goal) =>
      `| ${name}: median, 99th percentile of ${r.length} batches | ${fmt(median(r), 3)} ms, ${fmt(percentile(r, 99), 3)} ms | | ${goal} |`;
    console.log(ev(`script time per position tick, mean over ${BATCH} consecutive ticks`, events.tick, '< 1 ms'));
    console.log(ev('  tick keeping its lyrics line, mean over 50', events.sameLine, ''));
    console.log(ev(`  tick moving to the next line, mean over ${BATCH}`, events.nextLine, ''));
    console.log(ev(`script time per state event, mean over ${BATCH}`, events.state, '< 4 ms'));
    const row = memory.samples.map((s) => fmt(s.total / 1024)).join(', ');
    console.log(`| whole-program PSS, MiB: start, then each minute of playback | ${row} | | no steady growth |`);
    console.log('');
    console.log(`start runs, ms: 20k ${starts.big.map((x) => fmt(x, 0)).join(', ')}; empty ${starts.none.map((x) => fmt(x, 0)).join(', ')}`);
    const pairs = starts.big.map((b, i) => b / starts.none[i]);
    console.log(`ratio of each interleaved pair: ${pairs.map((x) => x.toFixed(2)).join(', ')}; median ${median(pairs).toFixed(2)}`);
    console.log(`performance.now() step in the page: ${fmt(events.step, 3)} ms; lyrics followed to "${events.followed}"`);
    console.log(`tick batches, mean per call, max ${fmt(Math.max(...events.tick), 2)} ms; state batches max ${fmt(Math.max(...events.state), 2)} ms`);
    console.log(`real state payload: ${JSON.stringify(events.sample)}`);
    console.log(`memory run: ${memory.tracks} tracks, ${memory.lyricsRequests} lyrics requests`);
    console.log(`PSS by process at start, MiB: ${pssByName(memory.samples[0])}`);
    console.log(`PSS by process at the end, MiB: ${pssByName(memory.samples[memory.samples.length - 1])}`);
  } finally {
    await lyrics.close();
  }
}

await main();
