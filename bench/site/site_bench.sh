#!/usr/bin/env bash
# The website's routes under load, on a marbulon-server that carries a site
# (the fixture tree, for example):
#   cmake -S . -B build/site -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARBULON_TESTS=OFF \
#         -DMARBULON_SITE_DIR=$PWD/cmd/server/testdata/site
#   ninja -C build/site marbulon-server
#   bench/site/site_bench.sh build/site/cmd/server/marbulon-server
# It starts the server on its own loopback port with -site and a downloads
# folder of its own, stops it by pid, and prints:
# 1. wrk on GET /download (a 12-file manifest, read, checked and rendered on
#    every request) beside GET /site/style.css on the same server (goal: the
#    page at 0.3 or more of the static file's rate);
# 2. one 256 MiB installer through curl beside cat of the same file to
#    /dev/null (both from the page cache);
# 3. the server's resident memory while four clients download that file at
#    once: its growth over the idle server (goal: under 32 MiB).
# Needs wrk and curl (scripts/install-deps.sh installs both). Settings: DUR
# (seconds per wrk run, 10), CONNS (wrk connections, 32), THREADS (wrk
# threads, 2), BIG_MB (the installer's size in MiB, 256).
set -euo pipefail
server="${1:?usage: site_bench.sh path/to/marbulon-server (built with MARBULON_SITE_DIR)}"
DUR="${DUR:-10}"
CONNS="${CONNS:-32}"
THREADS="${THREADS:-2}"
BIG_MB="${BIG_MB:-256}"
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "site_bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

dir="$(mktemp -d "${TMPDIR:-/tmp}/marbulon-site-bench.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

dl="$dir/dl"
mkdir -p "$dl"
# Twelve installers over the three platforms, each present in the folder.
entries=()
i=0
for os in mac mac mac mac windows windows windows windows linux linux linux linux; do
  kinds=(dmg zip installer portable)
  archs=(arm64 x64 universal x64)
  k=${kinds[$((i % 4))]}
  a=${archs[$((i % 4))]}
  f="Marbulon-$os-$a-$i.$k"
  head -c $((1000 + i)) /dev/urandom >"$dl/$f"
  sum="$(sha256sum "$dl/$f" | cut -d' ' -f1)"
  entries+=("{\"os\":\"$os\",\"arch\":\"$a\",\"kind\":\"$k\",\"file\":\"$f\",\"size\":$((48000000 + i * 1000000)),\"sha256\":\"$sum\"}")
  i=$((i + 1))
done
(IFS=,; printf '{"version":"1.2.0","date":"2026-03-05","files":[%s]}\n' "${entries[*]}") >"$dl/manifest.json"
head -c $((BIG_MB * 1024 * 1024)) /dev/urandom >"$dl/big.bin"

"$server" -site -downloads "$dl" -addr 127.0.0.1:0 -no-chat -workspaces "$dir/ws" 2>"$dir/log" &
pid=$!
pids+=("$pid")
addr=""
for _ in $(seq 1 200); do
  addr="$(sed -n 's/.*Marbulon on http:\/\/\([^ ]*\).*/\1/p' "$dir/log" | head -n1)"
  [ -n "$addr" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$addr" ] || { echo "site_bench: the server did not start" >&2; cat "$dir/log" >&2; exit 1; }
base="http://$addr"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/download")" = 200 ] || { echo "site_bench: no /download (a build without a site?)" >&2; exit 1; }
listed="$(curl -s "$base/download" | grep -c '/downloads/Marbulon-' || true)"
echo "server $server on $base; /download lists $listed of 12 files"

rate() {  # path: requests per second
  wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" "$base$1" | awk '/^Requests\/sec/ {print $2}'
}
wrk -t"$THREADS" -c"$CONNS" -d2s "$base/download" >/dev/null  # warm-up
page="$(rate /download)"
css="$(rate /site/style.css)"
echo "wrk ${THREADS} threads, ${CONNS} connections, ${DUR} s each:"
printf '  GET /download        %10.0f req/s\n' "$page"
printf '  GET /site/style.css  %10.0f req/s\n' "$css"
awk -v a="$page" -v b="$css" 'BEGIN { printf "  ratio                %10.2f (goal >= 0.30)\n", a / b }'

now() { date +%s.%N; }
cat "$dl/big.bin" >/dev/null  # into the page cache
t0="$(now)"; cat "$dl/big.bin" >/dev/null; t1="$(now)"
catRate="$(awk -v s="$t0" -v e="$t1" -v m="$BIG_MB" 'BEGIN { printf "%.0f", m / (e - s) }')"
curlRate="$(curl -s -o /dev/null -w '%{speed_download}' "$base/downloads/big.bin" | awk '{printf "%.0f", $1 / 1048576}')"
echo "${BIG_MB} MiB installer:"
echo "  curl GET /downloads/big.bin  $curlRate MiB/s"
echo "  cat to /dev/null             $catRate MiB/s"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
idle="$(rss)"
peak="$idle"
clients=()
for _ in 1 2 3 4; do
  curl -s -o /dev/null "$base/downloads/big.bin" &
  clients+=("$!")
  pids+=("$!")
done
while :; do
  running=0
  for c in "${clients[@]}"; do kill -0 "$c" 2>/dev/null && running=1; done
  r="$(rss)"
  [ "$r" -gt "$peak" ] && peak="$r"
  [ "$running" = 0 ] && break
  sleep 0.02
done
for c in "${clients[@]}"; do wait "$c"; done
echo "four clients downloading it at once:"
echo "  RSS idle $((idle / 1024)) MiB, peak $((peak / 1024)) MiB, growth $(((peak - idle) / 1024)) MiB (goal < 32 MiB)"
