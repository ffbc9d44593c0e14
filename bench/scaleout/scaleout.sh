#!/usr/bin/env bash
# Two marbulon-servers and one nginx on loopback ports, in a folder of their
# own. Clients, each from its own loopback source address, open workspaces
# through nginx and show that they land on both servers, that every later
# request and socket of a workspace reaches its server, and that stopping
# one server moves only its clients.
#   scaleout.sh SERVER            the check (run by CTest)
#   scaleout.sh SERVER --bench    workspace opens per second (wrk): one
#                                 server (direct, and through nginx with it
#                                 as the only upstream) beside two behind
#                                 nginx, and beside two reached directly at
#                                 once (the proxy's share); empty and with
#                                 the 12-track, 10,000-note project and 200
#                                 history lines, below the workspace limit
#                                 (each open closed again) and past it (each
#                                 open evicts one); with the CPU seconds the
#                                 servers, nginx and wrk spent per 1,000.
# Bench settings: DUR (seconds per run, 5), RUNS (alternating runs, 3; the
# median is shown), CONNS (client connections, 64: one per source address,
# so nginx's hash splits them about evenly), BODIES ("empty heavy"),
# SCRATCH_DIR (where the servers' scratch folders go: the prefix in /tmp),
# PIN=1 to give each server its own CPUS_A / CPUS_B cores (0-1 / 2-3),
# nginx NGINX_CPUS (4; one worker per core) and wrk CLIENT_CPUS (5-7), as
# if each were a machine of its own.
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
scratch=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$prefix" "${scratch:-}"
}
trap cleanup EXIT INT TERM

read -r PORT_A PORT_B PORT_N PORT_1 <<<"$(python3 -c '
import socket
ss = [socket.socket() for _ in range(4)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')"

pin() {  # cpus: the command line prefix that runs on them (nothing unpinned)
  if [ "${PIN:-0}" = 1 ] && [ "$mode" = --bench ]; then echo "taskset -c $1"; fi
}
# The servers' scratch folders: in the prefix, or under SCRATCH_DIR (the
# benchmark's choice of file system).
if [ -n "${SCRATCH_DIR:-}" ]; then scratch="$(mktemp -d "$SCRATCH_DIR/marbulon-scaleout.XXXXXX")"; fi
start_server() {  # port name cpus
  mkdir -p "$prefix/$2"
  $(pin "$3") "$server" -addr "127.0.0.1:$1" -workspaces "${scratch:-$prefix}/$2/scratch" -no-chat >"$prefix/$2.log" 2>&1 &
  pids+=($!)
  eval "PID_$2=$!"
}
start_server "$PORT_A" a "${CPUS_A:-0-1}"
start_server "$PORT_B" b "${CPUS_B:-2-3}"
mkdir -p "$prefix/nginx"
# One nginx worker per core it is given (two unpinned).
workers=2
[ "${PIN:-0}" = 1 ] && [ "$mode" = --bench ] && workers=$(taskset -c "${NGINX_CPUS:-4}" nproc)
sed -e "s|@PREFIX@|$prefix/nginx|g" -e "s|@PORT_A@|$PORT_A|g" -e "s|@PORT_B@|$PORT_B|g" -e "s|@PORT_N@|$PORT_N|g" \
  -e "s|@PORT_1@|$PORT_1|g" -e "s|@WORKERS@|$workers|g" "$here/nginx.conf.in" >"$prefix/nginx/nginx.conf"
$(pin "${NGINX_CPUS:-4}") "$NGINX" -p "$prefix/nginx" -c "$prefix/nginx/nginx.conf" -g "daemon off;" 2>"$prefix/nginx/stderr" &
pids+=($!)
PID_nginx=$!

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
DUR="${DUR:-5}" RUNS="${RUNS:-3}" CONNS="${CONNS:-64}"
tick=$(getconf CLK_TCK)
# CPU seconds used so far by processes and their children (nginx's workers).
cpu() {
  local all=() p
  for p in "$@"; do all+=("$p" $(cat /proc/"$p"/task/*/children 2>/dev/null)); done
  for p in "${all[@]}"; do cut -d' ' -f14,15 /proc/"$p"/stat 2>/dev/null; done |
    awk -v t="$tick" '{s += $1 + $2} END {printf "%.3f", s / t}'
}
# One run: "opens/s server-cpu nginx-cpu wrk-cpu", the CPU seconds per
# 1,000 opens. Given two ports, one wrk for each with half the connections
# at the same time, their rates added; any answer but 200 and 204 voids it.
wrk1() {  # port body close seconds connections
  OPEN_BODY="$2" OPEN_CLOSE="$3" LD_PRELOAD="$prefix/srcaddr.so" SRCADDR_COUNT=64 \
    $(pin "${CLIENT_CPUS:-5-7}") /usr/bin/time -f "wrk-cpu %U %S" \
    wrk -t"$5" -c"$5" -d"$4s" --timeout 30s -s "$here/open.lua" "http://127.0.0.1:$1" 2>&1
}
opens() {  # ports body close seconds
  local out s0 n0 s1 n1 p ports=($1)
  s0=$(cpu "$PID_a" "$PID_b") n0=$(cpu "$PID_nginx")
  out=$(for p in "${ports[@]}"; do wrk1 "$p" "$2" "$3" "$4" $((CONNS / ${#ports[@]})) & done; wait)
  s1=$(cpu "$PID_a" "$PID_b") n1=$(cpu "$PID_nginx")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "scaleout: error answers during the run:" >&2; echo "$out" >&2; exit 1
  fi
  awk -v pairs="$3" -v s="$(awk -v a="$s0" -v b="$s1" 'BEGIN {print b - a}')" \
    -v n="$(awk -v a="$n0" -v b="$n1" 'BEGIN {print b - a}')" -v d="$4" '
    /Requests\/sec/ {r += pairs == 1 ? $2 / 2 : $2}
    /^wrk-cpu/ {w += $2 + $3}
    END {k = r * d / 1000; printf "%.1f %.3f %.3f %.3f", r, s / k, n / k, w / k}' <<<"$out"
}
median() { tr ' ' '\n' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# The medians of one setup's runs, field by field.
medians() {  # "r s n w" ...
  local k out=()
  for k in 1 2 3 4; do out+=("$(printf '%s\n' "$@" | awk -v k="$k" '{print $k}' | tr '\n' ' ' | median)"); done
  echo "${out[*]}"
}
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), pinned: ${PIN:-0}" \
  "(servers ${CPUS_A:-0-1} / ${CPUS_B:-2-3}, nginx ${NGINX_CPUS:-4} with $workers workers, wrk ${CLIENT_CPUS:-5-7})," \
  "wrk: one connection per thread from 64 source addresses, $RUNS alternating runs of ${DUR}s, medians"
echo "one server: direct, and through nginx with server a as its only upstream; CPU: seconds per 1,000 opens"
all_conns=$CONNS
for body in ${BODIES:-empty heavy}; do
  # A project's open is its decoding's CPU time; more clients add only
  # memory (each holds a 19 MB body and its reply).
  CONNS=$([ "$body" = heavy ] && echo $((all_conns < 16 ? all_conns : 16)) || echo "$all_conns")
  for close in 1 0; do
    # Past the limit: fill both servers' 64 workspaces first.
    [ "$close" = 0 ] && { opens "$PORT_A $PORT_B" "$prefix/$body.json" 0 2 >/dev/null; }
    direct=() proxied=() two=() both=()
    for _ in $(seq "$RUNS"); do
      direct+=("$(opens "$PORT_A" "$prefix/$body.json" "$close" "$DUR")")
      proxied+=("$(opens "$PORT_1" "$prefix/$body.json" "$close" "$DUR")")
      two+=("$(opens "$PORT_N" "$prefix/$body.json" "$close" "$DUR")")
      both+=("$(opens "$PORT_A $PORT_B" "$prefix/$body.json" "$close" "$DUR")")
    done
    read -r d ds dn dw <<<"$(medians "${direct[@]}")"
    read -r p ps pn pw <<<"$(medians "${proxied[@]}")"
    read -r t ts tn tw <<<"$(medians "${two[@]}")"
    read -r b bs bn bw <<<"$(medians "${both[@]}")"
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (a > 0 ? b / a : 0)}'; }
    printf "%s, %s, %s connections:\n" "$([ "$body" = empty ] && echo "empty" || echo "project + 200 history lines")" \
      "$([ "$close" = 1 ] && echo "below limit" || echo "evicting")" "$CONNS"
    printf "  %-28s %9s opens/s  CPU server %6s  nginx %6s  wrk %6s\n" \
      "one server, direct" "$d" "$ds" "-" "$dw" \
      "one server, through nginx" "$p" "$ps" "$pn" "$pw" \
      "two servers, through nginx" "$t" "$ts" "$tn" "$tw" \
      "two servers, direct, both" "$b" "$bs" "-" "$bw"
    printf "  ratio two / one: %s against direct, %s against one through nginx; without the proxy %s\n" \
      "$(ratio "$d" "$t")" "$(ratio "$p" "$t")" "$(ratio "$d" "$b")"
  done
done
