#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots Debian's kernel under qemu (TCG), with the host's root mounted read-only
# over 9p, and runs one command in a chroot of it with uhid, hid-generic and
# systemd-udevd up. OUT is shared writable at the same path, for results.
#
#   run-vm.sh --out DIR [--timeout SECS] [--memory MB] [--udev-rules FILE]... -- COMMAND [ARGS...]
#
# --memory is the guest's RAM (default 1024 MB); Wine in the guest wants 3072.
# udev rules given are in place before udevd starts (udevadm control refuses
# to work in a chroot, so they cannot be reloaded later).
#
# Exit status: the guest command's, read from the console marker line;
# 77 when the kernel package cannot be had; 124 when the guest never reported.
set -euo pipefail
export LC_ALL=C
here="$(cd "$(dirname "$0")" && pwd)"

out=""
guest_timeout=300
memory=1024
rules=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --timeout) guest_timeout="$2"; shift 2 ;;
    --memory) memory="$2"; shift 2 ;;
    --udev-rules) rules+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "run-vm.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] && [ $# -gt 0 ] || { echo "usage: run-vm.sh --out DIR [--timeout SECS] -- COMMAND..." >&2; exit 2; }
mkdir -p "$out"
out="$(cd "$out" && pwd -P)"

set +e
assets="$("$here/assets.sh")"
rc=$?
set -e
[ $rc -eq 0 ] || exit $rc
KERNEL_DIR="$(sed -n 's/^KERNEL_DIR=//p' <<<"$assets")"
UDEV_DIR="$(sed -n 's/^UDEV_DIR=//p' <<<"$assets")"

for tool in qemu-system-x86_64 cpio gzip; do
  command -v "$tool" >/dev/null || { echo "run-vm.sh: $tool is not installed (scripts/test installs it)" >&2; exit 1; }
done
busybox=""
for b in /bin/busybox /usr/bin/busybox; do
  [ -x "$b" ] && file -L "$b" 2>/dev/null | grep -q "statically linked" && busybox="$b" && break
done
[ -n "$busybox" ] || busybox="$(command -v busybox || true)"
[ -n "$busybox" ] || { echo "run-vm.sh: busybox-static is not installed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/q7-vm.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/initramfs"
mkdir -p "$root"/{bin,dev,proc,sys,host,lib/modules,rules}
for r in "${rules[@]}"; do cp "$r" "$root/rules/"; done
cp "$busybox" "$root/bin/busybox"
cp "$KERNEL_DIR"/modules/*.ko "$root/lib/modules/" 2>/dev/null || true

# The command line travels as a file: the kernel command line is short and mangles quotes.
{
  printf 'Q7_OUT=%q\n' "$out"
  printf 'Q7_UDEV_DIR=%q\n' "$UDEV_DIR"
  printf 'Q7_TIMEOUT=%q\n' "$guest_timeout"
  # busybox sh has no arrays: one string of the quoted words, for eval in the guest.
  printf 'Q7_CMDLINE=%q\n' "$(printf '%q ' "$@")"
} >"$root/e2e.conf"
cp "$here/guest-init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.cpio.gz"

kernel="$KERNEL_DIR/vmlinux"
[ -f "$kernel" ] || kernel="$KERNEL_DIR/vmlinuz"

console="$out/console.log"
# KVM fails on these machines (they are VMs themselves); TCG with one CPU is fastest.
set +e
timeout --kill-after=10 "$((guest_timeout + 60))" \
  qemu-system-x86_64 -accel tcg -m "$memory" -smp 1 \
    -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 panic=-1 quiet" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$out,mount_tag=q7out,security_model=none,multidevs=remap" \
    -nographic -nic none -no-reboot </dev/null 2>&1 | tr -d '\r' | tee "$console"
qrc=${PIPESTATUS[0]}
set -e

marker="$(grep -a '^Q7-E2E-RESULT ' "$console" | tail -n1 || true)"
if [ -z "$marker" ]; then
  echo "run-vm.sh: the guest never reported a result (qemu exit $qrc)" >&2
  exit 124
fi
rc="${marker#Q7-E2E-RESULT rc=}"
echo "run-vm.sh: guest command exited $rc" >&2
exit "$rc"
