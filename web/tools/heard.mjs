// What the recording tests wait on in the page: the song second heard now,
// playback past a song second, and a toast.
export const heardNow = (page) => page.evaluate(() => globalThis.__marbulon.engine.songSecAt(performance.now()));

export const untilHeard = (page, sec, timeout = 20000) =>
  page.waitForFunction((s) => {
    const e = globalThis.__marbulon.engine;
    return e.last.playing && e.songSecAt(performance.now()) >= s;
  }, sec, { timeout });

export const toastText = (page, re) =>
  page.waitForFunction((src) => [...document.querySelectorAll('.toast')].some((t) => new RegExp(src).test(t.textContent)), re.source, { timeout: 15000 });
