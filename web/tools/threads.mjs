// CPU time of Chromium's threads as the kernel counts it, for the page
// benchmarks: what a frame costs whatever else the machine runs.
import { readFileSync, readdirSync } from 'node:fs';

function read(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null;  // gone meanwhile
  }
}

// Every process below root: {pid, type} with Chromium's --type (the browser
// process has none).
export function processesBelow(root = process.pid) {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const st = read(`/proc/${d}/stat`);
    if (!st) continue;
    const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
    if (!kids.has(ppid)) kids.set(ppid, []);
    kids.get(ppid).push(Number(d));
  }
  const out = [];
  const walk = (p) => {
    for (const c of kids.get(p) || []) {
      const type = /--type=([\w-]+)/.exec(read(`/proc/${c}/cmdline`) || '')?.[1] || 'browser';
      out.push({ pid: c, type });
      walk(c);
    }
  };
  walk(root);
  return out;
}

// The threads of a process, {tid, comm} (the kernel keeps 15 bytes of a
// name); none once it is gone.
export function threadsOf(pid) {
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  return tids.map((t) => ({ tid: Number(t), comm: (read(`/proc/${pid}/task/${t}/comm`) || '').trim() }));
}

// A thread's run time in ns: the first field of schedstat, or with a kernel
// that keeps none, its user and system ticks; NaN once it is gone.
export function threadNs(pid, tid) {
  const dir = `/proc/${pid}/task/${tid}`;
  const sched = read(`${dir}/schedstat`);
  if (sched !== null) return Number(sched.split(' ')[0]);
  const st = read(`${dir}/stat`);
  if (st === null) return NaN;
  const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 1e7;  // USER_HZ is 100 on Linux
}

// ns of run time of each thread below root, keyed "type pid name" (a
// process's main thread is named "main").
export function threadTimes(root = process.pid) {
  const out = new Map();
  for (const { pid, type } of processesBelow(root)) {
    for (const { tid, comm } of threadsOf(pid)) {
      const ns = threadNs(pid, tid);
      if (!Number.isFinite(ns)) continue;
      const k = `${type} ${pid} ${tid === pid ? 'main' : comm}`;
      out.set(k, (out.get(k) || 0) + ns);
    }
  }
  return out;
}

// ms per frame between two readings, for the renderer that worked most
// (the page's): its main thread, its compositor, the display compositor of
// the GPU process, and all of Chromium together.
export function perFrame(before, after, frames) {
  const d = [...after].map(([k, v]) => [k.split(' '), (v - (before.get(k) || 0)) / 1e6 / frames]);
  const mains = d.filter(([[type, , name]]) => type === 'renderer' && name === 'main').sort((a, b) => b[1] - a[1]);
  const page = mains[0]?.[0][1];
  const sum = (f) => d.filter(([k]) => f(...k)).reduce((a, [, v]) => a + v, 0);
  const r = (x) => Math.round(x * 100) / 100;
  return {
    main: r(sum((type, pid, name) => pid === page && name === 'main')),
    compositor: r(sum((type, pid, name) => pid === page && name === 'Compositor')),
    display: r(sum((type, pid, name) => type === 'gpu-process' && name.startsWith('VizCompositor'))),
    all: r(sum(() => true)),
  };
}
