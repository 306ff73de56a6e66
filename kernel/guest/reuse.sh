#!/bin/bash
# The backing file on the snapshotted ext4 takes the blocks of a file removed after the freeze;
# the snapshot still holds the file (fast write-back sends the backing file's pages at once).
. "$(dirname "$0")/lib.sh"
D="$(disk 0)"
fast_writeback
mkext4 "$D"
mkdir -p /tmp/mnt
mount -t ext4 "$D" /tmp/mnt
load_module
"$W/qel_faults" reuse --dev "$D" --mnt /tmp/mnt --work "$W" || die "the snapshot lost blocks the backing file took"
unload_module
umount /tmp/mnt
e2fsck -fn "$D" >/dev/null || die "e2fsck found faults on $D"
step "reuse: the snapshot holds what the backing file's blocks held at the freeze"
