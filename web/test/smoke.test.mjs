import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveFolder, launchBrowser } from '../tools/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

test('a page served from a local folder runs its script in Chromium', async () => {
  const site = await serveFolder(path.join(here, 'fixtures'));
  const { browser, close } = await launchBrowser();
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(site.url + 'smoke.html');
    assert.equal(await page.title(), 'smoke');
    await page.click('#b');
    assert.equal(await page.textContent('#o'), 'pressed 2');
    assert.deepEqual(errors, []);
    const missing = await page.goto(site.url + 'nope.html');
    assert.equal(missing.status(), 404);
  } finally {
    await close();
    await site.close();
  }
});
