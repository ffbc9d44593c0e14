// The audio input settings' values without a browser: what is read back
// from storage, the offset's range, and the compensation and information
// line recording reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadSettings, SettingsDialog, SETTINGS_KEY, offsetOf } from '../views/settings.js';

const holding = (raw) => ({ getItem: (k) => (k === SETTINGS_KEY ? raw : null), setItem() {} });

test('stored settings override the defaults key by key', () => {
  for (const [raw, want] of [
    [null, { inputDevice: '', latencyOffsetMs: 0 }],
    ['{"inputDevice":"mic-2"}', { inputDevice: 'mic-2', latencyOffsetMs: 0 }],
    ['{"latencyOffsetMs":-35}', { inputDevice: '', latencyOffsetMs: -35 }],
    ['{"inputDevice":"a","latencyOffsetMs":12,"other":1}', { inputDevice: 'a', latencyOffsetMs: 12 }],
    // Values of the wrong kind keep their defaults; out of range is held in range.
    ['{"inputDevice":7,"latencyOffsetMs":"20"}', { inputDevice: '', latencyOffsetMs: 0 }],
    ['{"latencyOffsetMs":9000}', { inputDevice: '', latencyOffsetMs: 500 }],
    ['{"latencyOffsetMs":-12.6}', { inputDevice: '', latencyOffsetMs: -13 }],
    ['{"latencyOffsetMs":null}', { inputDevice: '', latencyOffsetMs: 0 }],
    // Unreadable.
    ['{oops', { inputDevice: '', latencyOffsetMs: 0 }],
    ['[1,2]', { inputDevice: '', latencyOffsetMs: 0 }],
    ['"mic"', { inputDevice: '', latencyOffsetMs: 0 }],
  ]) assert.deepEqual(loadSettings(holding(raw)), want, String(raw));
  const blocked = { getItem: () => { throw new Error('SecurityError'); } };
  assert.deepEqual(loadSettings(blocked), { inputDevice: '', latencyOffsetMs: 0 });
  assert.deepEqual(loadSettings(null), { inputDevice: '', latencyOffsetMs: 0 });
});

test('the offset field: whole milliseconds, not a number counts as 0', () => {
  for (const [v, want] of [['20', 20], ['-7', -7], ['', 0], ['abc', 0], ['3.5', 4], ['-501', -500], ['1e3', 500], [' ', 0], [NaN, 0]]) {
    assert.equal(offsetOf(v), want, JSON.stringify(v));
  }
});

test('compensation: the measured latency less the offset', () => {
  const engine = { latency: 0.03, inputInfo: null };
  const d = new SettingsDialog(engine, holding('{"latencyOffsetMs":20}'));
  assert.ok(Math.abs(d.compensation() - 0.01) < 1e-12, 'a +20 ms offset with 30 ms measured moves takes 10 ms earlier');
  d.settings.latencyOffsetMs = -15;
  assert.ok(Math.abs(d.compensation() - 0.045) < 1e-12);
  engine.latency = 0;
  d.settings.latencyOffsetMs = 0;
  assert.equal(d.compensation(), 0);
});

test('the information line', () => {
  const engine = { latency: 0.02345, inputInfo: { label: 'USB Audio', channels: 2, deviceId: 'u1' } };
  const d = new SettingsDialog(engine, holding('{"latencyOffsetMs":-8}'));
  assert.equal(d.describe(), 'Input: USB Audio · 2 ch · measured round-trip latency 23.4 ms + offset -8 ms is removed from each take.');
  // The native engine's reply names no input: the device list does.
  engine.inputInfo = { label: undefined, channels: 1, deviceId: 'hw:1' };
  d.devices = [{ id: 'hw:0', label: 'Built-in' }, { id: 'hw:1', label: 'Interface' }];
  assert.match(d.describe(), /^Input: Interface · 1 ch · /);
  engine.inputInfo = null;
  engine.latency = 0;
  assert.equal(d.describe(), 'Input: none · 0 ch · measured round-trip latency 0.0 ms + offset -8 ms is removed from each take.');
});

test('a refused write keeps the values for this page', () => {
  const d = new SettingsDialog({ latency: 0.01 }, { getItem: () => null, setItem: () => { throw new Error('QuotaExceededError'); } });
  d.settings.latencyOffsetMs = 5;
  assert.doesNotThrow(() => d.save());
  assert.ok(Math.abs(d.compensation() - 0.005) < 1e-12);
});
