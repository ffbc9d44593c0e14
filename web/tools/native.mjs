// marbulon-engine for the client's tests: a JACK dummy server of their own
// (no sound card or realtime rights needed) and `serve` on a loopback port,
// each stopped by its pid. The engine ends first, by its lifeline, so its
// JACK clients are gone before the server is asked to stop.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const engineBin = process.env.MARBULON_ENGINE_BIN ?? path.resolve(here, '../../build/test/engine/marbulon-engine');
export const haveEngine = fs.existsSync(engineBin);

const running = new Set();
// Whatever is left when the test program ends is asked to stop; jackd must
// get SIGTERM, or its slot in JACK's registry stays taken.
process.on('exit', () => {
  for (const c of running) {
    try {
      process.kill(c.pid, c.jackd ? 'SIGTERM' : 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

function track(child, jackd = false) {
  const c = { pid: child.pid, jackd };
  running.add(c);
  child.once('exit', () => running.delete(c));
  return child;
}

async function stopChild(child, signal, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  if (signal) process.kill(child.pid, signal);
  const t = setTimeout(() => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
  }, ms);
  await done;
  clearTimeout(t);
}

// A port that is free now, below the range the system hands out to the
// local ends of connections (and to listeners on port 0), so that no
// connection takes it before the engine binds it.
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const s = net.createServer();
    const ok = await new Promise((r) => {
      s.once('error', () => r(false));
      s.listen(port, '127.0.0.1', () => r(true));
    });
    if (ok) {
      await new Promise((r) => s.close(r));
      return port;
    }
  }
}

// log: a file for jackd's output; wrap: a command to run it under (taskset);
// realtime: its clients' audio threads get realtime priority (benchmarks).
export async function startJack(tag, { log = '', wrap = [], realtime = false } = {}) {
  const name = 'mbe-' + tag + '-' + process.pid;
  // Its chatter goes to a file or nowhere: a full pipe nobody drains would
  // stall it.
  if (log) fs.writeFileSync(log, '');
  // -t: a loaded machine can keep a client from answering within jackd's
  // default half second, which then refuses or drops it; tests give it two.
  const argv = [...wrap, 'jackd', realtime ? '--realtime' : '--no-realtime', '-t', '2000', '-n', name, '-d', 'dummy', '-r', '48000', '-p', '128'];
  // A jackd that ends as it starts (seen on a loaded machine, with other JACK
  // servers starting at the same moment) is started again, twice at most.
  let child;
  for (let attempt = 1; ; attempt++) {
    const o = log ? fs.openSync(log, 'a') : 'ignore';
    child = track(spawn(argv[0], argv.slice(1), { stdio: ['ignore', o, o] }), true);
    if (log) fs.closeSync(o);
    const wait = spawnSync('jack_wait', ['-w', '-s', name, '-t', '10'], { encoding: 'utf8', timeout: 15000 });
    if (wait.status === 0) break;
    await stopChild(child, 'SIGTERM', 15000);
    if (attempt === 3) {
      const said = log ? fs.readFileSync(log, 'utf8').split('\n').slice(-12).join('\n') : '';
      throw new Error('jackd ' + name + ' did not start: ' + (wait.stdout || '') + (wait.stderr || '') + (said ? '\njackd said:\n' + said : ''));
    }
    await new Promise((r) => setTimeout(r, 500 + Math.random() * 1000));
  }
  // jackd drops a client that died only once it notices; asked to stop
  // while it still holds one, it ends without clearing its registry slot.
  // So it is stopped once no client but its own ports is left (bounded).
  const stop = async () => {
    const end = Date.now() + 10000;
    while (child.exitCode === null && Date.now() < end) {
      const r = spawnSync('jack_lsp', [], { encoding: 'utf8', timeout: 5000, env: { ...process.env, JACK_DEFAULT_SERVER: name } });
      if (r.status === 0 && r.stdout.split('\n').every((l) => !l || l.startsWith('system:'))) break;
      await new Promise((res) => setTimeout(res, 100));
    }
    await stopChild(child, 'SIGTERM', 15000);
  };
  return { name, log, stop };
}

// serve on 127.0.0.1:port (a free one unless given) under the named JACK
// server; resolves once it listens.
//
// On a loaded machine JACK now and then refuses the client the engine opens to
// probe its device as it starts ("The requested device is no longer
// available.", "output device parameter value is invalid", or finds no
// output at all): such a start is tried again, at most five times. So is one
// whose port, free when chosen here, was taken meanwhile by some connection's
// own end, and one that never said it listens (ended first).
export async function startEngine(jack, opts = {}) {
  for (let i = 1; ; i++) {
    try {
      return await startEngineOnce(jack, opts);
    } catch (e) {
      const refused = /exited[^]*(The requested device is no longer available|no audio output device|output device parameter value is invalid)/.test(e.message);
      const taken = !opts.port && /exited[^]*Address already in use/.test(e.message);
      const hung = /did not start/.test(e.message);
      if (i === 5 || !(refused || taken || hung)) throw e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

async function startEngineOnce(jack, { port = 0, args = [], bin = engineBin, wrap = [], timeoutMs = 60000 } = {}) {
  port ||= await freePort();
  const argv = [...wrap, bin, 'serve', '--addr', '127.0.0.1:' + port, '--lifeline', ...args];
  const child = track(spawn(argv[0], argv.slice(1), {
    stdio: ['pipe', 'ignore', 'pipe'],
    env: { ...process.env, JACK_DEFAULT_SERVER: jack.name, ASAN_OPTIONS: 'detect_leaks=0' },
  }));
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  await new Promise((resolve, reject) => {
    // One that never says it listens is ended here: left running, its pipes
    // would keep the test program from ever exiting.
    const timer = setTimeout(() => {
      reject(new Error('marbulon-engine did not start:\n' + log));
      stopChild(child, 'SIGKILL', 5000);
    }, timeoutMs);
    const check = () => {
      if (log.includes('; UI at ws://')) {
        clearTimeout(timer);
        child.stderr.off('data', check);
        resolve();
      }
    };
    child.stderr.on('data', check);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('marbulon-engine exited (' + code + '):\n' + log));
    });
  });
  return {
    port,
    pid: child.pid,
    url: 'ws://127.0.0.1:' + port,
    log: () => log,
    // The lifeline: closing its stdin ends it.
    stop: () => {
      child.stdin.end();
      return stopChild(child, null, 5000);
    },
  };
}
