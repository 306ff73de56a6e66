#!/bin/bash
# An unload refused because one snapshot device is held open leaves every session running and
# the driver taking new ones.
. "$(dirname "$0")/lib.sh"
D0="$(disk 0)"
D1="$(disk 1)"
mkext4 "$D0"
mkext4 "$D1"
mkdir -p /tmp/mnt0 /tmp/mnt1
mount -t ext4 "$D0" /tmp/mnt0
mount -t ext4 "$D1" /tmp/mnt1
load_module
"$W/qel_faults" refused-unload --dev "$D0" --dev2 "$D1" --work "$W" || die "the refused unload changed the driver's state"
# The last unload of the case stopped everything; the removal is clean.
unload_module
umount /tmp/mnt0 /tmp/mnt1
step "refused unload: sessions and new starts unaffected"
