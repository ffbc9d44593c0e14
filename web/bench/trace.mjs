// What the page benchmarks share: summaries of samples, a Chromium trace
// around a piece of work, and the main thread's work between marks.
import { readFileSync } from 'node:fs';

// The machine's load average over the last minute, reported beside the
// figures: a shared machine's other work shows in them.
export const loadAvg = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

export function stat(a) {
  if (!a.length) return { n: 0, avg: 0, median: 0, p95: 0, max: 0 };
  const s = a.slice().sort((x, y) => x - y);
  const r = (x) => Math.round(x * 1000) / 1000;
  return {
    n: a.length,
    avg: r(a.reduce((x, y) => x + y, 0) / a.length),
    median: r(s[s.length >> 1]),
    p95: r(s[Math.floor(0.95 * s.length)]),
    max: r(s[s.length - 1]),
  };
}

// The trace's events while fn runs. timeline: the devtools.timeline
// category too (a large trace when much happens).
export async function traced(cdp, fn, { timeline = true } = {}) {
  const events = [];
  const onData = (e) => events.push(...e.value);
  cdp.on('Tracing.dataCollected', onData);
  const cats = ['toplevel', 'blink.user_timing', ...(timeline ? ['devtools.timeline'] : []), '__metadata'];
  await cdp.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: { includedCategories: cats } });
  const out = await fn();
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.end');
  await done;
  cdp.off('Tracing.dataCollected', onData);
  return { out, events };
}

function lowerIndex(a, x) {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const m = (lo + hi) >> 1;
    if (a[m] < x) lo = m + 1;
    else hi = m;
  }
  return lo;
}

// Milliseconds of top-level tasks on the main thread of the renderer that
// set the marks `prefix` 0, 1, …, per interval between two marks in a row;
// thread: the threads of that name in the same renderer instead (say
// 'DedicatedWorker thread', for work handed to workers).
// harness false: the tasks that carry the benchmark's own DevTools protocol
// messages (page.evaluate and the like) are left out; only for benchmarks
// whose evaluations merely set marks and wait, not for those that work the
// page from them. cpu: the thread's own time in those tasks instead of their
// length, which on a loaded machine also holds the time the thread waited
// for a processor.
export function workPerMark(events, prefix, { harness = true, cpu = false, thread = 'CrRendererMain' } = {}) {
  const marks = events.filter((e) => e.cat?.includes('blink.user_timing') && e.name?.startsWith(prefix) && e.ph !== 'e');
  if (!marks.length) return [];
  const pid = marks[0].pid;
  const tids = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.pid === pid && e.args?.name === thread).map((e) => e.tid));
  const at = marks.map((m) => [Number(m.name.slice(prefix.length)), m.ts]).sort((a, b) => a[0] - b[0]).map((x) => x[1]);
  // A top-level event inside another (a message received within a task) is
  // part of that task's time, not more of it.
  const outer = [];
  for (const tid of tids) {
    const tasks = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X' && e.cat?.includes('toplevel') && e.dur > 0)
      .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    let end = -Infinity;
    for (const t of tasks) {
      if (t.ts + t.dur <= end) {
        (outer[outer.length - 1].inner ??= []).push(t);
        continue;
      }
      outer.push({ ...t, inner: null });
      end = t.ts + t.dur;
    }
  }
  let tasks = outer;
  if (!harness) {
    // A protocol message, or the task around one.
    const isProto = (e) => e.args?.chrome_mojo_event_info?.mojo_interface_tag === 'blink.mojom.DevToolsSession';
    tasks = tasks.filter((t) => !isProto(t) && !(t.inner || []).some(isProto));
  }
  const out = new Array(Math.max(0, at.length - 1)).fill(0);
  for (const t of tasks) {
    const a = t.ts;
    const b = t.ts + t.dur;
    let i = Math.max(0, lowerIndex(at, a) - 1);
    const share = cpu ? (t.tdur ?? t.dur) / t.dur : 1;
    for (; i < out.length && at[i] < b; i++) out[i] += share * Math.max(0, Math.min(b, at[i + 1]) - Math.max(a, at[i]));
  }
  return out.map((us) => us / 1000);
}
