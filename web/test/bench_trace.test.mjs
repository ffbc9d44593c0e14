// The benchmarks' reading of a Chromium trace: main-thread work between
// marks, with or without the tasks of the script's own protocol messages,
// as the tasks' length or as the thread's own time in them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workPerMark } from '../bench/trace.mjs';

const PID = 7;
const MAIN = 70;
const mark = (name, ts) => ({ cat: 'blink.user_timing', name, ph: 'R', pid: PID, tid: MAIN, ts });
const task = (ts, dur, tdur, args) => ({ cat: 'toplevel', name: 'ThreadControllerImpl::RunTask', ph: 'X', pid: PID, tid: MAIN, ts, dur, tdur, args });
const proto = (ts, dur) => ({
  cat: 'toplevel,mojom', name: 'Receive mojo message', ph: 'X', pid: PID, tid: MAIN, ts, dur, tdur: dur,
  args: { chrome_mojo_event_info: { mojo_interface_tag: 'blink.mojom.DevToolsSession' } },
});

const events = [
  { ph: 'M', name: 'thread_name', pid: PID, tid: MAIN, args: { name: 'CrRendererMain' } },
  { ph: 'M', name: 'thread_name', pid: PID, tid: 71, args: { name: 'Compositor' } },
  mark('s0', 0), mark('s1', 10000), mark('s2', 20000),
  // Between s0 and s1: 4 ms of the page's work, half of it spent waiting
  // for a processor, and a protocol message of 1 ms in a task of 1.5 ms.
  task(1000, 4000, 2000),
  task(6000, 1500, 1500),
  proto(6200, 1000),
  // A task across s1: 2 ms on each side, all of it the thread's own.
  task(8000, 4000, 4000),
  // Another thread's work never counts.
  { cat: 'toplevel', name: 'ThreadControllerImpl::RunTask', ph: 'X', pid: PID, tid: 71, ts: 2000, dur: 5000, tdur: 5000 },
];

test('work between marks: every main-thread task, without the protocol\'s, or as thread time', () => {
  const near = (a, b) => a.length === b.length && a.every((x, i) => Math.abs(x - b[i]) < 1e-9);
  // The message inside its task is counted once, with the task.
  const all = workPerMark(events, 's');
  assert.ok(near(all, [4 + 1.5 + 2, 2]), JSON.stringify(all));
  const page = workPerMark(events, 's', { harness: false });
  assert.ok(near(page, [4 + 2, 2]), JSON.stringify(page));
  const cpu = workPerMark(events, 's', { harness: false, cpu: true });
  assert.ok(near(cpu, [2 + 2, 2]), JSON.stringify(cpu));
});

test('work between marks on the threads of a name: each thread\'s tasks count, at the same time too', () => {
  const worker = (tid, ts, dur) => ({ cat: 'toplevel', name: 'ThreadControllerImpl::RunTask', ph: 'X', pid: PID, tid, ts, dur, tdur: dur });
  const more = [
    ...events,
    { ph: 'M', name: 'thread_name', pid: PID, tid: 80, args: { name: 'DedicatedWorker thread' } },
    { ph: 'M', name: 'thread_name', pid: PID, tid: 81, args: { name: 'DedicatedWorker thread' } },
    // Two workers busy over the same 3 ms, one of them again across s1;
    // another renderer's worker never counts.
    worker(80, 2000, 3000), worker(81, 2000, 3000), worker(81, 9000, 2000),
    { ph: 'M', name: 'thread_name', pid: 8, tid: 90, args: { name: 'DedicatedWorker thread' } },
    { cat: 'toplevel', name: 'ThreadControllerImpl::RunTask', ph: 'X', pid: 8, tid: 90, ts: 2000, dur: 5000, tdur: 5000 },
  ];
  assert.deepEqual(workPerMark(more, 's', { thread: 'DedicatedWorker thread' }), [3 + 3 + 1, 1]);
  assert.deepEqual(workPerMark(more, 's', { thread: 'Compositor' }), [5, 0]);
  assert.deepEqual(workPerMark(more, 's'), workPerMark(events, 's'), 'the main thread\'s figure is unchanged by workers');
});
