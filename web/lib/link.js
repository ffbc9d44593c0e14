// The two paths every edit and every snapshot take: the serialised project
// refresh and the command function with its one retry after "stale".

// At most one fetch runs and at most one waits; awaiting the result always
// covers a fetch that started after the call. {ifNewer: true} asks only for
// a snapshot of a revision other than the one shown (a check, not a reset
// of the views); apply learns it when every call the fetch covers asked so.
export function makeRefresh(fetchProject, apply, onError) {
  let chain = Promise.resolve();
  let queued = null;
  let ifNewer = true;
  return function refresh(opts) {
    if (!opts?.ifNewer) ifNewer = false;
    if (queued) return queued;
    const step = chain.then(async () => {
      queued = null;
      const only = ifNewer;
      ifNewer = true;
      try {
        apply(await fetchProject(), { ifNewer: only });
      } catch (e) {
        onError(e);
      }
    });
    queued = step;
    chain = step;
    return step;
  };
}

// Undo and Redo name no change of their own: resent after a refresh they
// would take back a change the user has not seen yet.
const BLIND = new Set(['Undo', 'Redo']);

// Commands go out one after another, in the order they were made: sent side
// by side, a later edit could reach the server first (or win the retry after
// "stale") and be overwritten by the earlier one. `pending()` counts the
// commands not answered yet, which a closing window must treat as changes.
export function makeCmd({ store, command, refresh, fail, status }) {
  let chain = Promise.resolve();
  let pending = 0;
  const cmd = (type, payload) => {
    pending++;
    const run = chain.then(() => send(type, payload));
    chain = run.catch(() => {});
    return run.finally(() => pending--);
  };
  cmd.pending = () => pending;
  return cmd;

  async function send(type, payload) {
    let reply;
    try {
      reply = await command(type, payload, store.rev);
    } catch (e) {
      if (e && e.kind === 'stale') {
        await refresh();
        if (BLIND.has(type)) {
          status?.('The project changed meanwhile: nothing was undone or redone, look again first');
          return null;
        }
        try {
          reply = await command(type, payload, store.rev);
        } catch (again) {
          // Refused twice (as when the workspace was opened anew from an
          // older copy in between): said, so that the edit is not lost
          // unseen.
          fail(`${type}: ${again && again.message}`);
          throw again;
        }
        store.emit('cmd', { type, payload });
        return reply;
      }
      fail(`${type}: ${e && e.message}`);
      throw e;
    }
    store.emit('cmd', { type, payload });
    return reply;
  }
}
