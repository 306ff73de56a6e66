#!/bin/bash
# The backing file on the snapshotted ext4, buffered and direct fio writers, and buffered reads
# of the whole snapshot device: the reads end (a read that has to wait for a block sleeps; the
# soft-lockup and hung-task detectors and the task dump of a stall fail the run).
. "$(dirname "$0")/lib.sh"
D="$(disk 0)"
fast_writeback
mkext4 "$D"
mkdir -p /tmp/mnt
mount -t ext4 "$D" /tmp/mnt
load_module
"$W/qel_faults" spin --dev "$D" --mnt /tmp/mnt --work "$W" || die "the snapshot reads under writers did not end, or the snapshot did not hold"
unload_module
umount /tmp/mnt
e2fsck -fn "$D" >/dev/null || die "e2fsck found faults on $D"
step "spin: snapshot reads ended under writers"
