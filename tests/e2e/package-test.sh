#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .debs with CPack (q7-upgrade-cli: command line and udev rule;
# q7-upgrade: the window, depending on it), checks what each holds and depends
# on, runs lintian on each, and installs both into a scratch root with dpkg,
# checking that every file landed.
#   package-test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$build/package-test"
rm -rf "$work"
mkdir -p "$work"

fail=0
bad() { echo "FAIL: $*"; fail=1; }

for t in cpack dpkg-deb dpkg dpkg-shlibdeps dpkg-parsechangelog lintian; do
  command -v "$t" >/dev/null || { echo "FAIL: $t is missing (scripts/test installs dpkg-dev and lintian)"; exit 1; }
done

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack did not build the packages"; exit 1; }
version="$(dpkg-parsechangelog -l "$src/res/changelog" -S Version)"
arch="$(dpkg --print-architecture)"
win="$work/out/q7-upgrade_${version}_${arch}.deb"
cli="$work/out/q7-upgrade-cli_${version}_${arch}.deb"
ls "$work"/out/*.deb | sed 's|.*/|package: |'
[ -f "$win" ] || { cat "$work/cpack.log"; echo "FAIL: no ${win##*/} (the changelog's version must be the project's)"; exit 1; }
# Before the command line lands there is only the window package, which then carries the rule.
if [ -f "$cli" ]; then
  with_cli=1
elif [ -f "$src/cli/CMakeLists.txt" ]; then
  echo "FAIL: cli/CMakeLists.txt exists but cpack made no ${cli##*/} (is the q7-upgrade-cli target built?)"
  exit 1
else
  with_cli=0
  echo "note: no cli/CMakeLists.txt yet, so only the window package is checked"
fi
rule=./usr/lib/udev/rules.d/70-q7-dongle.rules

# Contents: every file the install places, at its Debian path; nothing of the build or test tree.
contents() { # DEB PACKAGE WANTED...
  local deb="$1" pkg="$2" f
  shift 2
  dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$work/$pkg.contents"
  sed 's/^/  /' "$work/$pkg.contents"
  for f in "$@" "./usr/share/doc/$pkg/copyright" "./usr/share/doc/$pkg/changelog.gz"; do
    grep -q " $f\$" "$work/$pkg.contents" || bad "$f is not in $pkg"
  done
  if grep -Eq 'q7-dongle-sim|e2e-check|gtest|\.a$|/include/' "$work/$pkg.contents"; then
    bad "$pkg holds build or test files"
  fi
  [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || bad "${deb##*/} is not named $pkg"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || bad "$pkg is not version $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || bad "$pkg has the wrong architecture"
}
# The Depends entries of a package, one a line, versions kept.
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//'; }
depnames() { depends "$1" | tr '|' '\n' | sed 's/([^)]*)//; s/^ *//; s/ *$//'; }

win_want=(
  ./usr/bin/q7-upgrade
  ./usr/share/man/man1/q7-upgrade.1.gz
  ./usr/share/applications/q7-upgrade.desktop
  ./usr/share/metainfo/io.github.q7upgrade.metainfo.xml
  ./usr/share/icons/hicolor/scalable/apps/q7-upgrade.svg
)
icons=0
for d in "$src"/res/icons/hicolor/*/apps/q7-upgrade.png; do
  size="$(basename "$(dirname "$(dirname "$d")")")"
  win_want+=("./usr/share/icons/hicolor/$size/apps/q7-upgrade.png")
  icons=$((icons + 1))
done
[ $icons -ge 3 ] || bad "fewer than 3 icon sizes in res/icons/hicolor"
cli_want=(
  ./usr/bin/q7-upgrade-cli
  ./usr/share/man/man1/q7-upgrade-cli.1.gz
  ./usr/share/bash-completion/completions/q7-upgrade-cli
  "$rule"
)
[ $with_cli -eq 1 ] || win_want+=("$rule")

echo "== q7-upgrade"
contents "$win" q7-upgrade "${win_want[@]}"
grep -q '^-rwxr-xr-x ./usr/bin/q7-upgrade$' "$work/q7-upgrade.contents" || bad "usr/bin/q7-upgrade is not 0755"
echo "Depends: $(dpkg-deb -f "$win" Depends)"
deps="$(depends "$win")"
names="$(depnames "$win")"
for lib in libc6 libstdc++6 libudev1 libqt6widgets6 libqt6gui6 libqt6core6; do
  grep -Fqx "$lib" <<<"$names" || bad "q7-upgrade Depends lacks $lib"
done
grep -Fqx 'fonts-wqy-zenhei | fonts-noto-cjk' <<<"$deps" || bad "q7-upgrade does not depend on a CJK font"
if [ $with_cli -eq 1 ]; then
  grep -Fqx "q7-upgrade-cli (= $version)" <<<"$deps" || bad "q7-upgrade does not depend on q7-upgrade-cli (= $version)"
  ! grep -q " $rule\$" "$work/q7-upgrade.contents" || bad "the rule is in q7-upgrade as well"

  echo "== q7-upgrade-cli"
  contents "$cli" q7-upgrade-cli "${cli_want[@]}"
  grep -q '^-rwxr-xr-x ./usr/bin/q7-upgrade-cli$' "$work/q7-upgrade-cli.contents" || bad "usr/bin/q7-upgrade-cli is not 0755"
  echo "Depends: $(dpkg-deb -f "$cli" Depends)"
  names="$(depnames "$cli")"
  for lib in libc6 libudev1; do
    grep -Fqx "$lib" <<<"$names" || bad "q7-upgrade-cli Depends lacks $lib"
  done
  # A station has no display: the command line must not pull in Qt's GUI.
  if grep -Eq '^libqt6(gui|widgets)6' <<<"$names"; then
    bad "q7-upgrade-cli depends on Qt Gui or Widgets"
  fi
fi
rule_pkg=q7-upgrade
[ $with_cli -eq 1 ] && rule_pkg=q7-upgrade-cli
grep -q "^-rw-r--r-- $rule\$" "$work/$rule_pkg.contents" || bad "the rule is not 0644"

# A build that carries the placeholder says so to whoever installs it, with the way out.
if grep -q '^Q7_IMAGE_IS_PLACEHOLDER:INTERNAL=ON' "$build/CMakeCache.txt"; then
  grep -q "placeholder firmware image" <<<"$(dpkg-deb -f "$win" Description)" ||
    bad "the q7-upgrade description does not say that the build carries only the placeholder"
  if [ $with_cli -eq 1 ]; then
    grep -q "q7-upgrade-cli upgrade --image FILE" <<<"$(dpkg-deb -f "$cli" Description)" ||
      bad "the q7-upgrade-cli description does not say how to give the vendor's image"
  fi
fi

# lintian: any error or warning fails.
debs=("$win")
[ $with_cli -eq 1 ] && debs=("$cli" "$win")
for deb in "${debs[@]}"; do
  echo "== lintian ${deb##*/}"
  rc=0
  lintian --tag-display-limit 0 --display-info --pedantic "$deb" >"$work/lintian.log" 2>&1 || rc=$?
  cat "$work/lintian.log"
  [ $rc -le 1 ] || bad "lintian could not check ${deb##*/} (exit $rc)"
  if grep -Eq '^[EW]: ' "$work/lintian.log"; then
    bad "lintian reports errors or warnings for ${deb##*/}:"
    grep -E '^[EW]: ' "$work/lintian.log" | sed 's/^/  /'
  fi
done

# Install into a scratch root through dpkg's own database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless \
  -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; bad "dpkg could not install the packages"; }
installed=(q7-upgrade)
[ $with_cli -eq 1 ] && installed=(q7-upgrade-cli q7-upgrade)
for p in "${installed[@]}"; do
  grep -q '^Status: install ok installed' <<<"$(dpkg --root="$root" -s "$p" 2>/dev/null)" ||
    bad "dpkg does not list $p as installed in the scratch root"
done
landed=("${win_want[@]}")
[ $with_cli -eq 1 ] && landed+=("${cli_want[@]}")
for f in "${landed[@]}"; do
  [ -f "$root/${f#./}" ] || bad "${f#./} did not land in the scratch root"
done
cmp -s "$root/${rule#./}" "$src/res/70-q7-dongle.rules" || bad "the installed rule differs from res/70-q7-dongle.rules"
# Each binary resolves every library on this system.
bins=(q7-upgrade)
[ $with_cli -eq 1 ] && bins+=(q7-upgrade-cli)
for b in "${bins[@]}"; do
  [ -x "$root/usr/bin/$b" ] || bad "the installed $b is not executable"
  if grep -q 'not found' <<<"$(ldd "$root/usr/bin/$b")"; then
    ldd "$root/usr/bin/$b"
    bad "the installed $b misses libraries"
  fi
done
# The completion offers the subcommands, and each subcommand's own options.
if [ $with_cli -eq 1 ] && [ -f /usr/share/bash-completion/bash_completion ]; then
  comp="$root/usr/share/bash-completion/completions/q7-upgrade-cli"
  complete_line() { # WORDS... (the last one is being completed)
    bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _q7_upgrade_cli; echo "${COMPREPLY[*]}"' sh "$comp" "$@"
  }
  [ "$(complete_line q7-upgrade-cli '')" = "list version upgrade station history check-image help" ] ||
    bad "the completion does not offer the subcommands"
  [ "$(complete_line q7-upgrade-cli station --max)" = "--max-parallel" ] ||
    bad "the completion does not offer station's --max-parallel"
  [ -z "$(complete_line q7-upgrade-cli history --max)" ] || bad "the completion offers station's options to history"
fi
# The .desktop file names the installed binary and icon.
grep -qx 'Exec=q7-upgrade' "$root/usr/share/applications/q7-upgrade.desktop" || bad "the .desktop Exec is not q7-upgrade"
grep -qx 'Icon=q7-upgrade' "$root/usr/share/applications/q7-upgrade.desktop" || bad "the .desktop Icon is not q7-upgrade"
if command -v desktop-file-validate >/dev/null; then
  # Its hints count too: one of them is a second main category, which lists the tool twice in the menu.
  remarks="$(desktop-file-validate "$root/usr/share/applications/q7-upgrade.desktop" 2>&1)" ||
    bad "desktop-file-validate rejects the .desktop file"
  [ -z "$remarks" ] || { echo "$remarks"; bad "desktop-file-validate has remarks on the .desktop file"; }
fi
# AppStream: both devices as modaliases, in the form the kernel gives hid devices.
meta="$root/usr/share/metainfo/io.github.q7upgrade.metainfo.xml"
grep -q '<modalias>hid:b0003g\*v00001D79p000005C1</modalias>' "$meta" || bad "metainfo lacks the 1D79:05C1 modalias"
grep -q '<modalias>hid:b0003g\*v00000738p00002217</modalias>' "$meta" || bad "metainfo lacks the 0738:2217 modalias"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$meta" || bad "appstreamcli rejects the metainfo"
fi
# Software centres show the newest release: it is the changelog's, of the same day.
release="$(grep -m1 '<release ' "$meta" || true)"
rel_version="$(sed -n 's/.* version="\([^"]*\)".*/\1/p' <<<"$release")"
rel_date="$(sed -n 's/.* date="\([^"]*\)".*/\1/p' <<<"$release")"
log_date="$(date -u -d "$(dpkg-parsechangelog -l "$src/res/changelog" -S Date)" +%F)"
[ "$rel_version" = "$version" ] || bad "the metainfo's newest release is '$rel_version', the changelog's is $version"
[ "$rel_date" = "$log_date" ] || bad "the metainfo dates release $version '$rel_date', the changelog $log_date"
# Each package's copyright file names LICENSE's holder and carries its text word for word.
holder="$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")"
sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" >"$work/license.txt"
for p in "${installed[@]}"; do
  copyright="$root/usr/share/doc/$p/copyright"
  [ -n "$holder" ] && grep -Fqx "Copyright: $holder" "$copyright" ||
    bad "the copyright file of $p does not name '$holder' as LICENSE does"
  awk '/^License: MIT$/ {p = 1; next} p && !/^ / {p = 0} p' "$copyright" | sed 's/^ //; s/^\.$//' >"$work/$p.license"
  cmp -s "$work/license.txt" "$work/$p.license" || bad "the MIT text in the copyright file of $p is not LICENSE's"
done

dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless -r q7-upgrade >>"$work/dpkg.log" 2>&1 ||
  bad "dpkg could not remove q7-upgrade again"
if [ $with_cli -eq 1 ]; then
  dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless -r q7-upgrade-cli >>"$work/dpkg.log" 2>&1 ||
    bad "dpkg could not remove q7-upgrade-cli again"
fi
for b in "${bins[@]}"; do
  [ ! -e "$root/usr/bin/$b" ] || bad "$b stayed after removal"
done

[ $fail -eq 0 ] && echo "package check passed"
exit $fail
