#!/bin/sh
# The peer of bench_plugins' compile figures: wat2wasm, wasm2c and the C
# compiler at -O2 run by hand on a typical plug-in (the gain fixture) and on
# dsp_scalar.wasm, without the fuel counting or the cache: the module's C to
# an object file, and (what the runtime makes) to a shared object with
# wasm2c's own runtime beside it.
#   bench/aot_by_hand.sh [build folder with wasm/dsp_scalar.wasm]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
t=$(date +%s%N)
wat2wasm "$here/engine/src/plugins/testdata/gain.wat" -o "$tmp/gain.wasm"
echo "gain: wat2wasm $(ms "$t") ms"
for m in "$tmp/gain.wasm" "$build/wasm/dsp_scalar.wasm"; do
  n=$(basename "$m" .wasm)
  t=$(date +%s%N)
  wasm2c "$m" -n m -o "$tmp/$n.c"
  echo "$n: wasm2c $(ms "$t") ms"
  t=$(date +%s%N)
  cc -O2 -fPIC -ffp-contract=off -DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0 -c "$tmp/$n.c" -o "$tmp/$n.o"
  echo "$n: cc -O2 -c $(ms "$t") ms"
  t=$(date +%s%N)
  cc -O2 -fPIC -shared -ffp-contract=off -DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0 -I/usr/share/wabt/wasm2c \
    "$tmp/$n.c" /usr/share/wabt/wasm2c/wasm-rt-impl.c -o "$tmp/$n.so"
  echo "$n: cc -O2 -shared with the runtime $(ms "$t") ms"
done
