#!/usr/bin/env bash
# Installs every Debian package and npm dev tool the build and the tests need.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 lld-19 wasi-libc libc++-19-dev-wasm32 libc++abi-19-dev-wasm32 libclang-rt-19-dev-wasm32
  wabt
  nlohmann-json3-dev libfmt-dev libre2-dev zlib1g-dev libzip-dev libssl-dev libcurl4-openssl-dev
  libdeflate-dev
  libboost1.81-dev
  chromium nodejs
  fluidsynth fluid-soundfont-gm timgm6mb-soundfont musescore-general-soundfont-small abcmidi lilypond python3-mido libvorbis-dev libclang-rt-19-dev
  jackd2 libjack-jackd2-dev librtaudio-dev librtmidi-dev sox
  sndfile-programs flac mpg123 lame mp3val
  fonts-noto-color-emoji fonts-symbola
  git
  curl
  aubio-tools rubberband-cli
  nginx wrk
  graphviz
  libstb-dev
  libkainjow-mustache-dev
  poppler-utils qpdf zip unzip midicsv time
  dpkg-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth openbox wmctrl xdotool x11-utils imagemagick dbus-daemon
  # the sinks WebKit plays through (the window test hears it through JACK)
  gstreamer1.0-plugins-good
)

# The codecs inside the WebAssembly modules are built from Debian source
# packages fetched at build time (scripts/debian-source.sh): apt needs a
# deb-src entry for the same archive as the binary packages.
src_list=/etc/apt/sources.list.d/marbulon-src.sources
if [ ! -e "$src_list" ] && [ -e /etc/apt/sources.list.d/debian.sources ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: adding the deb-src entry"
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  $SUDO apt-get update -qq || $SUDO apt-get update
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || $SUDO apt-get update
  # nginx is for the scale-out test, which starts its own: its packaged
  # service must not start (and take port 80) on install.
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
    $SUDO chmod +x "$guard"
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$guard" ]; then $SUDO rm -f "$guard"; fi
fi

# The browser tests drive the system Chromium through playwright-core; no browser download.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/web/package.json" ] && [ ! -d "$here/web/node_modules/playwright-core" ]; then
  echo "install-deps: npm install in web/"
  (cd "$here/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error)
fi
echo "install-deps: done"
