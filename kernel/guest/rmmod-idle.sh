#!/bin/bash
# rmmod with a session left whose agent exited before it lent a thread: the module's exit must
# end everything it starts before the module is gone (the kernel log stays clean, the kernel
# lives on, and the disk is whole afterwards).
. "$(dirname "$0")/lib.sh"
D="$(disk 0)"
mkext4 "$D"
mkdir -p /tmp/mnt
mount -t ext4 "$D" /tmp/mnt
load_module
"$W/qel_faults" start-only --dev "$D" --work "$W" || die "the session could not be left"
step "rmmod with a session left (no thread lent)"
unload_module
# Whatever the removal deferred runs by now; the filesystem is writable and clean.
sleep 2
echo after >/tmp/mnt/after
sync
umount /tmp/mnt
e2fsck -fn "$D" >/dev/null || die "e2fsck found faults on $D after the removal"
step "rmmod with an idle session left passed"
