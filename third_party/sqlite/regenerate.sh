#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Remakes sqlite3.c and sqlite3.h (the amalgamation) from Debian's own sqlite3
# source package, the one the Linux build links, without touching the system's
# apt configuration: a throwaway apt directory lists the same archive's deb-src
# with the same key, so apt checks the download against the signed index.
# Usage: third_party/sqlite/regenerate.sh   (needs network and dpkg-dev; installs tcl if missing)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v tclsh >/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends tcl
fi

# The archive entry of this release in the system's deb822 sources.
. /etc/os-release
suite=$VERSION_CODENAME
read -r uri signed_by < <(awk -v suite="$suite" '
  function flush() { if (found && uris != "") { print uris, key; done = 1; exit } found = 0; uris = ""; key = "" }
  /^[[:space:]]*$/ { flush(); next }
  /^URIs:/ { uris = $2 }
  /^Signed-By:/ { key = $2 }
  /^Suites:/ { for (i = 2; i <= NF; ++i) if ($i == suite) found = 1 }
  END { if (!done) flush() }
' /etc/apt/sources.list.d/debian.sources)
if [ -z "${uri:-}" ] || [ -z "${signed_by:-}" ]; then
  echo "no '$suite' entry with URIs and Signed-By in /etc/apt/sources.list.d/debian.sources" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/src" "$work/build"
cat >"$apt_dir/src.sources" <<SOURCES
Types: deb-src
URIs: $uri
Suites: $suite
Components: main
Signed-By: $signed_by
SOURCES
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
apt-get "${apt_opts[@]}" -q update
(cd "$work/src" && apt-get "${apt_opts[@]}" -q source --download-only sqlite3)

dsc=$(ls "$work"/src/sqlite3_*.dsc)
# dpkg-source applies Debian's patches (debian/patches/series): the fixes the
# Linux build's libsqlite3 carries, a CVE among them, are in ours too.
srcdir="$work/src/sqlite3"
dpkg-source -x "$dsc" "$srcdir" >"$work/dpkg-source.log"
(cd "$work/build" && "$srcdir/configure" >configure.log && make sqlite3.c >make.log)
grep '^dpkg-source: info: applying' "$work/dpkg-source.log" | sed 's/^dpkg-source: info: //' 

cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$here/"
echo "$(basename "$dsc"): $(grep -m1 '^#define SQLITE_VERSION ' "$here/sqlite3.h")"
sha256sum "$here/sqlite3.c" "$here/sqlite3.h"
