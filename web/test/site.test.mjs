// The website of a build that carries one (the server linked with the
// fixture site tree): the landing page's links clicked through to the
// download page and to the client at /studio, which starts with its modules
// from /v/<version>/ and draws the arrangement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clientReady, launchBrowser } from '../tools/browser.mjs';
import { serverBin, startServer, tempDir } from '../tools/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../../build/web-shots');
const siteBin = process.env.MARBULON_SITE_SERVER_BIN ?? path.join(path.dirname(serverBin), 'marbulon-server-site');

let dir;
let srv;
let browser;

before(async () => {
  dir = await tempDir();
  const dl = path.join(dir, 'dl');
  await fs.mkdir(dl, { recursive: true });
  await fs.writeFile(path.join(dl, 'Marbulon.dmg'), 'dmg');
  await fs.writeFile(path.join(dl, 'Marbulon-Setup.exe'), 'exe');
  await fs.writeFile(path.join(dl, 'manifest.json'), JSON.stringify({
    version: '1.2.0',
    date: '2026-03-05',
    files: [
      { os: 'mac', arch: 'universal', kind: 'dmg', file: 'Marbulon.dmg', size: 48_200_000, sha256: 'a'.repeat(64) },
      { os: 'windows', arch: 'x64', kind: 'portable', file: 'Marbulon.zip', size: 51_000_000, sha256: 'b'.repeat(64) },
      { os: 'windows', arch: 'x64', kind: 'installer', file: 'Marbulon-Setup.exe', size: 50_500_000, sha256: 'c'.repeat(64) },
      { os: 'linux', arch: 'x64', kind: 'appimage', url: 'https://example.com/Marbulon.AppImage', size: 60_000_000, sha256: '<img src=x onerror=alert(1)>' },
    ],
  }));
  srv = await startServer({ bin: siteBin, args: ['-site', '-downloads', dl, '-fixture', path.join(dir, 'song')] });
  browser = await launchBrowser();
  await fs.mkdir(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await srv?.stop();
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

for (const dpr of [1, 2]) {
  test(`landing page → download page → studio at dpr ${dpr}`, async () => {
    const page = await browser.browser.newPage({ viewport: { width: 1280, height: 760 }, deviceScaleFactor: dpr });
    const errors = [];
    const requests = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('request', (r) => requests.push(new URL(r.url()).pathname));
    page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });

    await page.goto(srv.url);
    assert.equal(await page.textContent('.version'), 'Version 1.2.0');
    // The site's style sheet applies: the page's dark background.
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(22, 24, 29)');
    await page.screenshot({ path: path.join(shots, `site-landing-dpr${dpr}.png`) });

    await page.click('a.button[href="/download"]');
    await page.waitForURL(/\/download$/);
    assert.equal(await page.textContent('.date'), 'Released March 5, 2026');
    const offered = await page.$$eval('.platform', (ps) => ps.map((p) => ({
      name: p.querySelector('h2').textContent,
      files: [...p.querySelectorAll('li')].map((li) => [li.querySelector('a').textContent, li.querySelector('a').getAttribute('href'), li.querySelector('.size').textContent]),
    })));
    assert.deepEqual(offered, [
      { name: 'macOS', files: [['Download .dmg (Apple silicon and Intel)', '/downloads/Marbulon.dmg', '48 MB']] },
      // Marbulon.zip is not in the folder: not offered.
      { name: 'Windows', files: [['Download installer (64-bit)', '/downloads/Marbulon-Setup.exe', '50 MB']] },
      { name: 'Linux', files: [['Download (64-bit)', 'https://example.com/Marbulon.AppImage', '60 MB']] },
    ]);
    // A manifest's markup is text on the page.
    assert.equal(await page.$('img'), null);
    assert.equal(await page.textContent('.platform:last-child .sha'), '<img src=x onerror=alert(1)>');
    await page.screenshot({ path: path.join(shots, `site-download-dpr${dpr}.png`), fullPage: true });

    // A click on an installer's link downloads it.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('a[href="/downloads/Marbulon.dmg"]')]);
    assert.equal(download.suggestedFilename(), 'Marbulon.dmg');
    assert.equal(await fs.readFile(await download.path(), 'utf8'), 'dmg');

    requests.length = 0;
    await page.click('nav a[href="/studio"]');
    await page.waitForURL(/\/studio$/);
    await clientReady(page);
    // Every file of the client comes from its versioned folder.
    const files = requests.filter((p) => !p.startsWith('/api/') && p !== '/studio' && p !== '/ws');
    assert.ok(files.length > 5, files.join(' '));
    const version = /^\/v\/([0-9a-f]{12})\//.exec(files[0])?.[1];
    assert.ok(version, files[0]);
    assert.deepEqual(files.filter((p) => !p.startsWith(`/v/${version}/`)), []);
    // The arrangement of the demo song is drawn: its canvas holds more than
    // one colour.
    await page.waitForFunction(() => globalThis.__marbulon.arrange && !globalThis.__marbulon.arrange.dirty, null, { timeout: 10000 });
    const colours = await page.evaluate(() => {
      const c = globalThis.__marbulon.arrange.main.ctx;
      const d = c.getImageData(0, 0, c.canvas.width, c.canvas.height).data;
      const seen = new Set();
      for (let i = 0; i < d.length; i += 4 * 97) seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
      return seen.size;
    });
    assert.ok(colours > 8, `only ${colours} colours drawn`);
    const tracks = await page.evaluate(() => globalThis.__marbulon.store.tracks.length);
    assert.ok(tracks > 0);
    await page.screenshot({ path: path.join(shots, `site-studio-dpr${dpr}.png`) });
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('GET /api/config reports the website', async () => {
  const res = await fetch(new URL('/api/config', srv.url));
  assert.equal((await res.json()).site, true);
});
