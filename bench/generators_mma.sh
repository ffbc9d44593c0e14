#!/usr/bin/env bash
# Our four part generators beside Debian's mma (an accompaniment generator)
# on the same chord chart, and our key and chord detection on mma's output.
#
#   bench/generators_mma.sh [BUILD_DIR]     (default build/bench; `make bench` builds it)
#
# Speed: one 256-bar chart, mma writing drums, bass, chords and arpeggios
# (groove 8BeatPlus, its groove index built once with mma -G) against our
# four generators, one variant each; mma's start-up is its time on a 1-bar
# chart. Agreement: 24 charts, one per major and minor key, mma's RndSeed
# fixed, its non-drum tracks read with python3-mido; for each we print the
# detected key and the share of bar downbeats whose detected chord has the
# chart chord's root and third (and the exact-symbol share).
set -euo pipefail
build=${1:-build/bench}
bench="$build/bench/bench_generators"
py=/usr/bin/python3
missing=()
command -v mma >/dev/null || missing+=("mma (apt-get install mma)")
"$py" -c 'import mido' 2>/dev/null || missing+=("python3-mido (apt-get install python3-mido)")
[ -x "$bench" ] || missing+=("$bench (make bench)")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'generators_mma: missing %s\n' "${missing[@]}" >&2
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The groove index, once (mma -G writes it into its library folder).
mma -G >/dev/null 2>&1 || true

chart() {  # chart FILE BARS SEED CHORDS...
  local f=$1 bars=$2 seed=$3
  shift 3
  local chords=("$@")
  {
    echo "Tempo 120"
    echo "Time 4"
    echo "RndSeed $seed"
    echo "Groove 8BeatPlus"
    for ((b = 0; b < bars; b++)); do echo "$((b + 1)) ${chords[b % ${#chords[@]}]}"; done
  } >"$f"
}

seconds() {  # seconds CMD...: wall time of one run
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

best() {  # best N CMD...: the fastest of N runs
  local n=$1 b=
  shift
  for ((i = 0; i < n; i++)); do
    local s
    s=$(seconds "$@")
    if [ -z "$b" ] || (($(echo "$s < $b" | bc -l))); then b=$s; fi
  done
  echo "$b"
}

chart "$work/c256.mma" 256 1 C Am7 Dm7 G7 Em F Fmaj7 G/B
chart "$work/c1.mma" 1 1 C
mma256=$(best 3 mma -f "$work/c256.mid" "$work/c256.mma")
mma1=$(best 3 mma -f "$work/c1.mid" "$work/c1.mma")
ours=$("$bench" --benchmark_filter='BM_FourGenerators256Bars$' --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_FourGenerators256Bars/ {print $3 / 1000}')  # ms -> s
mmaNet=$(echo "$mma256 - $mma1" | bc -l)
printf 'speed, 256-bar chart: mma %.3f s (1-bar chart %.3f s, net %.3f s); ours %.4f s (four generators, one variant each); mma net / ours = %.1fx\n' \
  "$mma256" "$mma1" "$mmaNet" "$ours" "$(echo "$mmaNet / $ours" | bc -l)"

# Agreement on mma's output.
names=(C Db D Eb E F Gb G Ab A Bb B)
major() { local r=$1; echo "${names[r]} ${names[(r + 5) % 12]} ${names[(r + 7) % 12]}7 ${names[r]} ${names[(r + 9) % 12]}m ${names[(r + 2) % 12]}m ${names[(r + 7) % 12]}7 ${names[r]}"; }
minor() { local r=$1; echo "${names[r]}m ${names[(r + 5) % 12]}m ${names[(r + 7) % 12]}7 ${names[r]}m ${names[(r + 8) % 12]} ${names[(r + 5) % 12]}m ${names[(r + 7) % 12]}7 ${names[r]}m"; }
cat >"$work/notes.py" <<'EOF'
import sys, mido
mid = mido.MidiFile(sys.argv[1])
scale = 960 / mid.ticks_per_beat
out, on = [], {}
for tr in mid.tracks:
    t = 0
    for m in tr:
        t += m.time
        if m.type not in ('note_on', 'note_off') or m.channel == 9:
            continue
        k = (m.channel, m.note)
        if m.type == 'note_on' and m.velocity > 0:
            on[k] = (t, m.velocity)
        elif k in on:
            s, v = on.pop(k)
            out.append((round(s * scale), max(1, round((t - s) * scale)), m.note, v))
print(sys.argv[2])
for n in sorted(out):
    print(*n)
EOF
keysOK=0 rt=0 ex=0 total=0
for mode in major minor; do
  for r in 0 1 2 3 4 5 6 7 8 9 10 11; do
    read -ra prog <<<"$($mode "$r")"
    chart "$work/k.mma" 16 7 "${prog[@]}"
    mma -f "$work/k.mid" "$work/k.mma" >/dev/null 2>&1
    seq=$(for ((b = 0; b < 16; b++)); do echo -n "${prog[b % 8]} "; done)
    "$py" "$work/notes.py" "$work/k.mid" "key ${names[r]} $mode bars 16 chords $seq" >"$work/k.txt"
    line=$("$bench" --agree "$work/k.txt")
    echo "$line"
    read -r _ _ _ _ _ _ _ match _ a _ e <<<"$line"
    keysOK=$((keysOK + match))
    rt=$((rt + ${a%/*})) ex=$((ex + ${e%/*})) total=$((total + 16))
  done
done
printf 'agreement on mma output: key %d/24; root and third at %d/%d downbeats (%.3f); exact symbol %d/%d (%.3f)\n' \
  "$keysOK" "$rt" "$total" "$(echo "$rt / $total" | bc -l)" "$ex" "$total" "$(echo "$ex / $total" | bc -l)"
