#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the firmware packages the tests judge, with the firmware world's own
# tools (gcab, jcat-tool), never with this tool's code. Each case is named
# for what is wrong with it. Usage: make-packages.sh OUTDIR
# Exits 77 (skip) when gcab or jcat-tool is missing.
set -euo pipefail
out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
for tool in gcab jcat-tool python3 gzip; do
  command -v "$tool" >/dev/null || { echo "make-packages: no $tool" >&2; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# jcat-tool signs with the key pair under $HOME/.local/share/libjcat/pki.
trusted_home=$work/trusted
other_home=$work/other
mkdir -p "$trusted_home/.local/share/libjcat/pki" "$other_home"
cp "$here/keys/public.ed25519" "$here/keys/secret.ed25519" "$trusted_home/.local/share/libjcat/pki/"
chmod 600 "$trusted_home/.local/share/libjcat/pki/secret.ed25519"

# A deterministic 50,584-byte image that is not the placeholder; the
# simulated dongle reports 0001.0209 until it is written.
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) & 0xFF for i in range(50584)))' >"$work/image.bin"
dongle_guid=$(python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_DNS, "USB\\VID_1D79&PID_05C1"))')
hidraw_guid=$(python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_DNS, "HIDRAW\\VEN_1D79&DEV_05C1"))')
other_guid=$(python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_DNS, "USB\\VID_046D&PID_C52B"))')

# metainfo DIR VERSION GUID SHA256
metainfo() {
  cat >"$1/firmware.metainfo.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<component type="firmware">
  <id>io.github.q7upgrade.dongle.firmware</id>
  <name>Q7 Dongle</name>
  <summary>Firmware for the Q7 USB gamepad dongle</summary>
  <provides>
    <firmware type="flashed">$3</firmware>
  </provides>
  <metadata_license>CC0-1.0</metadata_license>
  <project_license>proprietary</project_license>
  <releases>
    <release version="$2" date="2026-12-01">
      <checksum type="sha256" target="content">$4</checksum>
      <description><p>Test release.</p></description>
    </release>
  </releases>
</component>
XML
}

# sign DIR HOME: a catalog over the image and the metainfo, as make-package does.
sign() {
  (cd "$1" && HOME=$2 jcat-tool --kind sha256 self-sign firmware.jcat firmware.bin >/dev/null &&
    HOME=$2 jcat-tool --kind ed25519 self-sign firmware.jcat firmware.bin >/dev/null &&
    HOME=$2 jcat-tool --kind ed25519 self-sign firmware.jcat firmware.metainfo.xml >/dev/null)
}

# stage NAME [VERSION [GUID [SHA256]]]: a folder with the image and its metainfo.
stage() {
  local dir=$work/$1
  mkdir -p "$dir"
  cp "$work/image.bin" "$dir/firmware.bin"
  metainfo "$dir" "${2:-0001.0210}" "${3:-$dongle_guid}" "${4:-$(sha256sum "$work/image.bin" | cut -d' ' -f1)}"
  echo "$dir"
}

# cab NAME DIR [gcab options]: the folder's files as OUT/NAME.cab.
cab() {
  local name=$1 dir=$2
  shift 2
  local files=(firmware.bin firmware.metainfo.xml)
  [ -f "$dir/firmware.jcat" ] && files+=(firmware.jcat)
  (cd "$dir" && gcab -c "$@" "$out/$name.cab" "${files[@]}")
}

# flip FILE OFFSET: one byte changed.
flip() {
  python3 - "$1" "$2" <<'PY'
import sys
path, at = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, 'rb').read())
data[at] ^= 0x01
open(path, 'wb').write(bytes(data))
PY
}

d=$(stage good); sign "$d" "$trusted_home"; cab good "$d" -z; cab good-stored "$d"
d=$(stage hidraw-id 0001.0210 "$hidraw_guid"); sign "$d" "$trusted_home"; cab hidraw-id "$d" -z
d=$(stage older 0001.0208); sign "$d" "$trusted_home"; cab older "$d" -z
d=$(stage equal 0001.0209); sign "$d" "$trusted_home"; cab equal "$d" -z
d=$(stage unsigned); cab unsigned "$d" -z
d=$(stage other-key); sign "$d" "$other_home"; cab other-key "$d" -z
d=$(stage other-device 0001.0210 "$other_guid"); sign "$d" "$trusted_home"; cab other-device "$d" -z
d=$(stage wrong-checksum 0001.0210 "$dongle_guid" "$(printf 'another image' | sha256sum | cut -d' ' -f1)")
sign "$d" "$trusted_home"; cab wrong-checksum "$d" -z
# Changed after signing: one byte of the image, of the metainfo's text, of a signature.
d=$(stage tampered-image); sign "$d" "$trusted_home"; flip "$d/firmware.bin" 1000; cab tampered-image "$d" -z
d=$(stage tampered-metainfo); sign "$d" "$trusted_home"
sed -i 's/Test release\./Test releasE./' "$d/firmware.metainfo.xml"; cab tampered-metainfo "$d" -z
d=$(stage tampered-signature); sign "$d" "$trusted_home"
python3 - "$d/firmware.jcat" <<'PY'
import base64, gzip, json, sys
path = sys.argv[1]
doc = json.loads(gzip.open(path).read())
for item in doc["Items"]:
    if item["Id"] == "firmware.bin":
        for blob in item["Blobs"]:
            if blob["Kind"] == 9:
                sig = bytearray(base64.b64decode(blob["Data"]))
                sig[10] ^= 0x01
                blob["Data"] = base64.b64encode(bytes(sig)).decode()
gzip.open(path, "wb").write(json.dumps(doc).encode())
PY
cab tampered-signature "$d" -z

# The plain image, alone and with a detached catalog beside it (both names).
cp "$work/image.bin" "$out/plain.bin"
mkdir -p "$out/detached" "$out/detached-base" "$out/detached-other-key"
cp "$work/image.bin" "$out/detached/firmware.bin"
(cd "$out/detached" && HOME=$trusted_home jcat-tool --kind ed25519 self-sign firmware.bin.jcat firmware.bin >/dev/null)
cp "$work/image.bin" "$out/detached-base/firmware.bin"
(cd "$out/detached-base" && HOME=$trusted_home jcat-tool --kind ed25519 self-sign firmware.jcat firmware.bin >/dev/null)
cp "$work/image.bin" "$out/detached-other-key/firmware.bin"
(cd "$out/detached-other-key" &&
  HOME=$other_home jcat-tool --kind ed25519 self-sign firmware.bin.jcat firmware.bin >/dev/null)
cp "$work/image.bin" "$out/image.bin"

# What a vendor with only an image and a key gets from scripts/make-package.
"$here/../../scripts/make-package" --version 0001.0210 --key "$here/keys" --date 2026-12-01 \
  --output "$out/make-package.cab" "$work/image.bin" >/dev/null

# Two entries named firmware.bin: gcab refuses to make one, so the second
# entry's name is changed in the archive afterwards (names are stored plainly).
d=$(stage duplicate); cp "$d/firmware.bin" "$d/firmware.biX"
(cd "$d" && gcab -c "$out/duplicate.cab" firmware.bin firmware.biX firmware.metainfo.xml)
python3 - "$out/duplicate.cab" <<'PY'
import sys
path = sys.argv[1]
data = open(path, 'rb').read()
open(path, 'wb').write(data.replace(b"firmware.biX\0", b"firmware.bin\0"))
PY
touch "$out/.complete"
