#!/usr/bin/env bash
# Starts marbulon-server on http://127.0.0.1:8080 with browser storage: each
# browser keeps its own projects, and a first visit opens the showcase song.
# The server keeps only a scratch folder of its own, emptied at every start.
# MARBULON_RUN_DIR serves a project folder of your own instead (a new, empty
# project when it has none). MARBULON_RUN_ADDR listens elsewhere.
set -euo pipefail
build="${1:-build/release}"
server="$build/cmd/server/marbulon-server"
addr="${MARBULON_RUN_ADDR:-127.0.0.1:8080}"
if [ ! -x "$server" ]; then
  echo "make run: marbulon-server is not built yet (no $server); nothing to serve" >&2
  exit 1
fi
# The General MIDI font for rendering and the instrument library: Debian's
# (musescore-general-soundfont-small), unless one is given.
export MARBULON_SOUNDFONT="${MARBULON_SOUNDFONT:-/usr/share/sounds/sf3/MuseScore_General_Lite.sf3}"
if [ -n "${MARBULON_RUN_DIR:-}" ]; then
  mkdir -p "$MARBULON_RUN_DIR"
  echo "make run: serving $MARBULON_RUN_DIR on http://$addr (Ctrl-C stops)"
  exec "$server" -dir "$MARBULON_RUN_DIR" -addr "$addr"
fi
echo "make run: serving the showcase on http://$addr, projects kept in each browser (Ctrl-C stops)"
exec "$server" -addr "$addr"
