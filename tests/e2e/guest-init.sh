#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the e2e guest: loads the HID and 9p modules, mounts the host's root
# read-only, starts systemd-udevd in a chroot of it, runs the test command there,
# prints the marker line the host waits for, and powers off. Every wait is bounded.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
. /e2e.conf

result() {
  echo "Q7-E2E-RESULT rc=$1"
  sync
  poweroff -f
  sleep 5
}

# Nothing loads modules on its own here; dependencies first. hid-generic is what
# binds a uhid device, without it no hidraw node appears.
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
         netfs fscache 9pnet 9pnet_virtio 9p hid hid-generic uhid; do
  [ -f /lib/modules/$m.ko ] && { insmod /lib/modules/$m.ko || echo "guest: insmod $m failed"; }
done

# Loopback for the scenario that types into the window over VNC.
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up

H=/host
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=none hostroot $H || { echo "guest: cannot mount the host root"; result 125; }
mount -t devtmpfs dev $H/dev
mkdir -p $H/dev/shm $H/dev/pts
mount -t tmpfs shm $H/dev/shm
mount -t proc proc $H/proc
mount -t sysfs sys $H/sys
# Scratch space lives under /run: /tmp stays the host's (read-only), since the
# source or build tree may well be under it.
mount -t tmpfs run $H/run
mkdir -p -m 1777 $H/run/tmp
mkdir -p $H/run/home
# Every module, for a scenario that loads one with parameters of its own (usbhid's quirks).
mkdir -p $H/run/q7-modules
cp /lib/modules/*.ko $H/run/q7-modules/ 2>/dev/null
# OUT is read-only through the host root: mount the writable share aside, then bind it in place.
mkdir -p /out
mount -t 9p -o trans=virtio,version=9p2000.L,rw,cache=none q7out /out || { echo "guest: cannot mount the output share"; result 125; }
mkdir -p $H$Q7_OUT 2>/dev/null
mount --bind /out $H$Q7_OUT || { echo "guest: cannot place the output share at $Q7_OUT"; result 125; }

[ -c /dev/uhid ] || echo "guest: /dev/uhid missing"

# udevd from the unpacked .deb; the multi-call udevadm runs the daemon when called systemd-udevd.
mkdir -p $H/run/udev/rules.d $H/run/q7-udev
cp /rules/* $H/run/udev/rules.d/ 2>/dev/null
ln -s $Q7_UDEV_DIR/bin/udevadm $H/run/q7-udev/systemd-udevd
ln -s $Q7_UDEV_DIR/bin/udevadm $H/run/q7-udev/udevadm
LIBS=$Q7_UDEV_DIR/lib/x86_64-linux-gnu:$Q7_UDEV_DIR/usr/lib/x86_64-linux-gnu
ENV="PATH=/run/q7-udev:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/run/home TMPDIR=/run/tmp LANG=C.UTF-8"
chroot $H /usr/bin/env -i $ENV LD_LIBRARY_PATH=$LIBS /run/q7-udev/systemd-udevd --daemon --resolve-names=never \
  || echo "guest: systemd-udevd did not start"
# udevd is ready once its control socket exists.
i=0
while [ ! -S $H/run/udev/control ] && [ $i -lt 50 ]; do usleep 100000; i=$((i + 1)); done
[ -S $H/run/udev/control ] || echo "guest: systemd-udevd control socket never appeared"

echo "guest: running the test command"
eval "set -- $Q7_CMDLINE"
timeout -s KILL "$Q7_TIMEOUT" chroot $H /usr/bin/env -i $ENV Q7_UDEVADM=/run/q7-udev/udevadm \
  Q7_UDEV_LIBS=$LIBS "$@"
rc=$?
result $rc
