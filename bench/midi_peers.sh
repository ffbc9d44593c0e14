#!/usr/bin/env bash
# The peers of bench_midi on the same inputs: python3-mido parsing the
# benchmark's SMF, and fluidsynth loading each font (its run with the font
# less its run without one, its default GM font switched off; full load and
# with dynamic sample loading).
set -euo pipefail
bench="${1:-build/bench/bench/bench_midi}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
MARBULON_BENCH_SMF="$tmp/big.mid" "$bench" --benchmark_filter=BM_Read$ >/dev/null
/usr/bin/python3 - "$tmp/big.mid" <<'PY'
import sys, time, mido
t = time.perf_counter(); n = 5
for _ in range(n): mido.MidiFile(sys.argv[1])
print(f"mido parse: {(time.perf_counter() - t) / n * 1000:.1f} ms")
PY
printf 'quit\n' > "$tmp/cmds"
run() { local s e; s=$(date +%s.%N); fluidsynth -n -i -q -a file -o audio.file.name=/dev/null -o synth.default-soundfont= "$@" -f "$tmp/cmds" </dev/null >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
base=$(run)
for f in /usr/share/sounds/sf2/FluidR3_GM.sf2 /usr/share/sounds/sf2/TimGM6mb.sf2 /usr/share/sounds/sf3/MuseScore_General_Lite.sf3; do
  full=$(run "$f"); lazy=$(run -o synth.dynamic-sample-loading=1 "$f")
  echo "fluidsynth $(basename "$f"): full $(echo "($full - $base) * 1000" | bc) ms, dynamic $(echo "($lazy - $base) * 1000" | bc) ms"
done
