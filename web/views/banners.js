// The boxes at the top of the page that say what this page cannot do
// here: play sound (an insecure address, an old browser), or load the
// desktop's plug-ins (the website's studio).
import { el } from '../lib/util.js';

export const SITE_KEY = 'marbulon.siteBanner';

// The audio banner's text for the reason audio is off ('insecure' or
// 'unsupported'), on a page at origin.
export function audioText(why, origin) {
  if (why === 'insecure') {
    return 'Sound, MIDI keyboards and the microphone are off: this page (' + origin + ") isn't secure. " +
      'Browsers only allow audio on https:// addresses or on localhost. ' +
      'Start the server with HTTPS (marbulon-server -tls-self-signed <folder>, or -tls-cert and -tls-key, or behind a reverse proxy with HTTPS) and open its https:// address. ' +
      'Editing still works.';
  }
  return "Sound is off: this browser doesn't support the Web Audio features Marbulon needs (AudioWorklet). Use a current Chrome, Edge, Firefox or Safari.";
}

export const SITE_TEXT = "You're using Marbulon in your browser. Browsers can't load VST plugins or reach your audio hardware directly, so this version uses Marbulon's built-in instruments and effects. ";

function banner(cls, parts, closeTitle, onClose) {
  const box = el('div', { class: cls, role: 'status' }, ...parts);
  const x = el('button', { type: 'button', class: 'x', title: closeTitle, text: '✕' });
  x.addEventListener('click', () => {
    box.remove();
    onClose?.();
  });
  box.append(x);
  let holder = document.querySelector('.banners');
  if (!holder) {
    holder = el('div', { class: 'banners' });
    document.body.append(holder);
  }
  holder.append(box);
  return box;
}

export function showAudioBanner(why, origin) {
  return banner('banner audio', [el('span', { class: 'msg', text: audioText(why, origin) })], 'Hide');
}

export function showSiteBanner() {
  const link = el('a', { href: '/download', target: '_blank', rel: 'noopener', text: 'The desktop app is free too.' });
  return banner('banner info', [el('span', { class: 'msg' }, SITE_TEXT, link)], 'Got it', () => {
    try {
      localStorage.setItem(SITE_KEY, '1');
    } catch {
      // Then it shows again on the next visit.
    }
  });
}

export function siteDismissed() {
  try {
    return localStorage.getItem(SITE_KEY) === '1';
  } catch {
    return false;
  }
}
