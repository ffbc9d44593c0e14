// The tab's hold on its project: which workspace its requests go to and the
// request path that carries that choice. A folder-mode server has one
// default workspace, so the tab has none of its own there.
import { WS_HEADER } from './api.js';

export class Session {
  constructor() {
    this.workspace = '';
    this.state = 'saved';
    this.onState = null;
    this.onReopen = null;
    this.tabKey = 'local';
    this.rawFetch = globalThis.fetch.bind(globalThis);
    this._reopening = null;
  }

  // Wraps the page's fetch so that every module's /api/ call goes to this
  // tab's workspace and survives one expiry of it.
  install() {
    const raw = this.rawFetch;
    const self = this;
    globalThis.fetch = async function (input, init = {}) {
      const url = new URL(typeof input === 'string' ? input : input.url, location.href);
      const own = self.workspace && url.origin === location.origin && url.pathname.startsWith('/api/') &&
        !url.pathname.startsWith('/api/workspaces');
      if (!own) return raw(input, init);
      const send = () => {
        const headers = new Headers(init.headers || (typeof input === 'string' ? undefined : input.headers));
        headers.set(WS_HEADER, self.workspace);
        return raw(input, { ...init, headers });
      };
      const res = await send();
      if (res.status !== 410 || !self.canReopen()) return res;
      await self.reopen();
      return send();
    };
  }

  canReopen() {
    return false;
  }

  async reopen() {
    throw new Error('this project cannot be reopened here');
  }

  async start() {
    this.setState('saved');
  }

  wsURL() {
    const base = (location.protocol === 'https:' ? 'wss' : 'ws') + '://' + location.host + '/ws';
    return this.workspace ? base + '?ws=' + encodeURIComponent(this.workspace) : base;
  }

  setState(state, detail = '') {
    this.state = state;
    this.onState?.(state, detail);
  }

  save() {}
}
