// Starts a real marbulon-server on a loopback port for a browser test and
// stops it by its pid, whatever happens.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const serverBin = process.env.MARBULON_SERVER_BIN ??
  path.resolve(here, '../../build/test/cmd/server/marbulon-server');

export async function tempDir(prefix = 'marbulon-web-') {
  return fs.mkdtemp(path.join(os.tmpdir(), prefix));
}

// args: extra flags; addr: a fixed address (for a restart on the same port);
// bin: another build of the server (one that carries a website).
// chat: leave the producer on (the args then choose its provider).
// MARBULON_WEB_DIR: a working copy of the page (its audio/ holding the
// built .wasm files) served instead of the one built into the server,
// unless the test is about the built-in page (builtIn) or runs another
// build of the server.
export async function startServer({ args = [], addr = '127.0.0.1:0', timeoutMs = 60000, bin = serverBin, chat = false, builtIn = false } = {}) {
  const own = process.env.MARBULON_WEB_DIR && !builtIn && bin === serverBin && !args.includes('-web-dir');
  const web = own ? ['-web-dir', path.resolve(process.env.MARBULON_WEB_DIR)] : [];
  const child = spawn(bin, ['-addr', addr, ...(chat ? [] : ['-no-chat']), ...web, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', MARBULON_DESKTOP_TOKEN: '' },
  });
  let log = '';
  const url = await new Promise((resolve, reject) => {
    // A server that is late is stopped too, so that it keeps no test alive.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('server did not start:\n' + log));
    }, timeoutMs);
    const onData = (d) => {
      log += d;
      const m = /Marbulon on (https?:\/\/[^\s]+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m[1].replace('://[::]', '://127.0.0.1'));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited (${code}):\n${log}`));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const done = new Promise((r) => child.once('exit', r));
    process.kill(child.pid, 'SIGTERM');
    const t = setTimeout(() => child.exitCode === null && process.kill(child.pid, 'SIGKILL'), 5000);
    await done;
    clearTimeout(t);
  };
  return { url: url.replace(/\/$/, '') + '/', addr: new URL(url).host, stop, log: () => log };
}

// Sends one command the way the page does; throws on a refusal.
export async function command(base, type, cmd) {
  const res = await fetch(new URL('/api/commands', base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ baseRev: -1, type, cmd }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`${type}: ${body.error}`);
  return body;
}
