// The catalog views in the real program: the Home after a few plays, search
// and recent searches, an artist page opened from the right panel, favorites
// toggled from the track menu, the track information with the file's format, the
// history drawn by day, and the similar-tracks radio started from a track and
// extended near its end.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { HANG_GUARD_MS, inPage, launch, makeLibrary, snapshot, sourceDir, until, withScreenshot } from './harness.mjs';

const TRACKS = [
  { file: 'a1.mp3', title: 'Alba', artist: 'Aurora & Bruno', album: 'Mattino', genre: 'Pop', year: 2020 },
  { file: 'a2.mp3', title: 'Aria', artist: 'Aurora', album: 'Mattino', genre: 'Pop', year: 2021 },
  { file: 'b1.mp3', title: 'Bosco', artist: 'Bruno (feat. Chiara)', album: 'Sentieri', genre: 'Rock', year: 2018 },
  { file: 'c1.mp3', title: 'Cielo <i>rock</i>', artist: 'Chiara', album: 'Rocky', genre: 'Punk' },
  // Enough further tracks for a radio queue of 50 with some left over.
  ...Array.from({ length: 56 }, (_, i) => ({
    file: `r${String(i).padStart(2, '0')}.mp3`,
    title: `Traccia ${i}`,
    artist: `Voce ${i % 20}`,
    genre: ['Indie Rock', 'Pop', 'Dance Pop'][i === 0 ? 0 : 1 + (i % 2)],
    year: 2015 + (i % 8),
  })),
].map((t) => ({ seconds: 20, ...t }));

let app;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-catalog-'));

const toastText = (driver) => driver.executeScript(() => document.getElementById('toast').textContent);

// The row of the track titled `title` inside the element matched by `scope`.
async function rowOf(driver, scope, title) {
  const at = await driver.executeScript((sc, ti) => Array.from(document.querySelectorAll(`${sc} .item`))
    .findIndex((r) => r.querySelector('.item-title').textContent === ti), scope, title);
  if (at < 0) throw new Error(`no row "${title}" in ${scope}`);
  const row = (await driver.findElements({ css: `${scope} .item` }))[at];
  // Into the middle of the content, clear of the floating player bar.
  await driver.executeScript((r) => r.scrollIntoView({ block: 'center', behavior: 'instant' }), row);
  return row;
}

async function search(driver, text) {
  const field = await driver.findElement({ id: 'searchInput' });
  await field.click();
  await driver.executeScript(() => document.getElementById('searchInput').select());
  await field.sendKeys(Key.BACK_SPACE);
  if (text) await field.sendKeys(text);
  return field;
}

before(async () => {
  const music = path.join(tmp, 'music');
  fs.mkdirSync(music);
  makeLibrary(music, TRACKS);
  // Real-time playback, so that a track stays current while the test looks.
  app = await launch({ musicFolder: music, env: { SDL_DISKAUDIODELAY: '46' } });
  await app.driver.manage().window().setRect({ width: 1280, height: 900 });
  await app.driver.wait(
    () => app.driver.executeScript(() => window.Cadenza.currentView === 'home' && window.Cadenza.tracks.length === 60),
    HANG_GUARD_MS,
    'the start sequence ended',
  );
});

after(async () => {
  await app?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('plays fill the Home: most played, their artists, recent tracks; a start rebuilds it', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const empty = await until(driver, () => {
      const sections = Array.from(document.querySelectorAll('#homeContent .section-title'), (h) => h.textContent);
      return sections.length ? { sections, greeting: document.getElementById('homeGreeting').textContent } : null;
    }, 'the first Home drawn');
    // Two families with 3 tracks or more: the mixes show; no plays yet.
    assert.deepEqual(empty, { sections: ['Mix per te', 'Esplora artisti'], greeting: 'Home' });

    await driver.executeScript(() => window.CadenzaCatalog.playFast(['a1.mp3', 'a2.mp3', 'b1.mp3', 'c1.mp3']));
    for (const [title, press] of [['Alba', true], ['Aria', true], ['Bosco', false]]) {
      await until(driver, (want) => document.getElementById('title').textContent === want, `${title} plays`, HANG_GUARD_MS, title);
      if (press) await driver.findElement({ id: 'nextBtn' }).click();
    }
    await driver.findElement({ css: '.tab[data-tab="home"]' }).click();
    const home = await until(driver, () => {
      const ranked = Array.from(document.querySelectorAll('#homeContent .rank-row .item-title'), (e) => e.textContent);
      if (ranked.length !== 3) return null;
      const rows = Array.from(document.querySelectorAll('#homeContent .cat-row'));
      const cards = (i) => Array.from(rows[i].children, (c) => [c.querySelector('.cat-title').textContent, c.querySelector('.cat-sub').textContent]);
      return {
        sections: Array.from(document.querySelectorAll('#homeContent .section-title'), (h) => h.textContent),
        ranked,
        artists: cards(1),
        recent: cards(2).map(([title]) => title),
      };
    }, 'the Home shows the plays');
    assert.deepEqual(home.sections,
      ['Mix per te', 'I brani che ascolti di più', 'Artisti che ascolti di più', 'Ascoltati di recente', 'Esplora artisti']);
    assert.deepEqual(home.ranked, ['Alba', 'Aria', 'Bosco']);
    // Each single name gains its tracks' plays; equal plays: the most recent first.
    assert.deepEqual(home.artists, [['Bruno', '2 ascolti'], ['Aurora', '2 ascolti']]);
    assert.deepEqual(home.recent, ['Bosco', 'Aria', 'Alba']);

    // With the Home in front, the next start rebuilds it a moment later.
    await driver.findElement({ id: 'nextBtn' }).click();
    await until(driver, () =>
      document.querySelectorAll('#homeContent .cat-row')[2]?.firstElementChild?.querySelector('.cat-title').textContent
        === 'Cielo <i>rock</i>', 'the Home follows the new start');
  });
});

test('search: results and artists as typed, recent searches recorded once and reused', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const field = await search(driver, '  rock ');
    const found = await driver.executeScript(() => ({
      view: window.Cadenza.currentView,
      artists: document.getElementById('searchArtists').children.length,
      tracks: Array.from(document.querySelectorAll('#searchResults .item-title'), (e) => e.textContent),
      markup: document.querySelectorAll('#searchResults i').length,
    }));
    // Title and album match; the genre is not searched; markup in a tag stays text.
    assert.deepEqual(found, { view: 'all', artists: 0, tracks: ['Cielo <i>rock</i>'], markup: 0 });
    await field.sendKeys(Key.ENTER);

    await search(driver, 'Rock');
    await field.sendKeys(Key.ENTER);
    await search(driver, 'AUR');
    const aur = await driver.executeScript(() => ({
      artists: Array.from(document.querySelectorAll('#searchArtists .cat-title'), (e) => e.textContent),
      tracks: Array.from(document.querySelectorAll('#searchResults .item-title'), (e) => e.textContent),
    }));
    assert.deepEqual(aur, { artists: ['Aurora'], tracks: ['Alba', 'Aria'] });
    await search(driver, 'zzz');
    assert.equal(await driver.executeScript(() => document.getElementById('searchResults').textContent), 'Nessun brano per “zzz”.');

    // An empty field shows the recent searches: "Rock" replaced "rock" on top.
    await search(driver, '');
    const chips = await driver.executeScript(() =>
      Array.from(document.querySelectorAll('#searchRecent .chip'), (c) => c.textContent));
    // Texts are recorded on Enter or when the field is left, not while typing.
    assert.deepEqual(chips, ['Rock']);
    const chip = await driver.findElement({ css: '#searchRecent .chip' });
    await chip.click();
    const reused = await driver.executeScript(() => ({
      value: document.getElementById('searchInput').value,
      focused: document.activeElement === document.getElementById('searchInput'),
      tracks: Array.from(document.querySelectorAll('#searchResults .item-title'), (e) => e.textContent),
    }));
    assert.deepEqual(reused, { value: 'Rock', focused: true, tracks: ['Cielo <i>rock</i>'] });
  });
});

test('the right panel opens the artist page; albums, back navigation and playing from a row', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ css: '.tab[data-tab="queue"]' }).click();
    await driver.executeScript(() => window.CadenzaCatalog.playFast(['a1.mp3']));
    await until(driver, () => document.querySelectorAll('#npArtist .np-link').length === 2, 'the panel names both artists');
    const link = (await driver.findElements({ css: '#npArtist .np-link' }))[1];
    assert.equal(await driver.executeScript((e) => e.textContent, link), 'Bruno');
    await link.click();
    const page = await driver.executeScript(() => ({
      view: window.Cadenza.currentView,
      name: document.getElementById('artistName').textContent,
      meta: document.getElementById('artistMeta').textContent,
      albums: Array.from(document.querySelectorAll('#artistAlbums .cat-title'), (e) => e.textContent),
      tracks: Array.from(document.querySelectorAll('#artistTracks .item-title'), (e) => e.textContent),
    }));
    assert.deepEqual(page, {
      view: 'artist', name: 'Bruno', meta: '2 brani · 2 album', albums: ['Mattino', 'Sentieri'], tracks: ['Alba', 'Bosco'],
    });

    await (await driver.findElements({ css: '#artistAlbums .cat-card' }))[1].click();
    const album = await driver.executeScript(() => ({
      view: window.Cadenza.currentView,
      title: document.getElementById('albumTitle').textContent,
      meta: document.getElementById('albumMeta').textContent,
    }));
    assert.deepEqual(album, { view: 'album', title: 'Sentieri', meta: 'Bruno · 1 brano' });
    await driver.findElement({ id: 'albumBackBtn' }).click();
    assert.equal(await driver.executeScript(() => window.Cadenza.currentView), 'artist');

    // A click on the second row plays the artist's list from there.
    await (await rowOf(driver, '#artistTracks', 'Bosco')).click();
    await until(driver, () => document.getElementById('title').textContent === 'Bosco', 'Bosco plays');
    const snap = await snapshot(driver);
    assert.deepEqual([snap.queue.map((q) => q.id), snap.currentIndex], [['a1.mp3', 'b1.mp3'], 1]);

    await driver.executeScript(() => document.querySelector('.content').scrollTo({ top: 0, behavior: 'instant' }));
    await driver.findElement({ id: 'artistBackBtn' }).click();
    assert.equal(await driver.executeScript(() => window.Cadenza.currentView), 'queue');
  });
});

test('a favorite toggled from the track menu shows in the favorites view and the Home', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await search(driver, 'aria');
    await driver.actions().contextClick(await rowOf(driver, '#searchResults', 'Aria')).perform();
    await until(driver, () => !document.getElementById('contextMenu').classList.contains('hidden'), 'menu open');
    assert.equal(await driver.executeScript(() => document.getElementById('ctxFavBtn').textContent), '♡Aggiungi ai preferiti');
    await driver.findElement({ id: 'ctxFavBtn' }).click();
    assert.equal(await toastText(driver), '"Aria" aggiunto ai preferiti.');

    await driver.findElement({ css: '#sidebarShortcuts .shortcut' }).click();
    const favs = await driver.executeScript(() => ({
      view: window.Cadenza.currentView,
      meta: document.getElementById('favoritesMeta').textContent,
      tracks: Array.from(document.querySelectorAll('#favoritesTracks .item-title'), (e) => e.textContent),
      marked: document.querySelector('#sidebarShortcuts .shortcut').classList.contains('active'),
    }));
    assert.deepEqual(favs, { view: 'favorites', meta: '1 brano', tracks: ['Aria'], marked: true });
    await driver.findElement({ css: '.tab[data-tab="home"]' }).click();
    await until(driver, () => {
      const h = document.querySelector('#homeContent .section-title');
      return h?.textContent === 'I tuoi preferiti ♥' && h.nextElementSibling.querySelector('.cat-title').textContent === 'Aria';
    }, 'the Home shows the favorite');

    // Removed from the favorites view itself: it empties at once.
    await driver.findElement({ css: '#sidebarShortcuts .shortcut' }).click();
    await driver.actions().contextClick(await rowOf(driver, '#favoritesTracks', 'Aria')).perform();
    await until(driver, () => document.getElementById('ctxFavBtn').textContent.includes('Togli dai preferiti'), 'menu relabelled');
    await driver.findElement({ id: 'ctxFavBtn' }).click();
    assert.equal(await toastText(driver), '"Aria" tolto dai preferiti.');
    const emptied = await driver.executeScript(() =>
      ['favoritesTracks', 'favoritesMeta'].map((id) => document.getElementById(id).textContent));
    assert.deepEqual(emptied,
      ['Nessun preferito per ora. Apri il menu di un brano e scegli "Aggiungi ai preferiti".', '0 brani']);
  });
});

test('the track menu shows a track\'s information and copies a line to share it', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await search(driver, 'cielo');
    const open = async () => {
      await driver.actions().contextClick(await rowOf(driver, '#searchResults', 'Cielo <i>rock</i>')).perform();
      await until(driver, () => !document.getElementById('contextMenu').classList.contains('hidden'), 'menu open');
    };
    await open();
    await driver.findElement({ css: '#contextMenu [data-action="info"]' }).click();
    // The file's format follows once the core has read it.
    const info = await until(driver, () => document.querySelectorAll('#infoRows .info-row').length > 4 && {
      shown: !document.getElementById('infoModal').classList.contains('hidden'),
      title: document.getElementById('infoTitle').textContent,
      artist: document.getElementById('infoArtist').textContent,
      rows: Array.from(document.querySelectorAll('#infoRows .info-row'), (r) => [r.firstChild.textContent, r.lastChild.textContent]),
    }, 'no format rows');
    assert.deepEqual(info, {
      shown: true,
      title: 'Cielo <i>rock</i>',
      artist: 'Chiara',
      rows: [['Album', 'Rocky'], ['Genere', 'Punk'], ['Anno', '—'], ['Durata', '0:20'], ['Formato', 'MP3'],
        ['Frequenza di campionamento', '44,1 kHz'], ['Bit rate', '128 kbps']],
    });
    // A click on the dim area around the box closes it.
    await driver.executeScript(() => document.getElementById('infoModal').dispatchEvent(new MouseEvent('click', { bubbles: true })));
    assert.equal(await driver.executeScript(() => document.getElementById('infoModal').classList.contains('hidden')), true);

    await open();
    await driver.findElement({ css: '#contextMenu [data-action="share"]' }).click();
    await until(driver, () => document.getElementById('toast').textContent === 'Copiato: Cielo <i>rock</i>', 'copied');
  });
});

test('the information of a FLAC with ReplayGain values, and of a track without a file here', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    // A file opened from outside the library: its id is its whole path.
    const file = path.join(tmp, 'fuori.flac');
    const made = spawnSync('/usr/bin/python3', [path.join(sourceDir, 'tests', 'support', 'tagged_audio.py')], {
      input: JSON.stringify([{ path: file, format: 'flac', rate: 48000, tags: {
        title: 'Fuori', REPLAYGAIN_TRACK_GAIN: '-7.25 dB', REPLAYGAIN_TRACK_PEAK: '0.988547', REPLAYGAIN_ALBUM_GAIN: '+1.5 dB',
      } }]),
      stdio: ['pipe', 'inherit', 'inherit'],
    });
    assert.equal(made.status, 0);
    const rows = () => Array.from(document.querySelectorAll('#infoRows .info-row'), (r) => [r.firstChild.textContent, r.lastChild.textContent]);

    // No file here (a track of the account's server, say): the record's rows only,
    // also once the core has answered.
    const absent = { id: 'non/esiste.flac', title: 'Altrove', artist: 'Nessuno', durationSecs: 61 };
    await driver.executeScript((tr) => window.CadenzaCatalog.showTrackInfo(tr), absent);
    await inPage(driver, (id, done) => window.CadenzaAPI.getAudioInfo(id).then(done, done), absent.id);
    assert.deepEqual(await driver.executeScript(rows), [['Album', '—'], ['Genere', '—'], ['Anno', '—'], ['Durata', '1:01']]);

    await driver.executeScript((tr) => window.CadenzaCatalog.showTrackInfo(tr), { id: file, title: 'Fuori', artist: '', durationSecs: 1 });
    // A gain's peak is a note under its value.
    const shown = await until(driver, () => document.querySelectorAll('#infoRows .info-row').length > 4 &&
      Array.from(document.querySelectorAll('#infoRows .info-row'), (r) => [r.firstChild.textContent,
        r.lastChild.firstChild.textContent, ...Array.from(r.querySelectorAll('.info-note'), (n) => n.textContent)]), 'no format rows');
    assert.deepEqual(shown, [['Album', '—'], ['Genere', '—'], ['Anno', '—'], ['Durata', '0:01'], ['Formato', 'FLAC'],
      ['Frequenza di campionamento', '48 kHz'], ['Profondità di bit', '16 bit'],
      ['ReplayGain brano', '\u22127,25 dB', 'picco 0,9885'], ['ReplayGain album', '+1,50 dB']]);
    await driver.findElement({ id: 'infoClose' }).click();
  });
});

test('the history is drawn by day; a day plays from its row; it can be emptied', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    // Nothing starts meanwhile: a start would add to the log.
    await inPage(driver, (done) => window.CadenzaAPI.pause().then(() => done(true), done));
    await driver.executeScript(() => {
      const now = Date.now();
      const day = 86400000;
      localStorage.setItem('cadenza_listen_log', JSON.stringify([
        { id: 'a1.mp3', at: now },
        { id: 'gone.mp3', at: now - day }, // not in the library: skipped
        { id: 'b1.mp3', at: now - day },
        { id: 'a2.mp3', at: now - day - 1000 },
        { id: 'c1.mp3', at: now - 3 * day },
      ]));
    });
    await driver.findElement({ css: '.tab[data-tab="history"]' }).click();
    const days = await until(driver, () => {
      // Days are drawn as the list comes into sight: all three fit at once.
      const blocks = Array.from(document.querySelectorAll('#historyContent .history-day'));
      if (blocks.length < 3) return null;
      return blocks.map((b) => ({
        label: b.querySelector('.section-title').textContent,
        count: b.querySelector('.history-conto').textContent,
        rows: Array.from(b.querySelectorAll('.item'), (r) => [r.querySelector('.item-title').textContent, r.querySelector('.item-artist').textContent]),
      }));
    }, 'the history drawn');
    assert.deepEqual(days.map((d) => [d.label.replace(/^[A-Z][a-z]{2} \d{1,2} [a-z]{3} \d{4}$/, 'data'), d.count]), [
      ['Oggi', '1 brano ascoltato'], ['Ieri', '2 brani ascoltati'], ['data', '1 brano ascoltato'],
    ]);
    assert.deepEqual(days[1].rows.map(([title]) => title), ['Bosco', 'Aria']);
    assert.match(days[0].rows[0][1], /^\d\d:\d\d · Aurora & Bruno$/);
    assert.match(days[2].rows[0][1], /^\d\d:\d\d · Chiara$/);

    // A click plays that day's list from the row.
    const yesterday = (await driver.findElements({ css: '#historyContent .history-day' }))[1];
    await (await yesterday.findElements({ css: '.item' }))[1].click();
    await until(driver, () => document.getElementById('title').textContent === 'Aria', 'Aria plays');
    const snap = await snapshot(driver);
    assert.deepEqual([snap.queue.map((q) => q.id), snap.currentIndex], [['b1.mp3', 'a2.mp3'], 1]);

    await driver.findElement({ id: 'clearListenHistoryBtn' }).click();
    await driver.findElement({ id: 'confirmOkBtn' }).click();
    await until(driver, () => document.querySelector('#historyContent .empty-state')?.textContent
      === 'Qui compare tutto quello che ascolti, giorno per giorno.', 'the history emptied');
    assert.equal(await toastText(driver), 'Cronologia svuotata.');
    // An empty history offers nothing to empty.
    assert.equal(await driver.executeScript(() =>
      document.getElementById('clearListenHistoryBtn').classList.contains('hidden')), true);
  });
});

test('a long list draws its first rows, then the next ones in order as it scrolls', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    // 400 favorites among records put into the library held by the page.
    const real = await driver.executeScript(() => {
      const S = window.Cadenza;
      const kept = S.tracks;
      const extra = Array.from({ length: 400 }, (_, i) => ({ id: `x${i}.mp3`, title: `Voce ${i}`, artist: 'Lunga' }));
      S.tracks = kept.concat(extra);
      localStorage.setItem('cadenza_favorites', JSON.stringify(extra.map((x) => x.id)));
      window.__keptTracks = kept;
      window.CadenzaUI.openFavorites();
      return document.querySelectorAll('#favoritesTracks .item').length;
    });
    assert.ok(real > 0 && real < 400, `${real} rows drawn at first`);
    const grown = await until(driver, () => {
      const content = document.querySelector('.content');
      content.scrollTo({ top: content.scrollHeight, behavior: 'instant' });
      const rows = Array.from(document.querySelectorAll('#favoritesTracks .item'));
      return rows.length === 400 ? rows.map((r) => [r.dataset.i, r.querySelector('.item-title').textContent]) : null;
    }, 'every row drawn after scrolling');
    assert.deepEqual(grown, Array.from({ length: 400 }, (_, i) => [String(i), `Voce ${i}`]));
    assert.equal(await driver.executeScript(() => document.querySelectorAll('#favoritesTracks .list-more').length), 0);
    await driver.executeScript(() => {
      window.Cadenza.tracks = window.__keptTracks;
      localStorage.setItem('cadenza_favorites', '[]');
      window.CadenzaUI.activateTab('home');
    });
  });
});

test('the shuffle button reshuffles only the entries after the playing one', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const ids = ['r01.mp3', 'r02.mp3', 'r03.mp3', 'r04.mp3', 'r05.mp3', 'r06.mp3', 'r07.mp3'];
    const playing = (index) => until(driver, (i, list) => window.Cadenza.queue.length === 7
      && window.Cadenza.queue.every((e, k) => e.id === list[k]) && window.Cadenza.currentTrackIndex === i, 'the queue plays the entry', HANG_GUARD_MS, index, ids);
    await driver.executeScript((list) => window.CadenzaCatalog.playFast(list, 5), ids);
    await playing(5);
    const button = await driver.findElement({ id: 'shuffleBtn' });
    await button.click();
    await until(driver, () => document.getElementById('toast').textContent === 'Niente da mescolare nella coda.', 'nothing to shuffle');
    await button.click(); // off again: the queue is left alone

    await inPage(driver, (done) => window.CadenzaAPI.playQueueIndex(3).then(() => done(true), done));
    await until(driver, () => window.Cadenza.currentTrackIndex === 3, 'the fourth plays');
    await button.click();
    await until(driver, () => document.getElementById('toast').textContent === 'Coda mescolata 🔀', 'shuffled');
    const snap = await snapshot(driver);
    assert.equal(snap.currentIndex, 3);
    assert.deepEqual(snap.queue.slice(0, 4).map((q) => q.id), ids.slice(0, 4));
    assert.deepEqual(snap.queue.slice(4).map((q) => q.id).sort(), ids.slice(4));
    await button.click();
  });
});

test('the radio starts from the track menu and extends itself near its end', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await search(driver, 'aria');
    await driver.actions().contextClick(await rowOf(driver, '#searchResults', 'Aria')).perform();
    await until(driver, () => !document.getElementById('contextMenu').classList.contains('hidden'), 'menu open');
    await driver.findElement({ css: '#contextMenu [data-action="smartShuffle"]' }).click();
    assert.equal(await toastText(driver), 'Radio da "Aria" · simili + qualche scoperta.');
    const started = await until(driver, () => {
      const q = window.Cadenza.queue;
      return q.length === 51 && q[0].id === 'a2.mp3' && window.Cadenza.currentTrackIndex === 0
        ? q.map((e) => e.id) : null;
    }, 'the radio queue: the seed and 50 more');
    assert.equal(new Set(started).size, 51);

    // Reaching the third-last track queues related tracks the radio has not
    // given yet, behind the others.
    await inPage(driver, (done) => window.CadenzaAPI.playQueueIndex(48).then(() => done(true), done));
    const extended = await until(driver, () => (window.Cadenza.queue.length > 51 ? window.Cadenza.queue.map((e) => e.id) : null),
      'the radio extended');
    assert.deepEqual(extended.slice(0, 51), started);
    assert.equal(new Set(extended).size, extended.length);
  });
});
