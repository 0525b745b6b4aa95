#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs a Wine prefix made by make-prefix.sh for a guest that sees the host's
# root read-only at the same paths (tests/e2e/run-vm.sh): a tar of a symlink
# farm that points back into PREFIX, with real copies of the files Wine
# rewrites (the registry) and its own dosdevices links. Unpacked into a tmpfs
# it is a writable prefix at once, where copying or making one over 9p under
# TCG takes 40 s to 210 s.
# Usage: tests/wine/pack-prefix.sh PREFIX TAR
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PREFIX TAR" >&2
  exit 2
fi
prefix=$(cd "$1" && pwd -P)
tar_out=$2
[ -f "$prefix/.q7-prefix-ready" ] || { echo "$prefix: not a prefix made by make-prefix.sh" >&2; exit 1; }

# A Wine that is newer than the prefix would update it at its first start, in
# the guest; do it here, where it takes seconds.
inf=""
for f in /usr/share/wine/wine.inf /usr/lib/wine/wine.inf /opt/wine*/share/wine/wine.inf; do
  [ -f "$f" ] && inf=$f && break
done
# The stamp is the mtime of wine.inf, with a CRLF.
if [ -n "$inf" ] && [ "$(tr -d '\r\n' <"$prefix/.update-timestamp" 2>/dev/null)" != "$(stat -c %Y "$inf")" ]; then
  echo "$prefix: older than this Wine, updating it" >&2
  WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wine wineboot -u </dev/null >"$prefix/.q7-update.log" 2>&1 || true
  WINEPREFIX="$prefix" wineserver -w
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/q7-prefix-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT
farm="$work/prefix"
cp -as "$prefix" "$farm"
# Leftovers of the host's own runs, which the guest has no use for.
rm -f "$farm"/.q7-* "$farm/wineserver"
# Wine writes these in place of the old ones: they must be the guest's own.
for f in system.reg user.reg userdef.reg .update-timestamp; do
  if [ -e "$prefix/$f" ]; then
    rm -f "$farm/$f"
    cp "$prefix/$f" "$farm/$f"
  fi
done
# The farm's own drive_c, not the read-only one the copied links lead to.
rm -rf "$farm/dosdevices"
mkdir "$farm/dosdevices"
ln -s ../drive_c "$farm/dosdevices/c:"
ln -s / "$farm/dosdevices/z:"
tar -C "$farm" -cf "$tar_out" .
