// The scripted model service the producer's own tests use, as a program on
// a loopback port of its own, for the page's browser tests and benchmarks:
// each pushed reply answers the next model request. Stopped by its pid (and
// it ends by itself when its standard input closes).
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const fakeBin = process.env.MARBULON_FAKEMODEL_BIN ??
  path.resolve(here, '../../build/test/internal/llm/fakemodel/marbulon-fakemodel');

// An OpenAI-style reply: {text: "..." or [pieces], calls: [{name, input}]}.
export function reply({ text = '', calls = [], delayMs = 0, model } = {}) {
  const turn = {
    text: Array.isArray(text) ? text : text ? [text] : [],
    calls: calls.map((c, i) => ({ id: c.id ?? 'call' + i, name: c.name, input: typeof c.input === 'string' ? c.input : JSON.stringify(c.input ?? {}) })),
    usage: { input: 10, output: 5 },
  };
  if (model) turn.model = model;
  return { openai: turn, delayMs };
}

export async function startFakeModel({ timeoutMs = 10000 } = {}) {
  const child = spawn(fakeBin, [], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
  let out = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    out += d;
    for (const w of waiters.splice(0)) w();
  });
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
  });
  const until = (re, ms) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('fake model service: no ' + re + '\n' + err)), ms);
    const look = () => {
      const m = re.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      } else waiters.push(look);
    };
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`fake model service exited (${code})\n` + err));
    });
    look();
  });
  let url;
  try {
    url = (await until(/fakemodel on (http:\/\/\S+)\n/, timeoutMs))[1];
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  const send = (o) => child.stdin.write(JSON.stringify(o) + '\n');
  return {
    url,
    push: (...replies) => replies.forEach(send),
    // The same, resolved once the service has taken them in: it reads its
    // input in order, so its answer to a question sent after them comes
    // after. Wanted wherever the request they answer follows at once (the
    // pipe may still hold them when it arrives).
    async pushed(...replies) {
      replies.forEach(send);
      await this.requests(20000);
    },
    // The requests it got so far.
    async requests(bound = 5000) {
      out = '';
      send({ requests: true });
      return Number((await until(/requests (\d+)\n/, bound))[1]);
    },
    // [path, received µs, answered µs] per request, on its own clock.
    async timings() {
      out = '';
      send({ timings: true });
      await until(/timings end\n/, 5000);
      return [...out.matchAll(/timing (\S+) (\d+) (\d+)\n/g)].map((m) => [m[1], Number(m[2]), Number(m[3])]);
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      const t = setTimeout(() => child.exitCode === null && process.kill(child.pid, 'SIGKILL'), 3000);
      await done;
      clearTimeout(t);
    },
  };
}
