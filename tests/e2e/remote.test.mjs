// Remote control between two devices of one account on a real account server
// (cadenza-server on loopback): the window under test, and a second device that
// is a headless program driven line by line from here, in its own session bus
// and keyring, calling the same remote commands the page does. The window
// mirrors the other device's track and commands it from the ordinary bar, hands
// the audio over with the devices dialog, executes what it receives while it is
// the output, and returns to its own player when the other device leaves.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { serverUser, startServer } from './account-server.mjs';
import {
  HANG_GUARD_MS, cadenzaBin, eventually, inPage, launch, makeLibrary, sleep, sourceDir, until, withScreenshot,
} from './harness.mjs';

const SHOTS = process.env.E2E_SHOTS || path.join(os.tmpdir(), 'cadenza-remote-shots');
const USER = 'anna';
const PASSWORD = 'una password lunga';
const OTHER = 'dev_altro'; // the headless device

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-remote-'));
const data = path.join(tmp, 'server');
const device = path.join(tmp, 'device');
let server;
let serverUrl;
let app;
let other;
let ids; // the server library's ids by title
let windowId; // the window's device id

// The other device: the program without a window, one JSON request per line.
function startOther() {
  const home = path.join(tmp, 'other');
  // A runtime folder of its own, else the keyring daemon joins the window's.
  fs.mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'run'), SDL_DISKAUDIOFILE: '/dev/null' };
  delete env.GNOME_KEYRING_CONTROL;
  const child = spawn('bash', [path.join(sourceDir, 'scripts', 'with-session.sh'), cadenzaBin, '--headless'], {
    env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiting = new Map();
  let buffer = '';
  let next = 0;
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      let doc;
      try {
        doc = JSON.parse(line);
      } catch {
        continue;
      }
      const settle = doc && waiting.get(doc.id);
      if (!settle) continue;
      waiting.delete(doc.id);
      settle(doc);
    }
  });
  const call = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = `o${++next}`;
      waiting.set(id, (doc) => (doc.error !== undefined ? reject(new Error(doc.error)) : resolve(doc.ok)));
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });

  // What the other device reports playing, and the commands it has received.
  let state = null;
  const received = [];
  const beat = async () => {
    const answer = await call('remote_heartbeat', { deviceId: OTHER, name: 'Mac', platform: 'macos', state, wait: false });
    for (const c of answer?.commands || []) received.push(c);
    return answer;
  };
  let keeper = null;
  return {
    call,
    received,
    beat,
    // A new state, reported at once.
    report: (s) => {
      state = { cover: null, queue: [], index: 0, ...s, at: Date.now() };
      return beat();
    },
    // Heartbeats every 2 s keep the device online and collect its commands.
    keepAlive: (on) => {
      clearInterval(keeper);
      keeper = on ? setInterval(() => beat().catch(() => {}), 2000) : null;
    },
    async commandsSince(from, want, timeout = HANG_GUARD_MS) {
      const deadline = Date.now() + timeout;
      for (;;) {
        await beat();
        const got = received.slice(from);
        if (want(got)) return got;
        if (Date.now() > deadline) throw new Error(`commands received: ${JSON.stringify(got)}`);
        await sleep(250);
      }
    },
    async stop() {
      clearInterval(keeper);
      child.stdin.end();
      const exited = new Promise((resolve) => child.once('exit', resolve));
      const timer = setTimeout(() => child.kill('SIGKILL'), HANG_GUARD_MS);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Under Xvfb the window paints in software and a shot right after a change can
// show an earlier frame: the page is given a moment first.
async function shot(driver, name) {
  await sleep(1000);
  fs.mkdirSync(SHOTS, { recursive: true });
  fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
}

const bar = (driver) =>
  driver.executeScript(() => {
    const $ = (id) => document.getElementById(id);
    return {
      title: $('title').textContent,
      artist: $('artist').textContent,
      icon: $('playPauseBtn').querySelector('use').getAttribute('href'),
      time: $('currentTime').textContent,
      duration: $('duration').textContent,
      mirroring: $('devicesBtn').classList.contains('active'),
      devicesShown: !$('devicesBtn').classList.contains('hidden'),
    };
  });
const snap = (driver) => inPage(driver, (done) => window.CadenzaAPI.getSnapshot().then(done, (e) => done({ rejected: String(e) })));
const waitToast = (driver, text, timeout = HANG_GUARD_MS) =>
  until(driver, (want) => document.getElementById('toast').textContent === want, `toast «${text}»`, timeout, text);
const otherDevices = () => other.call('remote_devices');

before(async () => {
  fs.mkdirSync(device, { recursive: true });
  makeLibrary(device, [{ file: 'd1.mp3', title: 'Casa', artist: 'Locale', seconds: 2 }]);
  makeLibrary(path.join(data, 'music', USER), [
    { file: 's1.mp3', title: 'Sul server', artist: 'Remoto', seconds: 40 },
    { file: 's2.mp3', title: 'Nuvola', artist: 'Remoto', seconds: 40 },
    { file: 's3.mp3', title: 'Vento', artist: 'Remoto', seconds: 40 },
  ]);
  serverUser(data, USER, PASSWORD, 'add');
  ({ process: server, url: serverUrl } = await startServer(data));
  other = startOther();
  await other.call('set_server_url', { url: serverUrl });
  await other.call('profile_login', { username: USER, password: PASSWORD });
  await other.call('refresh_library');
  const tracks = await other.call('scan_library');
  ids = Object.fromEntries(tracks.map((t) => [t.title, t.id]));
  assert.equal(Object.keys(ids).length, 3);
  app = await launch({ musicFolder: device });
  await app.driver.manage().window().setRect({ width: 1280, height: 860 });
  await until(app.driver, () => window.Cadenza.tracks.length === 1, 'the device library', HANG_GUARD_MS);
});

after(async () => {
  await app?.stop();
  await other?.stop();
  server?.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('in the device library there is no devices button and no presence; a sign-in starts it', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await sleep(1000);
    assert.equal((await bar(driver)).devicesShown, false);
    await other.report({ title: null, isPlaying: false, position: 0, duration: 0 });
    assert.deepEqual((await otherDevices()).map((d) => d.id), [OTHER]);

    const signedIn = await inPage(driver, (url, user, password, done) => {
      const A = window.CadenzaAPI;
      A.setServerUrl(url)
        .then(() => A.profileLogin(user, password))
        .then(() => window.CadenzaUI.reloadAfterSourceChange())
        .then(() => done('ok'), (e) => done(String(e)));
    }, serverUrl, USER, PASSWORD);
    assert.equal(signedIn, 'ok');
    await until(driver, () => !document.getElementById('devicesBtn').classList.contains('hidden'), 'the devices button');
    windowId = await driver.executeScript(() => window.localStorage.getItem('cadenza_device_id'));
    assert.match(windowId, /^dev_[0-9a-z]+$/);
    const devices = await otherDevices();
    const me = devices.find((d) => d.id === windowId);
    assert.deepEqual({ name: me?.name, platform: me?.platform, online: me?.online }, { name: 'Computer', platform: 'linux', online: true });
  });
});

test('the window mirrors the output: its track with "su Mac", the time running on', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    other.keepAlive(true);
    await other.report({ title: 'Sul server', artist: 'Remoto', trackId: ids['Sul server'], isPlaying: true, position: 5,
      duration: 40, queue: [ids['Sul server'], ids.Nuvola, ids.Vento], index: 0 });
    await other.call('remote_set_output', { deviceId: OTHER });
    await until(driver, () => document.getElementById('artist').textContent === 'Remoto  ·  su Mac', 'the mirrored artist line');
    const first = await bar(driver);
    assert.equal(first.title, 'Sul server');
    assert.equal(first.icon, '#icon-pause');
    assert.equal(first.duration, '0:40');
    assert.equal(first.mirroring, true);
    assert.deepEqual(await driver.executeScript(() => ({
      title: document.getElementById('npTitle').textContent,
      ownLyrics: getComputedStyle(document.getElementById('npLyrics')).display,
    })), { title: 'Sul server', ownLyrics: 'none' });
    // The elapsed time runs on between reports (the same state is reported every 2 s).
    await until(driver, (shown) => document.getElementById('currentTime').textContent !== shown,
      'the elapsed time runs between reports', HANG_GUARD_MS, first.time);
    assert.notEqual((await snap(driver)).status, 'playing', 'nothing plays in the window');
    await shot(driver, 'remote-mirror-wide');
    await driver.manage().window().setRect({ width: 720, height: 860 });
    await sleep(400);
    await shot(driver, 'remote-mirror-narrow');
    await driver.manage().window().setRect({ width: 1280, height: 860 });
  });
});

test("the mirror's bar commands the output: pause, next, seek at release, one volume command", async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    // Clicked and read in one go: a report arriving meanwhile may confirm or undo it.
    const clickAndRead = (id) => driver.executeScript((button) => {
      document.getElementById(button).click();
      return { title: document.getElementById('title').textContent, icon: document.getElementById('playPauseBtn').querySelector('use').getAttribute('href') };
    }, id);
    let from = other.received.length;
    assert.equal((await clickAndRead('playPauseBtn')).icon, '#icon-play', 'the icon flips at once');
    await other.commandsSince(from, (got) => got.some((c) => c.action === 'pause'));
    await other.report({ title: 'Sul server', artist: 'Remoto', trackId: ids['Sul server'], isPlaying: false, position: 7,
      duration: 40, queue: [ids['Sul server'], ids.Nuvola, ids.Vento], index: 0 });

    from = other.received.length;
    assert.equal((await clickAndRead('nextBtn')).title, 'Nuvola', 'the next queued track shows at once');
    await other.commandsSince(from, (got) => got.some((c) => c.action === 'next'));
    await other.report({ title: 'Nuvola', artist: 'Remoto', trackId: ids.Nuvola, isPlaying: true, position: 0, duration: 40,
      queue: [ids['Sul server'], ids.Nuvola, ids.Vento], index: 1 });
    await until(driver, () => document.getElementById('duration').textContent === '0:40', 'the reported duration');

    from = other.received.length;
    await driver.executeScript(() => {
      const p = document.getElementById('progress');
      p.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      for (const v of ['20', '35', '50']) {
        p.value = v;
        p.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    assert.equal((await bar(driver)).time, '0:20', 'moving previews the time');
    await sleep(600);
    assert.equal((await other.commandsSince(from, () => true)).filter((c) => c.action === 'seek').length, 0, 'no seek before release');
    await driver.executeScript(() => {
      const p = document.getElementById('progress');
      p.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
      p.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const seeks = (await other.commandsSince(from, (got) => got.some((c) => c.action === 'seek'))).filter((c) => c.action === 'seek');
    assert.deepEqual(seeks, [{ action: 'seek', value: 20 }]);

    from = other.received.length;
    await driver.executeScript(() => {
      const v = document.getElementById('volumeSlider');
      for (const x of ['80', '55', '30']) {
        v.value = x;
        v.dispatchEvent(new Event('input', { bubbles: true }));
      }
      v.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await sleep(800);
    const volumes = (await other.commandsSince(from, (got) => got.some((c) => c.action === 'volume'))).filter((c) => c.action === 'volume');
    assert.deepEqual(volumes, [{ action: 'volume', value: 30 }]);
    assert.equal((await snap(driver)).volume, 1, "the window's own volume stays");
  });
});

test('a start on the mirror goes to the output as play_tracks and plays nothing here', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const from = other.received.length;
    await inPage(driver, (list, done) => {
      window.CadenzaCatalog.playFast(list, 2, false).then(() => done(), () => done());
    }, [ids['Sul server'], ids.Nuvola, ids.Vento]);
    assert.equal((await bar(driver)).title, 'Vento', 'the starting track shows at once');
    const got = await other.commandsSince(from, (g) => g.some((c) => c.action === 'play_tracks'));
    assert.deepEqual(got.find((c) => c.action === 'play_tracks').value,
      { trackIds: [ids['Sul server'], ids.Nuvola, ids.Vento], startIndex: 2, shuffle: false });
    await sleep(500);
    assert.notEqual((await snap(driver)).status, 'playing');
  });
});

test('the devices dialog moves the audio here: the window takes the queue and position, the other pauses', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    // Paused at 25 s: the window must end paused there, which only a seek gives.
    await other.report({ title: 'Nuvola', artist: 'Remoto', trackId: ids.Nuvola, isPlaying: false, position: 25, duration: 40,
      queue: [ids['Sul server'], ids.Nuvola, ids.Vento], index: 1 });
    await driver.findElement({ id: 'devicesBtn' }).click();
    const rows = await until(driver, () => {
      const list = Array.from(document.querySelectorAll('#devicesList .dv-riga'));
      return list.length === 2 && list.map((b) => ({ text: Array.from(b.children, (c) => c.textContent), cls: b.className }));
    }, 'two device rows');
    assert.deepEqual(rows, [
      { text: ['💻 Mac  🔊', '⏸ Nuvola · Remoto'], cls: 'dv-riga dv-scelto' },
      { text: ['💻 Computer (questo dispositivo)', "Tocca per spostare l'audio qui"], cls: 'dv-riga dv-io' },
    ]);
    assert.equal(await driver.executeScript(() => document.getElementById('devicesNota').textContent),
      "Scegli da dove far uscire l'audio: tutto il resto si comanda dalla barra, da qualsiasi dispositivo.");
    await shot(driver, 'remote-devices-dialog');

    const from = other.received.length;
    await driver.findElement({ css: '#devicesList .dv-io' }).click();
    await waitToast(driver, "L'audio ora esce da questo dispositivo.");
    assert.equal(await driver.executeScript(() => document.getElementById('devicesModal').classList.contains('hidden')), true);
    await until(driver, () => document.getElementById('title').textContent === 'Nuvola'
      && !document.getElementById('artist').textContent.includes('su Mac')
      && !document.getElementById('devicesBtn').classList.contains('active'), 'the own bar with the arriving track', HANG_GUARD_MS);
    let here;
    await eventually(async () => {
      here = await snap(driver);
      return here.status === 'paused' && here.currentTrack?.id === ids.Nuvola && here.positionSecs > 20;
    }, 'the window never took the paused track over').catch(() => {}); // the checks below tell what is wrong
    assert.equal(here.status, 'paused');
    assert.equal(here.currentTrack?.id, ids.Nuvola);
    assert.ok(here.positionSecs >= 25 && here.positionSecs < 30, `the position carried over: ${here.positionSecs}`);
    const got = await other.commandsSince(from, (g) => g.some((c) => c.action === 'pause'));
    assert.ok(got.some((c) => c.action === 'pause'));
  });
});

test('as the output, the window executes what it receives and reports its state', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await other.call('remote_command', { deviceId: windowId, action: 'eject', value: 1 }); // from a newer version: ignored
    await other.call('remote_command', { deviceId: windowId, action: 'play', value: null });
    await eventually(async () => (await snap(driver)).status === 'playing', 'not playing').catch(() => {});
    assert.equal((await snap(driver)).status, 'playing');
    // The state reaches the server: the other device sees it playing.
    await eventually(async () => {
      const seen = (await otherDevices()).find((d) => d.id === windowId);
      return seen?.isOutput && seen.state?.isPlaying === true && seen.state.title === 'Nuvola';
    }, 'the state did not reach the server').catch(() => {});
    const me = (await otherDevices()).find((d) => d.id === windowId);
    assert.deepEqual({ output: me.isOutput, playing: me.state?.isPlaying, title: me.state?.title }, { output: true, playing: true, title: 'Nuvola' });

    // A paused take-over ends paused on its track.
    await other.call('remote_command', { deviceId: windowId, action: 'take_over',
      value: { queue: [ids.Vento], index: 0, position: 0.8, isPlaying: false } });
    let after;
    await eventually(async () => {
      after = await snap(driver);
      return after.currentTrack?.id === ids.Vento && after.status === 'paused';
    }, 'the take-over did not land').catch(() => {});
    assert.equal(after.currentTrack?.id, ids.Vento);
    assert.equal(after.status, 'paused');
    assert.ok(after.positionSecs < 20, `no seek: ${after.positionSecs}`);
  });
});

// The server hands the new output the previous one's playback ("take_over"): the
// track started here stays, whenever that command arrives.
test('a start made here while mirroring, not redirected, takes the output back and keeps its track', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    other.keepAlive(true);
    await other.report({ title: 'Sul server', artist: 'Remoto', trackId: ids['Sul server'], isPlaying: true, position: 3,
      duration: 40, queue: [ids['Sul server']], index: 0 });
    await other.call('remote_set_output', { deviceId: OTHER });
    await until(driver, () => document.getElementById('artist').textContent === 'Remoto  ·  su Mac', 'mirroring', HANG_GUARD_MS);
    const from = other.received.length;
    // What the queue view's double click or the track menu's "Riproduci" do.
    await inPage(driver, (id, done) => {
      window.CadenzaAPI.playTracks([id], 0, false).then(() => done(), () => done());
    }, ids.Nuvola);
    await until(driver, () => !document.getElementById('devicesBtn').classList.contains('active')
      && document.getElementById('title').textContent === 'Nuvola', 'the own bar', HANG_GUARD_MS);
    await other.commandsSince(from, (got) => got.some((c) => c.action === 'pause'));
    const me = (await otherDevices()).find((d) => d.id === windowId);
    assert.equal(me?.isOutput, true);
    // The take-over was queued with the pause: given time to arrive, it changes nothing.
    await sleep(2000);
    const here = await snap(driver);
    assert.deepEqual([here.currentTrack?.id, here.status], [ids.Nuvola, 'playing']);
  });
});

test('when the output leaves, the mirror says so after about 20 s and returns to its own player', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await other.report({ title: 'Sul server', artist: 'Remoto', trackId: ids['Sul server'], isPlaying: true, position: 1,
      duration: 40, queue: [ids['Sul server']], index: 0 });
    await other.call('remote_set_output', { deviceId: OTHER });
    await until(driver, () => document.getElementById('artist').textContent === 'Remoto  ·  su Mac', 'mirroring again', HANG_GUARD_MS);
    other.keepAlive(false);
    await other.call('remote_bye', { deviceId: OTHER });
    const left = Date.now();
    await waitToast(driver, 'Mac non risponde più: torni ad ascoltare qui.', 40000);
    const waited = (Date.now() - left) / 1000;
    assert.ok(waited > 15 && waited < 30, `told after ${waited} s`);
    const b = await bar(driver);
    const own = (await snap(driver)).currentTrack;
    assert.equal(b.mirroring, false);
    assert.deepEqual([b.title, b.artist], own ? [own.title, own.artist] : ['Nessun brano', ''], 'the own track is back in the bar');
    assert.doesNotMatch(b.artist, /su Mac/);

    // Alone on the account now: the dialog says how to add a device.
    await driver.findElement({ id: 'devicesBtn' }).click();
    const alone = await until(driver, () => {
      const rows = document.querySelectorAll('#devicesList .dv-riga');
      return rows.length === 1 && { note: document.getElementById('devicesNota').textContent, row: rows[0].textContent };
    }, 'one device row');
    assert.deepEqual(alone, {
      note: 'Apri Cadenza con lo stesso account su un altro dispositivo e comparirà qui.',
      row: "💻 Computer (questo dispositivo)Tocca per spostare l'audio qui",
    });
    await shot(driver, 'remote-devices-alone-wide');
    await driver.manage().window().setRect({ width: 720, height: 860 });
    await sleep(300);
    await shot(driver, 'remote-devices-alone-narrow');
    await driver.manage().window().setRect({ width: 1280, height: 860 });
    await driver.findElement({ id: 'devicesClose' }).click();
  });
});

test('a sign-out leaves the account: the button hides and the other devices stop seeing this one', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    await driver.findElement({ css: '.tab[data-tab="profile"]' }).click();
    await driver.findElement({ id: 'profileLogoutBtn' }).click();
    await until(driver, () => document.getElementById('devicesBtn').classList.contains('hidden'), 'the devices button hidden', HANG_GUARD_MS);
    await other.report({ title: null, isPlaying: false, position: 0, duration: 0 });
    // The goodbye may still be on its way when the button hides. A device that
    // went silent without one stays online for 15 s at least: the wait stays
    // short of that.
    let me;
    await eventually(async () => {
      me = (await otherDevices()).find((d) => d.id === windowId);
      return !(me?.online ?? false);
    }, 'still online', 10000).catch(() => {});
    assert.equal(me?.online ?? false, false);
  });
});

test('closing the window says goodbye first: the other devices stop seeing it at once', async (t) => {
  const { driver } = app;
  await withScreenshot(t, driver, async () => {
    const signedIn = await inPage(driver, (user, password, done) => {
      window.CadenzaAPI.profileLogin(user, password)
        .then(() => window.CadenzaUI.reloadAfterSourceChange())
        .then(() => done('ok'), (e) => done(String(e)));
    }, USER, PASSWORD);
    assert.equal(signedIn, 'ok');
    await until(driver, () => !document.getElementById('devicesBtn').classList.contains('hidden'), 'the devices button');
    let me;
    await eventually(async () => {
      me = (await otherDevices()).find((d) => d.id === windowId);
      return me?.online;
    }, 'the window never came online').catch(() => {});
    assert.equal(me?.online, true);
  });
  // Closed as the desktop's media controls close it, which is the window's own close.
  const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.mpris.MediaPlayer2.cadenza',
    '--object-path', '/org/mpris/MediaPlayer2', '--method', 'org.mpris.MediaPlayer2.Quit'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  // Without the goodbye the server would count it online for 15 s more: the wait
  // stays well short of that, and is still long for a busy machine.
  const gone = await eventually(async () => !(await otherDevices()).find((d) => d.id === windowId)?.online,
    'still online', 10000).catch(() => false);
  assert.ok(gone, 'the window left the account when it closed');
});
