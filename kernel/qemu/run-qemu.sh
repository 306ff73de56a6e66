#!/usr/bin/env bash
# Boots an x86-64 kernel under QEMU with a guest script as the work of its init and checks the
# kernel log. Usage:
#   kernel/qemu/run-qemu.sh KERNEL INITRD MODULE_DIR SCRIPT WORKDIR [DISK.img ...]
#   kernel/qemu/run-qemu.sh --probe-accel KERNEL INITRD     prints kvm or tcg
# KERNEL is a bzImage, INITRD one from mkinitrd.sh, MODULE_DIR holds qeldriver.ko, SCRIPT is a
# file of kernel/guest/; each disk image becomes a virtio-blk disk (QEL_DISK0=/dev/vda, ...).
# Environment: QEL_KERNEL (the guest's kernel name: stock-6.12, stock-6.1, checker, kcsan),
# QEL_ACCEL (kvm or tcg; else a trial boot decides), QEL_QEMU_TIMEOUT (s, default 600),
# QEL_STALL (s without console output before the guest counts as stalled, default 240),
# QEL_CPUS (4), QEL_MEM (MiB, 2048), QEL_MODROOT (a kernel's /lib/modules to share with the guest),
# QEL_APPEND (more kernel arguments).
# Exit 0 only when the script passed and the kernel log holds no checker report.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
K="$(cd "$HERE/.." && pwd)"
say() { printf 'qel kernel: %s\n' "$*" >&2; }

# One boot. boot ACCEL KERNEL INITRD WORK SCRIPT LIMIT DISKS...; the console lands in WORK/console.log.
boot() {
	local accel="$1" kernel="$2" initrd="$3" work="$4" script="$5" limit="$6"
	shift 6
	local log="$work/console.log" mon="$work/qemu.mon" cpu=max
	[ "$accel" = kvm ] && cpu=host
	local drives=() i=0 img
	for img in "$@"; do
		drives+=(-drive "file=$img,if=none,id=d$i,format=raw,cache=unsafe" -device "virtio-blk-pci,drive=d$i")
		i=$((i + 1))
	done
	local shares=(
		-fsdev "local,id=w,path=$work,security_model=none" -device virtio-9p-pci,fsdev=w,mount_tag=work
		-fsdev local,id=u,path=/usr,security_model=none,readonly=on,multidevs=remap -device virtio-9p-pci,fsdev=u,mount_tag=usr
		-fsdev local,id=e,path=/etc,security_model=none,readonly=on,multidevs=remap -device virtio-9p-pci,fsdev=e,mount_tag=etc
	)
	local modules=0
	if [ -n "${QEL_MODROOT:-}" ]; then
		shares+=(-fsdev "local,id=m,path=$QEL_MODROOT,security_model=none,readonly=on,multidevs=remap"
			-device virtio-9p-pci,fsdev=m,mount_tag=modules)
		modules=1
	fi
	rm -f "$log" "$mon"
	: >"$log"
	# tsc=nowatchdog: under emulation the clocksource watchdog may mark the TSC unstable mid-run,
	# and the kernel's patching of that switch across CPUs has oopsed on an int3 under TCG.
	setsid qemu-system-x86_64 -machine "q35,accel=$accel" -cpu "$cpu" -smp "${QEL_CPUS:-4}" -m "${QEL_MEM:-2048}" \
		-display none -no-reboot -serial "file:$log" -monitor "unix:$mon,server,nowait" \
		-kernel "$kernel" -initrd "$initrd" \
		-append "console=ttyS0 panic=-1 oops=panic loglevel=6 qel_kernel=${QEL_KERNEL:-unknown} qel_script=guest/$(basename "$script") qel_watchdog=$((limit - 30)) qel_modules=$modules tsc=nowatchdog ${QEL_APPEND:-}" \
		"${shares[@]}" "${drives[@]}" </dev/null >"$work/qemu.out" 2>&1 &
	local q=$!
	QEL_QEMU_PID=$q
	trap 'kill -9 -- "-$QEL_QEMU_PID" 2>/dev/null || true' EXIT
	local last=0 quiet=0 size n
	QEL_TIMED_OUT=0
	for ((n = 0; n < limit * 2; n++)); do
		kill -0 "$q" 2>/dev/null || break
		sleep 0.5
		size="$(stat -c %s "$log" 2>/dev/null || echo 0)"
		if [ "$size" != "$last" ]; then
			last="$size"
			quiet=0
		else
			quiet=$((quiet + 1))
		fi
		if [ "$quiet" -ge $((${QEL_STALL:-240} * 2)) ]; then
			echo "qel-guest: stalled (no console output for ${QEL_STALL:-240} s); task states follow" >>"$log"
			break
		fi
	done
	if kill -0 "$q" 2>/dev/null; then
		QEL_TIMED_OUT=1
		# A guest that stopped making progress dumps its blocked and running tasks (SysRq from the
		# keyboard: the guest's shell may be stuck too) before it is stopped.
		local key
		for key in l w d; do
			timeout 5 python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); time.sleep(0.2)
s.sendall(("sendkey alt-sysrq-%s\n" % sys.argv[2]).encode()); time.sleep(0.5)' "$mon" "$key" >/dev/null 2>&1 || true
			sleep 2
		done
		sleep 3
		kill -9 -- "-$q" 2>/dev/null || true
	fi
	wait "$q" 2>/dev/null || true
	trap - EXIT
	rm -f "$mon"
}

if [ "${1:-}" = --probe-accel ]; then
	kernel="$2" initrd="$3"
	if [ -w /dev/kvm ]; then
		w="$(mktemp -d)"
		mkdir -p "$w/guest"
		cp "$K/guest/probe.sh" "$w/guest/"
		QEL_CPUS=2 QEL_STALL=15 boot kvm "$kernel" "$initrd" "$w" "$K/guest/probe.sh" 40 >/dev/null 2>&1 || true
		if grep -aq '^qel-guest: probe ran' "$w/console.log" && grep -aq '^qel-guest: exit 0' "$w/console.log"; then
			rm -rf "$w"
			echo kvm
			exit 0
		fi
		rm -rf "$w"
	fi
	echo tcg
	exit 0
fi

KERNEL_IMG="$(realpath "$1")"; INITRD="$(realpath "$2")"; MOD="$(cd "$3" && pwd)"; SCRIPT="$4"; WORK="$5"; shift 5
mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"
cp "$MOD/qeldriver.ko" "$WORK/"
mkdir -p "$WORK/guest"
cp "$K"/guest/*.sh "$WORK/guest/"
disks=()
for d in "$@"; do disks+=("$(realpath "$d")"); done
accel="${QEL_ACCEL:-}"
[ -n "$accel" ] || accel="$("$0" --probe-accel "$KERNEL_IMG" "$INITRD")"
limit="${QEL_QEMU_TIMEOUT:-600}"
boot "$accel" "$KERNEL_IMG" "$INITRD" "$WORK" "$SCRIPT" "$limit" "${disks[@]}"
log="$WORK/console.log"
# A kernel that died before the guest script started (under TCG the checker kernels have shown
# a rare oops while patching their own text at boot) is booted once more: nothing of the script
# ran, the disks are untouched. The first boot's log is kept.
if ! grep -aq '^qel-guest: started' "$log" && [ "$QEL_TIMED_OUT" = 0 ]; then
	mv "$log" "$WORK/console-first-boot.log"
	say "the kernel did not boot to the guest ($(grep -a -m1 -E 'Kernel panic|Oops|BUG' "$WORK/console-first-boot.log" | tr -d '\r' || echo 'no panic line')); booting once more (first log: $WORK/console-first-boot.log)"
	boot "$accel" "$KERNEL_IMG" "$INITRD" "$WORK" "$SCRIPT" "$limit" "${disks[@]}"
fi
status="$(sed -n 's/^qel-guest: exit \([0-9]*\).*/\1/p' "$log" | tail -n1 | tr -d '\r')"
# shellcheck source=kernel/logscan.sh
. "$K/logscan.sh"
qel_log_scan "$log" "$WORK/checker.txt" || exit 1
if [ "$QEL_TIMED_OUT" = 1 ]; then
	say "the guest did not finish within ${limit} s or stalled; last lines of $log:"
	tail -n 60 "$log" >&2
	exit 1
fi
if [ "$status" != "0" ]; then
	say "guest script failed (script status '${status:-none}'); last lines of $log:"
	tail -n 40 "$log" >&2
	cat "$WORK/qemu.out" >&2 2>/dev/null || true
	exit 1
fi
grep -a -E "^qel-(guest|scenario):" "$log" | tr -d "\r" >&2
exit 0
