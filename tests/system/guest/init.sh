#!/bin/sh
# First process of the booted-system VM: loads the drivers of the root disk,
# mounts it and hands over to its systemd. Everything after that is the
# installed Debian's own.
export PATH=/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
for m in $(cat /etc/vm-modules); do
    insmod /modules/$m.ko || echo "@@VM-INSMOD-FAILED=$m@@"
done
tries=0
while [ ! -b /dev/vda ] && [ "$tries" -lt 600 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
mkdir -p /newroot
if ! mount -t ext4 -o rw /dev/vda /newroot; then
    echo "@@VM-EXIT-STATUS=120@@"
    poweroff -f
fi
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
