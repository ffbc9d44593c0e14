// Tick-to-pixel arithmetic of the timeline canvases; no page access.
import { clamp } from './util.js';

export class Viewport {
  constructor() {
    this.pxPerTick = 0.03;
    this.scrollTick = 0;
    this.x0 = 0;
    this.width = 0;
  }
  x(tick) {
    return this.x0 + (tick - this.scrollTick) * this.pxPerTick;
  }
  tick(px) {
    return this.scrollTick + (px - this.x0) / this.pxPerTick;
  }
  get visible() {
    return [this.scrollTick, this.scrollTick + this.width / this.pxPerTick];
  }
  zoomAt(factor, px, min = 0.002, max = 2) {
    const t = this.tick(px);
    this.pxPerTick = clamp(this.pxPerTick * factor, min, max);
    this.scrollTick = Math.max(0, t - (px - this.x0) / this.pxPerTick);
  }
}

export function snapToBar(bars, tick, mode = 'round') {
  if (!bars.length) return 0;
  let lo = 0;
  let hi = bars.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (bars[mid].tick < tick) lo = mid + 1;
    else hi = mid;
  }
  if (lo >= bars.length) return bars[bars.length - 1].tick;
  const after = bars[lo].tick;
  if (after === tick) return tick;
  const before = lo > 0 ? bars[lo - 1].tick : 0;
  if (mode === 'floor') return before;
  if (mode === 'ceil') return after;
  return tick - before < after - tick ? before : after;
}

export const snap = (tick, grid) => (grid > 0 ? Math.round(tick / grid) * grid : Math.round(tick));

const STEPS = [1 / 16, 1 / 8, 1 / 4, 1 / 2, 1, 2, 4, 8, 16, 32];
export function gridStep(pxPerTick, ppq, minPx = 8) {
  for (const f of STEPS) if (ppq * f * pxPerTick >= minPx) return ppq * f;
  return ppq * 64;
}
