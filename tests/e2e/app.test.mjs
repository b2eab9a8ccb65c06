// The page shell in the real program: start sequence, views and back
// navigation, the track menu, the confirmation dialog, the refresh button, the
// reserved-access notice, the layout variables and the update banner.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { HANG_GUARD_MS, eventually, inPage, launch, makeLibrary, sleep, withScreenshot } from './harness.mjs';

const TRACKS = [
  { file: 'a.mp3', title: 'Alba', artist: 'Uno', album: 'Primo', seconds: 30 },
  { file: 'b.mp3', title: 'Brezza', artist: 'Due', album: 'Secondo', seconds: 30 },
  { file: 'sub/c.mp3', title: 'Cielo <b>grosso</b>', artist: 'Tre', album: 'Terzo', seconds: 30 },
];

let app;
let music;
let releases;
let announced = { version: '9.9.9', url: 'https://cadenza.example/download' };
let releaseRequests = 0;

before(async () => {
  music = makeLibrary(fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-app-music-')), TRACKS);
  // A release service on loopback that announces whatever `announced` holds.
  releases = http.createServer((req, res) => {
    if (req.url === '/api/releases/cadenza/latest') {
      releaseRequests += 1;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(announced));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => releases.listen(0, '127.0.0.1', resolve));
  app = await launch({ musicFolder: music, env: releaseEnv() });
});

after(async () => {
  await app?.stop();
  releases?.close();
  fs.rmSync(music, { recursive: true, force: true });
});

function releaseEnv() {
  return { CADENZA_RELEASES_URL: `http://127.0.0.1:${releases.address().port}` };
}

const state = (driver) =>
  driver.executeScript(() => ({
    view: window.Cadenza.currentView,
    active: Array.from(document.querySelectorAll('.view.active'), (v) => v.id),
    tabs: Array.from(document.querySelectorAll('.tab.active[data-tab]'), (t) => t.dataset.tab),
  }));

test('the start loads the library and ends on the Home with its tab marked', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    // The library arrives before the start sequence has ended on the Home: wait for
    // both (under load the two can be far apart).
    await app.driver.wait(
      () => app.driver.executeScript(() => window.Cadenza.tracks.length === 3 && window.Cadenza.currentView === 'home'),
      HANG_GUARD_MS);
    assert.deepEqual(await state(app.driver), { view: 'home', active: ['view-home'], tabs: ['home'] });
    const label = await app.driver.executeScript(() => document.getElementById('librarySourceLabel').textContent);
    assert.equal(label, 'Utente Locale');
    const hidden = await app.driver.executeScript(() =>
      ['addSongBtn', 'fetchSongBtn'].map((id) => document.getElementById(id).classList.contains('hidden')));
    assert.deepEqual(hidden, [true, true]);
  });
});

test('tabs, the search field and back navigation switch views', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    await app.driver.findElement({ css: '.tab[data-tab="queue"]' }).click();
    assert.deepEqual(await state(app.driver), { view: 'queue', active: ['view-queue'], tabs: ['queue'] });

    // Focusing the search field opens the search view with every tab unmarked.
    await app.driver.findElement({ id: 'searchInput' }).click();
    assert.deepEqual(await state(app.driver), { view: 'all', active: ['view-all'], tabs: [] });

    // Back from a playlist opened from the search view returns there, the text kept.
    await app.driver.findElement({ id: 'searchInput' }).sendKeys('bre');
    await app.driver.executeScript(() => {
      window.Cadenza._plOrigin = 'all';
      window.CadenzaUI.switchView('playlist');
    });
    // Clicked in the page: the update banner of this start may be over the button.
    await app.driver.executeScript(() => document.getElementById('playlistBackBtn').click());
    assert.equal((await state(app.driver)).view, 'all');
    assert.equal(await app.driver.findElement({ id: 'searchInput' }).getAttribute('value'), 'bre');

    // Back from an album opened while an album page was in front stays on it;
    // an unset origin falls back to the Home.
    await app.driver.executeScript(() => {
      window.Cadenza._albumOrigin = 'album';
      window.CadenzaUI.switchView('album');
    });
    await app.driver.executeScript(() => document.getElementById('albumBackBtn').click());
    assert.equal((await state(app.driver)).view, 'album');
    await app.driver.executeScript(() => {
      window.Cadenza._artistOrigin = null;
      window.CadenzaUI.switchView('artist');
      document.getElementById('artistBackBtn').click();
    });
    assert.deepEqual(await state(app.driver), { view: 'home', active: ['view-home'], tabs: ['home'] });
  });
});

// Opens the menu for the library's track titled `title` at (x, y) and answers what it shows.
async function openMenu(driver, title, x, y, playlistId = null) {
  return inPage(
    driver,
    (i, px, py, pl, done) => {
      window.Cadenza._ctxPlaylistId = pl;
      const track = window.Cadenza.tracks.find((tr) => tr.title === i);
      window.CadenzaUI.openContextMenu(px, py, track).then(() => {
        const menu = document.getElementById('contextMenu');
        // Where the menu was put (its opening animation may still scale it).
        const left = parseFloat(menu.style.left);
        const top = parseFloat(menu.style.top);
        const r = { left, top, right: left + menu.offsetWidth, bottom: top + menu.offsetHeight };
        const shown = (id) => !document.getElementById(id).classList.contains('hidden');
        done({
          open: shown('contextMenu') && shown('ctxBackdrop'),
          rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
          window: [window.innerWidth, window.innerHeight],
          remove: shown('ctxRemoveBtn'),
          offline: shown('downloadOfflineBtn'),
          fav: document.getElementById('ctxFavBtn').textContent.trim(),
          focused: document.activeElement && document.activeElement.closest('#contextMenu') !== null,
        });
      });
    },
    title,
    x,
    y,
    playlistId,
  );
}

test('the track menu: its items by context, its placement, and its closing', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const inList = await openMenu(app.driver, 'Alba', 100, 100, 'pl-1');
    assert.equal(inList.open, true);
    assert.deepEqual([inList.remove, inList.offline], [true, false]); // device mode: no offline copy
    assert.match(inList.fav, /Aggiungi ai preferiti/);
    assert.equal(inList.focused, true);
    assert.deepEqual([inList.rect.left, inList.rect.top], [100, 100]);

    // Escape closes it; opened at the bottom-right corner from the search results
    // it has no "remove" item and stays 8 pixels inside the window.
    await app.driver.actions().sendKeys('\uE00C').perform();
    assert.equal(await app.driver.executeScript(() => document.getElementById('contextMenu').classList.contains('hidden')), true);
    const corner = await openMenu(app.driver, 'Alba', 5000, 5000);
    assert.equal(corner.remove, false);
    assert.equal(corner.window[0] - corner.rect.right, 8);
    assert.equal(corner.window[1] - corner.rect.bottom, 8);

    // A click outside lands on the layer and closes the menu.
    const target = await app.driver.executeScript(() => {
      const el = document.elementFromPoint(20, 20);
      el.click();
      return el.id;
    });
    assert.equal(target, 'ctxBackdrop');
    const after = await app.driver.executeScript(() =>
      ['contextMenu', 'ctxBackdrop'].map((id) => document.getElementById(id).classList.contains('hidden')));
    assert.deepEqual(after, [true, true]);
  });
});

test('the menu queues a track with its toast, and the engine reports it', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    await openMenu(app.driver, 'Cielo <b>grosso</b>', 200, 150);
    const queued = await inPage(app.driver, (guard, done) => {
      const id = window.Cadenza.tracks.find((tr) => tr.title.startsWith('Cielo')).id;
      window.CadenzaAPI.onQueueChanged((p) => {
        if (p.queue.some((q) => q.id === id)) done({ ids: p.queue.map((q) => q.id), toast: document.getElementById('toast').textContent });
      });
      document.querySelector('#contextMenu [data-action="addQueue"]').click();
      setTimeout(() => done({ timedOut: true }), guard);
    }, HANG_GUARD_MS);
    assert.ok(!queued.timedOut, 'the queue did not change');
    assert.equal(queued.toast, '"Cielo <b>grosso</b>" aggiunto alla coda.');
  });
});

test('the confirmation dialog answers yes, no, and no on Escape', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const ask = (press) =>
      inPage(
        app.driver,
        (how, done) => {
          const answer = window.CadenzaUI.confirm('Titolo', 'Messaggio <i>sicuro</i>', how === 'ok' ? 'Svuota' : undefined);
          const shown = {
            title: document.getElementById('confirmTitle').textContent,
            message: document.getElementById('confirmMessage').innerHTML,
            ok: document.getElementById('confirmOkBtn').textContent,
          };
          if (how === 'ok') document.getElementById('confirmOkBtn').click();
          else if (how === 'cancel') document.getElementById('confirmCancelBtn').click();
          else if (how === 'close') document.getElementById('confirmClose').click();
          else document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
          answer.then((value) =>
            done({ value, shown, hidden: document.getElementById('confirmModal').classList.contains('hidden') }));
        },
        press,
      );
    const yes = await ask('ok');
    assert.deepEqual(yes.shown, { title: 'Titolo', message: 'Messaggio &lt;i&gt;sicuro&lt;/i&gt;', ok: 'Svuota' });
    assert.equal(yes.value, true);
    for (const how of ['cancel', 'close', 'escape']) {
      const no = await ask(how);
      assert.equal(no.value, false, how);
      assert.equal(no.hidden, true, how);
      assert.equal(no.shown.ok, 'Elimina');
    }
  });
});

test('the refresh button rescans once, ignores clicks meanwhile and tells the count', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    makeLibrary(music, [{ file: 'd.mp3', title: 'Duna', artist: 'Quattro' }]);
    const result = await inPage(app.driver, (done) => {
      const button = document.getElementById('refreshLibraryBtn');
      const calls = [];
      const real = window.CadenzaAPI.refreshLibrary;
      window.CadenzaAPI.refreshLibrary = () => {
        calls.push(1);
        return real();
      };
      button.click();
      const during = { disabled: button.disabled, spinning: button.classList.contains('spinning') };
      button.click();
      const poll = setInterval(() => {
        if (button.disabled) return;
        clearInterval(poll);
        window.CadenzaAPI.refreshLibrary = real;
        done({ during, calls: calls.length, spinning: button.classList.contains('spinning'),
          toast: document.getElementById('toast').textContent, tracks: window.Cadenza.tracks.length });
      }, 20);
    });
    assert.deepEqual(result.during, { disabled: true, spinning: true });
    assert.equal(result.calls, 1);
    assert.equal(result.spinning, false);
    assert.equal(result.tracks, 4);
    assert.equal(result.toast, 'Libreria aggiornata: 4 brani.');
  });
});

test('the reserved-access notice replaces the Home content and offers nothing to buy', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const notice = await app.driver.executeScript(() => {
      window.CadenzaUI.activateTab('queue');
      window.CadenzaUI.showPaywallAtHome();
      const home = document.getElementById('homeContent');
      return {
        view: window.Cadenza.currentView,
        tabs: Array.from(document.querySelectorAll('.tab.active[data-tab]'), (t) => t.dataset.tab),
        children: Array.from(home.children, (c) => c.className),
        badge: home.querySelector('.paywall-badge').textContent,
        heading: home.querySelector('h2').textContent,
        bold: Array.from(home.querySelectorAll('strong'), (s) => s.textContent),
        buttons: home.querySelectorAll('button, a').length,
        checks: [window.__cdzIsMaxRequired('max_required'), window.__cdzIsMaxRequired({ message: 'x max_required' }),
          window.__cdzIsMaxRequired(new Error('altro'))],
      };
    });
    assert.deepEqual(notice, {
      view: 'home',
      tabs: ['home'],
      children: ['paywall'],
      badge: 'Riservato',
      heading: 'Questa libreria è ad accesso riservato',
      bold: ['gratuito per sempre', 'Cloud'],
      buttons: 0,
      checks: [true, true, false],
    });
  });
});

test('the layout variables follow the measured bars', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const read = () =>
      app.driver.executeScript(() => {
        const css = getComputedStyle(document.documentElement);
        const bar = document.querySelector('.player').getBoundingClientRect();
        return {
          topbar: parseFloat(css.getPropertyValue('--topbar-h')),
          player: parseFloat(css.getPropertyValue('--player-h')),
          tabbar: css.getPropertyValue('--tabbar-h').trim(),
          expectedTop: document.querySelector('.topbar').getBoundingClientRect().height,
          expectedPlayer: bar.height + Math.max(0, window.innerHeight - bar.bottom),
        };
      });
    for (const width of [1100, 700]) {
      await app.driver.manage().window().setRect({ width, height: 700 });
      await app.driver.wait(async () => {
        const v = await read();
        return Math.abs(v.topbar - v.expectedTop) < 0.5 && Math.abs(v.player - v.expectedPlayer) < 0.5;
      }, HANG_GUARD_MS, `layout variables at ${width} px`);
      assert.equal((await read()).tabbar, '0px');
    }
    await app.driver.manage().window().setRect({ width: 900, height: 600 });
  });
});

test('the update banner shows a new version once it is announced and keeps a dismissal for that version', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const banner = () =>
      app.driver.executeScript(() => ({
        shown: !document.getElementById('updateBanner').classList.contains('hidden'),
        title: document.getElementById('updateTitolo').textContent,
        line: document.getElementById('updateSotto').textContent,
      }));
    await app.driver.wait(async () => (await banner()).shown, HANG_GUARD_MS, 'the banner did not show');
    assert.deepEqual(await banner(), { shown: true, title: 'Cadenza 9.9.9 è disponibile', line: 'Hai la versione 3.5.1.' });
    await app.driver.findElement({ id: 'updateChiudi' }).click();
    assert.equal((await banner()).shown, false);
    assert.equal(await app.driver.executeScript(() => localStorage.getItem('cadenza_update_ignorata')), '9.9.9');

    // The same version after a restart: no banner. A newer one shows again.
    await app.stop({ keep: true });
    const asked = releaseRequests;
    app = await launch({ tmp: app.tmp, musicFolder: music, env: releaseEnv() });
    // The page asks a few seconds after its start; its answer then has a moment
    // to show a banner it must not show.
    await eventually(() => releaseRequests > asked, 'the start did not ask for the latest release');
    await sleep(1000);
    assert.equal((await banner()).shown, false);
    announced = { version: '10.0.0' };
    await app.stop({ keep: true });
    app = await launch({ tmp: app.tmp, musicFolder: music, env: releaseEnv() });
    await app.driver.wait(async () => (await banner()).shown, HANG_GUARD_MS, 'the newer version was not announced');
    assert.equal((await banner()).title, 'Cadenza 10.0.0 è disponibile');

    // With the announcements switched off, the start asks nothing at all.
    await app.driver.executeScript(() => window.CadenzaSettings.set({ avvisiAggiornamento: false }));
    announced = { version: '11.0.0' };
    await app.stop({ keep: true });
    releaseRequests = 0;
    app = await launch({ tmp: app.tmp, musicFolder: music, env: releaseEnv() });
    await sleep(4500); // the page would have asked 3 s after its start
    assert.equal(releaseRequests, 0);
    assert.equal((await banner()).shown, false);
  });
});

test('tooltips show at once beside their element (below it at the top edge) and keep it named', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const tip = await app.driver.executeScript(() => {
      const button = document.getElementById('refreshLibraryBtn');
      button.querySelector('svg').dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
      const el = document.querySelector('.app-tooltip');
      const shown = { text: el.textContent, show: el.classList.contains('show'), title: button.getAttribute('title'),
        name: button.getAttribute('aria-label'), below: el.getBoundingClientRect().top >= button.getBoundingClientRect().bottom };
      document.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      shown.afterPress = el.classList.contains('show');
      return shown;
    });
    assert.deepEqual(tip, { text: 'Ricarica libreria', show: true, title: null, name: 'Ricarica libreria', below: true,
      afterPress: false });
  });
});
