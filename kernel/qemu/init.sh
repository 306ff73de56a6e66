#!/bin/busybox sh
# Init of a QEMU guest (the initramfs's /init, run by busybox). The host's /usr and /etc come in
# read-only over 9p, the work directory read-write; the guest script runs chrooted in a root
# made of those shares, a tmpfs /tmp and the guest's own /dev, /proc and /sys, so the host's tools
# (bash, mkfs, fio, ...) work and nothing of the host but the work directory can be written.
# Kernel command line: qel_kernel= qel_script= qel_watchdog= (seconds) qel_modules= (1: the
# kernel's modules are shared too).
/bin/busybox mkdir -p /proc /sys /dev /usr/bin /usr/sbin /sbin
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

halt() {
	echo "qel-guest: exit $1"
	sync
	poweroff -f
	sleep 5
	exit "$1"
}

for arg in $(cat /proc/cmdline); do
	case "$arg" in
	qel_*=*) eval "${arg%%=*}='${arg#*=}'" ;;
	esac
done

# The stock kernels have virtio-blk, 9p and ext4 as modules: the initramfs carries them, in the
# order of their dependencies.
if [ -f /modules/order ]; then
	while read -r m; do
		insmod "/modules/$m" || { echo "qel-guest: cannot load $m"; halt 2; }
	done </modules/order
fi

# Task dumps from the keyboard's SysRq (the host's watchdog sends them) and from this script.
echo 1 >/proc/sys/kernel/sysrq

R=/newroot
mkdir -p $R
mount -t tmpfs -o mode=0755 root $R || halt 2
mkdir -p $R/usr $R/etc $R/dev $R/proc $R/sys $R/tmp $R/run $R/var/tmp $R/root
for l in bin sbin lib lib64; do ln -s usr/$l $R/$l; done
nine="trans=virtio,version=9p2000.L,msize=512000"
mount -t 9p -o "$nine,ro,cache=loose" usr $R/usr || { echo "qel-guest: no /usr share"; halt 2; }
mount -t 9p -o "$nine,ro,cache=loose" etc $R/etc || { echo "qel-guest: no /etc share"; halt 2; }
# The kernel's modules (a stock kernel's), for modprobe -d "$QEL_MODROOT" in the scripts; also
# over the host's /usr/lib/modules where that exists.
if [ "${qel_modules:-0}" = 1 ]; then
	mkdir -p $R/run/qel-modroot/lib/modules
	mount -t 9p -o "$nine,ro,cache=loose" modules $R/run/qel-modroot/lib/modules || { echo "qel-guest: no modules share"; halt 2; }
	[ -d $R/usr/lib/modules ] && mount --bind $R/run/qel-modroot/lib/modules $R/usr/lib/modules
fi
mount --bind /dev $R/dev
mount --bind /proc $R/proc
mount --bind /sys $R/sys
mount -t tmpfs -o mode=1777 tmp $R/tmp
mkdir -p $R/tmp/work
mount -t 9p -o "$nine" work $R/tmp/work || { echo "qel-guest: no work share"; halt 2; }

# The disks, in the order the host gave them, for device-agnostic guest scripts.
{
	echo "export QEL_KERNEL='${qel_kernel:-unknown}'"
	case "${qel_fault_sweep:-}" in yes | no) echo "export QEL_FAULT_SWEEP=$qel_fault_sweep" ;; esac
	case "${qel_bench_quick:-}" in 0 | 1) echo "export QEL_BENCH_QUICK=$qel_bench_quick" ;; esac
	case "${qel_bench_profile:-}" in 0 | 1) echo "export QEL_BENCH_PROFILE=$qel_bench_profile" ;; esac
	i=0
	for d in /sys/block/vd*; do
		[ -e "$d" ] || continue
		echo "export QEL_DISK$i=/dev/${d##*/}"
		i=$((i + 1))
	done
	echo "export QEL_NDISKS=$i"
	[ "${qel_modules:-0}" = 1 ] && echo "export QEL_MODROOT=/run/qel-modroot"
} >$R/tmp/qel-env.sh
echo "qel-guest: started ($(uname -r), $(grep -c ^processor /proc/cpuinfo) CPUs)"

chroot $R /bin/bash -c ". /tmp/qel-env.sh; export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root; cd /tmp/work && exec /tmp/work/$qel_script /tmp/work" &
job=$!
# A script that overruns its time gets every task's state dumped to the log (which fails the
# run) before the guest stops, so a hang leaves its stacks behind.
(
	sleep "${qel_watchdog:-240}"
	if kill -0 "$job" 2>/dev/null; then
		echo "qel-guest: the script overran ${qel_watchdog:-240} s; task states follow"
		echo l >/proc/sysrq-trigger
		echo w >/proc/sysrq-trigger
		echo d >/proc/sysrq-trigger
		sleep 3
		dmesg >$R/tmp/work/dmesg-overrun.txt
		halt 3
	fi
) &
wait "$job"
rc=$?
umount $R/tmp/work 2>/dev/null
halt $rc
