// In-page question dialogs: the desktop's web view has neither prompt nor
// confirm, and these look like the rest of the page.
import { el } from '../lib/util.js';

function dialog(question, o, withField, value) {
  return new Promise((resolve) => {
    const dlg = el('dialog', { class: 'export askdlg' });
    const form = el('form', { method: 'dialog' });
    // textContent with pre-line white space shows the line breaks as text.
    form.append(el('p', { class: 'askq', text: String(question) }));
    if (o.hint) form.append(el('p', { class: 'askhint', text: String(o.hint) }));
    const input = withField ? el('input', { class: 'askin', spellcheck: 'false', type: 'text' }) : null;
    if (input) {
      input.value = value;
      form.append(input);
    }
    const cancel = el('button', { type: 'button', text: 'Cancel' });
    const ok = el('button', { type: 'submit', class: o.danger ? 'danger' : 'primary', text: o.ok || 'OK' });
    form.append(el('div', { class: 'askbtns' }, cancel, ok));
    dlg.append(form);
    let result = null;
    dlg.addEventListener('keydown', (e) => e.stopPropagation());
    cancel.addEventListener('click', () => dlg.close());
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      result = withField ? input.value.trim() : true;
      dlg.close();
    });
    dlg.addEventListener('close', () => {
      dlg.remove();
      resolve(result);
    });
    document.body.append(dlg);
    dlg.showModal();
    if (input) {
      input.focus();
      input.select();
    } else ok.focus();
  });
}

export const ask = (question, value = '', o = {}) => dialog(question, o, true, value);
export const confirmBox = (question, o = {}) => dialog(question, o, false, '').then((v) => v === true);
