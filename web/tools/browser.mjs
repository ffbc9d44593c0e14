// Shared frame of the browser tests: a static file server on a loopback port
// and Debian's Chromium driven headless through playwright-core.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
};

export async function serveFolder(root) {
  const base = path.resolve(root);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(base, rel);
    if (file !== base && !file.startsWith(base + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

// args: extra command-line switches (the benchmarks pick the tier); gpu:
// leave Chromium its GPU process (here SwiftShader, itself software).
export async function launchBrowser({ args = [], gpu = false } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.MARBULON_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // playwright gives each launch a fresh, empty profile folder of its own.
    args: [
      '--headless', '--no-sandbox', ...(gpu ? [] : ['--disable-gpu']), '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      ...args,
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

// Resolves once the client has started: its first project is drawn and its
// controls answer.
export function clientReady(page) {
  return page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
}

// Runs fn(arg) in the page, which reloads it, and returns once the new
// document is ready. The old one is marked first: its own late "load" event
// or its ready body would otherwise pass for the new document's.
export async function reloadedBy(page, fn, arg) {
  await page.evaluate(() => (globalThis.__oldDocument = true));
  await page.evaluate(fn, arg).catch((e) => {
    if (!/context was destroyed|navigat|Target closed/i.test(e.message)) throw e;
  });
  await page.waitForFunction(() => !globalThis.__oldDocument && document.body?.dataset.ready === '1', null, { timeout: 30000 });
}

// Opens the client at `url` in a new page of `on`, a browser context (whose
// pages share storage) or the browser (each page in a context of its own,
// sized by `viewport` and `dpr`). `setup(page)` runs before the page loads.
// The page's uncaught errors collect in page.errors, its console lines in
// page.logs.
export async function openClient(on, url, { viewport = { width: 1400, height: 800 }, dpr = 1, setup } = {}) {
  const page = on.newContext ? await on.newPage({ viewport, deviceScaleFactor: dpr }) : await on.newPage();
  page.errors = [];
  page.logs = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => page.logs.push(m.text()));
  if (setup) await setup(page);
  await page.goto(url);
  await clientReady(page);
  return page;
}

// The page's debug object carries only what the page publishes; a test that
// drives a view it leaves out (the device panel) reads it from the page's
// own instance of app/views.js, as `__marbulon.<name>`.
export function exposeView(page, name) {
  return page.evaluate(async (name) => {
    const href = document.querySelector('link[rel="modulepreload"][href$="/app/views.js"]').href;
    const { views } = await import(href);
    Object.defineProperty(globalThis.__marbulon, name, { get: () => views[name], configurable: true });
  }, name);
}
