// The page's one encoder worker (lib/encode_worker.js): long writes of
// audio files run there, so that the page's main thread never holds a long
// task. A job is a few messages to the worker and one answer. Where no
// worker can run (Node, a worker that failed to load) `job` gives null or
// its answer rejects with LOST, and the caller does the work itself; the
// next job tries a new worker.

// Rejects the answer of a job the worker did not live to give.
export const LOST = new Error('the encoder worker stopped');

let worker = null;
let ready = null;
let next = 1;
const jobs = new Map();

function drop(w) {
  if (worker !== w) return;
  worker = null;
  ready = null;
  w.terminate();
  for (const j of jobs.values()) j.reject(LOST);
  jobs.clear();
}

function start() {
  if (typeof Worker !== 'function' || typeof document === 'undefined') return null;
  if (worker) return ready;
  let w;
  try {
    w = new Worker(new URL('./encode_worker.js', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  worker = w;
  ready = new Promise((resolve) => {
    w.onmessage = (e) => {
      const m = e.data;
      if (m?.ready) {
        resolve(w);
        return;
      }
      const j = jobs.get(m?.job);
      if (!j) return;
      if (m.back) {
        j.job.onBack?.(m.back);
        return;
      }
      jobs.delete(m.job);
      if (m.error != null) j.reject(new Error(m.error));
      else j.resolve(m);
    };
    // A module that failed to load (or an error outside any job): what was
    // asked of it is done by the callers instead.
    const lost = (e) => {
      e?.preventDefault?.();
      resolve(null);
      drop(w);
    };
    w.onerror = lost;
    w.onmessageerror = lost;
  });
  return ready;
}

// Loads the worker ahead of its first job (a take may end while the server
// that serves the worker's module is away).
export function warm() {
  start()?.catch(() => {});
}

// A job once the worker runs, or null where it cannot: { post(msg,
// transfer), done, onBack } with done the worker's answer; onBack, when
// set, is given what the worker hands back before it answers (buffers to
// use again).
export async function job() {
  const w = await start();
  if (!w || w !== worker) return null;
  const id = next++;
  const j = { post: (msg, transfer = []) => w.postMessage({ ...msg, job: id }, transfer), done: null, onBack: null };
  j.done = new Promise((resolve, reject) => jobs.set(id, { resolve, reject, job: j }));
  // Its caller awaits it once the job is sent; a failure before then is
  // not one that nobody handles.
  j.done.catch(() => {});
  return j;
}
