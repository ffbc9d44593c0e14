#!/bin/sh
# `marbulon-engine vst3 list` over a tree of about 10,000 folders holding
# 200 bundles, beside `find ROOT -maxdepth 4 -name '*.vst3'`.
#   bench/vst3_list.sh [path/to/marbulon-engine]
set -eu
engine=${1:-build/bench/engine/marbulon-engine}
root=$(mktemp -d /tmp/marbulon-vst3-tree-XXXXXX)
trap 'rm -rf "$root"' EXIT INT TERM
# 20 x 20 x 25 = 10,000 leaf folders, a bundle in every 50th.
i=0
for a in $(seq 1 20); do
  for b in $(seq 1 20); do
    for c in $(seq 1 25); do
      d="$root/v$a/p$b/s$c"
      mkdir -p "$d"
      i=$((i + 1))
      if [ $((i % 50)) -eq 0 ]; then mkdir "$d/Plug$i.vst3"; fi
    done
  done
done
best() {  # the fastest of five runs, in ms
  b=""
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    t=$(( (t1 - t0) / 1000000 ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}
n=$(MARBULON_VST3_PATH="$root" "$engine" vst3 list | wc -l)
e=$(MARBULON_VST3_PATH="$root" best "$engine" vst3 list)
f=$(best find "$root" -maxdepth 4 -name '*.vst3')
echo "bundles listed: $n"
echo "vst3 list: ${e} ms   find: ${f} ms"
