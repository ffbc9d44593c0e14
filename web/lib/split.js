// The pane dividers: the side panel's left edge and the device panel's top
// edge. A size lives in a style variable (the grid reads it) and in
// "marbulon.layout", which the page's head applies before the first paint.
// The views re-fit through their size watcher, not through this module.

const KEY = 'marbulon.layout';
const VARS = { side: '--side-w', bottom: '--bottom-h' };
export const DEFAULTS = { side: 340, bottom: 260 };

// The panes' limits in a window of w × h pixels: the centre keeps at least
// 480 pixels of width, the view area and clip tools 260 of height.
export function limits(which, w, h) {
  return which === 'side' ? [220, w - 480] : [90, h - 260];
}

// px rounded and held within [lo, hi]; a window too small for both limits
// gives the lower one.
export function clampSize(px, [lo, hi]) {
  return Math.max(lo, Math.min(hi, Math.round(px)));
}

function stored() {
  try {
    const l = JSON.parse(localStorage.getItem(KEY) || '{}');
    return l && typeof l === 'object' && !Array.isArray(l) ? l : {};
  } catch {
    return {};
  }
}

function store(l) {
  try {
    localStorage.setItem(KEY, JSON.stringify(l));
  } catch {
    // The size holds for this page; the next one opens at the old one.
  }
}

const root = () => document.documentElement;

export function setSize(which, px) {
  const size = clampSize(px, limits(which, innerWidth, innerHeight));
  root().style.setProperty(VARS[which], size + 'px');
  const l = stored();
  l[which] = size;
  store(l);
  return size;
}

export function resetSize(which) {
  root().style.removeProperty(VARS[which]);
  const l = stored();
  delete l[which];
  store(l);
}

// The pane's drawn size at the press, which the CSS clamp may hold below
// the variable's value.
function current(which) {
  const el = document.querySelector(which === 'side' ? '#side' : '#roll-wrap');
  const r = el.getBoundingClientRect();
  return which === 'side' ? r.width : r.height;
}

export function press(e, divider) {
  const which = divider.dataset.split;
  if (!VARS[which]) return;
  // The press ended while this module loaded (a touch lifted, a quick
  // click): there is nothing to drag.
  try {
    divider.setPointerCapture(e.pointerId);
  } catch {
    return;
  }
  if (!divider.hasPointerCapture(e.pointerId)) return;
  e.preventDefault?.();
  divider.classList.add('on');
  const start = current(which);
  const x0 = e.clientX;
  const y0 = e.clientY;
  const move = (m) => {
    // Its release came while this module loaded and was missed.
    if (m.buttons === 0) return end();
    setSize(which, start + (which === 'side' ? x0 - m.clientX : y0 - m.clientY));
  };
  const end = () => {
    divider.classList.remove('on');
    divider.removeEventListener('pointermove', move);
    divider.removeEventListener('pointerup', end);
    divider.removeEventListener('pointercancel', end);
    divider.removeEventListener('lostpointercapture', end);
    try {
      divider.releasePointerCapture(e.pointerId);
    } catch {
      // Already released.
    }
  };
  divider.addEventListener('pointermove', move);
  divider.addEventListener('pointerup', end);
  divider.addEventListener('pointercancel', end);
  divider.addEventListener('lostpointercapture', end);
}
