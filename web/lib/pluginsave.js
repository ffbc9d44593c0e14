// Saving what plug-in windows change: the newest state of each plug-in
// (by key: "inst:" + track id for a hosted instrument, else the device id)
// is kept, and one loop sends them one at a time, each awaited, so at most
// one save is in flight and a plug-in changed ten times during a save is
// saved once more, with its last state.
export function pluginSaver(send) {
  const latest = new Map();
  let running = null;

  async function loop() {
    try {
      while (latest.size) {
        const [key, state] = latest.entries().next().value;
        latest.delete(key);
        const body = key.startsWith('inst:') ? { trackId: key.slice(5), state } : { deviceId: key, state };
        try {
          await send(body);
        } catch {
          // The command path has shown the failure; the next states go on.
        }
      }
    } finally {
      running = null;
    }
  }

  const changed = (key, state) => {
    latest.set(key, state);
    running ??= loop();
    return running;
  };
  changed.idle = () => running || Promise.resolve();
  return changed;
}
