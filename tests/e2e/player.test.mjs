// The player bar, the right panel with synchronised lyrics, the sleep-timer menu
// and the queue view, driven against the real engine and a loopback lyrics
// service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { HANG_GUARD_MS, inPage, launch, makeLibrary, snapshot, until, withScreenshot } from './harness.mjs';

const SHOTS = process.env.E2E_SHOTS || path.join(os.tmpdir(), 'cadenza-player-shots');
const LONG_TITLE = 'Cielo di una lunghissima notte d\'estate che non vuole proprio finire mai';
// Lines one second apart, an empty one and one with markup that must stay text.
const SYNCED = [
  '[ar:Aurora]',
  '[ti:Alba]',
  ...Array.from({ length: 40 }, (_, i) => {
    const s = i + 1;
    const stamp = `[00:${String(s).padStart(2, '0')}.00]`;
    if (s === 3) return `${stamp}<b>x</b>`;
    if (s === 5) return stamp;
    return `${stamp}riga ${s}`;
  }),
].join('\r\n');

let app;
let lrclib;
let lyricsRequests = [];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-player-'));

async function shot(driver, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
}

function showQueueView(driver) {
  return driver.executeScript(() => {
    for (const v of document.querySelectorAll('.view')) v.classList.toggle('active', v.id === 'view-queue');
  });
}

before(async () => {
  lrclib = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    lyricsRequests.push(url.pathname + url.search);
    if (url.pathname === '/api/get' && url.searchParams.get('track_name') === 'Alba') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: 7, trackName: 'Alba', artistName: 'Aurora', albumName: 'Mattino', duration: 120,
        instrumental: false, plainLyrics: 'riga', syncedLyrics: SYNCED,
      }));
      return;
    }
    if (url.pathname === '/api/search') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('[]');
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => lrclib.listen(0, '127.0.0.1', resolve));
  const music = path.join(tmp, 'music');
  fs.mkdirSync(music);
  makeLibrary(music, [
    { file: 'a.mp3', title: 'Alba', artist: 'Aurora', album: 'Mattino', genre: 'Pop', year: 2021, seconds: 120 },
    { file: 'b.mp3', title: 'Bosco', artist: 'Bruno', album: 'Sentieri', seconds: 120 },
    { file: 'c.mp3', title: LONG_TITLE, artist: 'Chiara', seconds: 120 },
  ]);
  app = await launch({
    musicFolder: music,
    env: {
      CADENZA_LRCLIB_URL: `http://127.0.0.1:${lrclib.address().port}`,
      // Real-time playback, so that positions and lyrics can be watched.
      SDL_DISKAUDIODELAY: '46',
    },
  });
  // The start sequence ends by resetting the bar and reading the playlists:
  // wait for it, so that it does not undo what the tests start.
  await app.driver.wait(
    () => app.driver.executeScript(() => window.Cadenza.currentView === 'home'),
    HANG_GUARD_MS,
    'the start sequence ended',
  );
  // Start the queue through the bridge, as the catalog views would.
  const started = await inPage(app.driver, (done) => {
    window.CadenzaAPI.scanLibrary()
      .then((tracks) => {
        window.Cadenza.tracks = tracks;
        window.Cadenza.playlists = [
          { id: 'p1', title: 'Serale', description: '', tracks: ['b.mp3', 'a.mp3'] },
          { id: 'p2', title: 'Altro', description: '', tracks: ['c.mp3'] },
          { id: 'p3', title: 'Mattutina', description: '', tracks: ['a.mp3'] },
        ];
        return window.CadenzaAPI.playTracks(['a.mp3', 'b.mp3', 'c.mp3'], 0, false);
      })
      .then(() => done(true), (e) => done({ rejected: e }));
  });
  assert.equal(started, true, JSON.stringify(started));
});

after(async () => {
  await app?.stop();
  lrclib?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('a playing track fills the bar and the right panel, and the position moves', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await until(driver, () => document.getElementById('title').textContent === 'Alba', 'title shown');
    const bar = await until(driver, () => {
      const btn = document.getElementById('playPauseBtn');
      const time = document.getElementById('currentTime').textContent;
      if (time === '0:00' || !btn.classList.contains('suona')) return null;
      return {
        artist: document.getElementById('artist').textContent,
        icon: btn.querySelector('use').getAttribute('href'),
        viz: document.getElementById('playerViz').classList.contains('playing'),
        duration: document.getElementById('duration').textContent,
        progress: Number(document.getElementById('progress').value),
        fill: document.getElementById('progress').style.getPropertyValue('--fill'),
        npTitle: document.getElementById('npTitle').textContent,
        npArtist: document.getElementById('npArtist').textContent,
        facts: Array.from(document.querySelectorAll('#npFacts .np-fact'), (row) => [
          row.querySelector('dt').textContent,
          row.querySelector('dd').textContent,
          !!row.querySelector('dd button.np-link'),
        ]),
      };
    }, 'position moving');
    assert.equal(bar.artist, 'Aurora');
    assert.equal(bar.icon, '#icon-pause');
    assert.equal(bar.viz, true);
    assert.match(bar.duration, /^(1:59|2:00)$/);
    assert.ok(bar.progress > 0 && bar.progress < 10, `progress ${bar.progress}`);
    assert.match(bar.fill, /^[\d.]+%$/);
    assert.equal(bar.npTitle, 'Alba');
    assert.equal(bar.npArtist, 'Aurora');
    assert.deepEqual(bar.facts, [
      ['Album', 'Mattino', true],
      ['Genere', 'Pop', false],
      ['Anno', '2021', false],
      ['Durata', bar.duration, false],
      ['Playlist', 'Serale', true],
      ['', 'Mattutina', true],
    ]);
  });
});

test('synchronised lyrics show as text lines and follow the ticks', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const lines = await until(driver, () => {
      const box = document.getElementById('npLyrics');
      const ls = box.querySelectorAll('.np-line');
      if (!box.classList.contains('np-synced') || ls.length === 0) return null;
      return {
        count: ls.length,
        texts: Array.from(ls).slice(0, 5).map((l) => l.textContent),
        markup: box.querySelectorAll('b').length,
      };
    }, 'synchronised lyrics shown');
    assert.equal(lines.count, 40);
    assert.deepEqual(lines.texts, ['riga 1', 'riga 2', '<b>x</b>', 'riga 4', '·']);
    assert.equal(lines.markup, 0);
    assert.ok(lyricsRequests.some((r) => r.startsWith('/api/get?') && r.includes('track_name=Alba')));

    const current = () => {
      const ls = Array.from(document.querySelectorAll('#npLyrics .np-line'));
      const on = ls.map((l, i) => (l.classList.contains('current') ? i : -1)).filter((i) => i >= 0);
      return { on, at: window.CadenzaPlayer.getState().position };
    };
    const first = await until(driver, current, 'a line highlighted');
    const later = await until(
      driver,
      (start) => {
        const ls = Array.from(document.querySelectorAll('#npLyrics .np-line'));
        const on = ls.map((l, i) => (l.classList.contains('current') ? i : -1)).filter((i) => i >= 0);
        return on.length === 1 && on[0] >= start + 2 ? { on, at: window.CadenzaPlayer.getState().position } : null;
      },
      'the highlight moves on',
      HANG_GUARD_MS,
      first.on[0] ?? 0,
    );
    assert.equal(later.on.length, 1);
    // Line i starts at i + 1 seconds.
    assert.ok(Math.abs(later.on[0] + 1 - later.at) < 1.5, JSON.stringify(later));
    await driver.executeScript(() => document.getElementById('npLyrics').scrollIntoView({ block: 'end' }));
    await driver.sleep(400);
    await shot(driver, 'playing-panel-lyrics');
  });
});

test('pause and play from the button and the space bar', async (t) => {
  const { driver } = app;
  const look = () => {
    const btn = document.getElementById('playPauseBtn');
    return {
      icon: btn.querySelector('use').getAttribute('href'),
      suona: btn.classList.contains('suona'),
      viz: document.getElementById('playerViz').classList.contains('playing'),
    };
  };
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ id: 'playPauseBtn' }).click();
    await until(driver, () => document.getElementById('playPauseBtn').querySelector('use')
      .getAttribute('href') === '#icon-play', 'paused');
    assert.deepEqual(await driver.executeScript(look), { icon: '#icon-play', suona: false, viz: false });
    assert.equal((await snapshot(driver)).status, 'paused');

    // Space with no control focused resumes.
    await driver.executeScript(() => document.activeElement?.blur());
    await driver.actions().sendKeys(Key.SPACE).perform();
    await until(driver, () => document.getElementById('playPauseBtn').classList.contains('suona'), 'resumed');
    assert.deepEqual(await driver.executeScript(look), { icon: '#icon-pause', suona: true, viz: true });
  });
});

test('the progress slider seeks on release only; the volume slider sets the volume', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    // Held: ticks do not move the slider under the hand.
    await driver.executeScript(() => {
      const p = document.getElementById('progress');
      p.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      p.value = '75';
      p.dispatchEvent(new Event('input', { bubbles: true }));
    });
    const held = await driver.executeScript(() => document.getElementById('currentTime').textContent);
    assert.match(held, /^1:(29|30)$/);
    await driver.sleep(1200);
    assert.equal(await driver.executeScript(() => document.getElementById('progress').value), '75');
    const before = (await snapshot(driver)).positionSecs;
    assert.ok(before < 60, `no seek before the release (at ${before})`);

    await driver.executeScript(() => {
      const p = document.getElementById('progress');
      p.value = '50';
      p.dispatchEvent(new Event('input', { bubbles: true }));
      p.dispatchEvent(new Event('change', { bubbles: true }));
      p.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    });
    const landed = await until(driver, () => {
      const s = window.CadenzaPlayer.getState();
      const time = document.getElementById('currentTime').textContent;
      return s.position >= 59 && /^1:0\d$/.test(time) ? { position: s.position, time } : null;
    }, 'the seek landed');
    assert.ok(landed.position < 66, JSON.stringify(landed));
    // Released: the slider follows the ticks again.
    await until(driver, () => Number(document.getElementById('progress').value) > 50.5, 'slider follows ticks');

    await driver.executeScript(() => {
      const v = document.getElementById('volumeSlider');
      v.value = '40';
      v.dispatchEvent(new Event('input', { bubbles: true }));
      v.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await driver.wait(async () => (await snapshot(driver)).volume === 0.4, HANG_GUARD_MS, 'volume set');
    assert.equal(
      await driver.executeScript(() => document.getElementById('volumeSlider').style.getPropertyValue('--fill')),
      '40%',
    );
  });
});

test('the queue view shows the engine order after a drag and drop', async (t) => {
  const { driver } = app;
  const rows = () => Array.from(document.querySelectorAll('#queueList .item'), (r) => ({
    title: r.querySelector('.item-title').textContent,
    index: r.dataset.index,
    now: r.classList.contains('now-playing'),
    draggable: r.draggable,
  }));
  await withScreenshot(t, driver, async () => {
    await showQueueView(driver);
    const start = await driver.executeScript(rows);
    assert.deepEqual(start, [
      { title: 'Alba', index: '0', now: true, draggable: true },
      { title: 'Bosco', index: '1', now: false, draggable: true },
      { title: LONG_TITLE, index: '2', now: false, draggable: true },
    ]);
    assert.deepEqual(
      await driver.executeScript(() => Array.from(document.querySelectorAll('#queueList .queue-section-title'),
        (e) => e.textContent)),
      ['In riproduzione ora', 'Coda'],
    );

    // Drag the last row onto the second.
    const dropped = await driver.executeScript(() => {
      const from = document.querySelector('#queueList .item[data-index="2"]');
      const onto = document.querySelector('#queueList .item[data-index="1"]');
      const dt = new DataTransfer();
      from.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: dt }));
      const carried = dt.getData('text/plain');
      onto.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
      const marked = onto.classList.contains('drag-over');
      onto.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      from.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: dt }));
      return { carried, marked };
    });
    assert.deepEqual(dropped, { carried: '2', marked: true });
    await until(driver, (title) => document.querySelector('#queueList .item[data-index="1"] .item-title')
      ?.textContent === title, 'the engine order drawn', HANG_GUARD_MS, LONG_TITLE);
    assert.deepEqual((await snapshot(driver)).queue.map((q) => q.id), ['a.mp3', 'c.mp3', 'b.mp3']);
    assert.deepEqual((await driver.executeScript(rows)).map((r) => r.title), ['Alba', LONG_TITLE, 'Bosco']);
    assert.equal(await driver.executeScript(() => document.querySelectorAll('.drag-over').length), 0);
    await shot(driver, 'queue-view');
  });
});

test('a long title scrolls; the narrow window hides the panel', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    // Double click on the long title's row plays it.
    const row = await driver.findElement({ css: '#queueList .item[data-index="1"]' });
    await driver.actions().doubleClick(row).perform();
    await until(driver, (title) => document.getElementById('title').textContent === title, 'long title playing',
      HANG_GUARD_MS, LONG_TITLE);
    const marquee = await until(driver, () => {
      const m = document.getElementById('titleMarquee');
      return m.classList.contains('overflowing') ? m.style.getPropertyValue('--marquee-distance') : null;
    }, 'the long title overflows');
    assert.match(marquee, /^-\d+px$/);
    assert.equal(await driver.executeScript(() => document.getElementById('artistMarquee')
      .classList.contains('overflowing')), false);
    // No lyrics for this one.
    await until(driver, () => document.getElementById('npLyrics').textContent
      === 'Testo non trovato per questo brano.', 'no lyrics text');
    await shot(driver, 'long-title');
    const settle = async (width) => {
      await driver.manage().window().setRect({ width, height: 600 });
      await driver.wait(async () => (await driver.executeScript('return window.innerWidth')) === width, HANG_GUARD_MS);
      await driver.sleep(600);
    };
    await settle(760);
    await shot(driver, 'narrow');
    await settle(900);
  });
});

test('the sleep timer menu: an entry arms the timer with a toast, "Annulla" disarms it silently', async (t) => {
  const { driver } = app;
  const menuHidden = () => document.getElementById('sleepTimerMenu').classList.contains('hidden');
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ id: 'sleepTimerBtn' }).click();
    assert.equal(await driver.executeScript(menuHidden), false);
    await shot(driver, 'sleep-menu');
    // Escape closes it and gives the focus back to its button.
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal(await driver.executeScript(menuHidden), true);
    assert.equal(await driver.executeScript(() => document.activeElement?.id), 'sleepTimerBtn');

    await driver.findElement({ id: 'sleepTimerBtn' }).click();
    await driver.findElement({ css: '#sleepTimerMenu [data-min="5"]' }).click();
    const armed = await driver.executeScript(() => ({
      hidden: document.getElementById('sleepTimerMenu').classList.contains('hidden'),
      active: document.getElementById('sleepTimerBtn').classList.contains('active'),
      toast: document.getElementById('toast').textContent,
      visible: document.getElementById('toast').classList.contains('visible'),
    }));
    assert.deepEqual(armed, { hidden: true, active: true, toast: 'Riproduzione in pausa tra 5 minuti.', visible: true });

    await driver.executeScript(() => {
      const toast = document.getElementById('toast');
      toast.textContent = '';
      toast.classList.remove('visible');
    });
    await driver.findElement({ id: 'sleepTimerBtn' }).click();
    await driver.findElement({ css: '#sleepTimerMenu [data-min="0"]' }).click();
    const cancelled = await driver.executeScript(() => ({
      hidden: document.getElementById('sleepTimerMenu').classList.contains('hidden'),
      active: document.getElementById('sleepTimerBtn').classList.contains('active'),
      toast: document.getElementById('toast').textContent,
      visible: document.getElementById('toast').classList.contains('visible'),
    }));
    assert.deepEqual(cancelled, { hidden: true, active: false, toast: '', visible: false });
  });
});

test('"Svuota coda" keeps only the playing entry; an emptied queue resets the bar', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await showQueueView(driver);
    await driver.findElement({ id: 'clearQueueBtn' }).click();
    await until(driver, () => document.querySelectorAll('#queueList .item').length === 1, 'queue cleared');
    assert.deepEqual(await driver.executeScript(() => ({
      now: document.querySelector('#queueList .item').classList.contains('now-playing'),
      hint: document.querySelector('#queueList .queue-empty')?.textContent,
    })), { now: true, hint: 'Nessun altro brano in coda.' });

    // An empty start empties the engine's queue: the bar and the panel go back
    // to their empty state.
    await inPage(driver, (done) => window.CadenzaAPI.playTracks([], 0, false).then(() => done(), done));
    await until(driver, () => document.getElementById('title').textContent === 'Nessun brano', 'bar reset');
    const empty = await driver.executeScript(() => ({
      artist: document.getElementById('artist').textContent,
      time: document.getElementById('currentTime').textContent,
      duration: document.getElementById('duration').textContent,
      icon: document.querySelector('#playPauseBtn use').getAttribute('href'),
      cover: document.getElementById('cover').classList.contains('has-cover'),
      npTitle: document.getElementById('npTitle').textContent,
      lyrics: document.getElementById('npLyrics').textContent,
      facts: document.getElementById('npFacts').children.length,
      rows: document.querySelectorAll('#queueList .item').length,
      hint: document.querySelector('#queueList .queue-empty')?.textContent,
      state: window.CadenzaPlayer.getState(),
    }));
    assert.deepEqual({ ...empty, state: undefined }, {
      artist: '', time: '0:00', duration: '0:00', icon: '#icon-play', cover: false, npTitle: 'Nessun brano',
      lyrics: 'Nessun brano in riproduzione.', facts: 0, rows: 0, hint: 'La coda è vuota.', state: undefined,
    });
    assert.equal(empty.state.trackId, null);
    assert.equal(empty.state.isPlaying, false);
    assert.deepEqual(empty.state.queue, []);
  });
});
