#!/usr/bin/env bash
# Warm GETs of a tuned take (wrk) from marbulon-server beside nginx serving
# the same bytes as a static file: a 30-second take is uploaded to a folder
# project, one note shifted, the tuned id read from the schedule, the render
# made by the first GET and then served from the tune cache.
#   bench/audio_serve.sh [marbulon-server] [bench_audio]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
server="${1:-$here/build/bench/cmd/server/marbulon-server}"
bench="${2:-$here/build/bench/bench/bench_audio}"
[ -x "$server" ] || { echo "audio_serve: no $server" >&2; exit 1; }
command -v wrk >/dev/null || { echo "audio_serve: needs wrk (apt-get install wrk)" >&2; exit 1; }
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
DUR="${DUR:-10s}"
work="$(mktemp -d)"
pids=()
cleanup() {
  [ -f "$work/nginx/nginx.pid" ] && "$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" -s stop 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" take "$work/take.wav" 30
log="$work/server.log"
"$server" -dir "$work/Takes" -addr 127.0.0.1:0 -no-chat 2>"$log" &
pids+=($!)
url=""
for _ in $(seq 100); do
  if grep -q "Marbulon on" "$log"; then url="$(grep -o 'http://[^ ]*' "$log" | head -1)"; break; fi
  sleep 0.1
done
[ -n "$url" ] || { cat "$log" >&2; exit 1; }

post() { curl -sf -X POST -H 'Content-Type: application/json' --data "$2" "$url$1"; }
post /api/commands '{"baseRev":-1,"type":"AddTrack","cmd":{"id":"vox","name":"Vox","role":"vocal","input":"audio"}}' >/dev/null
clip=$(curl -sf -X POST -H 'Content-Type: audio/wav' --data-binary @"$work/take.wav" "$url/api/audio?trackId=vox" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["clipId"])')
notes=$(curl -sf "$url/api/clips/$clip/pitch" |
  python3 -c 'import json,sys; n=json.load(sys.stdin)["notes"]; n[1]["shift"]=2; print(json.dumps([{k: x[k] for k in ("start","end","pitch","shift") if k in x} for x in n]))')
post /api/commands "{\"baseRev\":-1,\"type\":\"SetTune\",\"cmd\":{\"clipId\":\"$clip\",\"notes\":$notes}}" >/dev/null
id=$(curl -sf "$url/api/schedule" | python3 -c '
import json, sys
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k == "asset" and isinstance(x, str) and x.startswith("tuned~"): print(x); sys.exit(0)
            walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
walk(json.load(sys.stdin))')
[ -n "$id" ] || { echo "audio_serve: no tuned asset in the schedule" >&2; exit 1; }
s=$(date +%s%N); curl -sf "$url/api/assets/$id" -o "$work/tuned.wav"; e=$(date +%s%N)
echo "first GET of $id (renders): $(( (e - s) / 1000000 )) ms, $(wc -c <"$work/tuned.wav") bytes"

mkdir -p "$work/nginx/logs" "$work/www"
cp "$work/tuned.wav" "$work/www/tuned.wav"
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/tuned.wav"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  default_type audio/wav;
  server { listen 127.0.0.1:18091; root $work/www; }
}
CONF
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx"
sleep 0.3
for u in "$url/api/assets/$id" "http://127.0.0.1:18091/tuned.wav"; do
  curl -sf "$u" -o "$work/check.wav" && cmp -s "$work/check.wav" "$work/tuned.wav" ||
    { echo "audio_serve: $u did not answer the render's bytes" >&2; exit 1; }
done
rps() {
  local out; out=$(cat)
  if grep -q "Non-2xx" <<<"$out"; then echo "audio_serve: error answers during the run:" >&2; echo "$out" >&2; exit 1; fi
  awk '/Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2} END {print r " req/s, " t "/s"}' <<<"$out"
}
ours=$(wrk -t2 -c8 -d"$DUR" "$url/api/assets/$id" | rps)
theirs=$(wrk -t2 -c8 -d"$DUR" "http://127.0.0.1:18091/tuned.wav" | rps)
echo "warm GET of the tuned take: marbulon-server $ours; nginx (1 worker, same file) $theirs"
