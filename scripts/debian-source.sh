#!/usr/bin/env bash
# Fetches and unpacks a Debian source package into a build folder:
#   debian-source.sh PACKAGE DEST
# leaves the unpacked tree at DEST/src. The codecs inside the WebAssembly
# modules are built from these sources; they are never committed.
set -euo pipefail
pkg="$1"
dest="$2"
rm -rf "$dest"
mkdir -p "$dest"
cd "$dest"
if ! apt-get source -qq "$pkg" >fetch.log 2>&1; then
  cat fetch.log >&2
  echo "debian-source: could not fetch the source of $pkg; scripts/install-deps.sh adds the deb-src entry it needs" >&2
  exit 1
fi
dir=""
for d in "$pkg"-*/; do
  if [ -d "$d" ]; then dir="${d%/}"; fi
done
if [ -z "$dir" ]; then
  echo "debian-source: no unpacked tree for $pkg in $dest" >&2
  exit 1
fi
ln -s "$dir" src
