// The drawing surface the timeline views draw through, and their colours.
// Views compute screen coordinates and call only these primitives.

export const theme = {
  bg: '#16181d', lane: '#1c1f26', laneAlt: '#1a1d23', header: '#20242c', grid: '#262a33', gridBar: '#363b47',
  text: '#c9ced8', dim: '#7d8494', accent: '#5aa9ff', select: 'rgba(90,169,255,0.16)', selectEdge: '#5aa9ff',
  human: '#3b6e5a', humanNote: '#8fe3bd', generated: '#4a4f86', generatedNote: '#b5b9ff', derived: '#6e5a3b',
  derivedNote: '#e3c48f', pending: '#3a3f4b', variant: '#ffb454', audio: '#3d4f63', audioWave: '#9cc6ef',
  playhead: '#ff5c5c', section: '#2b3040', chord: '#e6e9ef', locked: '#ffd166',
};

const FONT = '11px system-ui, sans-serif';
const textBoxes = new Map();

export class Canvas2DBackend {
  constructor(canvas, alpha = false) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha });
    this.dpr = 1;
    this.width = 0;
    this.height = 0;
    this.resetCache();
  }
  resetCache() {
    this._fill = '';
    this._stroke = '';
    this._font = '';
  }
  resize(w, h, dpr = globalThis.devicePixelRatio || 1) {
    this.dpr = dpr;
    this.width = w;
    this.height = h;
    this.canvas.width = Math.max(1, Math.round(w * dpr));
    this.canvas.height = Math.max(1, Math.round(h * dpr));
    if (this.canvas.style) {
      this.canvas.style.width = w + 'px';
      this.canvas.style.height = h + 'px';
    }
    this.ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    this.resetCache();
  }
  fill(c) {
    if (this._fill !== c) {
      this.ctx.fillStyle = c;
      this._fill = c;
    }
  }
  stroke(c) {
    if (this._stroke !== c) {
      this.ctx.strokeStyle = c;
      this._stroke = c;
    }
  }
  font(f) {
    if (this._font !== f) {
      this.ctx.font = f;
      this._font = f;
    }
  }
  clear(color) {
    this.rect(0, 0, this.width, this.height, color);
  }
  rect(x, y, w, h, color) {
    this.fill(color);
    this.ctx.fillRect(x, y, w, h);
  }
  // The first n / 4 rectangles of xywh (x, y, w, h, …), in one colour.
  rects(xywh, n, color) {
    if (n < 4) return;
    this.fill(color);
    const c = this.ctx;
    for (let i = 0; i + 3 < n; i += 4) c.fillRect(xywh[i], xywh[i + 1], xywh[i + 2], xywh[i + 3]);
  }
  strokeRect(x, y, w, h, color, dash) {
    this.stroke(color);
    this.ctx.lineWidth = 1;
    if (dash) this.ctx.setLineDash(dash);
    this.ctx.strokeRect(x + 0.5, y + 0.5, w - 1, h - 1);
    if (dash) this.ctx.setLineDash([]);
  }
  line(x1, y1, x2, y2, color, width = 1) {
    const o = width % 2 === 1 ? 0.5 : 0;
    this.stroke(color);
    const c = this.ctx;
    c.lineWidth = width;
    c.beginPath();
    c.moveTo(Math.round(x1) + o, Math.round(y1) + o);
    c.lineTo(Math.round(x2) + o, Math.round(y2) + o);
    c.stroke();
  }
  text(str, x, y, color, font = FONT, align = 'left') {
    this.fill(color);
    this.font(font);
    this.ctx.textAlign = align;
    this.ctx.textBaseline = 'middle';
    this.ctx.fillText(str, x, y);
  }
  // The ink of a text as `text` draws it (left-aligned, on the middle line),
  // from the anchor: measured once per text and font.
  textBox(str, font = FONT) {
    const key = font + '\n' + str;
    let b = textBoxes.get(key);
    if (!b) {
      if (textBoxes.size >= 1024) textBoxes.clear();
      this.font(font);
      this.ctx.textAlign = 'left';
      this.ctx.textBaseline = 'middle';
      const m = this.ctx.measureText(str);
      b = { left: m.actualBoundingBoxLeft, right: m.actualBoundingBoxRight, ascent: m.actualBoundingBoxAscent, descent: m.actualBoundingBoxDescent };
      textBoxes.set(key, b);
    }
    return b;
  }
  clip(x, y, w, h, fn) {
    const c = this.ctx;
    c.save();
    c.beginPath();
    c.rect(x, y, w, h);
    c.clip();
    try {
      fn();
    } finally {
      c.restore();
      this.resetCache();
    }
  }
  layer(w, h, alpha = true) {
    const canvas = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(1, 1) : document.createElement('canvas');
    const b = new Canvas2DBackend(canvas, alpha);
    b.resize(w, h, this.dpr);
    return b;
  }
  // At whole device pixels: a layer of this pixel ratio then lands pixel on
  // pixel, neither resampled (which costs four reads a pixel) nor blurred.
  blit(layer, dx, dy) {
    const d = this.dpr;
    this.ctx.drawImage(layer.canvas, Math.round(dx * d) / d, Math.round(dy * d) / d, layer.width, layer.height);
  }
  // Part of a layer, placed as `blit` places the whole: parts = [x, y, w,
  // h, …] in the layer's device pixels. Without a GPU every pixel a blit
  // covers is blended, transparent or not, so a layer that is mostly empty
  // is cheaper copied by its drawn parts. Drawn in device space, where the
  // positions are whole numbers at any pixel ratio.
  blitParts(layer, dx, dy, parts) {
    const d = this.dpr;
    const X = Math.round(dx * d);
    const Y = Math.round(dy * d);
    const c = this.ctx;
    c.setTransform(1, 0, 0, 1, 0, 0);
    for (let i = 0; i < parts.length; i += 4) {
      const w = parts[i + 2];
      const h = parts[i + 3];
      if (w > 0 && h > 0) c.drawImage(layer.canvas, parts[i], parts[i + 1], w, h, X + parts[i], Y + parts[i + 1], w, h);
    }
    c.setTransform(d, 0, 0, d, 0, 0);
  }
  // Hands what was drawn to the screen; a canvas drawn in place shows it
  // already.
  present(blank) {}
  // Stretched to dw x dh without smoothing, so thin marks stay sharp. rows
  // [r0, r1), in the layer's device pixels, limits the copy to the band
  // that holds anything; the rest lands where it would have. Of a layer
  // holding several pictures, pic = [x, y, w, h] in device pixels is the
  // one drawn (rows counted from its top).
  blitScaled(layer, dx, dy, dw, dh, r0 = 0, r1 = Infinity, pic = null) {
    const c = this.ctx;
    const [sx, sy, sw, sh] = pic || [0, 0, layer.canvas.width, layer.canvas.height];
    c.imageSmoothingEnabled = false;
    const top = Math.max(0, r0);
    const bottom = Math.min(sh, r1);
    if (!pic && top === 0 && bottom === sh) c.drawImage(layer.canvas, dx, dy, dw, dh);
    else if (bottom > top) {
      const k = dh / sh;
      c.drawImage(layer.canvas, sx, sy + top, sw, bottom - top, dx, dy + top * k, dw, (bottom - top) * k);
    }
    c.imageSmoothingEnabled = true;
  }
}

// A transparent surface for content that shows now and then over a canvas
// that changes often (an overlay), drawn in place. A blank picture is made
// fully transparent, which the compositor leaves out of its frames; the
// canvas still takes pointer events. (Handing the compositor each picture
// as a bitmap made offscreen cost a new canvas-sized surface per picture in
// Chromium without a GPU, ten times the drawing itself.)
export class PresentedBackend extends Canvas2DBackend {
  constructor(canvas) {
    super(canvas, true);
  }
  present(blank = false) {
    const opacity = blank ? '0' : '';
    if (this.canvas.style.opacity !== opacity) this.canvas.style.opacity = opacity;
  }
}

// A take's live peaks ([tick, peak] in order) around `mid`: one bar per
// pixel column, the column's largest, reaching to the next one's; none left
// of `left`. x maps a tick to its pixel, full is a full-scale peak's half
// height.
export function drawTakePeaks(b, peaks, { x, left, mid, full, color }) {
  for (let i = 0; i < peaks.length;) {
    const px = Math.round(x(peaks[i][0]));
    let m = 0;
    let j = i;
    for (; j < peaks.length && Math.round(x(peaks[j][0])) === px; j++) m = Math.max(m, peaks[j][1]);
    const nx = j < peaks.length ? Math.round(x(peaks[j][0])) : px + 1;
    i = j;
    if (px < left) continue;
    const half = Math.max(1, Math.sqrt(Math.min(1, m)) * full);
    b.rect(px, mid - half, Math.max(1, nx - px), 2 * half, color);
  }
}
