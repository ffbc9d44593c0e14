// What most browser tests stand on: a temporary folder, a real server on
// a loopback port and a headless Chromium, taken down together whatever
// happens, a failed seeding included.
//
//   const rig = await openRig({ args: (dir) => ['-dir', path.join(dir, 'song')], seed: async (url, dir) => … });
//   … rig.url, rig.dir, rig.browser, rig.srv …
//   await rig.close();
import fs from 'node:fs/promises';
import { launchBrowser } from './browser.mjs';
import { startServer, tempDir } from './server.mjs';

// args: the server's flags, or a function of the temporary folder giving
// them (default: a folder project in <dir>/song); seed(url, dir): runs
// before the browser starts; browser: launchBrowser's options, or false
// for none; server: startServer's other options.
export async function openRig({ args, seed, browser = {}, server = {} } = {}) {
  const rig = { dir: '', srv: null, browser: null, url: '' };
  rig.close = async () => {
    await rig.browser?.close().catch(() => {});
    await rig.srv?.stop().catch(() => {});
    if (rig.dir) await fs.rm(rig.dir, { recursive: true, force: true });
  };
  try {
    rig.dir = await tempDir();
    const flags = typeof args === 'function' ? args(rig.dir) : (args ?? ['-dir', rig.dir + '/song']);
    rig.srv = await startServer({ ...server, args: flags });
    rig.url = rig.srv.url;
    if (seed) await seed(rig.url, rig.dir);
    if (browser !== false) rig.browser = await launchBrowser(browser);
    return rig;
  } catch (e) {
    await rig.close();
    throw e;
  }
}
