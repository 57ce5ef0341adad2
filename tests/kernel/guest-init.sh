#!/bin/sh
# First process of the test VM: loads the drivers, waits for the CD drives,
# runs /guest.sh with its stdout and stderr on the second and third serial
# ports, prints its exit status on the console and powers off.
export PATH=/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1

for m in scsi_common scsi_mod libata ata_piix cdrom sr_mod isofs loop; do
    insmod /modules/$m.ko || echo "@@VM-INSMOD-FAILED=$m@@"
done
# Further drivers a test asked for (vm.py add_modules), dependencies first.
for m in $(cat /etc/vm-modules 2>/dev/null); do
    insmod /modules/$m.ko || echo "@@VM-INSMOD-FAILED=$m@@"
done

# The drives are probed asynchronously after ata_piix loads.
want=$(cat /etc/vm-cdroms)
tries=0
while [ "$tries" -lt 600 ]; do
    n=0 i=0
    while [ "$i" -lt "$want" ]; do
        [ -b /dev/sr$i ] && n=$((n + 1))
        i=$((i + 1))
    done
    [ "$n" -eq "$want" ] && break
    sleep 0.05
    tries=$((tries + 1))
done
[ "$n" -eq "$want" ] || echo "@@VM-CDROMS-MISSING: $n of $want@@"

# Raw ports: no newline translation, no echo.
stty -F /dev/ttyS1 raw -echo -onlcr
stty -F /dev/ttyS2 raw -echo -onlcr
cd /
sh /guest.sh </dev/null >/dev/ttyS1 2>/dev/ttyS2
status=$?
# Closing the ports above waited for their output to drain.
echo
echo "@@VM-EXIT-STATUS=$status@@"
poweroff -f
