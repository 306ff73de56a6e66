#!/bin/bash
# Loads and unloads the module: the smallest check that the kernel accepts it. Where the kernel
# has kmemleak (the checker kernel), nothing the module allocated may be left behind.
set -eu
W="$1"
leaks=/sys/kernel/debug/kmemleak
mounted=0
if ! grep -q ' /sys/kernel/debug debugfs ' /proc/mounts; then
	mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null && mounted=1
fi
# Whatever the kernel leaked before the module came is not the module's.
[ -w "$leaks" ] && echo clear >"$leaks"
insmod "$W/qeldriver.ko"
grep -q '^qeldriver ' /proc/modules
grep -q ' qeldriver$' /proc/devices
rmmod qeldriver
! grep -q '^qeldriver ' /proc/modules
if [ -w "$leaks" ]; then
	# kmemleak reports a block only once it has been unreferenced for a few seconds.
	sleep 6
	echo scan >"$leaks"
	echo scan >"$leaks"
	if grep -q 'unreferenced object' "$leaks"; then
		echo "qel-guest: kmemleak found blocks left unreferenced after the module's removal:"
		head -n 60 "$leaks"
		exit 1
	fi
	echo "qel-guest: kmemleak found nothing left after the module's removal"
fi
[ "$mounted" = 0 ] || umount /sys/kernel/debug
echo "qel-guest: load and unload passed (${QEL_KERNEL:-uml})"
