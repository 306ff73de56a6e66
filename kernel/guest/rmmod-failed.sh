#!/bin/bash
# rmmod with a failed session left (its store filled; its agent exited without a stop): the
# module's exit must end everything it starts before the module is gone.
. "$(dirname "$0")/lib.sh"
D="$(disk 0)"
mkext4 "$D"
mkdir -p /tmp/mnt
mount -t ext4 "$D" /tmp/mnt
load_module
"$W/qel_faults" store-fail --dev "$D" --mnt /tmp/mnt --work "$W" || die "the failed session could not be left"
step "rmmod with a failed session left"
unload_module
sleep 2
echo after >/tmp/mnt/after
sync
umount /tmp/mnt
e2fsck -fn "$D" >/dev/null || die "e2fsck found faults on $D after the removal"
step "rmmod with a failed session left passed"
