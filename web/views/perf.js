// The performance overlay: frame intervals measured on every animation
// frame while it shows, painted at most four times a second. Hidden, it
// asks for no frames: an idle page then draws none.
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
    this.asked = 0;
  }

  frame(now) {
    this.asked = 0;
    if (this.box.hidden) return;
    if (this.prev) {
      const dt = now - this.prev;
      this.ring[this.n++ % this.ring.length] = dt;
      if (dt > 20) this.dropped++;
    }
    this.prev = now;
    if (now - this.painted >= 250) this.paint(now);
    this.asked = requestAnimationFrame((t) => this.frame(t));
  }

  toggle() {
    this.box.hidden = !this.box.hidden;
    if (this.box.hidden) return;
    // The time it was hidden is no frame interval.
    this.prev = 0;
    this.paint(performance.now());
    this.asked ||= requestAnimationFrame((t) => this.frame(t));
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
