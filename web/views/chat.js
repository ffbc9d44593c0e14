// The producer panel: the conversation as it streams in over the event
// socket, the producer's tool lines, the cost line, and the proposals (the
// project's staged variants and the last turn's chord options) with
// Audition, Commit, Discard and "Use these chords". Everything the producer
// or the model sends goes in as text.
import { el } from '../lib/util.js';
import { ChatLog, malformed, proposals, variantWhere } from '../lib/chatlog.js';

const PLACEHOLDER = 'Ask the producer… (Enter to send)';
// Entries go into blocks of this many. A full block out of view is skipped
// by layout and paint (content-visibility), and the log lays out only its
// blocks, so an entry added to a long log costs what it costs to a short one.
const BLOCK = 100;
// A streaming entry's finished lines go into a block of their own once
// its tail holds this many.
const PIECE_LINES = 40;
const count = (s) => {
  let n = 0;
  for (let i = s.indexOf('\n'); i >= 0; i = s.indexOf('\n', i + 1)) n++;
  return n;
};

export class ChatView {
  constructor(root, store, actions) {
    this.root = root;
    this.store = store;
    this.actions = actions;
    this.log = new ChatLog();
    this.enabled = true;
    this.nodes = []; // one element per log entry
    this.block = null; // the block new entries go into
    this.full = []; // full blocks not yet drawn in a frame of their own
    this.drawn = []; // full blocks drawn whole, to be let skip
    root.classList.add('chat');
    this.list = el('div', { class: 'chat-log', role: 'log' });
    this.cardsBox = el('div', { class: 'chat-cards' });
    this.costLine = el('div', { class: 'chat-cost' });
    this.input = el('textarea', { class: 'chat-input', rows: '3', placeholder: PLACEHOLDER });
    this.input.addEventListener('keydown', (e) => {
      // The field's keys are its own, not the page's shortcuts.
      e.stopPropagation();
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        this.submit();
      }
    });
    root.append(this.list, el('div', { class: 'chat-props' }, el('div', { class: 'chat-head', text: 'Proposals' }), this.cardsBox), this.costLine, this.input);
    this.queued = []; // changes not drawn yet
    this.frameQueued = false;
    const redraw = () => {
      if (this.renderCards()) this.scrollToEnd();
    };
    store.addEventListener('project', redraw);
    store.addEventListener('view', (e) => {
      if ('auditionId' in (e.detail || {})) redraw();
    });
    this.renderCards();
  }

  // Enter: the trimmed text goes out unless it is empty or a turn runs
  // (then it stays in the field).
  async submit() {
    const text = this.input.value.trim();
    if (!text || this.log.busy || !this.enabled) return;
    this.input.value = '';
    this.draw(this.log.send(text));
    try {
      await this.actions.send(text);
    } catch (e) {
      this.draw(this.log.failed((e && e.message) || String(e)));
      // A refused message is not lost: it is back in the field, unless
      // something new was typed meanwhile.
      if (!this.input.value) this.input.value = text;
    }
  }

  onEvent(m) {
    const changes = this.log.apply(m);
    if (!changes) {
      console.log('bad chat event (' + malformed(m) + '):', JSON.stringify(m)?.slice(0, 200));
      return;
    }
    this.draw(changes);
  }

  setState(s) {
    this.draw(this.log.setState(s));
  }

  setEnabled(enabled, reason) {
    this.enabled = !!enabled;
    this.input.disabled = !enabled;
    this.input.placeholder = enabled ? PLACEHOLDER : reason || 'Chat is disabled';
  }

  setBusy(busy) {
    this.log.busy = !!busy;
    this.draw([{ op: 'busy' }]);
  }

  add(kind, text) {
    this.draw([this.log.add(kind, text)]);
  }

  // Changes are drawn once per frame however many messages came in it: a
  // frame's deltas to one entry go in as one piece of text, and the log is
  // laid out and scrolled once.
  draw(changes) {
    this.queued.push(...changes);
    if (this.frameQueued) return;
    this.frameQueued = true;
    requestAnimationFrame(() => this.flush());
  }

  flush() {
    this.frameQueued = false;
    const changes = this.queued;
    this.queued = [];
    let grew = false;
    const fresh = new Set(); // entries added in this frame
    for (let i = 0; i < changes.length; i++) {
      const c = changes[i];
      switch (c.op) {
        case 'add': {
          const e = this.log.entries[c.index];
          // Its text so far: appends to it in this frame are in it already.
          const node = el('div', { class: 'msg ' + e.kind, text: e.text });
          node.tailLines = count(e.text);
          this.nodes[c.index] = node;
          fresh.add(c.index);
          if (!this.block || this.block.childElementCount >= BLOCK) {
            if (this.block) this.full.push(this.block);
            this.block = this.list.appendChild(el('div', { class: 'chat-block' }));
          }
          this.block.append(node);
          grew = true;
          break;
        }
        case 'append': {
          if (fresh.has(c.index)) break;
          let text = c.text;
          while (changes[i + 1]?.op === 'append' && changes[i + 1].index === c.index) text += changes[++i].text;
          this.grow(this.nodes[c.index], text);
          grew = true;
          break;
        }
        case 'mark':
          this.nodes[c.index].classList.add('failed');
          break;
        case 'busy':
          this.root.classList.toggle('busy', this.log.busy);
          break;
        case 'cost':
          if (this.costLine.textContent !== this.log.cost) this.costLine.textContent = this.log.cost;
          break;
        case 'cards':
          // Cards that come or go resize the log above them: one that was
          // at its end stays there, so a turn's last lines stay in view.
          if (this.renderCards()) grew = true;
          break;
      }
    }
    if (grew) this.scrollToEnd();
  }

  // A growing entry keeps its finished lines in blocks of their own, which
  // later frames do not lay out again, and lays out only the tail after
  // them: a long reply's frame costs what a short one's does. Pieces end
  // after a line break, so they join with no row added or lost.
  grow(node, text) {
    let tail = node.tail;
    if (!tail) {
      // A text node of its own: the message grows without its whole text
      // being copied each time.
      node.append(text);
      node.tailLines += count(text);
      if (node.tailLines < PIECE_LINES) return;
      tail = node.tail = el('div', { class: 'msg-tail', text: node.textContent });
      node.textContent = '';
      node.append(tail);
    } else {
      tail.append(text);
      node.tailLines += count(text);
      if (node.tailLines < PIECE_LINES) return;
    }
    const all = tail.textContent;
    const cut = all.lastIndexOf('\n') + 1;
    node.insertBefore(el('div', { class: 'msg-piece', text: all.slice(0, cut) }), tail);
    tail.textContent = all.slice(cut);
    node.tailLines = 0;
  }

  // Once per frame: reading the height lays the page out.
  scrollToEnd() {
    this.list.scrollTop = this.list.scrollHeight;
    // A block may be skipped only once a frame has drawn it whole: it is
    // then held at that height. Skipped before, it would be held at a
    // guess, and the end scrolled to would move once it is drawn.
    if (!this.list.offsetHeight) return;
    for (const b of this.drawn) b.classList.add('sealed');
    this.drawn = this.full;
    this.full = [];
  }

  // Built again only when what the cards show changed: every snapshot and
  // every turn's end ask, and a rebuild would drop the focus and hover of a
  // card's button and lay the panel out for nothing.
  renderCards() {
    const s = this.store;
    const box = this.cardsBox;
    const list = (s.project ? proposals(s) : []).map((p) => ({ ...p, where: variantWhere(s, p.track, p.clip, p.variant.id) }));
    const key = JSON.stringify([s.ui.auditionId, list.map(({ variant, where }) => [variant.id, variant.label, variant.rationale, where]), this.log.options]);
    if (key === this.cardsKey) return false;
    this.cardsKey = key;
    const l = this.list;
    const atEnd = l.scrollHeight - l.scrollTop - l.clientHeight < 2;
    box.textContent = '';
    const button = (text, act, run, cls) => {
      const b = el('button', { text, class: cls, dataset: { act } });
      b.addEventListener('click', run);
      return b;
    };
    for (const { variant, where } of list) {
      const playing = s.ui.auditionId === variant.id;
      const card = el('div', { class: 'card' + (playing ? ' playing' : ''), dataset: { variant: variant.id } },
        el('div', { class: 'card-title' }, el('b', { text: String(variant.label ?? '') }), where));
      if (variant.rationale) card.append(el('div', { class: 'card-why', text: String(variant.rationale) }));
      card.append(el('div', { class: 'card-btns' },
        button(playing ? '■ Stop' : '▶ Audition', 'audition', () => this.actions.audition(playing ? '' : variant.id), playing ? 'on' : ''),
        button('Commit', 'commit', () => this.actions.commit(variant.id)),
        button('Discard', 'discard', () => this.actions.discard(variant.id))));
      box.append(card);
    }
    for (const o of this.log.options) {
      const card = el('div', { class: 'card chords', dataset: { option: o.id } },
        el('div', { class: 'card-title' }, el('b', { text: o.label }), ' chords · bars ' + o.startBar + '-' + o.endBar + ' · ' + o.id),
        el('div', { class: 'card-chords', text: o.bars.join(' | ') }));
      if (o.rationale) card.append(el('div', { class: 'card-why', text: o.rationale }));
      card.append(el('div', { class: 'card-btns' }, button('Use these chords', 'chords', () => this.actions.applyChords(o.id))));
      box.append(card);
    }
    if (!box.childElementCount) box.append(el('div', { class: 'card-none', text: 'No proposals. Select bars and a track, then Generate, or ask the producer.' }));
    return atEnd;
  }
}
