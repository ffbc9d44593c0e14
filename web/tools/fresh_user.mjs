// Loaded before every test file (node --import): the file runs as a user's
// first program would, with a HOME and a TMPDIR of its own, both empty, and
// no XDG_* variables, so that what one file (or an earlier run) left there,
// a browser profile or a sound server's runtime link, cannot decide whether
// another passes. Removed when the file passes; kept, with its path printed,
// when it fails.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// The runner loads this too and its test files inherit its environment:
// every folder is made beside the first one, never inside another's.
process.env.MARBULON_FRESH_USER_ROOT ||= os.tmpdir();
const root = fs.mkdtempSync(path.join(process.env.MARBULON_FRESH_USER_ROOT, 'marbulon-user.'));
for (const d of ['home', 'tmp']) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
for (const k of Object.keys(process.env)) if (k.startsWith('XDG_')) delete process.env[k];
process.env.HOME = path.join(root, 'home');
process.env.TMPDIR = path.join(root, 'tmp');

process.on('exit', (code) => {
  if (code === 0) fs.rmSync(root, { recursive: true, force: true });
  else process.stderr.write(`fresh-user: exit status ${code}; HOME and TMPDIR kept in ${root}\n`);
});
