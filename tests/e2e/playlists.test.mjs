// The playlist views in the real program: a playlist created, filled from the
// add-tracks dialog, pinned as a shortcut, a track removed from it and added
// back from the track menu's submenu, played from a row, and deleted.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { HANG_GUARD_MS, inPage, launch, makeLibrary, until, withScreenshot } from './harness.mjs';

const TRACKS = [
  { file: 'a.mp3', title: 'Alba', artist: 'Aurora' },
  { file: 'b.mp3', title: 'Bosco', artist: 'Bruno' },
  { file: 'c.mp3', title: 'Cielo', artist: 'Chiara' },
  { file: 'd.mp3', title: 'Duna', artist: 'Delta' },
  { file: 'e.mp3', title: 'Eco <b>forte</b>', artist: 'Elena' },
].map((t) => ({ seconds: 20, ...t }));

let app;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-playlists-'));

const text = (driver, id) => driver.executeScript((i) => document.getElementById(i).textContent, id);
const titles = (driver, css) =>
  driver.executeScript((c) => Array.from(document.querySelectorAll(c), (e) => e.textContent), css);
const stored = (driver) =>
  inPage(driver, (done) => window.CadenzaAPI.getPlaylists().then(done, (e) => done({ rejected: e })));

// The element matched by `css` whose text is `label`, brought into view.
async function byText(driver, css, label) {
  const at = await driver.executeScript((c, l) =>
    Array.from(document.querySelectorAll(c)).findIndex((e) => e.textContent.trim() === l), css, label);
  if (at < 0) throw new Error(`nothing "${label}" among ${css}`);
  const el = (await driver.findElements({ css }))[at];
  await driver.executeScript((e) => e.scrollIntoView({ block: 'center', behavior: 'instant' }), el);
  return el;
}

before(async () => {
  const music = path.join(tmp, 'music');
  fs.mkdirSync(music);
  makeLibrary(music, TRACKS);
  app = await launch({ musicFolder: music, env: { SDL_DISKAUDIODELAY: '46' } });
  await app.driver.manage().window().setRect({ width: 1280, height: 900 });
  await app.driver.wait(
    () => app.driver.executeScript(() => window.Cadenza.currentView === 'home' && window.Cadenza.tracks.length === 5),
    HANG_GUARD_MS,
    'the start sequence ended',
  );
});

after(async () => {
  await app?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('a playlist is created, filled in the order chosen, pinned, trimmed, played and deleted', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ css: '.tab[data-tab="playlists"]' }).click();
    await driver.findElement({ id: 'newPlaylistBtn' }).click();
    assert.equal(await text(driver, 'modalTitle'), 'Nuova playlist');
    // A name of blanks does nothing: the dialog stays.
    await driver.findElement({ id: 'newPlaylistName' }).sendKeys('   ');
    await driver.findElement({ id: 'createPlaylistConfirm' }).click();
    assert.equal(await driver.executeScript(() => document.getElementById('modal').classList.contains('hidden')), false);
    await driver.findElement({ id: 'newPlaylistName' }).sendKeys('Viaggio <i>lungo</i> ');
    await driver.findElement({ id: 'newPlaylistDesc' }).sendKeys('Per la strada');
    await driver.findElement({ id: 'createPlaylistConfirm' }).click();
    await until(driver, () => document.querySelectorAll('#playlistList .item').length === 1, 'the list shows it');
    assert.deepEqual(await titles(driver, '#playlistList .item-title'), ['Viaggio <i>lungo</i>']);
    assert.equal(await driver.executeScript(() => document.querySelectorAll('#playlistList i').length), 0);

    // Its page: empty; three tracks chosen in the dialog in the order C, A, E.
    await (await byText(driver, '#playlistList .item', 'Viaggio <i>lungo</i>Per la strada⋮')).click();
    assert.equal(await text(driver, 'playlistTitle'), 'Viaggio <i>lungo</i>');
    assert.equal(await text(driver, 'playlistTracks'), 'Nessun brano in questa playlist.');
    await driver.findElement({ id: 'addTracksBtn' }).click();
    assert.deepEqual([await text(driver, 'addTracksConfirm'),
      await driver.executeScript(() => document.getElementById('addTracksConfirm').disabled)], ['Aggiungi', true]);
    const pick = async (title) => (await byText(driver, '#addTracksList .item', `${title}${TRACKS.find((x) => x.title === title).artist}`)).click();
    await driver.findElement({ id: 'addTracksSearch' }).sendKeys('ci');
    assert.deepEqual(await titles(driver, '#addTracksList .item-title'), ['Cielo']);
    await pick('Cielo');
    const search = await driver.findElement({ id: 'addTracksSearch' });
    await driver.executeScript(() => document.getElementById('addTracksSearch').select());
    await search.sendKeys(Key.BACK_SPACE);
    // Typing keeps the choice.
    assert.equal(await driver.executeScript(() => document.querySelectorAll('#addTracksList .item.selected').length), 1);
    await pick('Alba');
    await pick('Eco <b>forte</b>');
    assert.equal(await text(driver, 'addTracksConfirm'), 'Aggiungi (3)');
    await driver.findElement({ id: 'addTracksConfirm' }).click();
    await until(driver, () => document.querySelectorAll('#playlistTracks .item').length === 3, 'the page shows the tracks');
    assert.equal(await driver.executeScript(() => document.getElementById('addTracksModal').classList.contains('hidden')), true);
    assert.deepEqual(await titles(driver, '#playlistTracks .item-title'), ['Cielo', 'Alba', 'Eco <b>forte</b>']);
    const [playlist] = await stored(driver);
    assert.deepEqual(playlist.tracks, ['c.mp3', 'a.mp3', 'e.mp3']);

    // Pinned from its menu: the shortcut follows "Preferiti" and opens it.
    await driver.findElement({ css: '.tab[data-tab="playlists"]' }).click();
    const row = await byText(driver, '#playlistList .item', 'Viaggio <i>lungo</i>Per la strada⋮');
    await driver.actions().move({ origin: row }).perform();
    await row.findElement({ css: '.item-kebab' }).click();
    assert.equal(await text(driver, 'plmShortcutBtn'), '📌Aggiungi a scorciatoia');
    await driver.findElement({ id: 'plmShortcutBtn' }).click();
    assert.equal(await text(driver, 'toast'), '"Viaggio <i>lungo</i>" aggiunta alle scorciatoie.');
    assert.deepEqual(await titles(driver, '#sidebarShortcuts .shortcut'), ['Preferiti', 'Viaggio <i>lungo</i>']);
    await driver.findElement({ css: '.tab[data-tab="queue"]' }).click();
    await (await byText(driver, '#sidebarShortcuts .shortcut', 'Viaggio <i>lungo</i>')).click();
    const opened = await driver.executeScript(() => ({
      view: window.Cadenza.currentView,
      marked: Array.from(document.querySelectorAll('#sidebarShortcuts .shortcut.active'), (b) => b.textContent),
    }));
    assert.deepEqual(opened, { view: 'playlist', marked: ['Viaggio <i>lungo</i>'] });

    // The track menu of a playlist row removes the track from it.
    await driver.actions().contextClick(await byText(driver, '#playlistTracks .item-title', 'Alba')).perform();
    await until(driver, () => !document.getElementById('ctxRemoveBtn').classList.contains('hidden'), 'the menu offers removal');
    await driver.findElement({ id: 'ctxRemoveBtn' }).click();
    await until(driver, () => document.querySelectorAll('#playlistTracks .item').length === 2, 'the track removed');
    assert.equal(await text(driver, 'toast'), 'Brano rimosso dalla playlist.');
    assert.deepEqual(await titles(driver, '#playlistTracks .item-title'), ['Cielo', 'Eco <b>forte</b>']);

    // Added back from the submenu of the track menu opened in the search results.
    const field = await driver.findElement({ id: 'searchInput' });
    await field.click();
    await field.sendKeys('alba');
    await driver.actions().contextClick(await byText(driver, '#searchResults .item-title', 'Alba')).perform();
    await until(driver, () => !document.getElementById('contextMenu').classList.contains('hidden'), 'menu open');
    assert.equal(await driver.executeScript(() => document.getElementById('ctxRemoveBtn').classList.contains('hidden')), true);
    // The pointer resting on the item opens the submenu, and the click that
    // follows keeps it open.
    await driver.findElement({ id: 'ctxPlaylistBtn' }).click();
    assert.equal(await driver.executeScript(() => document.getElementById('playlistSubmenu').classList.contains('open')), true);
    await (await byText(driver, '#playlistSubmenu button', 'Viaggio <i>lungo</i>')).click();
    await until(driver, () => document.getElementById('toast').textContent === 'Aggiunto a "Viaggio <i>lungo</i>".', 'added');
    assert.equal(await driver.executeScript(() => document.getElementById('contextMenu').classList.contains('hidden')), true);
    assert.deepEqual((await stored(driver))[0].tracks, ['c.mp3', 'e.mp3', 'a.mp3']);

    // A row plays the playlist from that track's own place.
    await (await byText(driver, '#sidebarShortcuts .shortcut', 'Viaggio <i>lungo</i>')).click();
    await (await byText(driver, '#playlistTracks .item-title', 'Eco <b>forte</b>')).click();
    await until(driver, () => document.getElementById('title').textContent === 'Eco <b>forte</b>', 'the track plays');
    const snap = await inPage(driver, (done) => window.CadenzaAPI.getSnapshot().then(done, done));
    assert.deepEqual([snap.queue.map((q) => q.id), snap.currentIndex], [['c.mp3', 'e.mp3', 'a.mp3'], 1]);

    // Deleted after the question: its shortcut goes with it.
    await driver.findElement({ css: '.tab[data-tab="playlists"]' }).click();
    await driver.actions().contextClick(await byText(driver, '#playlistList .item', 'Viaggio <i>lungo</i>Per la strada⋮')).perform();
    await driver.findElement({ css: '#playlistMenu [data-paction="delete"]' }).click();
    assert.equal(await text(driver, 'confirmMessage'),
      '"Viaggio <i>lungo</i>" verrà eliminata definitivamente. I brani non saranno cancellati dalla libreria, solo l\'elenco della playlist.');
    await driver.findElement({ id: 'confirmOkBtn' }).click();
    await until(driver, () => document.querySelectorAll('#playlistList .item').length === 0, 'the playlist deleted');
    assert.deepEqual(await titles(driver, '#sidebarShortcuts .shortcut'), ['Preferiti']);
    assert.deepEqual(await stored(driver), []);
    assert.equal(await driver.executeScript(() => localStorage.getItem('cadenza_scorciatoie')), '[]');
  });
});

test('a playlist titled "Preferiti" follows the favorites both ways', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await inPage(driver, (done) => window.CadenzaAPI.createPlaylist('preferiti', '')
      .then(() => window.CadenzaPlaylists.refreshPlaylists()).then(() => done(true), done));
    const toggle = (id) => driver.executeScript((i) => window.CadenzaCatalog.toggleFavorite(i), id);
    const tracksOf = async () => (await stored(driver)).find((p) => p.title === 'preferiti').tracks;
    assert.equal(await toggle('b.mp3'), true);
    await driver.wait(async () => (await tracksOf()).includes('b.mp3'), HANG_GUARD_MS, 'added to the playlist');
    await until(driver, () => window.Cadenza.playlists.find((p) => p.title === 'preferiti')?.tracks.length === 1, 'playlists re-read');
    assert.equal(await toggle('b.mp3'), false);
    await driver.wait(async () => (await tracksOf()).length === 0, HANG_GUARD_MS, 'removed from the playlist');
  });
});
