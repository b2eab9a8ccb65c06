// The library scan's progress line in the real program: shown while a folder of
// many files is read, gone when the scan ends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { inPage, launch, makeLibrary, until, withScreenshot } from './harness.mjs';

const FILES = 1200;
let app;
let music;

before(async () => {
  // One small file copied under many names: enough reading for the scan to take
  // well over the tenth of a second after which it starts reporting.
  music = makeLibrary(fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-scan-music-')), [
    { file: 'seed.mp3', title: 'Seme', artist: 'Uno', album: 'Primo', seconds: 1 },
  ]);
  const seed = path.join(music, 'seed.mp3');
  for (let i = 1; i < FILES; i += 1) {
    const dir = path.join(music, `album${i % 12}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(seed, path.join(dir, `t${i}.mp3`));
  }
  app = await launch({ musicFolder: music });
});

after(async () => {
  await app?.stop();
  fs.rmSync(music, { recursive: true, force: true });
});

test('a refresh that reads every file again shows how many are read, then the line goes', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    await until(app.driver, (n) => window.Cadenza.tracks.length === n, 'the first scan', 60000, FILES);
    // Without the cache every file is read again.
    fs.rmSync(path.join(app.dataDir, 'scan_cache.json'));
    const seen = await inPage(app.driver, (done) => {
      const line = document.getElementById('scanProgress');
      const button = document.getElementById('refreshLibraryBtn');
      const texts = [];
      const observer = new MutationObserver(() => {
        if (!line.classList.contains('hidden') && line.offsetParent !== null) texts.push(line.textContent);
      });
      observer.observe(line, { attributes: true, childList: true, characterData: true, subtree: true });
      button.click();
      const poll = setInterval(() => {
        if (button.disabled) return;
        clearInterval(poll);
        observer.disconnect();
        done({ texts, hidden: line.classList.contains('hidden'), left: line.textContent });
      }, 20);
    });
    assert.ok(seen.texts.length > 0, 'the progress line was shown');
    for (const text of seen.texts) {
      const m = /^Lettura della libreria: ([\d.]+) di ([\d.]+)…$/.exec(text);
      assert.ok(m, text);
      const [read, found] = [m[1], m[2]].map((s) => Number(s.replaceAll('.', '')));
      assert.ok(read <= found && found <= FILES, text);
    }
    assert.equal(seen.hidden, true);
    assert.equal(seen.left, '');
  });
});
