#!/bin/bash
# Two snapshotted ext4 disks under six writers of every kind with write-back that expires dirty
# pages within a second, both snapshot devices read end to end and compared with the freeze;
# then the snapshot's own filesystem mounted read-write and written.
. "$(dirname "$0")/lib.sh"
D0="$(disk 0)"
D1="$(disk 1)"
fast_writeback
mkext4 "$D0"
mkext4 "$D1"
mkdir -p /tmp/mnt0 /tmp/mnt1
mount -t ext4 -o discard "$D0" /tmp/mnt0
mount -t ext4 "$D1" /tmp/mnt1
load_module
"$W/qel_faults" concurrent --dev "$D0" --dev2 "$D1" --mnt /tmp/mnt0 --mnt2 /tmp/mnt1 --work "$W" ||
	die "a snapshot device under concurrent writers did not hold the freeze"
"$W/qel_faults" snapshot-writes --dev "$D1" --mnt /tmp/mnt1 --work "$W" || die "writes to the snapshot device went wrong"
unload_module
umount /tmp/mnt0 /tmp/mnt1
e2fsck -fn "$D0" >/dev/null || die "e2fsck found faults on $D0"
e2fsck -fn "$D1" >/dev/null || die "e2fsck found faults on $D1"
step "concurrent writers and snapshot writes passed"
