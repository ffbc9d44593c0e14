#!/usr/bin/env bash
# Starts marbulon-server on http://127.0.0.1:8080 with a demo project folder.
set -euo pipefail
build="${1:-build/release}"
server="$build/cmd/server/marbulon-server"
if [ ! -x "$server" ]; then
  echo "make run: marbulon-server is not built yet (no $server); nothing to serve" >&2
  exit 1
fi
dir="${MARBULON_RUN_DIR:-$HOME/Marbulon/Projects/Demo}"
mkdir -p "$dir"
echo "make run: serving $dir on http://127.0.0.1:8080 (Ctrl-C stops)"
exec "$server" -dir "$dir" -addr 127.0.0.1:8080
