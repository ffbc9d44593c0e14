#!/usr/bin/env bash
# Two marbulon-servers and one nginx on loopback ports, in a folder of their
# own. Clients, each from its own loopback source address, open workspaces
# through nginx and show that they land on both servers, that every later
# request and socket of a workspace reaches its server, and that stopping
# one server moves only its clients.
#   scaleout.sh SERVER            the check (run by CTest)
#   scaleout.sh SERVER --bench    workspace opens per second (wrk), one
#                                 server beside two behind nginx: empty and
#                                 with the 12-track, 10,000-note project and
#                                 200 history lines, below the workspace
#                                 limit (each open closed again) and past
#                                 it (each open evicts one)
# Bench settings: DUR (seconds per run, 5), RUNS (alternating runs, 3; the
# median is shown), CONNS (client connections, 8), PIN=1 to give each
# server its own CPUS_A / CPUS_B cores (0-1 / 2-3), nginx NGINX_CPUS (4)
# and wrk CLIENT_CPUS (5-7), as if each were a machine of its own.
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

pin() {  # cpus: the command line prefix that runs on them (nothing unpinned)
  if [ "${PIN:-0}" = 1 ] && [ "$mode" = --bench ]; then echo "taskset -c $1"; fi
}
start_server() {  # port name cpus
  mkdir -p "$prefix/$2"
  $(pin "$3") "$server" -addr "127.0.0.1:$1" -workspaces "$prefix/$2/scratch" -no-chat >"$prefix/$2.log" 2>&1 &
  pids+=($!)
  eval "PID_$2=$!"
}
start_server "$PORT_A" a "${CPUS_A:-0-1}"
start_server "$PORT_B" b "${CPUS_B:-2-3}"
mkdir -p "$prefix/nginx"
sed -e "s|@PREFIX@|$prefix/nginx|g" -e "s|@PORT_A@|$PORT_A|g" -e "s|@PORT_B@|$PORT_B|g" -e "s|@PORT_N@|$PORT_N|g" \
  "$here/nginx.conf.in" >"$prefix/nginx/nginx.conf"
$(pin "${NGINX_CPUS:-4}") "$NGINX" -p "$prefix/nginx" -c "$prefix/nginx/nginx.conf" -g "daemon off;" 2>"$prefix/nginx/stderr" &
pids+=($!)

failed() {
  status=$?
  echo "--- server a"; tail -20 "$prefix/a.log"; echo "--- server b"; tail -20 "$prefix/b.log"
  echo "--- nginx"; cat "$prefix/nginx/error.log" "$prefix/nginx/stderr" 2>/dev/null | tail -20
  exit $status
}

if [ "$mode" != --bench ]; then
  python3 "$here/clients.py" check "$PORT_A" "$PORT_B" "$PORT_N" "$PID_a" || failed
  exit 0
fi

# --- the benchmark
command -v wrk >/dev/null || { echo "scaleout: wrk is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
cc -O2 -shared -fPIC -o "$prefix/srcaddr.so" "$here/srcaddr.c" -ldl
python3 "$here/clients.py" bodies "$PORT_A" "$PORT_B" "$PORT_N" "$PID_a" "$server" "$prefix" || failed
DUR="${DUR:-5}" RUNS="${RUNS:-3}" CONNS="${CONNS:-8}"
# Opens per second of one wrk run; any answer but 200 and 204 voids it.
opens() {  # port body close seconds
  local out
  out=$(OPEN_BODY="$2" OPEN_CLOSE="$3" LD_PRELOAD="$prefix/srcaddr.so" SRCADDR_COUNT=64 \
    $(pin "${CLIENT_CPUS:-5-7}") wrk -t"$CONNS" -c"$CONNS" -d"$4s" --timeout 30s -s "$here/open.lua" "http://127.0.0.1:$1")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "scaleout: error answers during the run:" >&2; echo "$out" >&2; exit 1
  fi
  awk -v pairs="$3" '/Requests\/sec/ {printf "%.1f", pairs == 1 ? $2 / 2 : $2}' <<<"$out"
}
median() { tr ' ' '\n' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), pinned: ${PIN:-0}, wrk: $CONNS connections from 64 source addresses, $RUNS runs of ${DUR}s, medians"
for body in empty heavy; do
  for close in 1 0; do
    # Past the limit: fill both servers' 64 workspaces first.
    [ "$close" = 0 ] && { opens "$PORT_N" "$prefix/$body.json" 0 2 >/dev/null; opens "$PORT_A" "$prefix/$body.json" 0 2 >/dev/null; }
    one=() two=()
    for _ in $(seq "$RUNS"); do
      one+=("$(opens "$PORT_A" "$prefix/$body.json" "$close" "$DUR")")
      two+=("$(opens "$PORT_N" "$prefix/$body.json" "$close" "$DUR")")
    done
    m1=$(echo "${one[*]}" | median) m2=$(echo "${two[*]}" | median)
    printf "%-34s %-14s one server %8s opens/s   two behind nginx %8s opens/s   ratio %s   (runs: %s | %s)\n" \
      "$([ "$body" = empty ] && echo "empty" || echo "project + 200 history lines")" \
      "$([ "$close" = 1 ] && echo "below limit" || echo "evicting")" "$m1" "$m2" \
      "$(awk -v a="$m1" -v b="$m2" 'BEGIN {printf "%.2f", (a > 0 ? b / a : 0)}')" "${one[*]}" "${two[*]}"
  done
done
