// Starts the real program under WebKitWebDriver and hands a selenium session to
// the tests. Each test file gets its own program with fresh XDG data and cache
// folders; the caller runs inside a D-Bus session with an unlocked Secret Service
// and an X server (scripts/e2e.sh).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
export const cadenzaBin = process.env.CADENZA_BIN || path.join(sourceDir, 'build-test', 'cadenza');
const artifactsDir = process.env.E2E_ARTIFACTS || path.join(sourceDir, 'build-test', 'e2e-artifacts');

// How long a test waits for a state the program reaches in well under a second
// on an idle machine. Beside a build it can take seconds, so tests wait for the
// state itself, never for a count of short sleeps; this deadline only catches a
// hang and asserts nothing about speed.
export const HANG_GUARD_MS = 30000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `fn` (in the test, not the page; it may be async) every `every` ms until
// it answers something truthy, and answers that; throws `message` with the last
// answer when `timeout` passes first.
export async function eventually(fn, message, timeout = HANG_GUARD_MS, every = 100) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${message} (last: ${JSON.stringify(last)})`);
    await sleep(every);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.end();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not listen on ${port}`);
    await sleep(50);
  }
}

// The process `root` and every process under it, found through /proc.
export function processTree(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; ++i) out.push(...(children.get(out[i]) || []));
  return out;
}

// Waits until every pid has exited; kills what is left after `timeoutMs`, waits
// for that to end too, and answers what had to be killed.
async function waitGone(pids, timeoutMs) {
  const alive = () =>
    pids.filter((pid) => {
      try {
        return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
      } catch {
        return false;
      }
    });
  const deadline = Date.now() + timeoutMs;
  while (alive().length && Date.now() < deadline) await sleep(50);
  const left = alive();
  if (!left.length) return left;
  const named = left.map((pid) => {
    try {
      return `${pid} (${fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()})`;
    } catch {
      return `${pid}`;
    }
  });
  console.error(`killing ${named.join(' ')}: still running ${timeoutMs} ms after the window closed`);
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
  while (alive().length) await sleep(50);
  return left;
}

// Whether a program on the session bus still holds the application's name. A
// program that has exited can hold it a moment longer, until the bus daemon (slow
// on a busy machine) has seen its connection close.
function appNameOwned() {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'com.cadenza.app'], { encoding: 'utf8' });
  return r.status !== 0 || r.stdout.trim() !== '(false,)';
}

// Writes tagged MP3s into `dir`: each item { file, title, artist, album, genre,
// year, seconds } (tags left out when absent). Uses the generator of the C++
// tests (sox, lame and Debian's python3 with mutagen).
export function makeLibrary(dir, items) {
  const list = items.map((t) => {
    const v2 = {};
    for (const k of ['title', 'artist', 'album', 'genre', 'year']) if (t[k] !== undefined) v2[k] = String(t[k]);
    return { path: path.join(dir, t.file), seconds: t.seconds || 1, id3v2: v2 };
  });
  const r = spawnSync('/usr/bin/python3', [path.join(sourceDir, 'tests', 'support', 'tagged_mp3.py')], {
    input: JSON.stringify(list),
    stdio: ['pipe', 'inherit', 'inherit'],
  });
  if (r.status !== 0) throw new Error(`tagged_mp3.py failed with ${r.status}`);
  return dir;
}

// Launches the program; `env` is added to its environment; `musicFolder`, when
// given, is written into the settings first, so that the start does not open the
// folder picker; `prepare(dataDir, tmp)` may lay further files before the start.
// Answers { driver, dataDir, cacheDir, tmp, stop }, with the page loaded and its
// modules in place.
export async function launch({ env = {}, bin = cadenzaBin, musicFolder, prepare, tmp: given } = {}) {
  const tmp = given || fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-e2e-'));
  const dataHome = path.join(tmp, 'data');
  const cacheHome = path.join(tmp, 'cache');
  const appData = path.join(dataHome, 'com.cadenza.app');
  fs.mkdirSync(appData, { recursive: true });
  fs.mkdirSync(cacheHome, { recursive: true });
  if (musicFolder) {
    fs.writeFileSync(
      path.join(appData, 'settings.json'),
      JSON.stringify({ music_folder: musicFolder, active_source: 'device' }, null, 2),
    );
  }
  if (prepare) await prepare(appData, tmp);
  const port = await freePort();
  // The driver starts the program with its own environment.
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: {
      ...process.env,
      XDG_DATA_HOME: dataHome,
      XDG_CACHE_HOME: cacheHome,
      SDL_AUDIODRIVER: process.env.SDL_AUDIODRIVER || 'disk',
      SDL_DISKAUDIOFILE: path.join(tmp, 'audio.raw'),
      SDL_DISKAUDIODELAY: '4',
      GSETTINGS_BACKEND: 'memory',
      ...env,
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  let driver;
  try {
    await waitForPort(port, HANG_GUARD_MS);
    // The driver waits for ever for a program that ended before taking the
    // session (one that handed its start to another instance, say).
    const session = new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'Cadenza',
        'webkitgtk:browserOptions': { binary: bin, args: ['--automation'] },
      })
      .build();
    let guard;
    driver = await Promise.race([
      session,
      new Promise((resolve, reject) => {
        guard = setTimeout(() => reject(new Error('the program did not start a WebDriver session')), HANG_GUARD_MS);
      }),
    ]).finally(() => clearTimeout(guard));
    // Scripts that wait in the page carry their own hang guard: the session's
    // limit for a script must outlast it.
    await driver.manage().setTimeouts({ script: 2 * HANG_GUARD_MS });
    await driver.wait(
      async () =>
        driver.executeScript(
          "return document.readyState === 'complete' && !!window.CadenzaAPI && !!window.CadenzaUI",
        ),
      HANG_GUARD_MS,
      'the page did not load',
    );
  } catch (e) {
    driverProcess.kill();
    throw e;
  }
  // `keep` leaves the folders in place, for a second launch on the same data.
  const stop = async ({ keep = false } = {}) => {
    // The program is one instance per session bus: a relaunch must wait until
    // this one is gone, or it would only hand its start to the dying one.
    const program = processTree(driverProcess.pid).slice(1);
    try {
      await driver.quit();
    } catch {
      // the program may already be gone
    }
    if (driverProcess.exitCode === null) {
      const exited = new Promise((resolve) => driverProcess.once('exit', resolve));
      driverProcess.kill();
      await exited;
    }
    // WebDriver's end of the session closes the window: the program ends by itself.
    const killed = await waitGone(program, HANG_GUARD_MS);
    await eventually(() => !appNameOwned(), 'the ended program still holds its name on the session bus');
    if (!keep) {
      // The web process may still be writing its caches for a moment.
      try {
        fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      } catch (e) {
        console.error(`could not remove ${tmp}: ${e.message}`);
      }
    }
    // A program that outlives its window is killed and named in the log above; it
    // does not fail the test, whose assertions were about the window.
    return killed;
  };
  return { driver, dataDir: path.join(dataHome, 'com.cadenza.app'), cacheDir: path.join(cacheHome, 'com.cadenza.app'), tmp, stop };
}

// Runs `fn`; when it fails, saves a screenshot named after the test first.
export async function withScreenshot(t, driver, fn) {
  try {
    await fn();
  } catch (e) {
    try {
      fs.mkdirSync(artifactsDir, { recursive: true });
      const file = path.join(artifactsDir, `${t.name.replace(/[^\w.-]+/g, '_')}.png`);
      fs.writeFileSync(file, await driver.takeScreenshot(), 'base64');
      console.error(`screenshot: ${file}`);
    } catch (shotError) {
      console.error(`no screenshot: ${shotError.message}`);
    }
    throw e;
  }
}

// Runs an async function in the page: `body` gets `done` as its last argument.
export function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(body, ...args);
}

// Polls `fn` in the page until it answers something truthy, and answers that.
export async function until(driver, fn, message, timeout = HANG_GUARD_MS, ...args) {
  let last;
  await driver.wait(async () => {
    last = await driver.executeScript(fn, ...args);
    return !!last;
  }, timeout, message).catch((e) => {
    throw new Error(`${e.message} (last: ${JSON.stringify(last)})`);
  });
  return last;
}

// Every text the toast shows from the moment `act` runs until one of them is not
// a text of progress (`progress` matches those), in order. On a busy machine a quick
// action can end before a look at the toast after the click would see its start.
export async function toastsDuring(driver, act, progress = /^$/) {
  await driver.executeScript(() => {
    window.toastsSeen?.observer.disconnect();
    const texts = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) texts.push(n.textContent);
    });
    observer.observe(document.getElementById('toast'), { childList: true });
    window.toastsSeen = { texts, observer };
  });
  await act();
  const texts = await until(driver, (source) => {
    const seen = window.toastsSeen.texts;
    return seen.some((text) => !new RegExp(source).test(text)) ? seen.slice() : null;
  }, 'a toast that ends the action', HANG_GUARD_MS, progress.source);
  await driver.executeScript(() => window.toastsSeen.observer.disconnect());
  return texts;
}

// The player's snapshot, as the page's bridge answers it.
export const snapshot = (driver) =>
  inPage(driver, (done) => window.CadenzaAPI.getSnapshot().then(done, (e) => done({ rejected: e })));
