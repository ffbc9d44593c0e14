// The producer chat's log as data, without the page: what each hub message
// of a turn does to the entries, the cost line and the chord options. The
// chat view draws from the changes `apply` reports, a frame's messages'
// changes together, so a long log costs no more per message than a short one.
//
// Entries: {kind: "user" | "producer" | "tool" | "error" | "info", text,
// failed (a tool line whose result was an error)}.

const four = (x) => '$' + x.toFixed(4);
const isNum = (x) => typeof x === 'number' && Number.isFinite(x);
const isText = (x) => typeof x === 'string';

export const firstLine = (s) => String(s).split('\n', 1)[0];

// " of $5.00", or nothing when no spending cap is set (0 or less).
const cap = (max) => (isNum(max) && max > 0 ? ' of $' + max.toFixed(2) : '');

export function turnCost(m) {
  return (m.model || '') + ' · ' + four(m.costUsd || 0) + ' this turn · session ' + four(m.sessionUsd || 0) +
    ' · total ' + four(m.ledgerUsd || 0) + cap(m.maxUsd);
}

export function stateCost(s) {
  return 'planner ' + (s.planner || '') + ' · fast ' + (s.fast || '') + ' · spent ' + four(s.ledgerUsd || 0) + cap(s.maxUsd);
}

// The chord options that read as such; anything else in the list is left out.
export function chordOptions(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((o) => o && isText(o.id) && isText(o.label) && Number.isInteger(o.startBar) && Number.isInteger(o.endBar) &&
    Array.isArray(o.bars) && o.bars.every(isText) && (o.rationale === undefined || isText(o.rationale)));
}

// Why a chat message cannot be used, or "" when it can.
export function malformed(m) {
  if (!m || typeof m !== 'object') return 'not an object';
  switch (m.type) {
    case 'chat.text':
      return isText(m.text) ? '' : 'text is not a string';
    case 'chat.tool':
      return isText(m.name) ? '' : 'name is not a string';
    case 'chat.toolResult':
      if (m.result !== undefined && !isText(m.result)) return 'result is not a string';
      return m.error === undefined || typeof m.error === 'boolean' ? '' : 'error is not a boolean';
    case 'chat.done':
      for (const k of ['costUsd', 'sessionUsd', 'ledgerUsd', 'maxUsd']) if (m[k] !== undefined && !isNum(m[k])) return k + ' is not a number';
      for (const k of ['model', 'warning']) if (m[k] !== undefined && !isText(m[k])) return k + ' is not a string';
      return m.chordOptions === undefined || m.chordOptions === null || Array.isArray(m.chordOptions) ? '' : 'chordOptions is not a list';
    case 'chat.error':
      return isText(m.error) ? '' : 'error is not a string';
    default:
      return 'unknown type';
  }
}

export class ChatLog {
  constructor() {
    this.entries = [];
    this.streaming = -1; // the producer entry being streamed into
    this.lastTool = -1;
    this.busy = false;
    this.options = [];
    this.cost = '';
  }

  // Each returns the changes made: {op: "add", index} | {op: "append",
  // index, text} | {op: "mark", index} | {op: "cost"} | {op: "busy"} |
  // {op: "cards"}.
  add(kind, text) {
    this.entries.push({ kind, text: String(text), failed: false });
    return { op: 'add', index: this.entries.length - 1 };
  }

  send(text) {
    this.busy = true;
    return [this.add('user', text), { op: 'busy' }];
  }

  failed(message) {
    this.streaming = -1;
    this.busy = false;
    return [this.add('error', message), { op: 'busy' }];
  }

  // null when the message is malformed (nothing changed).
  apply(m) {
    if (malformed(m)) return null;
    const out = [];
    switch (m.type) {
      case 'chat.text': {
        if (this.streaming < 0) {
          out.push(this.add('producer', m.text));
          this.streaming = this.entries.length - 1;
        } else {
          this.entries[this.streaming].text += m.text;
          out.push({ op: 'append', index: this.streaming, text: m.text });
        }
        break;
      }
      case 'chat.tool':
        this.streaming = -1;
        out.push(this.add('tool', '· ' + m.name));
        this.lastTool = this.entries.length - 1;
        break;
      case 'chat.toolResult': {
        const text = (m.error ? '  ✗ ' : '  → ') + firstLine(m.result ?? '');
        if (this.lastTool < 0) {
          // A result without its call: a line of its own.
          out.push(this.add('tool', text.trimStart()));
          this.lastTool = this.entries.length - 1;
        } else {
          this.entries[this.lastTool].text += text;
          out.push({ op: 'append', index: this.lastTool, text });
        }
        if (m.error) {
          this.entries[this.lastTool].failed = true;
          out.push({ op: 'mark', index: this.lastTool });
        }
        break;
      }
      case 'chat.done':
        this.streaming = -1;
        this.busy = false;
        this.options = chordOptions(m.chordOptions);
        this.cost = turnCost(m);
        out.push({ op: 'busy' }, { op: 'cost' });
        if (m.warning) out.push(this.add('info', m.warning));
        out.push({ op: 'cards' });
        break;
      case 'chat.error':
        this.streaming = -1;
        this.busy = false;
        out.push(this.add('error', m.error), { op: 'busy' });
        break;
    }
    return out;
  }

  setState(s) {
    this.options = chordOptions(s?.chordOptions);
    if (s?.enabled) this.cost = stateCost(s);
    return [{ op: 'cost' }, { op: 'cards' }];
  }
}

// The proposals of a project: every staged variant of every clip, in track
// order and by clip start within a track.
export function proposals(store) {
  const out = [];
  for (const t of store.tracks) {
    for (const c of t.clips) for (const v of c.raw.variants || []) out.push({ track: t, clip: c, variant: v });
  }
  return out;
}

// " Bass · bars 1-4 · 1a2b3c": where a variant sits and its short id.
export function variantWhere(store, track, clip, id) {
  store.ensureBars(clip.end);
  const a = store.barAt(clip.start) + 1;
  const b = store.barAt(Math.max(clip.start, clip.end - 1)) + 1;
  const short = String(id).length <= 6 ? String(id).toLowerCase() : String(id).slice(-6).toLowerCase();
  return ' ' + track.name + ' · bars ' + a + '-' + b + ' · ' + short;
}
