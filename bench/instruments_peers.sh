#!/usr/bin/env bash
# The peer of bench_instruments' dense-wheel read: python3-mido parsing the
# same 16 MiB file. (bench/midi_peers.sh times fluidsynth loading the fonts
# and mido on the 12-track song.)
set -euo pipefail
bench="${1:-build/bench/bench/bench_instruments}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
MARBULON_BENCH_WHEEL_SMF="$tmp/wheel.mid" "$bench" --benchmark_filter=BM_ReadDenseWheel >/dev/null
/usr/bin/python3 - "$tmp/wheel.mid" <<'PY'
import sys, time, mido
t = time.perf_counter()
mido.MidiFile(sys.argv[1])
print(f"mido parse of 16 MiB of wheel data: {(time.perf_counter() - t) * 1000:.0f} ms")
PY
