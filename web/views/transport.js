// The toolbar: transport buttons, the position, the song line and the
// status text.
import { el } from '../lib/util.js';

const BUTTONS = [
  ['home', '⏮', 'Back to the cursor (Home). Press again: the loop\'s start, then the song\'s start'],
  ['play', '▶', 'Play / stop (Space)'],
  ['loop', '⟳', 'Loop on/off (L). Drag in the strip above the bar numbers to set the loop; ⌘L loops the selection'],
  ['metronome', '♩', 'Metronome (M)'],
  ['auto', 'A', 'Automation view (A): draw volume, pan and effect changes over time'],
  ['mix', 'Mix', 'Mix view (Tab): see and wire the signal flow: sends, buses, grouping'],
  ['countIn', '1-bar', 'Count-in before recording'],
  ['record', '●', 'Record on the armed track (R)'],
  ['overdub', 'OVR', 'Overdub: merge recorded MIDI into existing clips instead of replacing the recorded bars'],
];
const RIGHT = [
  ['projects', 'Projects', 'Your projects: open, new, import and export (.marbulon files)'],
  ['history', 'History', 'Every change to this project: restore to any point or revert one change'],
  ['import', 'Import MIDI', 'Import a .mid file as new human tracks'],
  ['importAudio', 'Import audio', 'Import an audio file onto the selected track at the playhead'],
  ['export', 'Export…', 'Export audio (WAV, AIFF, FLAC), or MIDI, stems and a chord chart'],
  ['settings', '⚙', 'Audio input settings'],
  ['perf', 'perf', 'Performance overlay (P)'],
  ['help', '?', 'Keyboard shortcuts (?)'],
];

// The key text of a song: "120 BPM", or "120→ BPM" when the tempo changes.
export function songLine(p) {
  const t = p.tempoMap || [];
  const bpm = t.length ? t[0].bpm : 120;
  const tempo = t.length > 1 ? `${bpm}→ BPM` : `${bpm} BPM`;
  const m = (p.meterMap || [])[0];
  const k = (p.keys || [])[0];
  return [p.name, tempo, m ? `${m.num}/${m.den}` : '4/4', k ? `${k.tonic} ${k.mode}` : 'no key'].join(' · ') + ' · rev ' + p.rev;
}

export class TransportView {
  constructor(root, store, actions) {
    this.root = root;
    this.store = store;
    this.buttons = {};
    const make = ([act, label, title]) => {
      const b = el('button', { class: 'tb', dataset: { act }, title, text: label });
      b.addEventListener('click', () => actions[act]?.());
      this.buttons[act] = b;
      return b;
    };
    this.pos = el('span', { class: 'pos', text: '1.1' });
    this.info = el('span', { class: 'info' });
    this.status = el('span', { id: 'status' });
    root.append(...BUTTONS.map(make), this.pos, this.info, el('span', { class: 'sep' }), ...RIGHT.map(make), this.status);
    store.addEventListener('transport', () => this.renderState());
    store.addEventListener('project', () => {
      this.renderState();
      this.renderInfo();
    });
    store.addEventListener('playhead', () => {
      // Written only when it reads differently: each write lays the bar out.
      const text = store.timing ? store.position(store.playheadTick) : null;
      if (text !== null && text !== this.pos.textContent) this.pos.textContent = text;
    });
  }
  setStatus(text) {
    this.status.textContent = text;
  }
  renderState() {
    const t = this.store.transport;
    const b = this.buttons;
    // Texts are written only when they read differently: a write lays the bar out.
    const play = t.playing ? '■' : '▶';
    if (b.play.textContent !== play) b.play.textContent = play;
    for (const k of ['play', 'loop', 'metronome', 'countIn', 'overdub']) b[k].classList.toggle('on', !!(k === 'play' ? t.playing : t[k]));
    b.record.classList.toggle('rec', t.recording);
    b.auto.classList.toggle('on', !!this.store.ui.autoMode);
    b.auto.classList.toggle('auto', !!this.store.ui.autoMode);
  }
  renderInfo() {
    const text = this.store.project ? songLine(this.store.project) : null;
    if (text !== null && text !== this.info.textContent) this.info.textContent = text;
  }
}
