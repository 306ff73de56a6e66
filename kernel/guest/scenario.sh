#!/bin/bash
# The module's scenario in the guest: a partitioned disk (QEL_DISK0) with ext4 and a second,
# whole disk (QEL_DISK1) with ext4 on the disk itself, the module loaded, the agent's backup
# cycles and failure paths (qel_scenario), then the unload. Every step must succeed.
. "$(dirname "$0")/lib.sh"
D0="$(disk 0)"
D1="$(disk 1)"

insmod "$W/qeldriver.ko"
grep -q '^qeldriver ' /proc/modules

# Disk 0: a DOS partition table, ext4 on the first partition, the second written raw.
printf 'label: dos\nstart=2048, size=262144, type=83\nstart=264192, type=83\n' | sfdisk -q "$D0"
P1="$(part "$D0" 1)"
P2="$(part "$D0" 2)"
[ -b "$P1" ] && [ -b "$P2" ]
mkext4 "$P1"
mkdir -p /tmp/mnt
mount -t ext4 "$P1" /tmp/mnt
step "ext4 on $P1 mounted"
# Disk 1: ext4 on the whole disk, no partition table.
mkext4 "$D1"
mkdir -p /tmp/mnt2
mount -t ext4 "$D1" /tmp/mnt2
step "ext4 on the whole of $D1 mounted"

# The allocation-fault sweep needs fault injection (FAILSLAB, fail-nth), which Debian's stock
# kernels lack. It runs on the user-mode kernel every time; on the x86 checker kernels, where
# QEMU's emulation makes it take many minutes, when ./qel test kernel is given QEL_FAULT_SWEEP=yes.
sweep=yes
case "${QEL_KERNEL:-uml}" in
stock-*) [ -e /proc/self/fail-nth ] || sweep=no ;;
checker | kcsan) sweep="${QEL_FAULT_SWEEP:-no}" ;;
esac
"$W/qel_scenario" --part "$(devnum "$P1")" --raw "$(devnum "$P2")" --disk "$(devnum "$D1")" \
	--mnt /tmp/mnt --disk-mnt /tmp/mnt2 --work "$W" --fault-sweep "$sweep"

umount /tmp/mnt /tmp/mnt2
e2fsck -fn "$P1" >/dev/null
e2fsck -fn "$D1" >/dev/null
rmmod qeldriver
! grep -q '^qeldriver ' /proc/modules
step "scenario passed, module unloaded (${QEL_KERNEL:-uml})"
