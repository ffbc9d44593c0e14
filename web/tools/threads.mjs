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
function processesBelow(root) {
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

// ns of run time of each thread below root, keyed "type pid name" (a
// process's main thread is named "main"), from schedstat.
export function threadTimes(root = process.pid) {
  const out = new Map();
  for (const { pid, type } of processesBelow(root)) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      const ns = Number((read(`/proc/${pid}/task/${tid}/schedstat`) || '').split(' ')[0]);
      if (!Number.isFinite(ns)) continue;
      const name = Number(tid) === pid ? 'main' : (read(`/proc/${pid}/task/${tid}/comm`) || '').trim();
      const k = `${type} ${pid} ${name}`;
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
