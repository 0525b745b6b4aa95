#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prepares what the e2e guest boots from, cached outside the source tree:
#   <cache>/kernel-<package>_<version>/vmlinux   uncompressed kernel (PVH boots it directly)
#   <cache>/kernel-<package>_<version>/modules/  hid, hid-generic, uhid, virtio and 9p modules,
#                                                and usbhid for its quirks (wine_stall)
#   <cache>/udev-<version>/                      the udev .deb of the host's libudev1, unpacked
# Prints "KERNEL_DIR=..." and "UDEV_DIR=..." lines on stdout.
# Exits 77 (the CTest skip code) when Debian's kernel package cannot be had.
set -euo pipefail
export LC_ALL=C

CACHE="${Q7_E2E_CACHE:-${XDG_CACHE_HOME:-${HOME:-/var/cache}/.cache}/q7-e2e}"
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
# Two configure/test runs may share the cache; only one downloads at a time.
flock -w 600 9

log() { echo "assets: $*" >&2; }
skip() { echo "SKIP: $*" >&2; exit 77; }

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo -n"

# The ABI number changes with Debian point releases, so resolve it every time.
resolve_kernel() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1
}
kpkg="$(resolve_kernel || true)"
if [ -z "$kpkg" ]; then
  log "linux-image-amd64 unknown to apt; refreshing the package lists once"
  $SUDO apt-get update -q >&2 || true
  kpkg="$(resolve_kernel || true)"
fi
[ -n "$kpkg" ] || skip "Debian's kernel package cannot be resolved (apt-cache depends linux-image-amd64 names none)"
kver="$(apt-cache policy "$kpkg" 2>/dev/null | sed -n 's/^ *Candidate: //p')"
[ -n "$kver" ] && [ "$kver" != "(none)" ] || skip "no candidate version of $kpkg in the package lists"

KDIR="$CACHE/kernel-${kpkg}_${kver}"
MODULES=(hid hid-generic uhid
         virtio virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
         netfs fscache 9pnet 9pnet_virtio 9p
         usb-common usbcore usbhid)

# .complete names the modules extracted: a cache made for a shorter list is made again.
if [ "$(cat "$KDIR/.complete" 2>/dev/null)" != "${MODULES[*]}" ]; then
  rm -rf "$KDIR" "$CACHE/dl"
  mkdir -p "$CACHE/dl" "$KDIR/modules"
  log "downloading $kpkg $kver"
  (cd "$CACHE/dl" && apt-get download -q "$kpkg=$kver" >&2 2>"$CACHE/dl/apt.err") ||
    { cat "$CACHE/dl/apt.err" >&2; skip "apt-get download $kpkg=$kver failed"; }
  deb="$(ls "$CACHE"/dl/*.deb)"
  x="$CACHE/dl/x"
  mkdir -p "$x"
  # Only the kernel image and the modules we load; the full package is 400 MB unpacked.
  patterns=("./boot/vmlinuz-*")
  for m in "${MODULES[@]}"; do
    patterns+=("./lib/modules/*/${m}.ko" "./lib/modules/*/${m}.ko.xz" "./lib/modules/*/${m}.ko.zst")
  done
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$x" --wildcards "${patterns[@]}" 2>/dev/null || true
  vmlinuz="$(ls "$x"/boot/vmlinuz-* 2>/dev/null | head -n1)"
  [ -n "$vmlinuz" ] || { echo "no boot/vmlinuz-* in $deb" >&2; exit 1; }
  # Booting the uncompressed kernel saves qemu about 3 s of decompression per boot.
  off="$(grep -obUaP '\xfd\x37\x7a\x58\x5a\x00' "$vmlinuz" | head -n1 | cut -d: -f1 || true)"
  if [ -n "$off" ]; then
    # xz complains about the bytes after its stream; the ELF check below decides.
    tail -c +"$((off + 1))" "$vmlinuz" | xz -dc >"$KDIR/vmlinux" 2>/dev/null || true
  fi
  if [ "$(head -c 4 "$KDIR/vmlinux" 2>/dev/null | od -An -tx1 | tr -d ' ')" = "7f454c46" ]; then
    log "kernel: uncompressed vmlinux"
  else
    log "kernel: no XZ payload found, booting vmlinuz"
    rm -f "$KDIR/vmlinux"
    cp "$vmlinuz" "$KDIR/vmlinuz"
  fi
  for m in "${MODULES[@]}"; do
    f="$(find "$x/lib/modules" -name "${m}.ko*" | head -n1)"
    case "$f" in
      "") log "module $m not in the package (built in?)" ;;
      *.ko) cp "$f" "$KDIR/modules/" ;;
      *.ko.xz) xz -dc "$f" >"$KDIR/modules/${m}.ko" ;;
      *.ko.zst) zstd -qdc "$f" >"$KDIR/modules/${m}.ko" ;;
    esac
  done
  for m in hid uhid; do
    [ -f "$KDIR/modules/$m.ko" ] || { echo "module $m missing from $kpkg" >&2; exit 1; }
  done
  rm -rf "$CACHE/dl"
  echo "${MODULES[*]}" >"$KDIR/.complete"
fi

# udevd must match the host's libudev exactly: the tool's monitor speaks its wire format.
uver="$(dpkg-query -W -f='${Version}' libudev1 2>/dev/null || true)"
[ -n "$uver" ] || { echo "libudev1 is not installed on the host" >&2; exit 1; }
UDIR="$CACHE/udev-$uver"
if [ ! -f "$UDIR/.complete" ]; then
  rm -rf "$UDIR" "$CACHE/udl"
  mkdir -p "$CACHE/udl" "$UDIR"
  log "downloading udev $uver"
  (cd "$CACHE/udl" && apt-get download -q "udev=$uver" >&2) ||
    { echo "apt-get download udev=$uver failed" >&2; exit 1; }
  dpkg-deb -x "$CACHE"/udl/udev_*.deb "$UDIR"
  # udevadm's libraries usually come with systemd; unpack the ones a bare host lacks.
  declare -A libpkg=([libkmod.so.2]=libkmod2 [libacl.so.1]=libacl1 [libblkid.so.1]=libblkid1
                     [libcap.so.2]=libcap2 [libselinux.so.1]=libselinux1 [libcrypto.so.3]=libssl3
                     [libpcre2-8.so.0]=libpcre2-8-0 [libzstd.so.1]=libzstd1 [liblzma.so.5]=liblzma5)
  for lib in $(ldd "$UDIR/bin/udevadm" | awk '/not found/ {print $1}'); do
    p="${libpkg[$lib]:-}"
    [ -n "$p" ] || { echo "udevadm needs $lib and no package is known for it" >&2; exit 1; }
    log "unpacking $p for $lib"
    (cd "$CACHE/udl" && apt-get download -q "$p" >&2)
    dpkg-deb -x "$(ls "$CACHE"/udl/"${p}"_*.deb | head -n1)" "$UDIR"
  done
  rm -rf "$CACHE/udl"
  touch "$UDIR/.complete"
fi

echo "KERNEL_DIR=$KDIR"
echo "UDEV_DIR=$UDIR"
