// The track heads' level bars, all on one canvas laid over the column. A
// bar element per track cost a frame of style, paint and commit on every
// level update; the canvas is drawn only where a bar changed, in a worker
// where the page can hand it over, so that the main thread only posts the
// bars. The same code draws in place where it cannot.
import { canvasWorker } from '../lib/util.js';

// A meter in a message, in device pixels of the canvas: its slot's box
// (x, y, w, h), the lit length and the colour's index. The slot is drawn
// here too, so that bar and frame are placed by the same rounding (the
// page's own snapping of a half pixel may differ from the canvas's).
export const BAR = 6;

// The slot's frame in device pixels.
export const frameWidth = (dpr) => Math.max(1, Math.round(dpr));

// colors: level, above -1 dB, input, the frame, the slot's ground.
// all: the canvas is cleared first; otherwise each meter's own box is.
export function drawBars(ctx, dpr, all, bars, colors) {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  if (all) ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  // A 1 px frame with a 2 px radius, as the slot's style had it.
  const b = frameWidth(dpr);
  const round = (x, y, w, h, r) => {
    ctx.beginPath();
    if (ctx.roundRect) ctx.roundRect(x, y, w, h, r);
    else ctx.rect(x, y, w, h);
    ctx.fill();
  };
  for (let i = 0; i + BAR <= bars.length; i += BAR) {
    const x = bars[i];
    const y = bars[i + 1];
    const w = bars[i + 2];
    const h = bars[i + 3];
    if (!all) ctx.clearRect(x, y, w, h);
    if (!(w > 2 * b && h > 2 * b)) continue;
    ctx.fillStyle = colors[3];
    round(x, y, w, h, 2 * dpr);
    ctx.fillStyle = colors[4];
    const iw = w - 2 * b;
    round(x + b, y + b, iw, h - 2 * b, dpr);
    const len = Math.min(bars[i + 4], iw);
    if (!(len > 0)) continue;
    ctx.fillStyle = colors[bars[i + 5]] || colors[0];
    if (len >= iw) round(x + b, y + b, iw, h - 2 * b, dpr);
    else round(x + b, y + b, len, h - 2 * b, [dpr, 0, 0, dpr]);
  }
}

// The canvas and who draws it: a strip only as wide as the meters, since a
// worker's canvas costs it a copy of the whole canvas every time. It is
// cleared whenever its place or size changes or a worker gives its place
// back: then `fresh` is set until the next draw, which must then draw every
// bar.
export class MeterCanvas {
  constructor(parent, colors) {
    this.parent = parent;
    this.colors = colors;
    // In device pixels.
    this.x = 0;
    this.w = 0;
    this.h = 0;
    this.dpr = 1;
    this.canvas = null;
    this.ctx = null;
    this.worker = null;
    this.fresh = true;
    this.inPlace(typeof Worker !== 'undefined' && !!globalThis.HTMLCanvasElement?.prototype.transferControlToOffscreen);
  }

  // off: handed to a worker; a worker that fails gives its place to a
  // canvas drawn here.
  inPlace(off) {
    const c = document.createElement('canvas');
    c.className = 'th-meters';
    this.styleCanvas(c);
    if (this.canvas) this.canvas.replaceWith(c);
    else this.parent.append(c);
    this.canvas = c;
    this.worker?.terminate();
    this.worker = null;
    this.ctx = null;
    this.fresh = true;
    if (off) {
      this.worker = canvasWorker(c, new URL('./headmeters.js', import.meta.url), { colors: this.colors, size: this.size() }, (worker) => {
        if (this.worker !== worker) return;
        this.inPlace(false);
        this.onLost?.();
      });
      if (this.worker) return;
      return this.inPlace(false);
    }
    const size = this.size();
    c.width = size.w;
    c.height = size.h;
    this.ctx = c.getContext('2d');
  }

  size() {
    return { w: Math.max(1, this.w), h: Math.max(1, this.h) };
  }

  styleCanvas(c) {
    // A margin, not left: the canvas sticks to the top of the scrolling
    // column, where left would be how near its edge it may come.
    Object.assign(c.style, { marginLeft: this.x / this.dpr + 'px', width: this.w / this.dpr + 'px', height: this.h / this.dpr + 'px', marginBottom: -this.h / this.dpr + 'px' });
  }

  // x, w, h in device pixels of the column. True when the canvas was
  // cleared.
  resize(x, w, h, dpr) {
    if (x === this.x && w === this.w && h === this.h && dpr === this.dpr) return false;
    Object.assign(this, { x, w, h, dpr });
    this.styleCanvas(this.canvas);
    const size = this.size();
    if (this.worker) this.worker.postMessage({ size });
    else {
      this.canvas.width = size.w;
      this.canvas.height = size.h;
    }
    this.fresh = true;
    return true;
  }

  draw(all, bars) {
    this.fresh = false;
    if (this.worker) this.worker.postMessage({ all, bars, dpr: this.dpr });
    else if (this.ctx) drawBars(this.ctx, this.dpr, all, bars, this.colors);
  }
}

// In a worker: the canvas and colours come first, then sizes and bars,
// each drawn as it comes.
if (typeof WorkerGlobalScope !== 'undefined' && globalThis instanceof WorkerGlobalScope) {
  let ctx = null;
  let colors = [];
  globalThis.onmessage = (e) => {
    const m = e.data;
    if (m.canvas) ctx = m.canvas.getContext('2d');
    if (m.colors) colors = m.colors;
    if (m.size && ctx) {
      ctx.canvas.width = m.size.w;
      ctx.canvas.height = m.size.h;
    }
    if (m.bars && ctx) drawBars(ctx, m.dpr || 1, m.all, m.bars, colors);
  };
}
