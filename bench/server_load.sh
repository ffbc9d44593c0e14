#!/usr/bin/env bash
# Load figures for marbulon-server against a 12-track, 10,000-note project:
#  1. GET /api/project requests per second, beside nginx serving the same
#     bytes as a static file;
#  2. GET /api/schedule (the whole song, swing and humanize baked in) beside
#     GET /api/project requests per second;
#  3. POST /api/commands latency (p50/p99) in folder mode, once on the disk
#     and once on tmpfs: the difference is the share of the flushes.
# Usage: bench/server_load.sh [path/to/marbulon-server]
# wrk and nginx are installed on demand (they are not needed by make test).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
server="${1:-$here/build/release/cmd/server/marbulon-server}"
[ -x "$server" ] || { echo "server_load: no $server (make build first)" >&2; exit 1; }
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ "${#need[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
DUR="${DUR:-10s}"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

make_project() {  # folder
  mkdir -p "$1"
  python3 - "$1/project.json" <<'PY'
import json, sys
tracks = []
notes_left = 10000
for t in range(12):
    n = notes_left // (12 - t); notes_left -= n
    clips = []
    per_clip = 50
    for c in range((n + per_clip - 1) // per_clip):
        k = min(per_clip, n - c * per_clip)
        start = c * 3840 * 4
        clips.append({"id": f"c{t}-{c}", "start": start, "len": 3840 * 4, "origin": "human",
                      "notes": [{"tick": i * 240, "dur": 240, "pitch": 36 + (t * 5 + i) % 48, "vel": 90} for i in range(k)]})
    track = {"id": f"t{t}", "name": f"Track {t + 1}", "role": "keys",
             "instrument": {"bank": "gm", "program": t * 8 % 128}, "mix": {"volume": 0.8, "pan": 0},
             "clips": clips}
    if t % 2 == 0:  # the schedule bakes swing and humanize into these
        track["feel"] = {"swing": 0.5, "swingGrid": 480, "humanize": 0.3}
    tracks.append(track)
p = {"schema": 1, "rev": 0, "name": "Load",
     "tempoMap": [{"tick": 0, "bpm": 100, "ramp": True}, {"tick": 3840 * 16, "bpm": 132}],
     "meterMap": [{"tick": 0, "num": 4, "den": 4}, {"tick": 3840 * 32, "num": 6, "den": 8}],
     "keys": [{"tick": 0, "tonic": "D", "mode": "minor", "source": "user"},
              {"tick": 3840 * 24, "tonic": "F", "mode": "major", "source": "user"}],
     "tracks": tracks}
json.dump(p, open(sys.argv[1], "w"), indent=2)
PY
}

start_server() {  # folder → sets $url (no subshell: the exit trap must stay ours)
  local log="$work/server.$RANDOM.log"
  "$server" -dir "$1" -addr 127.0.0.1:0 -no-chat 2>"$log" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q "Marbulon on" "$log"; then url="$(grep -o 'http://[^ ]*' "$log" | head -1)"; return; fi
    sleep 0.1
  done
  cat "$log" >&2; exit 1
}

make_project "$work/disk/Load"
start_server "$work/disk/Load"
curl -s "$url/api/project" -o "$work/project.bin"
echo "project reply: $(wc -c <"$work/project.bin") bytes"

mkdir -p "$work/nginx/logs" "$work/www/api"
cp "$work/project.bin" "$work/www/api/project"
# mktemp -d makes a 0700 folder; nginx's workers (nobody when run as root)
# must be able to walk to the file or every answer is a 403 page.
chmod 755 "$work" "$work/www" "$work/www/api"
chmod 644 "$work/www/api/project"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { application/json json; }
  default_type application/json;
  server { listen 127.0.0.1:18089; root $work/www; }
}
CONF
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx"
trap '"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" -s stop 2>/dev/null || true; cleanup' EXIT
sleep 0.3
# Count only what serves the real reply: status 200 and the same bytes.
check_get() {  # url label
  local code
  code=$(curl -s -o "$work/check.bin" -w '%{http_code}' "$1")
  if [ "$code" != 200 ] || ! cmp -s "$work/check.bin" "$work/project.bin"; then
    echo "server_load: $2 answered $code, not the project's bytes" >&2; exit 1
  fi
}
check_get "$url/api/project" marbulon-server
check_get "http://127.0.0.1:18089/api/project" nginx
# wrk counts error answers as requests; refuse a figure that holds any.
rps() {
  local out; out=$(cat)
  if grep -q "Non-2xx" <<<"$out"; then echo "server_load: error answers during the run:" >&2; echo "$out" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

ours=$(wrk -t2 -c16 -d"$DUR" "$url/api/project" | rps)
theirs=$(wrk -t2 -c16 -d"$DUR" "http://127.0.0.1:18089/api/project" | rps)
echo "GET /api/project: marbulon-server $ours req/s, nginx (1 worker, same bytes) $theirs req/s"
sched=$(wrk -t2 -c16 -d"$DUR" "$url/api/schedule" | rps)
echo "GET /api/schedule (whole song): $sched req/s beside GET /api/project $ours req/s"

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, "/api/commands", nil,
    '{"baseRev":-1,"type":"ApplySnapshot","cmd":{"snapshot":{"name":"Load ' .. n .. '"},"kind":"restore"}}')
end
LUA
post() {  # url label
  wrk -t1 -c1 -d"$DUR" --latency -s "$work/post.lua" "$1/api/commands" >"$work/post.out"
  local p50 p99 r
  p50=$(awk '$1=="50%" {print $2}' "$work/post.out")
  p99=$(awk '$1=="99%" {print $2}' "$work/post.out")
  r=$(rps <"$work/post.out")
  echo "POST /api/commands ($2): p50 $p50, p99 $p99, $r req/s"
}
post "$url" "folder on disk"
if [ -d /dev/shm ]; then
  shm="$(mktemp -d /dev/shm/marbulon-bench.XXXX)"
  make_project "$shm/Load"
  start_server "$shm/Load"
  post "$url" "folder on tmpfs, flushes nearly free"
  rm -rf "$shm"
fi
