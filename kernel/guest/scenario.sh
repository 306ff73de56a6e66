#!/bin/bash
# The module's scenario in the guest: a partitioned ubd disk with ext4 and a second, whole disk
# (ubdb) with no filesystem, the module loaded, the agent's backup cycles and failure paths
# (qel_scenario), then the unload. Every step must succeed.
set -euo pipefail
W="$1"
step() { echo "qel-guest: $*"; }

insmod "$W/qeldriver.ko"
grep -q '^qeldriver ' /proc/modules

# ubda: a DOS partition table, ext4 on the first partition, the second written raw.
printf 'label: dos\nstart=2048, size=262144, type=83\nstart=264192, type=83\n' | sfdisk -q /dev/ubda
[ -b /dev/ubda1 ] && [ -b /dev/ubda2 ]
mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 /dev/ubda1
mkdir -p /tmp/mnt
mount -t ext4 /dev/ubda1 /tmp/mnt
step "ext4 on ubda1 mounted"
# ubdb: ext4 on the whole disk, no partition table.
mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 /dev/ubdb
mkdir -p /tmp/mnt2
mount -t ext4 /dev/ubdb /tmp/mnt2
step "ext4 on the whole of ubdb mounted"

"$W/qel_scenario" --part 98:1 --raw 98:2 --disk 98:16 --mnt /tmp/mnt --disk-mnt /tmp/mnt2 --work "$W"

umount /tmp/mnt /tmp/mnt2
e2fsck -fn /dev/ubda1 >/dev/null
e2fsck -fn /dev/ubdb >/dev/null
rmmod qeldriver
! grep -q '^qeldriver ' /proc/modules
step "scenario passed, module unloaded"
