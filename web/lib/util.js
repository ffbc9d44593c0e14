// Small shared helpers with no page layout of their own.

export const clamp = (x, lo, hi) => (x < lo ? lo : x > hi ? hi : x);

// First record (of `stride` numbers each) whose field at `offset` is not
// less than x.
export function lowerBound(a, x, stride = 1, offset = 0) {
  let lo = 0;
  let hi = Math.floor(a.length / stride);
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid * stride + offset] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const NAMES = ['C', 'C#', 'D', 'Eb', 'E', 'F', 'F#', 'G', 'Ab', 'A', 'Bb', 'B'];
export const noteName = (p) => NAMES[((p % 12) + 12) % 12] + (Math.floor(p / 12) - 1);
export const isBlack = (p) => [1, 3, 6, 8, 10].includes(((p % 12) + 12) % 12);

// Every text from a project, file or server goes in as text, never as markup.
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'class') e.className = v;
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k === 'text') e.textContent = v;
    else if (v === true) e.setAttribute(k, '');
    else e.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c);
  }
  return e;
}

// The keys of a one-line text field: Enter and a blur commit, Escape
// abandons. Its keys (and the presses named in `stop`) stay out of the page's
// shortcuts and drags.
export function editKeys(input, finish, stop = []) {
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      finish(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      finish(false);
    }
  });
  input.addEventListener('blur', () => finish(true));
  for (const type of stop) input.addEventListener(type, (e) => e.stopPropagation());
}

export function debounce(fn, ms) {
  let t = 0;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}

export const shortId = (id) => String(id).slice(-6).toLowerCase();

const NOT_TYPING = new Set(['range', 'checkbox', 'radio', 'button', 'submit', 'color', 'file']);
export function isTyping(t) {
  if (!t || !t.tagName) return false;
  if (t.isContentEditable) return true;
  const tag = t.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag === 'input') return !NOT_TYPING.has(String(t.type || 'text').toLowerCase());
  return false;
}

// Puts the nodes in the parent in this order, moving only those out of
// place: a node that stays in the page keeps its style and layout.
export function place(parent, nodes) {
  let at = parent.firstChild;
  for (const n of nodes) {
    if (n === at) at = at.nextSibling;
    else parent.insertBefore(n, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

// The page's local storage, or null where it is missing or blocked (then
// nothing is kept).
export function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// Marks that ask for a frame: each named property of cls's instances keeps
// what it is set to and, set to anything but false, calls the instance's
// ask().
export function frameMarks(cls, ...names) {
  for (const name of names) {
    const key = '_' + name;
    Object.defineProperty(cls.prototype, name, {
      get() {
        return this[key];
      },
      set(v) {
        this[key] = v;
        if (v) this.ask();
      },
      configurable: true,
    });
  }
}

// The canvas handed to a module worker that draws it, its first message
// { canvas, ...first }; lost(worker) is called if the worker fails later.
// Null where that cannot be: the caller draws in place then, on a canvas
// of its own (this one may have been handed over already).
export function canvasWorker(canvas, url, first, lost) {
  try {
    const oc = canvas.transferControlToOffscreen();
    const worker = new Worker(url, { type: 'module' });
    worker.addEventListener('error', () => lost(worker));
    worker.postMessage({ canvas: oc, ...first }, [oc]);
    return worker;
  } catch {
    return null;
  }
}
