#!/bin/bash
# The module loaded, used for a backup and removed, twice in one boot: the second load must be
# as clean as the first (the kernel's checkers watch the loader).
. "$(dirname "$0")/lib.sh"
D="$(disk 0)"
mkext4 "$D"
mkdir -p /tmp/mnt
mount -t ext4 "$D" /tmp/mnt
for round in 1 2; do
	load_module
	"$W/qel_faults" cycle --dev "$D" --mnt /tmp/mnt --work "$W" || die "the backup of round $round failed"
	unload_module
	step "round $round: loaded, used, removed"
done
umount /tmp/mnt
e2fsck -fn "$D" >/dev/null || die "e2fsck found faults on $D"
step "the module loaded and removed twice in one boot"
