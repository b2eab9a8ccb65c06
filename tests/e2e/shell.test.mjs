// The window shell seen from the page: window, bridge, events and the asset
// protocol of the real program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { HANG_GUARD_MS, inPage, launch, withScreenshot } from './harness.mjs';

const BURST = 200;
const PNG_2X1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwHwyBNAMAOM8F+1Y/7S4AAAAASUVORK5CYII=',
  'base64',
);
let app;

before(async () => {
  app = await launch({ env: { CADENZA_TEST_EVENT_BURST: String(BURST) } });
});
after(async () => {
  await app?.stop();
});

test('the window is titled Cadenza and opens at 900x600', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    assert.equal(await app.driver.getTitle(), 'Cadenza');
    const inner = await app.driver.executeScript('return [window.innerWidth, window.innerHeight]');
    assert.deepEqual(inner, [900, 600]);
  });
});

test('the page has its regions, views and modules in load order', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const missing = await app.driver.executeScript(() => {
      const ids = [
        'updateBanner', 'updateTitolo', 'updateSotto', 'updateApri', 'updateChiudi', 'sidebarShortcuts',
        'openSettingsBtn', 'searchInput', 'addSongBtn', 'fetchSongBtn', 'refreshLibraryBtn', 'librarySourceBtn',
        'librarySourceLabel', 'view-home', 'view-all', 'view-playlists', 'view-queue', 'view-favorites',
        'view-history', 'view-profile', 'playlistView', 'artistView', 'albumView', 'homeContent', 'nowPanel',
        'toast', 'sleepTimerMenu', 'modal', 'confirmModal', 'confirmTitle', 'confirmMessage', 'confirmOkBtn',
        'confirmCancelBtn', 'confirmClose', 'addTracksModal', 'infoModal', 'fetchModal', 'devicesModal',
        'settingsModal', 'playlistMenu', 'ctxBackdrop', 'contextMenu', 'ctxFavBtn', 'ctxRemoveBtn',
        'downloadOfflineBtn', 'playlistSubmenu', 'playlistBackBtn', 'artistBackBtn', 'albumBackBtn',
      ];
      const globals = ['Cadenza', 'CadenzaAPI', 'CadenzaPlayer', 'CadenzaPlaylists', 'CadenzaQueue',
        'CadenzaCatalog', 'CadenzaSettings', 'CadenzaRemote', 'CadenzaUI'];
      const order = Array.from(document.querySelectorAll('script[type=module]'), (s) => s.getAttribute('src'));
      return {
        ids: ids.filter((id) => !document.getElementById(id)),
        globals: globals.filter((g) => !window[g]),
        order,
        active: Array.from(document.querySelectorAll('.view.active'), (v) => v.id),
        tabs: Array.from(document.querySelectorAll('.tab[data-tab]'), (b) => b.dataset.tab),
      };
    });
    assert.deepEqual(missing.ids, []);
    assert.deepEqual(missing.globals, []);
    // The nine modules in their order; a module's helper files load right before it.
    const modules = ['store.js', 'api.js', 'player.js', 'playlists.js', 'queue.js', 'catalog.js', 'settings.js',
      'remote.js', 'app.js'];
    assert.deepEqual(missing.order.filter((src) => modules.includes(src)), modules);
    for (const src of missing.order.filter((s) => !modules.includes(s))) {
      const owner = src.replace(/-[a-z]+\.js$/, '.js');
      const next = missing.order.slice(missing.order.indexOf(src) + 1).find((s) => modules.includes(s));
      assert.equal(next, owner, `${src} loads right before ${owner}`);
    }
    assert.deepEqual(missing.active, ['view-home']);
    assert.deepEqual(missing.tabs, ['home', 'playlists', 'favorites', 'history', 'queue', 'profile']);
  });
});

test('a command answers through CadenzaAPI', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const info = await inPage(app.driver, (done) => {
      window.CadenzaAPI.getAppInfo().then(done, (e) => done({ rejected: e }));
    });
    assert.deepEqual(info, { name: 'Cadenza', platform: 'linux', version: '3.5.1' });
  });
});

test('failures reach the page as rejections with the error text', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const results = await inPage(app.driver, (done) => {
      const settle = (p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
      Promise.all([
        settle(window.CadenzaAPI.openExternal('file:///etc/passwd')),
        settle(window.__cadenzaBridge.call('nessun_comando\u2028\u2029', {})),
        settle(window.__cadenzaBridge.call('create_playlist', { title: 'x' })),
        settle(window.__cadenzaBridge.call('get_app_info', [1])),
      ]).then(done);
    });
    assert.match(results[0].rejected, /^indirizzo non consentito/);
    // U+2028/U+2029 travel inside the JSON text that carries the answer.
    assert.equal(results[1].rejected, 'comando sconosciuto: nessun_comando\u2028\u2029');
    for (const r of results.slice(2)) {
      assert.equal(typeof r.rejected, 'string', JSON.stringify(r));
      assert.ok(r.rejected.length > 0);
    }
  });
});

test('events from another thread reach subscribers in order', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const seen = await inPage(
      app.driver,
      (count, guard, done) => {
        const got = [];
        window.__cadenzaBridge.subscribe('test://burst', (payload) => {
          got.push(payload.seq);
          if (got.length === count) done(got);
        });
        setTimeout(() => done(got), guard);
      },
      BURST,
      HANG_GUARD_MS,
    );
    assert.deepEqual(seen, Array.from({ length: BURST }, (_, i) => i));
  });
});

test('a player event from the audio thread reaches its subscriber', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const state = await inPage(app.driver, (guard, done) => {
      window.CadenzaAPI.onPlayerState((payload) => {
        if (payload.volume === 0.25) done(payload);
      });
      window.CadenzaAPI.setVolume(0.25).catch((e) => done({ rejected: e }));
      setTimeout(() => done({ timedOut: true }), guard);
    }, HANG_GUARD_MS);
    assert.equal(state.volume, 0.25, JSON.stringify(state));
    assert.equal(state.status, 'stopped');
  });
});

test('the asset protocol serves the covers folder and nothing else', async (t) => {
  const png = PNG_2X1;
  const covers = path.join(app.dataDir, 'covers');
  fs.mkdirSync(path.join(covers, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(covers, 'abc.png'), png);
  fs.writeFileSync(path.join(covers, 'sub', 'n.png'), png);
  const outside = path.join(app.tmp, 'outside.png');
  fs.writeFileSync(outside, png);
  fs.mkdirSync(path.join(app.dataDir, 'covers2'), { recursive: true });
  fs.writeFileSync(path.join(app.dataDir, 'covers2', 'x.png'), png);
  fs.symlinkSync(outside, path.join(covers, 'link-out.png'));
  fs.symlinkSync('../covers2/x.png', path.join(covers, 'rel-out.png'));
  fs.symlinkSync('abc.png', path.join(covers, 'link-in.png'));

  const cases = [
    [path.join(covers, 'abc.png'), true],
    [path.join(covers, 'sub', 'n.png'), true],
    [path.join(covers, 'link-in.png'), true],
    [outside, false],
    [path.join(covers, '..', '..', '..', 'outside.png'), false],
    [path.join(covers, 'sub', '..', '..', 'covers2', 'x.png'), false],
    [path.join(app.dataDir, 'covers2', 'x.png'), false],
    [path.join(covers, 'link-out.png'), false],
    [path.join(covers, 'rel-out.png'), false],
    [path.join(covers, 'missing.png'), false],
    [covers, false],
    ['/etc/passwd', false],
  ];
  await withScreenshot(t, app.driver, async () => {
    const results = await inPage(
      app.driver,
      (paths, done) => {
        const load = (p) =>
          new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve(img.naturalWidth === 2 && img.naturalHeight === 1);
            img.onerror = () => resolve(false);
            img.src = window.CadenzaAPI.coverSrc(p);
          });
        Promise.all(paths.map(load)).then(done);
      },
      cases.map(([p]) => p),
    );
    cases.forEach(([p, expected], i) => assert.equal(results[i], expected, p));
  });
});

test('the window does not shrink below 600x400', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    await app.driver.manage().window().setRect({ width: 300, height: 200 });
    const inner = await app.driver.executeScript('return [window.innerWidth, window.innerHeight]');
    await app.driver.manage().window().setRect({ width: 900, height: 600 });
    assert.ok(inner[0] >= 600 && inner[1] >= 400, `inner size ${inner}`);
  });
});

test('server covers load from http addresses under the page policy', async (t) => {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(PNG_2X1);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    await withScreenshot(t, app.driver, async () => {
      const loaded = await inPage(
        app.driver,
        (url, done) => {
          const img = new Image();
          img.onload = () => done(img.naturalWidth);
          img.onerror = () => done(0);
          img.src = window.CadenzaAPI.coverSrc(url);
        },
        `http://127.0.0.1:${server.address().port}/cover.png`,
      );
      assert.equal(loaded, 2);
    });
  } finally {
    server.close();
  }
});

test('coverSrc keeps server covers and drops empty ones', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const out = await app.driver.executeScript(() => {
      const c = window.CadenzaAPI.coverSrc;
      return [c(null), c(''), c(undefined), c('HTTPS://x.example/c.jpg'), c('http://h/c'), c('/a b/c#?.jpg')];
    });
    assert.deepEqual(out, [null, null, null, 'HTTPS://x.example/c.jpg', 'http://h/c',
      'cadenza://covers/%2Fa%20b%2Fc%23%3F.jpg']);
  });
});
