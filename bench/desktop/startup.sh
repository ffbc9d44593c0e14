#!/usr/bin/env bash
# marbulon-desktop's start-up to first draw and its memory, beside
# marbulon-server alone and Chromium on the same page, under one Xvfb.
#
#   bench/desktop/startup.sh [build dir, default build/release] [runs, default 5]
#
# Start-up: exec to the first frame whose page area shows the page's dark
# style (the arrange view drawn), screen polled every 20 ms; the first run
# is cold, the median of the others warm. Server alone: exec with the
# launcher's words to the first /healthz 200. Chromium: exec with --app on a
# server already up to the same first frame. Memory: PSS after 60 s idle
# and after 5 minutes playing, of the shell and WebKit's web and network
# processes (native engine on a JACK dummy server), and of all Chromium's.
# Not part of `make test`: it uses the fixed ports and takes minutes.
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
bin="$build/bin"
here=$(mktemp -d)
trap 'for p in ${pids:-}; do kill -- -"$p" 2>/dev/null || true; done; rm -rf "$here"' EXIT
pids=""
export HOME="$here/home" XDG_CONFIG_HOME="$here/config" XDG_DATA_HOME="$here/data" XDG_CACHE_HOME="$here/cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

setsid Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$here/dnum" 2>/dev/null &
pids="$pids $!"
for _ in $(seq 100); do [ -s "$here/dnum" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$here/dnum")"
setsid openbox >/dev/null 2>&1 &
pids="$pids $!"
setsid dbus-daemon --session --nofork --address="unix:path=$here/bus" >/dev/null 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do [ -S "$here/bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$here/bus"

now() { date +%s.%N; }
# The screen's middle shows the page's dark style once drawn: dark but not
# Xvfb's black root, and not one flat colour (an empty window), since the
# arrangement draws its grid and clips on it.
dark() { import -window root -crop 1000x600+460+300 "$here/shot.png" 2>/dev/null || return 1
  read -r m sd < <(convert "$here/shot.png" -format '%[fx:mean] %[fx:standard_deviation]\n' info: 2>/dev/null || echo "0 0")
  awk -v m="$m" -v sd="$sd" 'BEGIN{exit !(m > 0.03 && m < 0.3 && sd > 0.02)}'; }
wait_dark() { for _ in $(seq 3000); do dark && return 0; sleep 0.02; done; echo "startup: no first draw in 60 s" >&2; return 1; }
press_space() { [ -n "$1" ] && xdotool windowactivate --sync "$1" >/dev/null 2>&1; xdotool key --clearmodifiers space || true; }
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
pss() { local t=0; for p in "$@"; do v=$(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0); t=$((t + ${v:-0})); done; echo $((t / 1024)); }

# Runs in this shell, not in a command substitution: a subshell would run
# the EXIT trap when it ends and take Xvfb down after the first launch.
# $1: engine word (""/web); sets took to the seconds to first draw.
took=""
desktop_run() {
  local t0 t1
  t0=$(now)
  MARBULON_ENGINE=${1:-} setsid "$bin/marbulon-desktop" >>"$here/desktop.log" 2>&1 &
  echo "$!" >"$here/desktop.pid"
  wait_dark
  t1=$(now)
  took=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b-a}')
}
desktop_stop() { local d; d=$(cat "$here/desktop.pid"); wmctrl -c Marbulon || true; for _ in $(seq 300); do kill -0 "$d" 2>/dev/null || break; sleep 0.05; done; kill -- -"$d" 2>/dev/null || true; sleep 0.5; }

for engine in "" web; do
  label=${engine:-native}
  times=()
  for i in $(seq "$runs"); do
    desktop_run "$engine"
    times+=("$took")
    desktop_stop
  done
  echo "marbulon-desktop ($label engine): cold ${times[0]} s, warm median $(printf '%s\n' "${times[@]:1}" | median) s"
done

# marbulon-server alone with the launcher's words.
# Its lifeline is a pipe this script holds open, as the launcher does: on
# /dev/null the server would take the end of its input for the launcher's.
mkfifo "$here/life"
exec 7<>"$here/life"
stimes=()
for i in $(seq "$runs"); do
  t0=$(now)
  MARBULON_DESKTOP_TOKEN=0123 setsid "$bin/marbulon-server" -addr 127.0.0.1:47821 -lifeline <"$here/life" 2>/dev/null &
  s=$!
  until curl -fs -o /dev/null http://127.0.0.1:47821/healthz; do sleep 0.02; done
  t1=$(now)
  stimes+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f\n", b-a}')")
  kill -- -"$s" 2>/dev/null || true; wait "$s" 2>/dev/null || true
done
exec 7>&-
echo "marbulon-server alone: cold ${stimes[0]} s, warm median $(printf '%s\n' "${stimes[@]:1}" | median) s"

# Chromium on the page of a server already up (the page in browser mode).
setsid "$bin/marbulon-server" -addr 127.0.0.1:47821 </dev/null 2>/dev/null &
srv=$!
pids="$pids $srv"
until curl -fs -o /dev/null http://127.0.0.1:47821/healthz; do sleep 0.02; done
ctimes=()
for i in $(seq "$runs"); do
  t0=$(now)
  setsid chromium --no-sandbox --user-data-dir="$here/chromium" --no-first-run --window-size=1440,900 --app=http://127.0.0.1:47821/ >/dev/null 2>&1 &
  c=$!
  wait_dark
  t1=$(now)
  ctimes+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f\n", b-a}')")
  if [ "$i" = "$runs" ]; then
    sleep 60
    echo "memory, Chromium on the page idle 60 s: $(pss $(pgrep -g "$c")) MiB PSS (all its processes)"
    press_space "$(xdotool search --onlyvisible --class chromium | tail -1)"
    sleep 300
    echo "memory, Chromium on the page after 5 minutes playing (its page's engine): $(pss $(pgrep -g "$c")) MiB PSS (all its processes)"
  fi
  kill -- -"$c" 2>/dev/null || true; sleep 1
done
echo "Chromium on the page: cold ${ctimes[0]} s, warm median $(printf '%s\n' "${ctimes[@]:1}" | median) s"
kill -- -"$srv"; wait "$srv" 2>/dev/null || true

# Memory of the desktop window with its native engine, on a JACK dummy
# server of the bench's own: idle 60 s, then after 5 minutes playing.
jname="marbulon-bench-$$"
setsid jackd -n "$jname" -d dummy -r 48000 -p 128 >/dev/null 2>&1 &
pids="$pids $!"
export JACK_DEFAULT_SERVER="$jname"
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
desktop_run ""
sleep 60
d=$(cat "$here/desktop.pid")
webkit=$(pgrep -g "$d" -f 'WebKit(Web|Network)Process' || true)
echo "memory, marbulon-desktop idle 60 s: shell $(pss "$d") MiB, WebKit processes $(pss $webkit) MiB PSS"
press_space "$(xdotool search --onlyvisible --name '^Marbulon' | head -1)"
sleep 300
webkit=$(pgrep -g "$d" -f 'WebKit(Web|Network)Process' || true)
echo "memory, marbulon-desktop after 5 minutes playing through marbulon-engine: shell $(pss "$d") MiB, WebKit processes $(pss $webkit) MiB PSS"
desktop_stop
