// The page's layout in the real webview: the breakpoint between the wide and the
// narrow shell, the solid bars when the glass is switched off, and the content
// size that must not push a view under the top bar.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { HANG_GUARD_MS, inPage, launch, makeLibrary, sleep, withScreenshot } from './harness.mjs';

let app;

before(async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-layout-'));
  const music = path.join(tmp, 'music');
  fs.mkdirSync(music);
  makeLibrary(music, [{ file: 'a.mp3', title: 'Alba', artist: 'Aurora', seconds: 1 }]);
  app = await launch({ tmp, musicFolder: music });
});
after(async () => {
  await app?.stop();
});

// Sizes the window so that the page itself is `width` pixels wide, whatever the
// window's decorations take. The page learns its new width a moment after the
// resize, later on a busy machine: each attempt waits until the page is as wide
// as asked, or has kept another width for a second (what the decorations left),
// and corrects the window by the difference.
async function setInnerWidth(driver, width, height = 700) {
  const innerWidth = () => driver.executeScript('return window.innerWidth');
  let extra = 0;
  for (let attempt = 0; attempt < 6; attempt++) {
    const before = await innerWidth();
    const asked = Date.now();
    await driver.manage().window().setRect({ width: width + extra, height });
    let inner = before;
    let since = Date.now();
    for (;;) {
      await sleep(100);
      const now = await innerWidth();
      if (now === width) return;
      if (now !== inner) [inner, since] = [now, Date.now()];
      // A resize that leaves the page as wide as before is given longer to show.
      const kept = Date.now() - since >= 1000 && (inner !== before || Date.now() - asked >= 5000);
      if (kept || Date.now() - asked > HANG_GUARD_MS) break;
    }
    extra += width - inner;
  }
  throw new Error(`the page did not become ${width} px wide`);
}

function shell(driver) {
  return driver.executeScript(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    const grid = document.querySelector('.app-shell');
    const panel = document.getElementById('nowPanel');
    return {
      withPanel: grid.classList.contains('with-panel'),
      columns: getComputedStyle(grid).gridTemplateColumns.trim().split(/\s+/).length,
      panelDisplay: getComputedStyle(panel).display,
      panel: box(panel),
      sidebar: box(document.querySelector('.sidebar')),
      main: box(document.querySelector('.content')),
    };
  });
}

test('781 px shows the right panel in a third column; 780 px keeps two columns with the sidebar at the left', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await setInnerWidth(driver, 781);
    const wide = await shell(driver);
    assert.equal(wide.withPanel, true);
    assert.notEqual(wide.panelDisplay, 'none');
    assert.ok(wide.panel.width > 0 && wide.panel.left >= wide.main.right, JSON.stringify(wide));
    assert.equal(wide.columns, 3);

    await setInnerWidth(driver, 780);
    const narrow = await shell(driver);
    assert.equal(narrow.panelDisplay, 'none');
    assert.equal(narrow.columns, 2);
    // The sidebar stays a vertical column beside the main card.
    assert.ok(narrow.sidebar.right <= narrow.main.left, JSON.stringify(narrow));
    assert.ok(narrow.sidebar.height > narrow.sidebar.width, JSON.stringify(narrow.sidebar));
    assert.ok(narrow.main.width > narrow.sidebar.width, JSON.stringify(narrow));
  });
});

test('with the glass off the top bar and the player bar are solid, without blur', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await setInnerWidth(driver, 1000);
    const bars = (off) => driver.executeScript((glassOff) => {
      document.body.classList.toggle('cdz-no-glass', glassOff);
      return ['.topbar', 'footer.player'].map((sel) => {
        const cs = getComputedStyle(document.querySelector(sel));
        const rgba = cs.backgroundColor.match(/[\d.]+/g).map(Number);
        return {
          sel,
          blur: cs.backdropFilter || cs.webkitBackdropFilter || 'none',
          alpha: rgba.length === 4 ? rgba[3] : 1,
          image: cs.backgroundImage,
        };
      });
    }, off);
    try {
      for (const bar of await bars(false)) assert.match(bar.blur, /blur/, JSON.stringify(bar));
      for (const bar of await bars(true)) {
        assert.equal(bar.blur, 'none', JSON.stringify(bar));
        assert.equal(bar.alpha, 1, JSON.stringify(bar));
        assert.equal(bar.image, 'none', JSON.stringify(bar));
      }
    } finally {
      await driver.executeScript(() => document.body.classList.remove('cdz-no-glass'));
    }
  });
});

test('at a content size of 130% the first element of a view starts below the top bar', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    for (const width of [1000, 700]) {
      await setInnerWidth(driver, width);
      const seen = await inPage(driver, (done) => {
        document.documentElement.style.setProperty('--ui-zoom', '1.3');
        const content = document.querySelector('.content');
        content.style.scrollBehavior = 'auto';
        content.scrollTop = 0;
        const view = document.querySelector('.view.active');
        const first = view.firstElementChild;
        // Measured after the view's entrance has settled, by hit testing: the
        // element's own rectangle is given in its zoomed coordinates.
        setTimeout(() => {
          const bar = document.querySelector('.topbar').getBoundingClientRect();
          const card = content.getBoundingClientRect();
          const x = card.left + card.width / 2;
          let firstHit = null;
          for (let y = Math.ceil(bar.top); y < window.innerHeight && firstHit === null; y++) {
            if (first.contains(document.elementFromPoint(x, y))) firstHit = y;
          }
          done({ view: view.id, zoom: getComputedStyle(view).zoom, firstHit, barBottom: bar.bottom });
        }, 600);
      });
      assert.equal(Number(seen.zoom), 1.3, JSON.stringify(seen));
      assert.ok(seen.firstHit !== null && seen.firstHit > seen.barBottom + 1, `${width} px: ${JSON.stringify(seen)}`);
    }
    await driver.executeScript(() => document.documentElement.style.removeProperty('--ui-zoom'));
  });
});

test('a confirmation asked from the settings dialog stacks above it', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await setInnerWidth(driver, 1000);
    const hit = await inPage(driver, (done) => {
      document.getElementById('openSettingsBtn').click();
      window.CadenzaUI.confirm('Ripristina le impostazioni', 'Prova.', 'Ripristina');
      setTimeout(() => {
        const ok = document.getElementById('confirmOkBtn');
        const r = ok.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        done({ settingsOpen: !document.getElementById('settingsModal').classList.contains('hidden'), onOk: ok.contains(top) });
      }, 600);
    });
    try {
      assert.deepEqual(hit, { settingsOpen: true, onOk: true });
    } finally {
      await driver.executeScript(() => {
        document.getElementById('confirmCancelBtn').click();
        document.getElementById('settingsModal').classList.add('hidden');
      });
    }
  });
});
