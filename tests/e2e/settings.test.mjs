// The settings dialog in the real program: accent, player-bar switches, content
// size, persistence across a restart, closing, volume normalisation, and the reset.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { HANG_GUARD_MS, launch, makeLibrary, until, withScreenshot } from './harness.mjs';

let app;
let musicFolder;

before(async () => {
  musicFolder = makeLibrary(fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-settings-music-')), [
    { file: 'uno.mp3', title: 'Uno', artist: 'Artista', album: 'Album', seconds: 1 },
  ]);
  app = await launch({ musicFolder });
});
after(async () => {
  await app?.stop();
  fs.rmSync(musicFolder, { recursive: true, force: true });
});

// What the tests look at: root properties, body classes, the volume control.
function stato(driver) {
  return driver.executeScript(() => {
    const root = getComputedStyle(document.documentElement);
    const vol = document.querySelector('.player-volume');
    return {
      accent: root.getPropertyValue('--accent').trim(),
      zoom: root.getPropertyValue('--ui-zoom').trim(),
      classi: Array.from(document.body.classList).filter((c) => c.startsWith('cdz-no-')).sort(),
      volumeVisibile: !!vol && getComputedStyle(vol).display !== 'none' && vol.getClientRects().length > 0,
      dialogo: !document.getElementById('settingsModal').classList.contains('hidden'),
    };
  });
}

async function apri(driver) {
  await driver.findElement(By.id('openSettingsBtn')).click();
  await driver.wait(async () => (await stato(driver)).dialogo, HANG_GUARD_MS, 'the settings dialog did not open');
}

// The row of a switch, found by its label (clicking the row flips the switch).
const riga = (driver, etichetta) =>
  driver.findElement(By.xpath(
    `//label[contains(@class,'set-switch-row')][.//span[contains(@class,'set-label') and normalize-space()="${etichetta}"]]`,
  ));
// The text of an element (what is written, whether or not the dialog has faded in yet).
const testo = (driver, id) => driver.executeScript((i) => document.getElementById(i).textContent, id);

// Clicks an element of the dialog's scrolling body after bringing it to the middle.
async function premi(driver, el) {
  await driver.executeScript((e) => e.scrollIntoView({ block: 'center' }), el);
  await el.click();
}
const interruttore = async (driver, etichetta) =>
  (await riga(driver, etichetta)).findElement(By.css('input.sw')).isSelected();

test('a swatch recolours the page; Escape and the dim area close the dialog', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    assert.equal((await stato(driver)).accent, '#3d5cff');
    await apri(driver);
    const nomi = await driver.executeScript(() =>
      Array.from(document.querySelectorAll('#setAccenti button.set-swatch'), (b) => [b.title, b.getAttribute('aria-label')]));
    assert.deepEqual(nomi.map(([title]) => title), ['Blu', 'Viola', 'Rosa', 'Corallo', 'Ambra', 'Verde', 'Ciano', 'Grafite']);
    assert.ok(nomi.every(([title, label]) => title === label));

    await driver.findElement(By.css('#setAccenti button[aria-label="Verde"]')).click();
    assert.equal((await stato(driver)).accent, '#22c98a');
    const marcati = await driver.executeScript(() =>
      Array.from(document.querySelectorAll('#setAccenti .set-swatch.attivo'), (b) => b.title));
    assert.deepEqual(marcati, ['Verde']);
    assert.equal(await driver.findElement(By.id('setAccentCustom')).getAttribute('value'), '#22c98a');
    const temi = await driver.executeScript(() =>
      Array.from(document.querySelectorAll('#setSfondi .set-theme'), (b) => [b.textContent, b.classList.contains('attivo')]));
    assert.deepEqual(temi, [['Notte', true], ['Carbone', false], ['Nero', false], ['Ardesia', false], ['Seppia', false]]);

    // Escape closes and gives the focus back to the button that opened it.
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal((await stato(driver)).dialogo, false);
    assert.equal(await driver.executeScript(() => document.activeElement?.id), 'openSettingsBtn');

    // A click on the dim area outside the box closes it too.
    await apri(driver);
    await driver.actions().move({ x: 4, y: 4, origin: 'viewport' }).click().perform();
    await driver.wait(async () => !(await stato(driver)).dialogo, HANG_GUARD_MS, 'a click on the dim area did not close');
  });
});

test('hidden volume bar and content size survive a restart', async (t) => {
  await withScreenshot(t, app.driver, async () => {
    const { driver } = app;
    assert.equal((await stato(driver)).volumeVisibile, true);
    await apri(driver);
    assert.equal(await interruttore(driver, 'Barra del volume'), true);
    await premi(driver, await riga(driver, 'Barra del volume'));
    let s = await stato(driver);
    assert.deepEqual(s.classi, ['cdz-no-volume']);
    assert.equal(s.volumeVisibile, false);

    // The size slider down to its minimum from the keyboard.
    await driver.findElement(By.id('setZoom')).sendKeys(Key.HOME);
    assert.equal((await stato(driver)).zoom, '0.85');
    assert.equal(await testo(driver, 'setZoomVal'), '85%');
    await driver.findElement(By.id('settingsClose')).click();
  });

  await app.stop({ keep: true });
  app = await launch({ tmp: app.tmp, musicFolder });

  await withScreenshot(t, app.driver, async () => {
    const s = await stato(app.driver);
    assert.deepEqual(s.classi, ['cdz-no-volume']);
    assert.equal(s.volumeVisibile, false);
    assert.equal(s.zoom, '0.85');
    assert.equal(s.accent, '#22c98a');
    await apri(app.driver);
    assert.equal(await interruttore(app.driver, 'Barra del volume'), false);
    assert.equal(await testo(app.driver, 'setZoomVal'), '85%');
  });
});

test('volume normalisation: the choice and both gains are stored and sent to the engine', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    if (!(await stato(driver)).dialogo) await apri(driver);
    // Every call the page makes, with the engine's answer.
    await driver.executeScript(() => {
      const api = window.CadenzaAPI;
      const real = api.setReplayGain;
      window.__inviate = [];
      api.setReplayGain = (...args) => {
        const risposta = real(...args);
        risposta.then((r) => window.__inviate.push({ args, r }), (e) => window.__inviate.push({ args, e: String(e) }));
        return risposta;
      };
    });
    const sezione = await driver.executeScript(() => ({
      scelte: Array.from(document.querySelectorAll('#setNormalizzazione .set-choice'),
        (b) => [b.textContent, b.getAttribute('aria-pressed')]),
      cursori: ['setPreamp', 'setSenzaInfo'].map((id) => {
        const s = document.getElementById(id);
        return [s.min, s.max, s.value, s.getAttribute('aria-label')];
      }),
      valori: [document.getElementById('setPreampVal').textContent, document.getElementById('setSenzaInfoVal').textContent],
    }));
    assert.deepEqual(sezione, {
      scelte: [['Disattivata', 'true'], ['Per brano', 'false'], ['Per album', 'false']],
      cursori: [['-15', '15', '0', 'Preamplificazione'], ['-15', '0', '0', 'Brani senza informazioni']],
      valori: ['0 dB', '0 dB'],
    });

    await premi(driver, await driver.findElement(By.css('#setNormalizzazione [data-valore="album"]')));
    await driver.findElement(By.id('setPreamp')).sendKeys(Key.END);
    await driver.findElement(By.id('setSenzaInfo')).sendKeys(Key.HOME);
    const esito = await until(driver, () => window.__inviate.length >= 3 && {
      inviate: window.__inviate,
      salvate: JSON.parse(localStorage.getItem('cadenza_impostazioni')),
      marcata: Array.from(document.querySelectorAll('#setNormalizzazione .set-choice.attivo'), (b) => b.textContent),
      valori: [document.getElementById('setPreampVal').textContent, document.getElementById('setSenzaInfoVal').textContent],
    }, 'the engine was not told');
    assert.deepEqual(esito.inviate, [
      { args: ['album', 0, 0], r: null },
      { args: ['album', 15, 0], r: null },
      { args: ['album', 15, -15], r: null },
    ]);
    assert.deepEqual(
      [esito.salvate.normalizzazione, esito.salvate.preamplificazione, esito.salvate.guadagnoSenzaInfo],
      ['album', 15, -15],
    );
    assert.deepEqual(esito.marcata, ['Per album']);
    assert.deepEqual(esito.valori, ['+15 dB', '\u221215 dB']);
    // Another preference leaves the engine alone.
    await premi(driver, await riga(driver, 'Animazioni'));
    await premi(driver, await riga(driver, 'Animazioni'));
    assert.equal(await driver.executeScript(() => window.__inviate.length), 3);
  });
});

test('the reset, once confirmed, brings every setting back, privacy included', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    if (!(await stato(driver)).dialogo) await apri(driver);
    for (const etichetta of ['Salva la cronologia degli ascolti', 'Avvisami quando esce una nuova versione', 'Animazioni']) {
      await premi(driver, await riga(driver, etichetta));
      assert.equal(await interruttore(driver, etichetta), false, etichetta);
    }
    await premi(driver, await driver.findElement(By.css('#setSfondi .set-theme:nth-child(4)')));
    const prima = await driver.executeScript(() => window.CadenzaSettings.get());
    assert.equal(prima.sfondo, 'ardesia');
    assert.equal(prima.cronologia, false);

    await premi(driver, await driver.findElement(By.id('setReset')));
    await driver.wait(
      () => driver.executeScript(() => !document.getElementById('confirmModal').classList.contains('hidden')),
      HANG_GUARD_MS,
      'the reset asked nothing',
    );
    assert.equal(await testo(driver, 'confirmTitle'), 'Ripristina le impostazioni');
    assert.equal(await testo(driver, 'confirmOkBtn'), 'Ripristina');
    await driver.findElement(By.id('confirmOkBtn')).click();

    await driver.wait(async () => (await stato(driver)).classi.length === 0, HANG_GUARD_MS, 'the reset left switches off');
    const dopo = await driver.executeScript(() => ({
      impostazioni: window.CadenzaSettings.get(),
      salvate: JSON.parse(localStorage.getItem('cadenza_impostazioni')),
      bg: getComputedStyle(document.documentElement).getPropertyValue('--bg-void').trim(),
      interruttoriSpenti: Array.from(document.querySelectorAll('#settingsModal input.sw'))
        .filter((i) => !i.checked).length,
      tema: Array.from(document.querySelectorAll('#setSfondi .set-theme.attivo'), (b) => b.textContent),
    }));
    const predefinite = {
      accento: '#3d5cff', sfondo: 'notte', copertina: true, avanzamento: true, tempi: true, volume: true,
      shuffle: true, timer: true, pannello: true, animazioni: true, vetro: true, zoom: 100, cronologia: true,
      avvisiAggiornamento: true, normalizzazione: 'off', preamplificazione: 0, guadagnoSenzaInfo: 0,
    };
    assert.deepEqual(dopo.impostazioni, predefinite);
    assert.deepEqual(dopo.salvate, predefinite);
    assert.equal(dopo.bg, '#04060d');
    assert.equal(dopo.interruttoriSpenti, 0);
    assert.deepEqual(dopo.tema, ['Notte']);
    const s = await stato(driver);
    assert.equal(s.accent, '#3d5cff');
    assert.equal(s.zoom, '1');
    assert.equal(s.volumeVisibile, true);
    assert.equal(s.dialogo, true);
  });
});
