// The window as the desktop sees it: its class and icon, the media controls it
// exports on the session bus, and audio files handed to it by a later start.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { HANG_GUARD_MS, cadenzaBin, eventually, inPage, launch, makeLibrary, until, withScreenshot } from './harness.mjs';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-desktop-'));
let app;

// One call on the program's bus object; answers gdbus's printed reply.
function mpris(method, ...args) {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.mpris.MediaPlayer2.cadenza',
    '--object-path', '/org/mpris/MediaPlayer2', '--method', method, ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`gdbus ${method}: ${r.stderr}`);
  return r.stdout.trim();
}
const property = (iface, name) =>
  mpris('org.freedesktop.DBus.Properties.Get', `org.mpris.MediaPlayer2${iface}`, name);

const playIcon = (driver) =>
  driver.executeScript(() => document.querySelector('#playPauseBtn use')?.getAttribute('href'));

before(async () => {
  const music = makeLibrary(path.join(tmp, 'music'), [
    { file: 'a.mp3', title: 'Alba', artist: 'Aurora & Bruno', album: 'Mattino', seconds: 120 },
    { file: 'b.mp3', title: 'Bosco', artist: 'Bruno', seconds: 120 },
  ]);
  makeLibrary(path.join(tmp, 'fuori'), [{ file: 'c c.mp3', title: 'Cometa', seconds: 120 }]);
  app = await launch({ musicFolder: music, env: { SDL_DISKAUDIODELAY: '46' } });
  await app.driver.wait(
    () => app.driver.executeScript(() => window.Cadenza.currentView === 'home'),
    HANG_GUARD_MS,
    'the start sequence ended',
  );
});

after(async () => {
  await app?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('the window carries the class and icon of its desktop entry', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    // The window with the page (GTK's hidden client leader shares its name).
    const tree = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' }).stdout;
    const id = tree.split('\n').map((l) => l.match(/^\s*(0x[0-9a-f]+) "Cadenza": .*\s(\d+)x(\d+)\+/))
      .find((m) => m && Number(m[2]) > 100)?.[1];
    assert.ok(id, tree);
    const xprop = (prop) => spawnSync('xprop', ['-id', id, prop], { encoding: 'utf8' }).stdout;
    assert.match(xprop('WM_CLASS'), /= "com\.cadenza\.app", "com\.cadenza\.app"/);
    assert.match(xprop('_NET_WM_ICON'), /_NET_WM_ICON\(CARDINAL\) =/);
  });
});

test('the media controls follow the page, and the page follows them', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    assert.equal(property('', 'CanRaise'), '(<true>,)');
    const played = await inPage(app.driver, (done) => {
      window.CadenzaAPI.scanLibrary()
        .then(() => window.CadenzaAPI.playTracks(['a.mp3', 'b.mp3'], 0, false))
        .then(() => done(true), (e) => done({ rejected: e }));
    });
    assert.equal(played, true, JSON.stringify(played));
    await eventually(() => property('.Player', 'PlaybackStatus') === "(<'Playing'>,)", 'not playing on the bus');
    const meta = property('.Player', 'Metadata');
    assert.match(meta, /'xesam:title': <'Alba'>/);
    assert.match(meta, /'xesam:artist': <\['Aurora', 'Bruno'\]>/);

    mpris('org.mpris.MediaPlayer2.Player.Pause');
    await until(app.driver, () => document.querySelector('#playPauseBtn use')?.getAttribute('href') === '#icon-play',
      'the page did not show the pause');
    mpris('org.mpris.MediaPlayer2.Player.Next');
    await until(app.driver, () => document.getElementById('npTitle')?.textContent === 'Bosco',
      'the page did not show the next track');
    assert.equal(await playIcon(app.driver), '#icon-pause');
    mpris('org.mpris.MediaPlayer2.Raise');
  });
});

test('files handed to a later start play in the running window', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const file = path.join(tmp, 'fuori', 'c c.mp3');
    const second = spawn(cadenzaBin, [file], {
      env: { ...process.env, XDG_DATA_HOME: path.join(app.tmp, 'data'), XDG_CACHE_HOME: path.join(app.tmp, 'cache'),
        SDL_DISKAUDIOFILE: '/dev/null' },
      stdio: 'ignore',
    });
    const status = await new Promise((resolve) => second.once('exit', resolve));
    assert.equal(status, 0);
    await eventually(() => /'xesam:title': <'Cometa'>/.test(property('.Player', 'Metadata')),
      'the file did not play');
    assert.equal(property('.Player', 'PlaybackStatus'), "(<'Playing'>,)");
  });
});
