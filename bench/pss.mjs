// Whole-program memory of the benchmarks: PSS summed over a process and every
// process under it (for Cadenza: the web process, the network process and the
// sandbox helpers), read from /proc/*/smaps_rollup.
import fs from 'node:fs';
import { processTree } from '../tests/e2e/harness.mjs';

function processNames() {
  const names = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')));
    } catch {
      // gone meanwhile
    }
  }
  return names;
}

// PSS in KiB of the process tree under `root`: the total and one entry per process.
export function pss(root) {
  const names = processNames();
  const parts = [];
  for (const pid of processTree(root)) {
    try {
      const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) parts.push({ name: names.get(pid) || '?', kib: Number(m[1]) });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return { total: parts.reduce((a, p) => a + p.kib, 0), parts };
}

// The parts of a `pss` answer added up by process name, in MiB: "name 12.3, ...".
export function pssByName({ parts }) {
  const m = new Map();
  for (const p of parts) m.set(p.name, (m.get(p.name) || 0) + p.kib);
  return [...m].map(([n, k]) => `${n} ${(k / 1024).toFixed(1)}`).join(', ');
}

// The program WebKitWebDriver started for a harness session: the process of
// this binary whose data folder is the session's.
export function programPid(bin, dataHome) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== bin) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(`XDG_DATA_HOME=${dataHome}`)) return Number(entry);
    } catch {
      // gone meanwhile, or not ours
    }
  }
  throw new Error(`no ${bin} running on ${dataHome}`);
}
