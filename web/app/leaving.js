// Files mode keeps a project that isn't saved yet only in the server's
// memory, so closing the window would lose it. While one with changes is
// open (the shown one, once its revision has moved since this page opened
// it, or any other unsaved tab) the page objects to being unloaded, and the
// desktop window asks before it closes. The page's own reloads (to switch
// tabs or open a folder) name their next tab first and are let through.
export function guardUnsaved({ session, store }) {
  if (!session.files) return;
  let openedRev = store.project ? store.rev : null;
  store.addEventListener('project', () => {
    if (openedRev === null) openedRev = store.rev;
  });
  addEventListener('beforeunload', (e) => {
    const tabs = session.tabs();
    if (tabs.active && tabs.active !== session.key) return;
    const here = session.key.startsWith('w:') && openedRev !== null && store.rev !== openedRev;
    const others = tabs.open.some((t) => t.k.startsWith('w:') && t.k !== session.key);
    if (!here && !others) return;
    e.preventDefault();
    e.returnValue = '';
  });
}
