// The page's entry: starts every part in a fixed order, opens the project,
// connects the event socket and fits the song into view.
import { session, store, engine, refresh, status, fail, shared, cmd, settings } from './ctx.js';
import * as viewsMod from './views.js';
import * as keyboard from './keyboard.js';
import * as recording from './recording.js';
import * as instruments from './instruments.js';
import { connectEvents, generators, chatState } from '../lib/api.js';
import { desktop } from '../lib/session.js';
import { toast } from '../views/toast.js';
import { TOP } from '../views/arrange.js';
import { guardUnsaved } from './leaving.js';

const t0 = performance.now();
const query = new URLSearchParams(location.search);

async function start() {
  viewsMod.init();
  recording.init();
  instruments.init();
  keyboard.init();
  try {
    await session.start();
    guardUnsaved({ session, store, pending: cmd.pending });
    if (session.startError) toast(session.startError, 'error', 9000);
    if (session.files && !session.folder) {
      toast('This project isn\'t saved yet: Projects → Save as… keeps it in a folder you choose (then every change is saved there).', 'info', 9000);
    }
    // Which engine plays: ?engine=web keeps it in the page; an address
    // names a native one, else the desktop's or the server's choice.
    const asked = query.get('engine');
    engine.nativeURL = asked !== null ? (asked === 'web' ? '' : asked) : desktop()?.engine || session.cfg.engine || '';
  } catch (e) {
    toast("Couldn't open your project: " + e.message, 'error', 9000);
  }
  connectEvents(
    (msg) => {
      if (!msg || typeof msg.type !== 'string') return;
      if (msg.type === 'changed') refresh();
      else if (msg.type.startsWith('chat.')) {
        viewsMod.views.chat?.onEvent(msg);
        // A check for edits whose "changed" was lost: a turn that changed
        // nothing redraws nothing.
        if (msg.type === 'chat.done') refresh({ ifNewer: true });
      }
    },
    (up) => {
      if (up) {
        status('');
        refresh();
      } else {
        status('reconnecting…');
        session.check();
      }
    },
    () => session.wsURL(),
  );
  session.onReopen = refresh;
  await refresh();
  if (!store.project) return;
  document.title = 'Marbulon';
  session.syncTab(store.project.name);
  let tabBar = null;
  store.addEventListener('project', () => {
    session.syncTab(store.project.name);
    tabBar?.redraw();
  });
  if (session.tabs().open.length > 1) {
    import('../views/tabs.js').then((m) => {
      tabBar = m.mount({ session, store, projects: viewsMod.openProjects });
    }).catch((e) => console.log('tabs:', e.message));
  }
  viewsMod.layout();
  try {
    const l = JSON.parse(localStorage.getItem('marbulon.loop.' + store.project.name) || 'null');
    if (l && typeof l.start === 'number' && l.end > l.start) store.setView({ loop: { start: l.start, end: l.end } });
  } catch {
    // A loop that cannot be read is no loop.
  }
  const key = 'marbulon.view.' + session.tabKey;
  let saved = null;
  try {
    saved = JSON.parse(sessionStorage.getItem(key) || 'null');
  } catch {
    saved = null;
  }
  if (saved && saved.pxPerTick > 0) store.setView({ pxPerTick: saved.pxPerTick, scrollTick: saved.scrollTick || 0, scrollY: saved.scrollY || 0 });
  else viewsMod.fitView();
  if (saved && typeof saved.trackView === 'string' && saved.trackView) viewsMod.openTrack(saved.trackView);
  addEventListener('pagehide', () => {
    const { pxPerTick, scrollTick, scrollY, trackView } = store.ui;
    try {
      sessionStorage.setItem(key, JSON.stringify({ pxPerTick, scrollTick, scrollY, trackView }));
    } catch {
      // A view that is not kept opens fitted next time.
    }
  });
  // Menus offer the part generators by family; without the list they
  // offer none.
  generators().then((list) => {
    shared.generators = Array.isArray(list) ? list : [];
  }).catch(() => {});
  // Lanes of effect parameters are described from the list: drawn again
  // when they show.
  engine.loadCatalog().then(() => {
    viewsMod.views.browser?.build();
    if (store.ui.autoMode) store.emit('view', { layout: true });
  })
    .catch((e) => toast("Couldn't load the effects and instruments list: " + e.message, 'error', 9000));
  engine.loadCatalog().then(() => viewsMod.views.devices?.render(true), () => {});
  // The context is made now so the first sound does not wait for the
  // worklet; it stays suspended until a gesture.
  const prepared = engine.ensureContext().catch(() => {});
  viewsMod.audioBanner();
  // Whether a native engine plays is known once it answered (or failed).
  if (engine.nativeURL) prepared.then(() => viewsMod.siteBanner(session.cfg));
  else viewsMod.siteBanner(session.cfg);
  // The producer's state: its spend and staged chord options, or why it
  // is off.
  const chatOff = () => viewsMod.views.chat.setEnabled(false, 'Chat disabled: start the server with an Anthropic key (or -provider openai)');
  chatState().then((st) => (st && st.enabled ? viewsMod.views.chat.setState(st) : chatOff())).catch(chatOff);
  // The keyboard's transport buttons, then its inputs: the line tells what
  // was found (access may take a while).
  await recording.loadButtons().catch((e) => console.log('midi buttons:', e.message));
  recording.startMIDI(status).catch((e) => console.log('midi:', e.message));
  if (query.has('perf')) viewsMod.views.perf.toggle();
  // Hints, a little after start-up settles, except in a browser under
  // remote control (tests start them themselves).
  const automated = navigator.webdriver || /Headless/.test(navigator.userAgent);
  if (!automated) setTimeout(() => import('../views/hints.js').then((h) => h.start(store)).catch(() => {}), 2000);
  const v = viewsMod.views;
  // Views and dialogs are read at access time: some are built on first use.
  globalThis.__marbulon = {
    TOP,
    hints: () => import('../views/hints.js'),
    session,
    get dialogs() { return viewsMod.dialogs; },
    store,
    get arrange() { return v.arrange; },
    get trackView() { return v.trackView ?? null; },
    get mixView() { return v.mixView ?? null; },
    engine,
    perf: v.perf,
    get heads() { return v.heads; },
    openTrack: viewsMod.openTrack,
    closeTrack: viewsMod.closeTrack,
    arm: viewsMod.arm,
    get recorder() { return recording.recorder; },
    settings,
  };
  document.body.dataset.readyAt = String(Math.round(performance.now() - t0));
  document.body.dataset.ready = '1';
  if (query.has('bench')) {
    const { runBench } = await import('../bench/bench.js');
    const result = await runBench(store, viewsMod.views.arrange);
    globalThis.__bench = result;
    console.log('BENCH ' + JSON.stringify(result));
  }
}

start().catch((e) => fail(String(e && e.message)));
