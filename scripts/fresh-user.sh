#!/usr/bin/env bash
# fresh-user.sh PROGRAM [ARGS...]
#
# Runs one program as a user's first program ever would: a HOME and a TMPDIR
# of its own, both empty, and no XDG_* variables (so every XDG folder is the
# default one inside that empty HOME). Whatever the program leaves in them
# cannot leak into the next test, and state an earlier run left (a sound
# server's runtime link, a browser profile, a JACK registry entry kept under
# HOME) cannot make a test pass that would fail on a new machine.
#
# The folder is removed when the program passes and kept, with its path
# printed, when it fails. Every registered test runs through this script.
set -u

base="${MARBULON_FRESH_USER_ROOT:-${TMPDIR:-/tmp}}"
root=$(mktemp -d "$base/marbulon-user.XXXXXX") || { echo "fresh-user: cannot make a folder in $base" >&2; exit 1; }
mkdir -m 700 "$root/home" "$root/tmp"

while IFS= read -r name; do
  unset "$name"
done < <(compgen -e | grep '^XDG_')
export HOME="$root/home" TMPDIR="$root/tmp"

"$@"
rc=$?
if [ "$rc" -eq 0 ]; then
  rm -rf "$root"
else
  echo "fresh-user: exit status $rc; HOME and TMPDIR kept in $root" >&2
fi
exit "$rc"
