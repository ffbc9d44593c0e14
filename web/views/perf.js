// The performance overlay: frame intervals measured on every animation
// frame from the start, painted at most four times a second when shown.
import { el } from '../lib/util.js';

export class PerfOverlay {
  constructor(store) {
    this.store = store;
    this.box = el('div', { class: 'perf', hidden: true });
    document.body.append(this.box);
    this.ring = new Float64Array(120);
    this.n = 0;
    this.dropped = 0;
    this.prev = 0;
    this.painted = 0;
    const frame = (now) => {
      if (this.prev) {
        const dt = now - this.prev;
        this.ring[this.n++ % this.ring.length] = dt;
        if (dt > 20) this.dropped++;
      }
      this.prev = now;
      if (!this.box.hidden && now - this.painted >= 250) this.paint(now);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }

  toggle() {
    this.box.hidden = !this.box.hidden;
    if (!this.box.hidden) this.paint(performance.now());
  }

  stats() {
    const k = Math.min(this.n, this.ring.length);
    let sum = 0;
    let max = 0;
    for (let i = 0; i < k; i++) {
      sum += this.ring[i];
      if (this.ring[i] > max) max = this.ring[i];
    }
    return { avg: k ? sum / k : 0, max };
  }

  paint(now) {
    this.painted = now;
    const { avg, max } = this.stats();
    const p = this.store.perf;
    const steals = p.steals ? ' (' + p.steals + ' cut to make room)' : '';
    this.box.textContent = [
      'frame ' + avg.toFixed(1) + ' ms (max ' + max.toFixed(0) + ') · ' + (avg ? 1000 / avg : 16.7).toFixed(0) + ' fps',
      'draw arrange ' + (p.arrangeMs || 0).toFixed(2) + ' ms · roll ' + (p.rollMs || 0).toFixed(2) + ' ms',
      'audio load ' + ((p.audioLoad || 0) * 100).toFixed(0) + '% · voices ' + (p.voices || 0) + steals + ' · dropped ' + this.dropped,
    ].join('\n');
  }
}
