#!/usr/bin/env bash
# A full export (every option, the real synthesizer) of the synthetic
# project and of the showcase, each followed by its peers on the same
# files: fluidsynth -F of the export's own full-arrangement.mid with the
# same SoundFont and rate, and Debian's zip -r of the folder at the same
# level as the export's archive, and zipDir alone on the same folder.
#
#   bench/export_peers.sh [build/bench/bench/bench_export]
set -euo pipefail
bench="${1:-build/bench/bench/bench_export}"
lite=/usr/share/sounds/sf3/MuseScore_General_Lite.sf3
if [[ -z "${MARBULON_SOUNDFONT:-}" && -f "$lite" ]]; then export MARBULON_SOUNDFONT="$lite"; fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
secs() { echo "$2 - $1" | bc; }
for which in synthetic showcase; do
  echo "== $which"
  out="$("$bench" "$which" "$tmp/$which")"
  echo "$out"
  dir=$(sed -n 's/^dir //p' <<<"$out")
  sf=$(sed -n 's/^soundfont //p' <<<"$out")
  zipf=$(sed -n 's/^zip \(\/.*\)/\1/p' <<<"$out")
  renders=$(awk '/^render /{s+=$3} END{printf "%.3f", s}' <<<"$out")
  atonce=$(sed -n 's/^renders-at-once //p' <<<"$out")
  phase=$(awk '$1=="renders" && $3=="s"{print $2}' <<<"$out")
  total=$(awk '$1=="total"{print $2}' <<<"$out")
  echo "sum of render times $renders s over $atonce at once: bound 1.3 x sum / at once = $(echo "scale=3; 1.3 * $renders / $atonce" | bc) s, render phase $phase s"
  zs=$(awk '$1=="zip" && $3=="s"{print $2}' <<<"$out")
  echo "all but the renders: $(echo "$total - $phase" | bc) s, of which zip $zs s"
  s=$(date +%s.%N)
  fluidsynth -ni -q -o synth.dynamic-sample-loading=1 -R 0 -C 0 -g 0.60 -r 44100 -T wav -O s16 -F "$tmp/full.wav" "$sf" "$dir/midi/full-arrangement.mid" >/dev/null 2>&1
  e=$(date +%s.%N)
  echo "fluidsynth -F full-arrangement.mid: $(secs "$s" "$e") s"
  # The archive step alone against zip -r at the archive's level (1).
  (cd "$(dirname "$dir")" && s=$(date +%s.%N) && zip -q -r -1 "$tmp/peer.zip" "$(basename "$dir")" && e=$(date +%s.%N) && echo "zip -r -1: $(secs "$s" "$e") s, $(stat -c %s "$tmp/peer.zip") bytes")
  alone=$("$bench" zip "$dir" "$tmp/alone.zip" | awk '{print $2}')
  cmp -s "$zipf" "$tmp/alone.zip" || echo "zipDir: the archive differs from the export's"
  echo "zipDir alone: $alone s, $(stat -c %s "$tmp/alone.zip") bytes; in the export $zs s past the last file"
  rm -f "$tmp/peer.zip" "$tmp/alone.zip" "$tmp/full.wav"
done
