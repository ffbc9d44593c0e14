#!/usr/bin/env bash
# The offline audio work against the Debian peers on the same files, in one
# run: WAV decode and write (sox), resampling (sox rate -h, and the residual
# against sox rate -v), pitch analysis (aubiopitch yin at a 5 ms hop),
# pitch shifting (rubberband -p, both outputs measured by aubiopitch), time
# edits (rubberband --timemap over the same anchors, onsets measured by
# aubioonset), take alignment (timed against our own analysis, on copies
# sox delayed and rubberband moved by a known time map, and on the take
# sung again on the moved timing; each edge is also measured where its
# audio lies in the copy, since rubberband does not put it exactly where
# its map says) and the mix estimate against the bare fluidsynth run.
# Times are the best of three.
#   bench/audio_peers.sh [build/bench/bench/bench_audio]
set -euo pipefail
bench="${1:-build/bench/bench/bench_audio}"
export MARBULON_SOUNDFONT="${MARBULON_SOUNDFONT:-/usr/share/sounds/sf3/MuseScore_General_Lite.sf3}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Milliseconds of the best of three runs of a command.
best3() {
  local b=999999999 s e x
  for _ in 1 2 3; do
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
    x=$(( (e - s) / 1000000 )); (( x < b )) && b=$x
  done
  echo "$b"
}

echo "== WAV: 5 min of 24-bit stereo to 16-bit"
sox -n -r 44100 -c 2 -b 24 "$tmp/long.wav" synth 300 sine 220 sine 331 gain -6
"$bench" wav "$tmp/long.wav" "$tmp/ours16.wav"
echo "sox -b 16: $(best3 sox "$tmp/long.wav" -b 16 "$tmp/sox16.wav") ms"

echo "== Resample 44.1 -> 48 kHz, 10 s sweep 20 Hz-16 kHz"
sox -n -r 44100 -c 1 -b 24 "$tmp/sweep.wav" synth 10 sine 20-16000 gain -3
"$bench" resample "$tmp/sweep.wav" "$tmp/ours48.wav" 48000
echo "sox rate -h (whole run, with file I/O): $(best3 sox "$tmp/sweep.wav" -D -r 48000 "$tmp/soxh.wav" rate -h) ms"
sox "$tmp/sweep.wav" -D -b 16 -r 48000 "$tmp/soxv.wav" rate -v
printf 'against sox rate -v: '; "$bench" residual "$tmp/soxv.wav" "$tmp/ours48.wav"

echo "== Pitch analysis of a 3-minute take"
# aubiopitch stamps a frame where the hop it has just read (H samples)
# begins, so its buffer of B samples ends H samples after the stamp; its YIN
# takes the period of the buffer's first half, centred B/4 into it. The
# pitch it prints is thus that of the audio (B - H - B/4) samples before the
# stamp, and its contour is read there; ours stamps each frame at the centre
# of its window. The step below shows both.
aubio_shift=$(awk 'BEGIN { printf "%.6f", (2048 - 220 - 512) / 44100 }')
sox -n -r 44100 -c 1 -b 16 "$tmp/low.wav" synth 1 sine 220 gain -6
sox -n -r 44100 -c 1 -b 16 "$tmp/high.wav" synth 1 sine 330 gain -6
sox "$tmp/low.wav" "$tmp/high.wav" "$tmp/step.wav"
"$bench" analyze "$tmp/step.wav" "$tmp/ours_step.txt" >/dev/null
aubiopitch -i "$tmp/step.wav" -p yin -B 2048 -H 220 -s -50 > "$tmp/aubio_step.txt"
printf 'a 220 -> 330 Hz step at 1000 ms, ours: '; "$bench" steptime "$tmp/ours_step.txt"
printf 'aubio, by its stamps: '; "$bench" steptime "$tmp/aubio_step.txt"
printf 'aubio, read %s s before its stamps: ' "$aubio_shift"; "$bench" steptime "$tmp/aubio_step.txt" "$aubio_shift"
"$bench" take "$tmp/take.wav" 180
"$bench" analyze "$tmp/take.wav" "$tmp/ours.txt"
echo "aubiopitch -p yin -H 220: $(best3 aubiopitch -i "$tmp/take.wav" -p yin -B 2048 -H 220 -s -50) ms"
aubiopitch -i "$tmp/take.wav" -p yin -B 2048 -H 220 -s -50 > "$tmp/aubio.txt"
printf 'by the stamps: '; "$bench" pitchcmp "$tmp/ours.txt" "$tmp/aubio.txt"
printf 'aubio read where its frames lie: '; "$bench" pitchcmp "$tmp/ours.txt" "$tmp/aubio.txt" "$aubio_shift"

echo "== Pitch shift +200 cents of every note (30 s of the take)"
sox "$tmp/take.wav" "$tmp/take30.wav" trim 0 30
"$bench" shift "$tmp/take30.wav" "$tmp/ours_up.wav" 200
echo "rubberband -p 2: $(best3 rubberband -q -p 2 "$tmp/take30.wav" "$tmp/rb_up.wav") ms"
for f in take30 ours_up rb_up; do aubiopitch -i "$tmp/$f.wav" -p yin -B 2048 -H 220 -s -50 > "$tmp/$f.txt"; done
printf 'ours, measured by aubiopitch against the input: '; "$bench" pitchcmp "$tmp/ours_up.txt" "$tmp/take30.txt"
printf 'rubberband, measured the same way: '; "$bench" pitchcmp "$tmp/rb_up.txt" "$tmp/take30.txt"

echo "== Time edits (30 s of the take): every other note 40 ms later, the others 30 ms shorter"
"$bench" warp "$tmp/take30.wav" "$tmp/ours_warp.wav" "$tmp/map.txt"
echo "rubberband --timemap, same anchors: $(best3 rubberband -q -t 1 --timemap "$tmp/map.txt" "$tmp/take30.wav" "$tmp/rb_warp.wav") ms"
for f in take30 ours_warp rb_warp; do aubioonset -i "$tmp/$f.wav" > "$tmp/$f.onsets"; done
printf 'ours: '; "$bench" onsetcmp "$tmp/map.txt" "$tmp/take30.onsets" "$tmp/ours_warp.onsets"
printf 'rubberband: '; "$bench" onsetcmp "$tmp/map.txt" "$tmp/take30.onsets" "$tmp/rb_warp.onsets"
for f in ours_warp rb_warp; do aubiopitch -i "$tmp/$f.wav" -p yin -B 2048 -H 220 -s -50 > "$tmp/$f.txt"; done
printf 'ours, pitch kept (against rubberband): '; "$bench" pitchcmp "$tmp/ours_warp.txt" "$tmp/rb_warp.txt"

echo "== Align two 3-minute takes, the second delayed 100 ms by sox"
sox "$tmp/take.wav" "$tmp/late.wav" pad 0.1 trim 0 180
printf '0 4410\n7938000 7942410\n' > "$tmp/late.map"
"$bench" align "$tmp/take.wav" "$tmp/late.wav" "$tmp/late.map"

echo "== Align two 3-minute takes, the second moved by rubberband --timemap (shifts of up to 0.35 s every 10 s)"
awk 'BEGIN { split("0 0.25 -0.15 0.35 -0.3 0.1", s, " ");
             for (k = 0; k < 18; k++) printf "%d %d\n", k * 441000, (k * 10 + s[k % 6 + 1]) * 44100;
             printf "%d %d\n", 7938000, 7938000 }' > "$tmp/rb.map"
rubberband -q -D 180 --timemap "$tmp/rb.map" "$tmp/take.wav" "$tmp/rb_moved.wav" >/dev/null
"$bench" align "$tmp/take.wav" "$tmp/rb_moved.wav" "$tmp/rb.map"
for f in take rb_moved; do aubioonset -i "$tmp/$f.wav" > "$tmp/$f.onsets"; done
printf "rubberband's own onsets, "; "$bench" onsetcmp "$tmp/rb.map" "$tmp/take.onsets" "$tmp/rb_moved.onsets" | head -1

echo "== Align two 3-minute takes, the second sung again with every part moved by the same map"
"$bench" take "$tmp/sung.wav" 180 "$tmp/rb.map"
"$bench" align "$tmp/take.wav" "$tmp/sung.wav" "$tmp/rb.map"

echo "== Mix estimate of 8 bars against the bare fluidsynth render"
"$bench" mix
