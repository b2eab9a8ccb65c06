// The Profilo view against a real account server (cadenza-server on loopback):
// one-click sign-in approved on the server's page and "Disconnetti"; sign-in
// with name and password through the server field, the server library
// and the cloud space with its grace note, the upload of three files (new,
// already present, not audio), the fetch from the server's archive, and the way
// back to the device library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { serverUser, startServer } from './account-server.mjs';
import { HANG_GUARD_MS, inPage, launch, makeLibrary, toastsDuring, until, withScreenshot } from './harness.mjs';

const SHOTS = process.env.E2E_SHOTS || path.join(os.tmpdir(), 'cadenza-profile-shots');
const USER = 'anna';
const PASSWORD = 'una password lunga';
const GB = 1073741824;

let app;
let server;
let serverUrl;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-profile-'));
const data = path.join(tmp, 'server');
const device = path.join(tmp, 'device');
const archive = path.join(tmp, 'archive');
const uploads = path.join(tmp, 'uploads');

const admin = (...args) => serverUser(data, USER, PASSWORD, ...args);

// Asks the server to index the account's folder, as the refresh button would.
async function serverRescan() {
  const login = await fetch(`${serverUrl}/api/auth/login`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ username: USER, password: PASSWORD }),
  });
  const { token } = await login.json();
  const r = await fetch(`${serverUrl}/api/library/rescan`, { method: 'POST', headers: { authorization: `Bearer ${token}` } });
  assert.ok(r.ok, `rescan: ${r.status}`);
}

// Under Xvfb the window paints in software and a shot right after a change can
// show an earlier frame: the page is given a moment first.
async function shot(driver, name) {
  await new Promise((resolve) => setTimeout(resolve, 1000));
  fs.mkdirSync(SHOTS, { recursive: true });
  fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
}

const toastText = (driver) => driver.executeScript(() => document.getElementById('toast').textContent);
const waitToast = (driver, text, timeout = HANG_GUARD_MS) =>
  until(driver, (want) => document.getElementById('toast').textContent === want, `toast «${text}»`, timeout, text);

before(async () => {
  for (const dir of [device, archive, uploads, path.join(data, 'music', USER)]) fs.mkdirSync(dir, { recursive: true });
  makeLibrary(device, [
    { file: 'd1.mp3', title: 'Casa', artist: 'Locale', seconds: 2 },
    { file: 'd2.mp3', title: 'Cortile', artist: 'Locale', seconds: 2 },
  ]);
  makeLibrary(path.join(data, 'music', USER), [
    { file: 's1.mp3', title: 'Sul server', artist: 'Remoto', seconds: 2 },
    { file: 's2.mp3', title: 'Nuvola', artist: 'Remoto', seconds: 3 },
  ]);
  makeLibrary(archive, [{ file: 'n.mp3', title: 'Notte stellata', artist: 'Anna Conti', seconds: 2 }]);
  makeLibrary(uploads, [{ file: 'nuova.mp3', title: 'Caricata', artist: 'Anna', seconds: 4 }]);
  fs.copyFileSync(path.join(data, 'music', USER, 's1.mp3'), path.join(uploads, 'doppia.mp3'));
  fs.writeFileSync(path.join(uploads, 'rotta.mp3'), 'questo non è audio '.repeat(200));
  admin('add', '--quota-bytes', String(GB));
  ({ process: server, url: serverUrl } = await startServer(data, ['--archive', archive]));
  await serverRescan();
  // The same server is the identity service of the one-click sign-in and the
  // default server (a setting of the program) that the view shows and sign-in stores.
  app = await launch({ musicFolder: device, env: { CADENZA_IDENTITY_URL: serverUrl, CADENZA_DEFAULT_SERVER_URL: serverUrl } });
  await app.driver.manage().window().setRect({ width: 1280, height: 900 });
  await until(app.driver, () => window.Cadenza.currentView === 'home' && window.Cadenza.tracks.length === 2, 'the device library', HANG_GUARD_MS);
});

after(async () => {
  await app?.stop();
  server?.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const profileState = (driver) =>
  driver.executeScript(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      source: window.Cadenza.activeSource,
      mode: document.querySelector('#view-profile .mode-btn.active')?.dataset.mode,
      device: shown('panel-device'),
      account: shown('panel-profile'),
      status: `${$('profileStatus').className} ${$('profileStatus').textContent.trim()}`,
      loggedIn: shown('profileLoggedIn'),
      user: $('profileConnectedUsername').textContent,
      server: $('serverUrlLabel').textContent,
      folder: $('deviceFolderPath').textContent,
      topButtons: shown('addSongBtn') && shown('fetchSongBtn'),
      useDevice: shown('useDeviceBtn'),
      label: $('librarySourceLabel').textContent,
      titles: window.Cadenza.tracks.map((t) => t.title).sort(),
    };
  });

test('signed out, the Profilo view shows the device library and the default server', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ css: '.tab[data-tab="profile"]' }).click();
    await until(driver, () => document.getElementById('deviceFolderPath').textContent !== 'Nessuna cartella configurata', 'the folder line');
    const s = await profileState(driver);
    assert.deepEqual(
      { ...s, titles: undefined },
      {
        source: 'device', mode: 'device', device: true, account: false, status: 'status no Non connesso', loggedIn: false,
        user: '', server: serverUrl.replace(/^https?:\/\//, ''), folder: device, topButtons: false, useDevice: false, label: 'Utente Locale', titles: undefined,
      },
    );
    // The mode buttons only switch the panel.
    await driver.findElement({ css: '#view-profile .mode-btn[data-mode="profile"]' }).click();
    assert.equal(await driver.executeScript(() => document.getElementById('panel-profile').classList.contains('hidden')), false);
    assert.equal((await profileState(driver)).source, 'device');
    await shot(driver, 'profile-signed-out-wide');
    await driver.manage().window().setRect({ width: 720, height: 900 });
    await shot(driver, 'profile-signed-out-narrow');
    await driver.manage().window().setRect({ width: 1280, height: 900 });
  });
});

test('one click: an expired code and a failing start each end with their toast and the button back', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const idle = () => driver.executeScript(() => ({
      caption: document.getElementById('ssoStatus').textContent,
      disabled: document.getElementById('openTesseraBtn').disabled,
    }));
    const back = { caption: "Si apre il sito: accedi o registrati, l'app si collega da sola.", disabled: false };
    await driver.findElement({ css: '#view-profile .mode-btn[data-mode="profile"]' }).click();
    await driver.executeScript(() => {
      const api = window.CadenzaAPI;
      window.__real = { ssoStart: api.ssoStart, ssoPoll: api.ssoPoll, openExternal: api.openExternal };
      api.ssoStart = () => Promise.resolve({ code: 'c0', verifyUrl: 'http://127.0.0.1:9/approve?code=c0' });
      api.openExternal = () => Promise.resolve(null);
      api.ssoPoll = () => Promise.resolve({ status: 'expired', username: null });
    });
    await driver.findElement({ id: 'openTesseraBtn' }).click();
    await waitToast(driver, 'Codice scaduto, riprova.');
    assert.deepEqual(await idle(), back);
    await driver.executeScript(() => {
      window.CadenzaAPI.ssoStart = () => Promise.reject('avvio accesso fallito: 503 Service Unavailable');
    });
    await driver.findElement({ id: 'openTesseraBtn' }).click();
    await waitToast(driver, 'Accesso non riuscito, riprova.');
    assert.deepEqual(await idle(), back);
    await driver.executeScript(() => Object.assign(window.CadenzaAPI, window.__real));
  });
});

test('one click: the site approves the code, the page signs in on its own; "Disconnetti" signs out', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    // No browser here: opening the address fails, so the page copies it and says so.
    await driver.executeScript(() => {
      const api = window.CadenzaAPI;
      const start = api.ssoStart;
      api.openExternal = () => Promise.reject('nessun browser');
      api.ssoStart = () => start().then((answer) => {
        window.__sso = answer;
        return answer;
      });
    });
    await driver.findElement({ id: 'openTesseraBtn' }).click();
    await waitToast(driver, await until(driver, () => window.__sso && `Apri nel browser: ${window.__sso.verifyUrl} (copiato)`, 'the code'));
    const waiting = await driver.executeScript(() => ({
      caption: document.getElementById('ssoStatus').textContent,
      disabled: document.getElementById('openTesseraBtn').disabled,
    }));
    assert.deepEqual(waiting, { caption: 'In attesa della conferma sul sito…', disabled: true });
    const { code } = await driver.executeScript(() => window.__sso);
    const approved = await fetch(`${serverUrl}/approve`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ username: USER, password: PASSWORD, code }).toString(),
    });
    assert.equal(approved.status, 200);
    await waitToast(driver, `Connesso a Tessera come ${USER}.`);
    const s = await profileState(driver);
    assert.deepEqual(
      { source: s.source, status: s.status, user: s.user, label: s.label, titles: s.titles, server: s.server },
      { source: 'profile', status: 'status yes Connesso', user: USER, label: USER, titles: ['Nuvola', 'Sul server'], server: serverUrl.replace('http://', '') },
    );
    const after = await driver.executeScript(() => ({
      caption: document.getElementById('ssoStatus').textContent,
      disabled: document.getElementById('openTesseraBtn').disabled,
    }));
    assert.deepEqual(after, { caption: "Si apre il sito: accedi o registrati, l'app si collega da sola.", disabled: false });

    await driver.findElement({ id: 'profileLogoutBtn' }).click();
    await until(driver, () => window.Cadenza.activeSource === 'device' && window.Cadenza.tracks.length === 2, 'the device library back');
    assert.equal((await profileState(driver)).label, 'Utente Locale');
  });
});

test('a wrong password is refused; the right one through the server field signs in and shows the server library and the space', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ css: '#view-profile .mode-btn[data-mode="profile"]' }).click();
    await driver.findElement({ id: 'editServerBtn' }).click();
    const field = await driver.findElement({ id: 'serverUrlInput' });
    // The field opens on the stored address (the one-click sign-in stored the default).
    assert.equal(await field.getAttribute('value'), serverUrl);
    await field.clear();
    await field.sendKeys(`  ${serverUrl}  `);
    await driver.findElement({ id: 'profileUsernameInput' }).sendKeys(` ${USER} `);
    // Without a password nothing is sent.
    await driver.findElement({ id: 'profileLoginConfirm' }).click();
    await waitToast(driver, 'Inserisci nome utente e password.');
    await driver.findElement({ id: 'profilePasswordInput' }).sendKeys('sbagliata');
    await driver.findElement({ id: 'profileLoginConfirm' }).click();
    await waitToast(driver, 'Accesso non riuscito: controlla nome utente e password.');
    assert.equal(await driver.findElement({ id: 'profilePasswordInput' }).getAttribute('value'), '');
    assert.equal((await profileState(driver)).source, 'device');

    await driver.findElement({ id: 'profilePasswordInput' }).sendKeys(PASSWORD, Key.ENTER);
    await waitToast(driver, 'Connesso al tuo account Tessera.');
    await until(driver, () => !document.getElementById('cloudSpace').classList.contains('hidden'), 'the cloud space');
    const s = await profileState(driver);
    assert.deepEqual(
      { source: s.source, mode: s.mode, status: s.status, loggedIn: s.loggedIn, user: s.user, topButtons: s.topButtons, useDevice: s.useDevice, label: s.label, titles: s.titles },
      {
        source: 'profile', mode: 'profile', status: 'status yes Connesso', loggedIn: true, user: USER, topButtons: true, useDevice: true,
        label: USER, titles: ['Nuvola', 'Sul server'],
      },
    );
    const space = await driver.executeScript(() => ({
      text: document.getElementById('cloudSpaceText').textContent,
      width: document.getElementById('cloudSpaceFill').style.width,
      grace: document.getElementById('cloudGrace').classList.contains('hidden'),
      password: document.getElementById('profilePasswordInput').value,
    }));
    assert.deepEqual(space, { text: '0.00 GB di 1.0 GB', width: '0%', grace: true, password: '' });
    // The address typed, trimmed, is the one stored.
    assert.equal(await inPage(driver, (done) => window.CadenzaAPI.getServerUrl().then(done)), serverUrl);

    // An expired plan: read-only with a grace date.
    admin('set', '--quota-bytes', String(Math.round(0.95 * GB)), '--read-only', '--grace-until', '2027-03-05');
    await inPage(driver, (done) => window.CadenzaUI.refreshCloudSpace().then(done));
    const grace = await driver.executeScript(() => ({
      text: document.getElementById('cloudGrace').textContent,
      shown: !document.getElementById('cloudGrace').classList.contains('hidden'),
    }));
    assert.deepEqual(grace, {
      text: 'Il tuo piano Cloud e’ scaduto. Puoi scaricare i tuoi file dal sito entro il 5 marzo 2027; dopo quella data verranno eliminati.',
      shown: true,
    });
    await shot(driver, 'profile-signed-in-wide');
    await driver.manage().window().setRect({ width: 720, height: 900 });
    await shot(driver, 'profile-signed-in-narrow');
    await driver.manage().window().setRect({ width: 1280, height: 900 });
    admin('set', '--quota-bytes', String(GB), '--read-write');
    await inPage(driver, (done) => window.CadenzaUI.refreshCloudSpace().then(done));
  });
});

test('a server playlist downloads for offline use, one track at a time, into the offline copies', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const made = await inPage(driver, (done) => {
      const A = window.CadenzaAPI;
      const ids = window.Cadenza.tracks.map((tr) => tr.id);
      A.createPlaylist('Viaggio', '')
        .then((pl) => Promise.all(ids.map((id) => A.addTrackToPlaylist(pl.id, id))).then(() => pl.id))
        .then((id) => A.getPlaylists().then((all) => {
          window.Cadenza.playlists = all;
          done({ id, ids });
        }))
        .catch((e) => done({ error: String(e) }));
    });
    assert.equal(made.error, undefined, made.error);
    await driver.executeScript((id) => window.CadenzaPlaylists.openPlaylistById(id), made.id);
    await until(driver, () => !document.getElementById('downloadPlaylistBtn').classList.contains('hidden'), 'the download button');
    const texts = await toastsDuring(driver, () => driver.findElement({ id: 'downloadPlaylistBtn' }).click(),
      /^Scaricamento/);
    assert.deepEqual(texts, ['Scaricamento di 2 brani...', 'Playlist "Viaggio" scaricata.']);
    const copies = fs.readdirSync(path.join(app.cacheDir, 'profile_audio')).sort();
    assert.deepEqual(copies, made.ids.map((id) => `${id}.mp3`).sort());
    assert.deepEqual(await toastsDuring(driver, () => driver.findElement({ id: 'downloadPlaylistBtn' }).click()),
      ["Tutti i brani sono gia' scaricati."]);
  });
});

test('three files upload one at a time: one added, one already there, one not audio', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const files = ['nuova.mp3', 'doppia.mp3', 'rotta.mp3'].map((f) => path.join(uploads, f));
    // The native picker is answered by the test; each upload records the
    // button's label at the moment it is sent.
    await driver.executeScript((paths) => {
      const api = window.CadenzaAPI;
      const upload = api.uploadTrackPath;
      window.__labels = [];
      api.pickAudioFiles = () => Promise.resolve(paths);
      api.uploadTrackPath = (p) => {
        window.__labels.push(document.querySelector('#addSongBtn span').textContent);
        return upload(p);
      };
    }, files);
    await driver.findElement({ id: 'addSongBtn' }).click();
    await waitToast(driver, '1 brano aggiunto, 1 già presenti, 1 non validi.', 60000);
    await until(driver, () => window.Cadenza.tracks.length === 3, 'the library with the new track');
    const after = await driver.executeScript(() => ({
      labels: window.__labels,
      label: document.querySelector('#addSongBtn span').textContent,
      disabled: document.getElementById('addSongBtn').disabled,
      titles: window.Cadenza.tracks.map((x) => x.title).sort(),
    }));
    assert.deepEqual(after, {
      labels: ['Caricamento 1 di 3…', 'Caricamento 2 di 3…', 'Caricamento 3 di 3…'],
      label: 'Aggiungi canzone',
      disabled: false,
      titles: ['Caricata', 'Nuvola', 'Sul server'],
    });
    // A picker closed without a choice says nothing.
    await driver.executeScript(() => {
      window.CadenzaAPI.pickAudioFiles = () => Promise.resolve([]);
      document.getElementById('toast').textContent = '';
    });
    await driver.findElement({ id: 'addSongBtn' }).click();
    await until(driver, () => !document.getElementById('addSongBtn').disabled, 'the button back');
    assert.equal(await toastText(driver), '');

    // A reserved-access refusal on the second of five files stops the upload:
    // no summary, the notice in the Home.
    await driver.executeScript(() => {
      const api = window.CadenzaAPI;
      window.__sent = [];
      api.pickAudioFiles = () => Promise.resolve(['/a/1.mp3', '/a/2.mp3', '/a/3.mp3', '/a/4.mp3', '/a/5.mp3']);
      api.uploadTrackPath = (p) => {
        window.__sent.push(p);
        return window.__sent.length === 2 ? Promise.reject('max_required') : Promise.resolve({ duplicate: true });
      };
    });
    await driver.findElement({ id: 'addSongBtn' }).click();
    await until(driver, () => window.Cadenza.currentView === 'home' && !!document.querySelector('#homeContent .paywall'), 'the notice in the Home');
    const refused = await driver.executeScript(() => ({
      sent: window.__sent.length,
      toast: document.getElementById('toast').textContent,
      tab: document.querySelector('.tab.active[data-tab]')?.dataset.tab,
      label: document.querySelector('#addSongBtn span').textContent,
      disabled: document.getElementById('addSongBtn').disabled,
    }));
    assert.deepEqual(refused, { sent: 2, toast: '', tab: 'home', label: 'Aggiungi canzone', disabled: false });
  });
});

test('the fetch dialog asks the archive: too short, found and added, already there, not found', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ id: 'fetchSongBtn' }).click();
    const status = () => driver.executeScript(() => {
      const el = document.getElementById('fetchStato');
      return `${el.className}|${el.textContent}`;
    });
    assert.equal(await driver.executeScript(() => document.activeElement.id), 'fetchQuery');
    const query = await driver.findElement({ id: 'fetchQuery' });
    await query.sendKeys(' N ', Key.ENTER);
    assert.equal(await status(), 'fetch-stato|');

    await query.clear();
    await query.sendKeys('notte stellata');
    await driver.findElement({ id: 'fetchGo' }).click();
    await until(driver, () => /fetch-stato (ok|no)/.test(document.getElementById('fetchStato').className), 'the outcome', 60000);
    assert.equal(await status(), 'fetch-stato ok|Aggiunta alla libreria: «Notte stellata – Anna Conti».');
    await until(driver, () => window.Cadenza.tracks.some((x) => x.title === 'Notte stellata'), 'the library reloaded in the background');

    await query.clear();
    await query.sendKeys('notte stellata', Key.ENTER);
    await until(driver, () => /fetch-stato (ok|no)/.test(document.getElementById('fetchStato').className), 'the second outcome', 60000);
    assert.equal(await status(), 'fetch-stato ok|«Notte stellata – Anna Conti» è già nella tua libreria.');

    await query.clear();
    await query.sendKeys('zzz qqq', Key.ENTER);
    await until(driver, () => document.getElementById('fetchStato').className === 'fetch-stato no', 'not found', 60000);
    assert.equal(await status(), 'fetch-stato no|Non ho trovato nessuna canzone per «zzz qqq».');
    await shot(driver, 'fetch-dialog');
    await driver.findElement({ id: 'fetchClose' }).click();
    assert.equal(await driver.executeScript(() => document.getElementById('fetchModal').classList.contains('hidden')), true);
  });
});

test('"Usa la libreria locale" signs out and brings back the device library', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ css: '.tab[data-tab="profile"]' }).click();
    // The device panel offers the way back while the account is in use.
    await driver.findElement({ css: '#view-profile .mode-btn[data-mode="device"]' }).click();
    await driver.findElement({ id: 'useDeviceBtn' }).click();
    await waitToast(driver, 'Ora ascolti la musica del telefono.');
    const s = await profileState(driver);
    assert.deepEqual(
      { source: s.source, mode: s.mode, status: s.status, loggedIn: s.loggedIn, topButtons: s.topButtons, useDevice: s.useDevice, label: s.label, titles: s.titles },
      { source: 'device', mode: 'device', status: 'status no Non connesso', loggedIn: false, topButtons: false, useDevice: false, label: 'Utente Locale', titles: ['Casa', 'Cortile'] },
    );
    // The server address stays stored and is what the label shows.
    assert.equal(s.server, serverUrl.replace('http://', ''));
  });
});
