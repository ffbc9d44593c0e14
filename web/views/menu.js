// Context menus and small form popovers, one open at a time, with keyboard
// navigation that runs before the page's own shortcuts.
import { el } from '../lib/util.js';

let open = null;

export function closeMenu() {
  if (!open) return;
  const o = open;
  open = null;
  o.cleanup();
  o.box.remove();
}

export const menuOpen = () => !!open;

function place(box, x, y) {
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  box.style.left = Math.max(4, Math.min(x, innerWidth - w - 4)) + 'px';
  box.style.top = Math.max(4, Math.min(y, innerHeight - h - 4)) + 'px';
}

function arm(box, onKey) {
  const outside = (e) => {
    if (!box.contains(e.target)) closeMenu();
  };
  const key = (e) => onKey(e);
  const later = setTimeout(() => {
    addEventListener('pointerdown', outside, true);
    addEventListener('blur', closeMenu);
    addEventListener('wheel', closeMenu, { passive: true });
  }, 0);
  addEventListener('keydown', key, true);
  open = {
    box,
    cleanup: () => {
      clearTimeout(later);
      removeEventListener('pointerdown', outside, true);
      removeEventListener('blur', closeMenu);
      removeEventListener('wheel', closeMenu);
      removeEventListener('keydown', key, true);
    },
  };
}

export function openMenu(x, y, items) {
  closeMenu();
  const box = el('div', { class: 'ctxmenu', role: 'menu' });
  const buttons = [];
  for (const it of items) {
    if (it.sep) box.append(el('div', { class: 'sep' }));
    else if (it.header) box.append(el('div', { class: 'mhead', text: it.header }));
    else {
      const b = el('button', { class: 'item' + (it.checked ? ' checked' : ''), disabled: !!it.disabled, role: 'menuitem' },
        el('span', { class: 'tick', text: it.checked ? '✓' : '' }),
        el('span', { class: 'label', text: it.label }),
        el('span', { class: 'hint', text: it.hint || '' }));
      b.addEventListener('click', () => {
        closeMenu();
        it.run?.();
      });
      b.addEventListener('pointerenter', () => b.focus());
      box.append(b);
      if (!it.disabled) buttons.push(b);
    }
  }
  document.body.append(box);
  place(box, x, y);
  buttons[0]?.focus();
  arm(box, (e) => {
    const i = buttons.indexOf(document.activeElement);
    if (e.key === 'Escape') closeMenu();
    else if (e.key === 'ArrowDown') buttons[(i + 1) % buttons.length]?.focus();
    else if (e.key === 'ArrowUp') buttons[(i - 1 + buttons.length) % buttons.length]?.focus();
    else if (e.key === 'Enter') buttons[i]?.click();
    else return;
    e.preventDefault();
    e.stopPropagation();
  });
}

export function openForm(x, y, title, fields, onSubmit) {
  closeMenu();
  // The values go as typed: what they may be is the command's to say.
  const box = el('form', { class: 'ctxmenu ctxform', novalidate: true });
  box.append(el('div', { class: 'mhead', text: title }));
  const inputs = [];
  for (const f of fields) {
    let input;
    if (f.options) {
      input = el('select', { name: f.name });
      for (const [v, label] of f.options) input.append(el('option', { value: v, text: label, selected: String(v) === String(f.value) }));
    } else {
      input = el('input', { name: f.name, type: f.type || 'text', class: 'num', min: f.min, max: f.max, step: f.step });
      if (f.type === 'checkbox') input.checked = !!f.value;
      else input.value = f.value ?? '';
    }
    inputs.push([f, input]);
    box.append(el('label', { class: 'frow' + (f.type === 'checkbox' ? ' chk' : '') }, el('span', { text: f.label }), input));
  }
  const cancel = el('button', { type: 'button', text: 'Cancel' });
  box.append(el('div', { class: 'askbtns' }, cancel, el('button', { type: 'submit', text: 'OK' })));
  cancel.addEventListener('click', closeMenu);
  box.addEventListener('submit', (e) => {
    e.preventDefault();
    const values = {};
    for (const [f, input] of inputs) {
      values[f.name] = f.type === 'checkbox' ? input.checked : f.type === 'number' ? Number(input.value) : input.value;
    }
    closeMenu();
    onSubmit(values);
  });
  document.body.append(box);
  place(box, x, y);
  inputs[0]?.[1].focus();
  inputs[0]?.[1].select?.();
  arm(box, (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMenu();
    }
    e.stopPropagation();
  });
}
