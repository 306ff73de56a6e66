#!/bin/bash
# The commands no other guest uses (21, 23, 25, 29, 31, 36, 37, 41), each with a valid record,
# on two mounted ext4 disks.
. "$(dirname "$0")/lib.sh"
D0="$(disk 0)"
D1="$(disk 1)"
mkext4 "$D0"
mkext4 "$D1"
mkdir -p /tmp/mnt0 /tmp/mnt1
mount -t ext4 "$D0" /tmp/mnt0
mount -t ext4 "$D1" /tmp/mnt1
load_module
"$W/qel_faults" commands --dev "$D0" --dev2 "$D1" --mnt /tmp/mnt0 --work "$W" || die "a command answered otherwise than it should"
unload_module
umount /tmp/mnt0 /tmp/mnt1
e2fsck -fn "$D0" >/dev/null || die "e2fsck found faults on $D0"
e2fsck -fn "$D1" >/dev/null || die "e2fsck found faults on $D1"
step "every command used with a valid record"
