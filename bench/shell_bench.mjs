// Window shell figures, each beside a bare WebKitGTK window (bare_webview.cpp):
// start to page loaded (median of 5 starts), whole-program PSS with the page
// loaded (the program and every process under it: the web and network
// processes), and 1000 events from another thread to a page listener (median
// of 5). Run through bench/shell.sh, which builds both programs and provides
// the X server and the D-Bus session.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch } from '../tests/e2e/harness.mjs';
import { pss } from './pss.mjs';

const RUNS = 5;
const EVENTS = 1000;
const [cadenzaBin, bareBin] = process.argv.slice(2);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One start: milliseconds from spawn to the "loaded" line, and PSS after it.
async function start(bin, args, readyPattern, env) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cadenza-bench-'));
  const t0 = performance.now();
  const child = spawn(bin, args, {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, XDG_DATA_HOME: `${tmp}/data`, XDG_CACHE_HOME: `${tmp}/cache`, ...env },
  });
  const ms = await new Promise((resolve, reject) => {
    let text = '';
    const look = (chunk) => {
      text += chunk;
      if (readyPattern.test(text)) resolve(performance.now() - t0);
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.once('exit', (code) => reject(new Error(`${bin} ended (${code}) before loading: ${text}`)));
  });
  await sleep(2000); // let the page settle before measuring memory
  const pssKiB = pss(child.pid).total;
  const exited = new Promise((r) => child.once('exit', r));
  process.kill(-child.pid, 'SIGKILL');
  await exited;
  fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return { ms, pss: pssKiB };
}

async function startFigures(bin, args, pattern, env = {}) {
  const runs = [];
  for (let i = 0; i < RUNS; ++i) runs.push(await start(bin, args, pattern, env));
  return { startMs: median(runs.map((r) => r.ms)), pssMiB: median(runs.map((r) => r.pss)) / 1024 };
}

async function cadenzaEvents() {
  const app = await launch({ bin: cadenzaBin, env: { CADENZA_TEST_EVENT_BURST: String(EVENTS) } });
  try {
    const times = [];
    for (let i = 0; i < RUNS; ++i) {
      if (i > 0) {
        // A new page subscribes afresh, which starts a new burst.
        await app.driver.navigate().refresh();
        await app.driver.wait(() => app.driver.executeScript('return !!window.CadenzaAPI'), 20000);
      }
      times.push(
        await app.driver.executeAsyncScript((count, done) => {
          let n = 0;
          const t0 = performance.now();
          window.__cadenzaBridge.subscribe('test://burst', () => {
            if (++n === count) done(performance.now() - t0);
          });
        }, EVENTS),
      );
    }
    return median(times);
  } finally {
    await app.stop();
  }
}

async function bareEvents() {
  const times = [];
  for (let i = 0; i < RUNS; ++i) {
    const out = await new Promise((resolve, reject) => {
      const child = spawn(bareBin, ['--events', String(EVENTS)], { stdio: ['ignore', 'pipe', 'ignore'] });
      let text = '';
      child.stdout.on('data', (c) => (text += c));
      child.once('exit', () => (/events ([\d.]+)/.test(text) ? resolve(text) : reject(new Error(text))));
    });
    times.push(Number(out.match(/events ([\d.]+)/)[1]));
  }
  return median(times);
}

const cadenza = await startFigures(cadenzaBin, [], /pagina caricata/, { CADENZA_LOG: 'info' });
const bare = await startFigures(bareBin, [], /^loaded$/m);
const events = { cadenza: await cadenzaEvents(), bare: await bareEvents() };

const row = (name, c, b, unit) =>
  `| ${name} | ${c.toFixed(1)} ${unit} | ${b.toFixed(1)} ${unit} | ${(c / b).toFixed(2)} |`;
console.log('| figure | Cadenza | bare WebKitGTK window | ratio |');
console.log('|---|---|---|---|');
console.log(row(`start to page loaded (median of ${RUNS})`, cadenza.startMs, bare.startMs, 'ms'));
console.log(row('whole-program PSS, page loaded', cadenza.pssMiB, bare.pssMiB, 'MiB'));
console.log(row(`${EVENTS} events, other thread to page listener (median of ${RUNS})`, events.cadenza, events.bare, 'ms'));
