#!/bin/bash
# Partitions from tables made on the host before the boot: disk 0 has a GPT with three
# partitions, disk 1 an MBR with a primary partition and two logical ones in an extended
# partition. The kernel finds them all; a backup of a mounted ext4 on each of a GPT partition
# and a logical partition holds the tree of its freeze, while the partitions beside it keep
# their own data.
. "$(dirname "$0")/lib.sh"
D0="$(disk 0)"
D1="$(disk 1)"
for p in "$(part "$D0" 1)" "$(part "$D0" 2)" "$(part "$D0" 3)" "$(part "$D1" 1)" "$(part "$D1" 5)" "$(part "$D1" 6)"; do
	[ -b "$p" ] || die "the kernel did not find $p in the table made on the host"
done
# A partition beside each snapshotted one, with data of its own that no backup may touch.
for p in "$(part "$D0" 3)" "$(part "$D1" 6)"; do
	dd if=/dev/urandom of=/tmp/side bs=64k count=64 status=none
	dd if=/tmp/side of="$p" bs=64k conv=fsync status=none
	sha256sum </tmp/side >"/tmp/side.$(basename "$p")"
done
load_module
n=0
for p in "$(part "$D0" 2)" "$(part "$D1" 5)"; do
	mkext4 "$p"
	mkdir -p "/tmp/mnt$n"
	mount -t ext4 "$p" "/tmp/mnt$n"
	"$W/qel_faults" cycle --dev "$p" --mnt "/tmp/mnt$n" --work "$W" || die "the backup of $p failed"
	umount "/tmp/mnt$n"
	e2fsck -fn "$p" >/dev/null || die "e2fsck found faults on $p"
	step "$p ($(devnum "$p")): backup holds the tree of its freeze"
	n=$((n + 1))
done
for p in "$(part "$D0" 3)" "$(part "$D1" 6)"; do
	got="$(head -c 4194304 "$p" | sha256sum)"
	[ "$got" = "$(cat "/tmp/side.$(basename "$p")")" ] || die "$p beside a snapshotted partition changed"
done
unload_module
step "partitions from host-made GPT and MBR tables passed"
