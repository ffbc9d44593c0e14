// Counting the page's requests for animation frames, for tests that an idle
// page asks for none. countAsks(page) goes in openClient's setup (before
// the page loads); the test's own waits use the uncounted original.

export async function countAsks(page) {
  await page.addInitScript(() => {
    const raw = globalThis.requestAnimationFrame.bind(globalThis);
    globalThis.__asks = 0;
    globalThis.__rawFrame = () => new Promise((r) => raw(r));
    globalThis.requestAnimationFrame = (f) => {
      globalThis.__asks++;
      return raw(f);
    };
  });
}

export const asks = (page) => page.evaluate(() => globalThis.__asks);

// Waits (bounded by tries) for a stretch of `frames` frames in which the
// page asked for none; false when it never came, which is what a view that
// asks for a frame every frame gives.
export function settles(page, frames = 30, tries = 40) {
  return page.evaluate(async ({ frames, tries }) => {
    for (let t = 0; t < tries; t++) {
      const before = globalThis.__asks;
      for (let i = 0; i < frames; i++) await globalThis.__rawFrame();
      if (globalThis.__asks === before) return true;
    }
    return false;
  }, { frames, tries });
}
