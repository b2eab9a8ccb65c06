// Starts the real program under WebKitWebDriver and hands a selenium session to
// the tests. Each test file gets its own program with fresh XDG data and cache
// folders; the caller runs inside a D-Bus session with an unlocked Secret Service
// and an X server (scripts/e2e.sh).
import { spawn } from 'node:child_process';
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
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Launches the program; `env` is added to its environment. Answers
// { driver, dataDir, cacheDir, tmp, stop }, with the page loaded and its
// modules in place.
export async function launch({ env = {}, bin = cadenzaBin } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-e2e-'));
  const dataHome = path.join(tmp, 'data');
  const cacheHome = path.join(tmp, 'cache');
  fs.mkdirSync(dataHome, { recursive: true });
  fs.mkdirSync(cacheHome, { recursive: true });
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
    await waitForPort(port, 10000);
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'Cadenza',
        'webkitgtk:browserOptions': { binary: bin, args: ['--automation'] },
      })
      .build();
    await driver.wait(
      async () =>
        driver.executeScript(
          "return document.readyState === 'complete' && !!window.CadenzaAPI && !!window.CadenzaUI",
        ),
      20000,
      'the page did not load',
    );
  } catch (e) {
    driverProcess.kill();
    throw e;
  }
  const stop = async () => {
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
    // The web process may still be writing its caches for a moment.
    try {
      fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (e) {
      console.error(`could not remove ${tmp}: ${e.message}`);
    }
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
