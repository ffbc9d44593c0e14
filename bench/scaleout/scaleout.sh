#!/usr/bin/env bash
# Two marbulon-servers and one nginx on loopback ports, in a folder of their
# own. Clients, each from its own loopback source address, open workspaces
# through nginx and show that they land on both servers, that every later
# request and socket of a workspace reaches its server, and that stopping
# one server moves only its clients.
#   scaleout.sh SERVER            the check (run by CTest)
#   scaleout.sh SERVER --bench    workspace opens per second, one server
#                                 beside two behind nginx
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
server="${1:?usage: scaleout.sh path/to/marbulon-server [--bench]}"
mode="${2:-check}"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$NGINX" ] || { echo "scaleout: nginx is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

prefix="$(mktemp -d /tmp/marbulon-scaleout.XXXXXX)"
# nginx workers drop to an unprivileged user and must reach their temp folders.
chmod 755 "$prefix"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$prefix"
}
trap cleanup EXIT INT TERM

read -r PORT_A PORT_B PORT_N <<<"$(python3 -c '
import socket
ss = [socket.socket() for _ in range(3)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')"

start_server() {  # port name
  mkdir -p "$prefix/$2"
  "$server" -addr "127.0.0.1:$1" -workspaces "$prefix/$2/scratch" -no-chat >"$prefix/$2.log" 2>&1 &
  pids+=($!)
  eval "PID_$2=$!"
}
start_server "$PORT_A" a
start_server "$PORT_B" b
mkdir -p "$prefix/nginx"
sed -e "s|@PREFIX@|$prefix/nginx|g" -e "s|@PORT_A@|$PORT_A|g" -e "s|@PORT_B@|$PORT_B|g" -e "s|@PORT_N@|$PORT_N|g" \
  "$here/nginx.conf.in" >"$prefix/nginx/nginx.conf"
"$NGINX" -p "$prefix/nginx" -c "$prefix/nginx/nginx.conf" -g "daemon off;" 2>"$prefix/nginx/stderr" &
pids+=($!)

python3 "$here/clients.py" "$mode" "$PORT_A" "$PORT_B" "$PORT_N" "$PID_a" || {
  status=$?
  echo "--- server a"; tail -20 "$prefix/a.log"; echo "--- server b"; tail -20 "$prefix/b.log"
  echo "--- nginx"; cat "$prefix/nginx/error.log" "$prefix/nginx/stderr" 2>/dev/null | tail -20
  exit $status
}
