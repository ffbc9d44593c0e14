#!/usr/bin/env bash
# Starts marbulon-server on http://127.0.0.1:8080 with the D minor demo: the
# first run writes it into the run folder, later runs open that folder again
# with whatever was changed since. MARBULON_RUN_DIR serves a project folder
# of your own instead (a new, empty project when it has none).
set -euo pipefail
build="${1:-build/release}"
server="$build/cmd/server/marbulon-server"
if [ ! -x "$server" ]; then
  echo "make run: marbulon-server is not built yet (no $server); nothing to serve" >&2
  exit 1
fi
# The General MIDI font for rendering and the instrument library: Debian's
# (musescore-general-soundfont-small), unless one is given.
export MARBULON_SOUNDFONT="${MARBULON_SOUNDFONT:-/usr/share/sounds/sf3/MuseScore_General_Lite.sf3}"
if [ -n "${MARBULON_RUN_DIR:-}" ]; then
  mkdir -p "$MARBULON_RUN_DIR"
  echo "make run: serving $MARBULON_RUN_DIR on http://127.0.0.1:8080 (Ctrl-C stops)"
  exec "$server" -dir "$MARBULON_RUN_DIR" -addr 127.0.0.1:8080
fi
dir="$HOME/Marbulon/Projects/D Minor Demo"
echo "make run: serving the D minor demo from $dir on http://127.0.0.1:8080 (Ctrl-C stops)"
exec "$server" -fixture "$dir" -addr 127.0.0.1:8080
