#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release's packing step (scripts/release --from-builds) run twice on the
# same two trees: the .debs, the Windows zip and SHA256SUMS must come out the
# same bytes, both programs signed with a throwaway self-signed Authenticode
# certificate and verified against it, and not against another one.
#   release-test.sh BUILD_DIR WINDOWS_BUILD_DIR
# Exit 77 (skip) without the cross-built programs.
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
win="$2"
if [ ! -f "$win/win32/q7-upgrade.exe" ] || [ ! -f "$win/cli/q7-upgrade-cli.exe" ]; then
  echo "skip: no cross-built programs in $win (scripts/build-windows)"
  exit 77
fi
win="$(cd "$win" && pwd)"
for t in osslsigncode openssl cpack dpkg-deb zip unzip; do
  command -v "$t" >/dev/null || { echo "FAIL: $t is missing (scripts/test installs it)"; exit 1; }
done
work="$build/release-test"
rm -rf "$work"
mkdir -p "$work"
fail=0
bad() { echo "FAIL: $*"; fail=1; }

cert() { # NAME: a self-signed code-signing certificate and its key
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/$1.key" -out "$work/$1.pem" \
    -subj "/CN=$1/O=q7-upgrade tests" -addext extendedKeyUsage=codeSigning 2>/dev/null
}
cert "Q7 Test Vendor"
cert "Someone Else"
# A signature without a timestamp is checked at the present time, as Windows
# checks it, so the signing time may be any: a fixed one.
export SOURCE_DATE_EPOCH=1765929600

for run in 1 2; do
  "$src/scripts/release" --from-builds "$build" "$win" --out "$work/run$run" \
    --authenticode-cert "$work/Q7 Test Vendor.pem" --authenticode-key "$work/Q7 Test Vendor.key" \
    >"$work/run$run.log" 2>&1 || { cat "$work/run$run.log"; echo "FAIL: release run $run"; exit 1; }
done
cat "$work/run1.log"

files=$(cd "$work/run1" && ls)
echo "run 1 made: $(echo $files)"
[ "$(cd "$work/run2" && ls)" = "$files" ] || bad "the two runs made different files"
n_deb=$(grep -c '\.deb$' <<<"$files" || true)
[ "$n_deb" -eq 2 ] || bad "$n_deb .deb files, not two"
grep -q '^q7-upgrade-windows-.*\.zip$' <<<"$files" || bad "no Windows zip"
for f in $files; do
  cmp -s "$work/run1/$f" "$work/run2/$f" || bad "$f differs between the two runs"
done
(cd "$work/run1" && sha256sum --quiet -c SHA256SUMS) || bad "SHA256SUMS does not match the files"
[ "$(wc -l <"$work/run1/SHA256SUMS")" -eq 3 ] || bad "SHA256SUMS does not list the three files"

# Every entry of each package at SOURCE_DATE_EPOCH, owned by root.
stamp=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M')
for deb in "$work"/run1/*.deb; do
  listing=$(TZ=UTC dpkg-deb -c "$deb")
  [ -n "$listing" ] || bad "${deb##*/} is empty"
  [ "$(grep -vc " $stamp " <<<"$listing")" -eq 0 ] || bad "${deb##*/} has entries not dated $stamp"
  [ "$(grep -vc ' root/root ' <<<"$listing")" -eq 0 ] || bad "${deb##*/} has entries not owned by root"
  dpkg-deb -f "$deb" Package Version Depends >/dev/null || bad "${deb##*/} has no control fields"
done

# The programs in the zip carry the vendor's signature, which verifies
# against the vendor's certificate and not against another.
zip=$(ls "$work"/run1/q7-upgrade-windows-*.zip)
mkdir -p "$work/unzipped"
unzip -q "$zip" -d "$work/unzipped"
for exe in q7-upgrade.exe q7-upgrade-cli.exe; do
  path=$(find "$work/unzipped" -name "$exe")
  osslsigncode verify -CAfile "$work/Q7 Test Vendor.pem" -in "$path" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; bad "$exe does not verify with the vendor's certificate"; }
  osslsigncode verify -CAfile "$work/Someone Else.pem" -in "$path" >/dev/null 2>&1 &&
    bad "$exe verifies with a certificate that did not sign it"
done
readme=$(find "$work/unzipped" -name README-Windows.txt)
grep -q 'Both programs are signed' "$readme" || bad "README-Windows.txt does not say the programs are signed"
grep -q 'CN=Q7 Test Vendor' "$readme" || bad "README-Windows.txt does not name the publisher"
# CI's trees carry the placeholder, and the readme must say so with its SHA-256.
if grep -q '^Q7_IMAGE_IS_PLACEHOLDER:INTERNAL=ON' "$win/CMakeCache.txt"; then
  grep -q '^  placeholder: simulated dongles only$' "$readme" || bad "README-Windows.txt does not call the placeholder one"
  grep -q "^  SHA-256: *$(sha256sum "$src/protocol/firmware/q7-dongle-fw.bin" | cut -d' ' -f1)\$" "$readme" ||
    bad "README-Windows.txt does not give the placeholder's SHA-256"
fi

# Half a key is a mistake, not an unsigned release.
"$src/scripts/release" --from-builds "$build" "$win" --out "$work/half" \
  --authenticode-cert "$work/Q7 Test Vendor.pem" >"$work/half.log" 2>&1 && bad "a certificate without its key made a release"
[ -z "$(ls -A "$work/half" 2>/dev/null)" ] || bad "a certificate without its key left files in the release folder"

[ $fail -eq 0 ] && echo "release check passed"
exit $fail
