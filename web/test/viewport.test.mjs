import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Viewport, snapToBar, snap, gridStep } from '../lib/viewport.js';
import { parseColor } from '../views/colorpick.js';

test('snapToBar', () => {
  const bars = [{ tick: 0 }, { tick: 3840 }, { tick: 7680 }];
  const cases = [
    [1920, 'round', 3840], [1919, 'round', 0], [3840, 'floor', 3840], [100, 'floor', 0], [100, 'ceil', 3840],
    [9000, 'ceil', 7680], [5000, 'floor', 3840],
  ];
  for (const [t, mode, want] of cases) assert.equal(snapToBar(bars, t, mode), want, `${t} ${mode}`);
});

test('grid steps and snapping', () => {
  assert.equal(gridStep(0.03, 960, 10), 480);
  assert.equal(gridStep(0.03, 960), 480);
  assert.equal(gridStep(1, 960, 10), 60);
  assert.equal(gridStep(0.00001, 960), 960 * 64);
  assert.equal(snap(130, 240), 240);
  assert.equal(snap(119.6, 0), 120);
});

test('zooming keeps the tick under the pointer and never scrolls below 0', () => {
  const v = new Viewport();
  v.x0 = 236;
  v.width = 1000;
  v.scrollTick = 1000;
  const at = v.tick(500);
  v.zoomAt(2, 500);
  assert.ok(Math.abs(v.tick(500) - at) < 1e-9);
  v.scrollTick = 0;
  v.zoomAt(0.5, 900);
  assert.equal(v.scrollTick, 0);
  v.zoomAt(1e9, 300);
  assert.equal(v.pxPerTick, 2);
});

test('parseColor', () => {
  const cases = [
    ['rgb(62, 99, 221)', '#3e63dd'], ['#ABC', '#aabbcc'], ['300,0,0', ''], ['3e63dd', '#3e63dd'],
    ['62 99 221', '#3e63dd'], ['#12345', ''], ['red', ''], ['rgb(1,2,3', ''],
  ];
  for (const [t, want] of cases) assert.equal(parseColor(t), want, t);
});
