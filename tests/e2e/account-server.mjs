// The account music server (cadenza-server) for the window tests: its accounts
// made with its own command line, and the server started on a free loopback port.
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { sourceDir } from './harness.mjs';

export const serverBin = process.env.CADENZA_SERVER_BIN || path.join(sourceDir, 'build-test', 'cadenza-server');

// `cadenza-server user <verb> ... --data <data> --name <name>`, the password on its input.
export function serverUser(data, name, password, ...args) {
  const r = spawnSync(serverBin, ['user', ...args, '--data', data, '--name', name], { input: `${password}\n`, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`cadenza-server user ${args[0]}: ${r.stderr}`);
}

// Starts `cadenza-server serve` on `data` with `more` options; answers
// { process, url } once it listens.
export function startServer(data, more = []) {
  const child = spawn(serverBin, ['serve', '--data', data, '--listen', '127.0.0.1:0', ...more],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/\S+)/.exec(out);
      if (m) resolve({ process: child, url: m[1] });
    });
    child.once('exit', (code) => reject(new Error(`cadenza-server exited with ${code}`)));
  });
}
