// Files mode keeps a project that isn't saved yet only in the server's
// memory, so closing the window would lose it. While one with changes is
// open (the shown one, once its revision has moved since this page opened
// it, or any other unsaved tab) the page objects to being unloaded, and the
// desktop window asks before it closes. The page's own reloads (to switch
// tabs or open a folder) name their next tab first and are let through.
// A command the server has taken counts at once, before the page has read
// the project back, and so does one still unanswered (`pending`): the server
// may hold its change already.
export function guardUnsaved({ session, store, pending = () => 0 }) {
  if (!session.files) return;
  let openedRev = store.project ? store.rev : null;
  let acknowledged = false;
  store.addEventListener('project', () => {
    if (openedRev === null) openedRev = store.rev;
  });
  store.addEventListener('cmd', () => (acknowledged = true));
  addEventListener('beforeunload', (e) => {
    const tabs = session.tabs();
    if (tabs.active && tabs.active !== session.key) return;
    const here = session.key.startsWith('w:') && (acknowledged || pending() > 0 || (openedRev !== null && store.rev !== openedRev));
    const others = tabs.open.some((t) => t.k.startsWith('w:') && t.k !== session.key);
    if (!here && !others) return;
    e.preventDefault();
    e.returnValue = '';
  });
}
