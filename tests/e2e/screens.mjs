// Saves screenshots of the page's main states, to look at the design by eye:
//   bash scripts/with-session.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node tests/e2e/screens.mjs /tmp/shots
// with the environment that scripts/e2e.sh exports (CADENZA_BIN, SDL_AUDIODRIVER...).
// Not a test: every state is tried on its own and a missing module only skips
// the shots that need it.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { inPage, launch, makeLibrary } from './harness.mjs';

const out = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'cadenza-shots'));
fs.mkdirSync(out, { recursive: true });

const LONG_TITLE = 'Una canzone dal titolo davvero lunghissimo che non entra mai nella barra di riproduzione';
const LONG_ARTIST = 'Orchestra Filarmonica della Città Metropolitana, Coro Polifonico di Santa Cecilia';
const SYNCED = Array.from({ length: 60 }, (_, i) => {
  const s = i * 2 + 1;
  const stamp = `[${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}.00]`;
  const words = ['luce sul mare', 'la notte che scende', 'e tu che non torni', 'come un\'onda lenta', ''];
  return `${stamp}${words[i % words.length]}`;
}).join('\n');

const lrclib = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/api/get') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({
      id: 1, trackName: url.searchParams.get('track_name'), artistName: url.searchParams.get('artist_name'),
      albumName: '', duration: 120, instrumental: false, plainLyrics: 'luce sul mare', syncedLyrics: SYNCED,
    }));
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end('[]');
});
await new Promise((resolve) => lrclib.listen(0, '127.0.0.1', resolve));

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-shots-'));
const music = path.join(tmp, 'music');
fs.mkdirSync(music);
makeLibrary(music, [
  { file: '01.mp3', title: LONG_TITLE, artist: LONG_ARTIST, album: 'Notturni', genre: 'Classica', year: 2019, seconds: 120 },
  { file: '02.mp3', title: 'Alba', artist: 'Aurora', album: 'Mattino', genre: 'Pop', year: 2021, seconds: 120 },
  { file: '03.mp3', title: 'Bosco', artist: 'Bruno, Chiara', album: 'Sentieri', genre: 'Folk', year: 2018, seconds: 60 },
  { file: '04.mp3', title: 'Città di vetro', artist: 'Delta', album: 'Riflessi', genre: 'Elettronica', seconds: 60 },
  { file: '05.mp3', title: 'Estate', artist: 'Elena', album: 'Sole', genre: 'Pop', year: 2022, seconds: 60 },
  { file: '06.mp3', title: 'Fiume', artist: 'Fabio', genre: 'Rock', seconds: 60 },
  { file: '07.mp3', title: 'Grano', artist: 'Bruno', album: 'Sentieri', genre: 'Folk Rock', year: 2018, seconds: 60 },
  { file: '08.mp3', title: 'Luna piena sopra il porto vecchio di una città che dorme', artist: 'Aurora feat. Bruno', album: 'Mattino', genre: 'Pop', year: 2021, seconds: 60 },
  { file: '09.mp3', title: 'Notte', artist: 'Delta', album: 'Riflessi', genre: 'Techno', seconds: 60 },
  { file: '10.mp3', title: 'Onda', artist: 'Elena', album: 'Sole', genre: 'Pop', year: 2022, seconds: 60 },
  { file: '11.mp3', title: 'Pietra', artist: 'Fabio', genre: 'Metal', seconds: 60 },
  { file: '12.mp3', title: 'Quarzo', artist: 'Delta', album: 'Riflessi', genre: 'House', seconds: 60 },
]);

const app = await launch({
  tmp,
  musicFolder: music,
  env: { CADENZA_LRCLIB_URL: `http://127.0.0.1:${lrclib.address().port}`, SDL_DISKAUDIODELAY: '46' },
});
const { driver } = app;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const saved = [];

// Under a virtual X server the webview does not always paint what changed
// since its last frame: a change of the window's height by one pixel and back
// makes it paint the whole page before the picture is taken.
async function repaint() {
  const rect = await driver.manage().window().getRect();
  await driver.manage().window().setRect({ width: rect.width, height: rect.height + 1 });
  await driver.manage().window().setRect({ width: rect.width, height: rect.height });
  await sleep(250);
}

async function shot(name) {
  const file = path.join(out, `${name}.png`);
  await repaint();
  fs.writeFileSync(file, await driver.takeScreenshot(), 'base64');
  saved.push(file);
}

// Runs one step; a failure (a module not built yet) is reported and skipped.
async function step(name, fn) {
  try {
    await fn();
  } catch (e) {
    console.error(`${name}: skipped (${String(e.message || e).split('\n')[0]})`);
  }
}

async function size(width, height) {
  await driver.manage().window().setRect({ width, height });
  const [w, h] = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
  if (w !== width || h !== height) {
    await driver.manage().window().setRect({ width: width + (width - w), height: height + (height - h) });
  }
  await sleep(500);
}

const js = (fn, ...args) => driver.executeScript(fn, ...args);
const closeAll = () => js(() => {
  for (const m of document.querySelectorAll('.modal')) m.classList.add('hidden');
  window.CadenzaUI?.closeContextMenu?.();
  document.getElementById('ctxBackdrop')?.classList.add('hidden');
  document.getElementById('updateBanner')?.classList.add('hidden');
  document.getElementById('toast')?.classList.remove('visible');
});
const view = (key) => js((k) => {
  if (window.CadenzaUI?.switchView) window.CadenzaUI.switchView(k);
  else for (const v of document.querySelectorAll('.view')) v.classList.toggle('active', v.id === `view-${k}`);
}, key);

let tracks = [];
await step('library', async () => {
  tracks = await inPage(driver, (done) => {
    window.CadenzaAPI.scanLibrary().then((list) => {
      window.Cadenza.tracks = list;
      done(list);
    }, () => done([]));
  });
});

await step('default idle', () => shot('default-900x600-idle'));
await size(1200, 800);
await step('wide idle', () => shot('wide-idle'));

await step('play', async () => {
  const ids = tracks.map((t) => t.id).sort();
  await inPage(driver, (list, done) => {
    window.CadenzaAPI.playTracks(list, 0, false).then(() => done(true), () => done(false));
  }, ids);
  await driver.wait(() => js(() => document.getElementById('title')?.textContent !== 'Nessun brano'), 8000)
    .catch(() => {});
  await sleep(2500);
});
await step('wide playing', () => shot('wide-playing'));
await step('panel lyrics', async () => {
  await sleep(4000);
  await js(() => { const p = document.getElementById('nowPanel'); p.scrollTop = p.scrollHeight; });
  await sleep(600);
  await shot('wide-panel-lyrics');
  await js(() => { document.getElementById('nowPanel').scrollTop = 0; });
});
await step('queue', async () => {
  await view('queue');
  await sleep(700);
  await shot('wide-queue');
});
await step('settings', async () => {
  await driver.findElement({ id: 'openSettingsBtn' }).click();
  await sleep(700);
  await shot('wide-settings');
  await js(() => { const b = document.querySelector('#settingsModal .settings-body'); if (b) b.parentElement.scrollTop = 700; });
  await sleep(300);
  await shot('wide-settings-scrolled');
  await closeAll();
});
await step('track menu', async () => {
  await js((track) => window.CadenzaUI.openContextMenu(520, 260, track), tracks[1] || { id: 'x', title: 'x' });
  await sleep(600);
  await js(() => document.getElementById('ctxPlaylistBtn')?.click());
  await sleep(300);
  await shot('wide-track-menu');
  await closeAll();
});
await step('toast', async () => {
  await js(() => window.CadenzaPlayer.showToast('Aggiunto alla coda: Alba'));
  await sleep(500);
  await shot('wide-toast');
  await closeAll();
});
await step('confirm', async () => {
  await js(() => { window.CadenzaUI.confirm('Svuota la cronologia', 'Vengono cancellati tutti gli ascolti registrati su questo dispositivo. I brani e le playlist non si toccano.', 'Svuota'); });
  await sleep(600);
  await shot('wide-confirm');
  await js(() => document.getElementById('confirmCancelBtn')?.click());
  await closeAll();
});
await step('update banner', async () => {
  await js(() => {
    document.getElementById('updateTitolo').textContent = 'Cadenza 3.6.0 è disponibile';
    document.getElementById('updateSotto').textContent = 'Hai la versione 3.5.1.';
    document.getElementById('updateBanner').classList.remove('hidden');
  });
  await sleep(700);
  await shot('wide-update-banner');
  await closeAll();
});
await step('sleep menu', async () => {
  await js(() => document.getElementById('sleepTimerMenu').classList.remove('hidden'));
  await sleep(300);
  await shot('wide-sleep-menu');
  await js(() => document.getElementById('sleepTimerMenu').classList.add('hidden'));
});
await step('no glass', async () => {
  await view('home');
  await js(() => document.body.classList.add('cdz-no-glass'));
  await sleep(400);
  await shot('wide-no-glass');
  await js(() => document.body.classList.remove('cdz-no-glass'));
});

// ---- catalog and playlist views ----
async function catalogShots(prefix) {
  await step(`${prefix} home`, async () => {
    await js(() => window.CadenzaUI.activateTab('home'));
    await sleep(900);
    await shot(`${prefix}-home`);
  });
  await step(`${prefix} search`, async () => {
    await js(() => {
      const field = document.getElementById('searchInput');
      field.value = 'o';
      field.dispatchEvent(new Event('input'));
    });
    await sleep(700);
    await shot(`${prefix}-search`);
    await js(() => {
      const field = document.getElementById('searchInput');
      field.value = 'zzz';
      field.dispatchEvent(new Event('input'));
    });
    await sleep(400);
    await shot(`${prefix}-search-none`);
    await js(() => {
      const field = document.getElementById('searchInput');
      field.value = '';
      field.dispatchEvent(new Event('input'));
      field.blur();
    });
    await sleep(400);
    await shot(`${prefix}-search-recent`);
  });
  await step(`${prefix} artist`, async () => {
    await js(() => window.CadenzaCatalog.openArtist('Bruno'));
    await sleep(700);
    await shot(`${prefix}-artist`);
  });
  await step(`${prefix} album`, async () => {
    await js(() => window.CadenzaCatalog.openAlbum('', 'Mattino'));
    await sleep(700);
    await shot(`${prefix}-album`);
  });
  await step(`${prefix} favorites`, async () => {
    await js(() => window.CadenzaUI.openFavorites());
    await sleep(700);
    await shot(`${prefix}-favorites`);
  });
  await step(`${prefix} history`, async () => {
    await js(() => window.CadenzaUI.activateTab('history'));
    await sleep(900);
    await shot(`${prefix}-history`);
  });
  await step(`${prefix} playlists`, async () => {
    await js(() => window.CadenzaUI.activateTab('playlists'));
    await sleep(700);
    await shot(`${prefix}-playlists`);
    await js(() => document.getElementById('plGridBtn').click());
    await sleep(500);
    await shot(`${prefix}-playlists-grid`);
    await js(() => document.getElementById('plListBtn').click());
    await js(() => document.querySelector('#playlistList .item-kebab')?.click());
    await sleep(500);
    await shot(`${prefix}-playlist-menu`);
    await js(() => document.getElementById('ctxBackdrop').click());
  });
  await step(`${prefix} playlist page`, async () => {
    await js(() => window.CadenzaPlaylists.openPlaylistById(window.Cadenza.playlists[0].id));
    await sleep(700);
    await shot(`${prefix}-playlist`);
    await js(() => document.getElementById('addTracksBtn').click());
    await sleep(400);
    await js(() => document.querySelectorAll('#addTracksList .item')[1]?.click());
    await sleep(300);
    await shot(`${prefix}-add-tracks`);
    await closeAll();
    await js(() => document.getElementById('newPlaylistBtn').click());
    await sleep(400);
    await shot(`${prefix}-new-playlist`);
    await closeAll();
  });
  await step(`${prefix} info`, async () => {
    await js((track) => window.CadenzaCatalog.showTrackInfo(track), tracks[0]);
    await sleep(500);
    await shot(`${prefix}-info`);
    await closeAll();
  });
}

await step('catalog data', async () => {
  // A few plays, favorites, listens on earlier days and two playlists.
  await js(() => {
    const now = Date.now();
    const ids = window.Cadenza.tracks.map((t) => t.id).sort();
    const counts = {};
    ids.slice(0, 8).forEach((id, i) => { counts[id] = { c: 9 - i, at: now - i * 60000 }; });
    localStorage.setItem('cadenza_play_counts', JSON.stringify(counts));
    localStorage.setItem('cadenza_favorites', JSON.stringify(ids.slice(0, 5)));
    const log = [];
    ids.slice(0, 6).forEach((id, i) => log.push({ id, at: now - i * 600000 }));
    ids.slice(3, 9).forEach((id, i) => log.push({ id, at: now - 86400000 - i * 900000 }));
    ids.slice(5, 8).forEach((id, i) => log.push({ id, at: now - 4 * 86400000 - i * 900000 }));
    localStorage.setItem('cadenza_listen_log', JSON.stringify(log));
    localStorage.setItem('cadenza_search_history', JSON.stringify(['rock', 'Aurora', 'notturni di una lunga estate']));
  });
  await inPage(driver, (done) => {
    const A = window.CadenzaAPI;
    const ids = window.Cadenza.tracks.map((t) => t.id).sort();
    A.createPlaylist('Serate d\'estate sul terrazzo con gli amici di sempre', 'Per le sere lunghe, con il mare davanti e nessuna fretta di tornare a casa.')
      .then(() => A.createPlaylist('Corsa', ''))
      .then(() => A.getPlaylists())
      .then(async (pls) => {
        for (const id of ids.slice(1, 7)) await A.addTrackToPlaylist(pls[0].id, id);
        localStorage.setItem('cadenza_scorciatoie', JSON.stringify([pls[0].id]));
        return window.CadenzaPlaylists.refreshPlaylists();
      })
      .then(() => done(true), (e) => done(String(e)));
  });
});
// Entrance animations do not always advance under a virtual X server: the
// catalog shots are taken without them, to judge the layout.
await js(() => document.body.classList.add('cdz-no-anim'));
await size(1280, 800);
await catalogShots('wide');
await size(420, 800);
await catalogShots('narrow420');
await js(() => document.body.classList.remove('cdz-no-anim'));

await size(900, 600);
await step('default playing', async () => {
  await view('queue');
  await sleep(700);
  await shot('default-900x600-queue');
});

await size(700, 800);
await step('narrow playing', async () => {
  await view('home');
  await sleep(700);
  await shot('narrow-main');
});
await step('narrow queue', async () => {
  await view('queue');
  await sleep(700);
  await shot('narrow-queue');
});
await step('narrow settings', async () => {
  await driver.findElement({ id: 'openSettingsBtn' }).click().catch(() => js(() => window.CadenzaSettings.apri()));
  await sleep(700);
  await shot('narrow-settings');
  await closeAll();
});
await step('narrow track menu', async () => {
  await js((track) => window.CadenzaUI.openContextMenu(300, 300, track), tracks[2] || { id: 'x', title: 'x' });
  await sleep(600);
  await shot('narrow-track-menu');
  await closeAll();
});
await step('narrow paused', async () => {
  await inPage(driver, (done) => window.CadenzaAPI.pause().then(() => done(true), () => done(false)));
  await sleep(800);
  await view('home');
  await sleep(500);
  await shot('narrow-paused');
});

await app.stop();
lrclib.close();
console.log(saved.join('\n'));
