// The catalog with the account's library, against a loopback account server:
// the fast start (the chosen track alone, then the rest queued in order, cut
// short by a newer start), the Home from the account's statistics, favorites
// aligned with the account, and the account's history with a track the library
// lacks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { HANG_GUARD_MS, eventually, inPage, launch, makeLibrary, sleep, toastsDuring, until, withScreenshot } from './harness.mjs';

const IDS = ['s1', 's2', 's3', 's4', 's5'];
const TITLES = ['Uno', 'Due', 'Tre', 'Quattro', 'Cinque'];
let app;
let server;
let streamed = []; // ids in the order the core downloaded them
let answered = []; // ids whose download the server has answered
let slow = new Set(); // ids whose download takes a while
const favoritesSet = [];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-catalog-profile-'));

function account(audio) {
  const tracks = IDS.map((id, i) => ({
    id, title: TITLES[i], artist: 'Anna', album: 'Conti', genre: 'Pop', year: 2020, durationSecs: 20, cover: null, sampleRate: 44100,
  }));
  const json = (res, body, status = 200) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  return http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    if (req.method === 'POST' && p === '/api/auth/login') return json(res, { token: 'tok' });
    if (p === '/api/library/tracks') return json(res, tracks);
    if (p.startsWith('/api/library/stream/')) {
      const id = decodeURIComponent(p.slice('/api/library/stream/'.length));
      streamed.push(id);
      if (!IDS.includes(id)) {
        res.writeHead(404).end();
        return undefined;
      }
      const send = () => {
        res.writeHead(200, { 'content-type': 'audio/mpeg' });
        res.end(audio);
        answered.push(id);
      };
      if (slow.has(id)) setTimeout(send, 1500);
      else send();
      return undefined;
    }
    if (p === '/api/playlists') {
      return json(res, [
        { id: 'p1', title: 'Strada', description: '', tracks: ['s1', 's2'] },
        { id: 'p2', title: 'Mista', description: '', tracks: ['gone', 's3'] },
      ]);
    }
    if (p === '/api/me/plan') return json(res, { max: true });
    if (p === '/api/me/stats') {
      return json(res, {
        topPlaylists: [],
        topTracks: [{ id: 's2', title: 'Due', artist: 'Anna', duration: 61.4 }],
        topArtists: [{ name: 'Anna', plays: 7, cover: null }],
        recent: [{ id: 's1', title: 'Uno', artist: 'Anna', durationSecs: 20 }],
        totalListens: 12,
        distinctTracks: 3,
      });
    }
    if (p === '/api/me/favorites') return json(res, favoritesSet.map((trackId) => ({ trackId })));
    if (p.startsWith('/api/me/favorites/')) {
      res.writeHead(204).end();
      return undefined;
    }
    if (p === '/api/me/history') {
      const now = Date.now();
      return json(res, [
        { trackId: 's1', at: new Date(now).toISOString() },
        { trackId: 'gone', title: 'Sparita', artist: 'Nessuno', at: new Date(now - 1000).toISOString() },
      ]);
    }
    res.writeHead(404).end();
    return undefined;
  });
}

before(async () => {
  const music = path.join(tmp, 'music');
  fs.mkdirSync(music);
  makeLibrary(music, [{ file: 'tone.mp3', title: 'x', seconds: 20 }]);
  server = account(fs.readFileSync(path.join(music, 'tone.mp3')));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  favoritesSet.push('s1');
  app = await launch({
    env: { SDL_DISKAUDIODELAY: '46' },
    prepare: (appData) => fs.writeFileSync(path.join(appData, 'settings.json'),
      JSON.stringify({ music_folder: music, active_source: 'device', server_url: url }, null, 2)),
  });
  await app.driver.manage().window().setRect({ width: 1280, height: 900 });
  await app.driver.wait(() => app.driver.executeScript(() => window.Cadenza.currentView === 'home'), HANG_GUARD_MS);
  // Signed in with name and password, as the Profilo view would.
  const signed = await inPage(app.driver, (done) => {
    window.CadenzaAPI.profileLogin('anna', 'segreta')
      .then(() => window.CadenzaUI.loadLibrary())
      .then(() => window.CadenzaUI.refreshProfileView())
      .then(() => window.CadenzaCatalog.syncFavoritesFromServer())
      .then(() => window.CadenzaPlaylists.refreshPlaylists())
      .then(() => done({ source: window.Cadenza.activeSource, tracks: window.Cadenza.tracks.length }), (e) => done({ rejected: String(e) }));
  });
  assert.deepEqual(signed, { source: 'profile', tracks: 5 });
});

after(async () => {
  await app?.stop();
  server?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const queueIds = (driver) => driver.executeScript(() => window.Cadenza.queue.map((e) => e.id));

test('a start from the third of five plays it alone, then queues the fourth and fifth in order', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    streamed = [];
    await driver.executeScript((ids) => window.CadenzaCatalog.playFast(ids, 2), IDS);
    await until(driver, () => window.Cadenza.queue.length === 3, 'three entries queued');
    assert.deepEqual(await queueIds(driver), ['s3', 's4', 's5']);
    assert.deepEqual(streamed, ['s3', 's4', 's5']);
    assert.equal(await driver.executeScript(() => window.Cadenza.queue[window.Cadenza.currentTrackIndex].id), 's3');
  });
});

test('a newer start stops the older one\'s queueing', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    streamed = [];
    slow = new Set(['s2']);
    // s1 and s2 are not downloaded yet; s3 to s5 are in the offline folder
    // since the first test, so the queue, not the downloads, shows whether
    // the first start goes on queueing.
    await driver.executeScript(() => window.CadenzaCatalog.playFast(['s5', 's1', 's2', 's3', 's4'], 1));
    await until(driver, () => window.Cadenza.queue.length >= 1 && window.Cadenza.queue[0].id === 's1', 's1 plays');
    // s2 is being fetched for the first start's queue (its answer held back): a new start now.
    await eventually(() => streamed.includes('s2'), 'the first start did not fetch s2');
    await driver.executeScript(() => window.CadenzaCatalog.playFast(['s4', 's5']));
    await until(driver, () => window.Cadenza.queue[0]?.id === 's4' && window.Cadenza.queue.some((e) => e.id === 's5'), 'the new start');
    // The slow download ends; whatever the first start would queue after it
    // would follow within a moment.
    await eventually(() => answered.includes('s2'), 'the slow download never ended');
    await sleep(1000);
    const ids = await queueIds(driver);
    // s2 was already on its way; s3 and s4 of the first start never follow it.
    assert.deepEqual(ids.filter((id) => id !== 's2'), ['s4', 's5']);
    assert.deepEqual(streamed, ['s1', 's2']);
    slow = new Set();
  });
});

test('the Home shows the account\'s statistics, plan and favorites; the history its listens', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ css: '.tab[data-tab="home"]' }).click();
    const home = await until(driver, () => {
      if (!document.querySelector('#homeContent .home-stat')) return null;
      return {
        greeting: document.getElementById('homeGreeting').textContent,
        badge: !document.getElementById('homeMaxBadge').classList.contains('hidden'),
        sections: Array.from(document.querySelectorAll('#homeContent .section-title'), (h) => h.textContent),
        ranked: Array.from(document.querySelectorAll('#homeContent .rank-row'), (r) => r.textContent),
        stat: document.querySelector('#homeContent .home-stat').textContent,
        empty: !!document.querySelector('#homeContent .empty-state'),
      };
    }, 'the Home from the account');
    assert.deepEqual(home, {
      greeting: 'Ciao, anna',
      badge: true,
      sections: ['I tuoi preferiti ♥', 'I brani che ascolti di più', 'Artisti che ascolti di più', 'Ascoltati di recente'],
      ranked: ['1DueAnna1:01'],
      stat: '12 ascolti totali · 3 brani diversi',
      empty: false,
    });

    await driver.findElement({ css: '.tab[data-tab="history"]' }).click();
    const listened = await until(driver, () => {
      const rows = document.querySelectorAll('#historyContent .item-title');
      return rows.length ? Array.from(rows, (r) => r.textContent) : null;
    }, 'the account history');
    assert.deepEqual(listened, ['Uno', 'Sparita']);
  });
});

test('"Scarica" downloads a playlist one track at a time and counts what failed', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const download = async (id) => {
      await driver.executeScript((pl) => window.CadenzaPlaylists.openPlaylistById(pl), id);
      const shown = await driver.executeScript(() => ({
        button: !document.getElementById('downloadPlaylistBtn').classList.contains('hidden'),
        tracks: Array.from(document.querySelectorAll('#playlistTracks .item-title'), (e) => e.textContent),
      }));
      const texts = await toastsDuring(driver, () => driver.findElement({ id: 'downloadPlaylistBtn' }).click(),
        /^Scaricamento/);
      return { ...shown, first: texts[0], last: texts.at(-1) };
    };
    assert.deepEqual(await download('p1'), {
      button: true, tracks: ['Uno', 'Due'], first: 'Scaricamento di 2 brani...', last: 'Playlist "Strada" scaricata.',
    });
    const again = await download('p1');
    assert.equal(again.first, "Tutti i brani sono gia' scaricati.");
    // A track the server no longer has fails and is counted; the page lists
    // only the tracks of the library.
    assert.deepEqual(await download('p2'), {
      button: true, tracks: ['Tre'], first: 'Scaricamento di 2 brani...', last: 'Scaricati 1 brani su 2.',
    });
  });
});
