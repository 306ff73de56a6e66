#!/bin/bash
# Init of the user-mode guest. The guest's root is the host's / through hostfs, mounted
# read-only; the only writable place is the work directory the host passes (qel_work=), mounted
# over the guest's /tmp. Nothing runs unless /dev is the guest's own devtmpfs, so no path below
# can reach a device node of the host.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
mount -t devtmpfs devtmpfs /dev 2>/dev/null

halt() {
	echo "qel-guest: exit $1"
	"$QEL_POWEROFF"
	sleep 5
	exit "$1"
}
QEL_POWEROFF="${qel_poweroff:-/bin/false}"

if ! awk '$2 == "/dev" && $3 == "devtmpfs" { found = 1 } END { exit !found }' /proc/mounts; then
	echo "qel-guest: refusing to run: /dev is not the guest's own devtmpfs"
	halt 2
fi
if ! awk '$2 == "/" && $4 ~ /(^|,)ro(,|$)/ { found = 1 } END { exit !found }' /proc/mounts; then
	echo "qel-guest: refusing to run: the root filesystem is not read-only"
	halt 2
fi
[ -n "${qel_work:-}" ] && [ -d "$qel_work" ] || { echo "qel-guest: no work directory"; halt 2; }
mount -t tmpfs tmpfs /tmp || halt 2
mkdir -p /tmp/work
mount -t hostfs hostfs /tmp/work -o "$qel_work" || { echo "qel-guest: cannot mount the work directory"; halt 2; }
cd /tmp/work || halt 2
# From here on everything runs from the work directory: the host's /tmp (which may hold the
# checkout) is hidden under the guest's own.
QEL_POWEROFF=/tmp/work/poweroff
echo "qel-guest: started ($(uname -r))"

# What the scripts may know of the machine: the kernel (uml here) and the disks in the order the
# runner passed them (ubdN= on the command line: QEL_DISKn=/dev/ubd<a+n>).
export QEL_KERNEL="${qel_kernel:-uml}"
letters=abcdefghijklmnop
for arg in $(cat /proc/cmdline); do
	case "$arg" in
	ubd[0-9]=* | ubd[0-9][0-9]=*)
		n="${arg%%=*}"
		n="${n#ubd}"
		export "QEL_DISK$n=/dev/ubd${letters:$n:1}"
		;;
	esac
done

# A script that overruns its time gets every task's state dumped to the log (which fails the
# run) before the guest stops, so a hang leaves its stacks behind.
"/tmp/work/$qel_script" /tmp/work &
job=$!
(
	sleep "${qel_watchdog:-240}"
	if kill -0 "$job" 2>/dev/null; then
		echo "qel-guest: the script overran ${qel_watchdog:-240} s; task states follow"
		echo l >/proc/sysrq-trigger
		echo w >/proc/sysrq-trigger
		echo d >/proc/sysrq-trigger
		sleep 3
		dmesg >/tmp/work/dmesg-overrun.txt
		halt 3
	fi
) &
wait "$job"
halt $?
