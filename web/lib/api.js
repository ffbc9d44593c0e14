// Every exchange with marbulon-server: one JSON call function, the named
// calls, and the live event socket.

export const WS_HEADER = 'X-Marbulon-Workspace';

export class ApiError extends Error {
  constructor(message, kind, status, currentRev) {
    super(message);
    this.name = 'ApiError';
    this.kind = kind || '';
    this.status = status;
    if (currentRev !== undefined) this.currentRev = currentRev;
  }
}

// Builds the error of a reply that is not 2xx from its (already read) data.
export function replyError(status, data) {
  if (data && typeof data === 'object') return new ApiError(String(data.error ?? ''), data.kind, status, data.currentRev);
  return new ApiError(String(data ?? ''), '', status);
}

export async function call(method, url, body, raw = false, fetcher = globalThis.fetch) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    if (raw) init.body = body;
    else {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
  }
  const res = await fetcher(url, init);
  const type = res.headers.get('content-type') || '';
  let data;
  if (type.includes('json')) {
    const text = await res.text();
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  } else {
    data = await res.text();
  }
  if (!res.ok) throw replyError(res.status, data);
  return data;
}

const q = (o) => new URLSearchParams(Object.entries(o).filter(([, v]) => v !== undefined && v !== '')).toString();

export const getProject = () => call('GET', '/api/project');
export const command = (type, cmd, baseRev) => call('POST', '/api/commands', { type, cmd, baseRev });
export const schedule = (start, end, variant = '') => call('GET', '/api/schedule?' + q({ start, end, variant }));
export const generators = () => call('GET', '/api/generators');
export const copyClips = (body) => call('POST', '/api/clips/copy', body);
export const chatState = () => call('GET', '/api/chat/state');

export function defaultWsURL() {
  return (location.protocol === 'https:' ? 'wss' : 'ws') + '://' + location.host + '/ws';
}

// Keeps one socket open for the page's life, reconnecting with a delay
// that doubles from 250 ms up to 5 s. Nothing is ever sent on it.
export function connectEvents(onMessage, onStatus, url = defaultWsURL, Socket = globalThis.WebSocket) {
  let delay = 250;
  const state = { delay: () => delay, socket: null };
  const open = () => {
    const ws = new Socket(url());
    state.socket = ws;
    ws.onopen = () => {
      delay = 250;
      onStatus(true);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        console.log('bad event', ev.data);
        return;
      }
      onMessage(msg);
    };
    ws.onclose = () => {
      onStatus(false);
      setTimeout(open, delay);
      delay = Math.min(delay * 2, 5000);
    };
  };
  open();
  return state;
}
export const generate = (body) => call('POST', '/api/generate', body);
export const quantize = (body) => call('POST', '/api/quantize', body);
export const importMidi = (data, maps) => call('POST', '/api/import/midi' + (maps ? '?maps=1' : ''), data, true);
// As a Blob: Chromium copies a typed array body on the main thread at a
// few MB per 100 ms, seconds for a long take; a Blob's bytes it streams.
export const uploadAudio = (wav, trackId, startTick, name) =>
  call('POST', '/api/audio?' + q({ trackId, startTick: String(startTick), name }), new Blob([wav]), true);
export const chat = (message, selection) => call('POST', '/api/chat', { message, selection });
export const applyChords = (optionId) => call('POST', '/api/chords/apply', { optionId });
export const record = (body) => call('POST', '/api/record', body);
