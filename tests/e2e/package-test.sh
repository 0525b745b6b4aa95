#!/usr/bin/env bash
# Builds the .deb with CPack, checks what it holds and what it depends on, and
# installs it into a scratch root with dpkg, checking that every file landed.
#   package-test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$build/package-test"
rm -rf "$work"
mkdir -p "$work"

fail=0
bad() { echo "FAIL: $*"; fail=1; }

for t in cpack dpkg-deb dpkg dpkg-shlibdeps; do
  command -v "$t" >/dev/null || { echo "FAIL: $t is missing (scripts/test installs dpkg-dev)"; exit 1; }
done

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack did not build the package"; exit 1; }
deb="$(ls "$work"/out/*.deb 2>/dev/null | head -n1)"
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: cpack made no .deb"; exit 1; }
echo "package: ${deb##*/}"

# Contents: every file the install places, at its Debian path.
dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$work/contents"
sed 's/^/  /' "$work/contents"
want=(
  ./usr/bin/q7-upgrade
  ./usr/lib/udev/rules.d/70-q7-dongle.rules
  ./usr/share/applications/q7-upgrade.desktop
  ./usr/share/metainfo/io.github.q7upgrade.metainfo.xml
  ./usr/share/icons/hicolor/scalable/apps/q7-upgrade.svg
)
for d in "$(dirname "$0")"/../../res/icons/hicolor/*/apps/q7-upgrade.png; do
  size="$(basename "$(dirname "$(dirname "$d")")")"
  want+=("./usr/share/icons/hicolor/$size/apps/q7-upgrade.png")
done
[ ${#want[@]} -ge 8 ] || bad "fewer than 3 icon sizes in res/icons/hicolor"
for f in "${want[@]}"; do
  grep -q " $f\$" "$work/contents" || bad "$f is not in the package"
done
grep -q '^-rwxr-xr-x ./usr/bin/q7-upgrade$' "$work/contents" || bad "usr/bin/q7-upgrade is not 0755"
grep -q '^-rw-r--r-- ./usr/lib/udev/rules.d/70-q7-dongle.rules$' "$work/contents" || bad "the rule is not 0644"
# Nothing of the build or test tree belongs in it.
if grep -Eq 'q7-dongle-sim|e2e-check|gtest|\.a$|/include/' "$work/contents"; then
  bad "the package holds build or test files"
fi

# Dependencies: the shared libraries the binary links, as dpkg-shlibdeps found them.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
names="$(tr ',|' '\n\n' <<<"$depends" | sed 's/([^)]*)//; s/^ *//; s/ *$//')"
for lib in libc6 libstdc++6 libudev1 libqt6widgets6 libqt6gui6 libqt6core6; do
  grep -Fqx "$lib" <<<"$names" || bad "Depends lacks $lib"
done
[ "$(dpkg-deb -f "$deb" Package)" = q7-upgrade ] || bad "the package is not named q7-upgrade"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || bad "wrong architecture"
# A build that carries the placeholder says so to whoever installs it.
if grep -q '^Q7_IMAGE_IS_PLACEHOLDER:INTERNAL=ON' "$build/CMakeCache.txt"; then
  dpkg-deb -f "$deb" Description | grep -q "placeholder firmware image" ||
    bad "the description does not say that the build carries only the placeholder"
fi

# Install into a scratch root through dpkg's own database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless \
  -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; bad "dpkg could not install the package"; }
dpkg --root="$root" -s q7-upgrade 2>/dev/null | grep -q '^Status: install ok installed' ||
  bad "dpkg does not list q7-upgrade as installed in the scratch root"
for f in "${want[@]}"; do
  [ -f "$root/${f#./}" ] || bad "${f#./} did not land in the scratch root"
done
[ -x "$root/usr/bin/q7-upgrade" ] || bad "the installed binary is not executable"
cmp -s "$root/usr/lib/udev/rules.d/70-q7-dongle.rules" "$(dirname "$0")/../../res/70-q7-dongle.rules" ||
  bad "the installed rule differs from res/70-q7-dongle.rules"
# The binary resolves every library on this system.
if ldd "$root/usr/bin/q7-upgrade" | grep -q 'not found'; then
  ldd "$root/usr/bin/q7-upgrade"
  bad "the installed binary misses libraries"
fi
# The .desktop file names the installed binary and icon.
grep -qx 'Exec=q7-upgrade' "$root/usr/share/applications/q7-upgrade.desktop" || bad "the .desktop Exec is not q7-upgrade"
grep -qx 'Icon=q7-upgrade' "$root/usr/share/applications/q7-upgrade.desktop" || bad "the .desktop Icon is not q7-upgrade"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/q7-upgrade.desktop" || bad "desktop-file-validate rejects the .desktop file"
fi
# AppStream: both devices as modaliases, in the form the kernel gives hid devices.
meta="$root/usr/share/metainfo/io.github.q7upgrade.metainfo.xml"
grep -q '<modalias>hid:b0003g\*v00001D79p000005C1</modalias>' "$meta" || bad "metainfo lacks the 1D79:05C1 modalias"
grep -q '<modalias>hid:b0003g\*v00000738p00002217</modalias>' "$meta" || bad "metainfo lacks the 0738:2217 modalias"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$meta" || bad "appstreamcli rejects the metainfo"
fi

dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless -r q7-upgrade >>"$work/dpkg.log" 2>&1 ||
  bad "dpkg could not remove the package again"
[ ! -e "$root/usr/bin/q7-upgrade" ] || bad "the binary stayed after removal"

[ $fail -eq 0 ] && echo "package check passed"
exit $fail
