#!/bin/bash
# The backing file on the snapshotted ext4, one 32 MiB overwrite, sync, then no writer, with
# write-back that expires dirty pages within a second: the backing file stops growing.
. "$(dirname "$0")/lib.sh"
D="$(disk 0)"
fast_writeback
mkext4 "$D"
mkdir -p /tmp/mnt
mount -t ext4 "$D" /tmp/mnt
load_module
rc=0
"$W/qel_faults" growth --dev "$D" --mnt /tmp/mnt --work "$W" || rc=1
df -k /tmp/mnt | tail -n1 | awk '{ print "qel-guest: " $6 ": " $3 " KiB used of " $2 }'
[ "$rc" = 0 ] || die "the backing file on the snapshotted filesystem kept growing"
unload_module
umount /tmp/mnt
e2fsck -fn "$D" >/dev/null || die "e2fsck found faults on $D"
step "growth: the backing file stopped growing"
