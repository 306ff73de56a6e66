#!/usr/bin/env bash
# ./qel kernel       builds the user-mode kernel (reused while its configuration is unchanged)
#                    and qeldriver.ko from the driver sources
# ./qel test kernel  the same, then boots the kernel and runs the module's scenarios in it
# kernel/qel-kernel.sh test NAME...   only the named guests of the table below (e.g. reload)
# kernel/qel-kernel.sh test faults    the guests that show faults of today's driver (FAULTS)
# kernel/qel-kernel.sh test all       every guest
# ./qel bench kernel [--quick] [--json FILE]   the module against device-mapper's snapshot, thin
#                    and era targets in the stock 6.12 kernel (kernel/bench.sh)
# After the user-mode guests, ./qel test kernel builds the module against Debian's stock 6.12 and
# 6.1 headers as DKMS builds it and runs load.sh and scenario.sh in those stock kernels under
# QEMU with 4 CPUs, then in the x86-64 checker kernels (KASAN + lockdep + kmemleak, KCSAN) built
# from linux-source-6.12; QEL_X86_CONCURRENT=yes adds concurrent.sh to the stock and KCSAN runs.
# QEL_KERNELS picks the kernels (default: "uml stock-6.12 stock-6.1 checker
# kcsan"; with guest names given, "uml"). Every kernel's stage runs even after one failed.
# Fetched packages and built kernels are cached in $QEL_CACHE (default /var/cache/qeldriver).
#
# A machine that cannot build or run a user-mode kernel prints one line and skips (exit 0),
# unless QEL_REQUIRE_KERNEL=1 (CI sets it), under which a skip is a failure.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
B="$ROOT/build/kernel"
PACKAGES=(linux-source-6.12 flex bison libelf-dev bc python3 kmod fdisk e2fsprogs libc6-dev g++ make fio
	qemu-system-x86 busybox-static pahole cpio dkms zstd xz-utils file libssl-dev gcc-12 g++-12 dmsetup)
wants() { case " $KERNELS " in *" $1 "*) return 0 ;; esac; return 1; }

say() { printf 'qel kernel: %s\n' "$*" >&2; }
skip() {
	if [ "${QEL_REQUIRE_KERNEL:-0}" = 1 ]; then
		say "cannot run the kernel suite here: $* (QEL_REQUIRE_KERNEL=1: this is a failure)"
		exit 1
	fi
	say "skipped: this machine cannot run the kernel suite: $*"
	exit 0
}

setup() {
	local missing=() pkg status
	for pkg in "${PACKAGES[@]}"; do
		status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
		[ "$status" = "install ok installed" ] || missing+=("$pkg")
	done
	[ "${#missing[@]}" -eq 0 ] && return 0
	command -v apt-get >/dev/null 2>&1 || skip "no apt-get to install ${missing[*]}"
	[ "$(id -u)" -eq 0 ] || skip "not root, and ${missing[*]} are missing"
	say "installing: ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -q >/dev/null || skip "apt-get update failed"
	apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null || skip "cannot install ${missing[*]}"
}

build_all() {
	[ "$(uname -m)" = x86_64 ] || skip "user-mode Linux is built for x86-64 only here ($(uname -m))"
	setup
	"$HERE/build-kernel.sh" "$B"
	"$HERE/build-module.sh" "$B/linux" "$B/module"
	mkdir -p "$B/bin"
	# The scenario's agent: the same agent library as the model's, on real system calls.
	g++ -std=gnu++20 -O1 -g -Wall -Werror -I "$ROOT" "$HERE/guest/scenario.cpp" "$ROOT/agent/agent.cpp" \
		"$ROOT/agent/sys_linux.cpp" -o "$B/bin/qel_scenario" -pthread
	# The fault cases (kernel/guest/faults.cpp), one per run of their scripts.
	g++ -std=gnu++20 -O1 -g -Wall -Werror -I "$ROOT" "$HERE/guest/faults.cpp" "$ROOT/agent/agent.cpp" \
		"$ROOT/agent/sys_linux.cpp" -o "$B/bin/qel_faults" -pthread
	# qelbackup, the backup command, on the same library.
	g++ -std=gnu++20 -O1 -g -Wall -Werror -I "$ROOT" "$ROOT"/agent/qelbackup*.cpp "$ROOT/agent/qelsim_chain.cpp" \
		"$ROOT/agent/qelsim_table.cpp" "$ROOT/agent/agent.cpp" "$ROOT/agent/sys_linux.cpp" -o "$B/bin/qelbackup" \
		-pthread $(pkg-config --cflags --libs fdisk libcrypto)
}

# The guests: name, script, time limit in seconds, its disks (QEL_DISK0, ...: SIZE[:TABLE]).
GUESTS=(
	"load load.sh 300"
	"scenario scenario.sh 300 256M 32M"
	"rmmod-idle rmmod-idle.sh 180 128M"
	"rmmod-failed rmmod-failed.sh 180 128M"
	"reload reload.sh 240 128M"
	"signals signals.sh 240 128M"
	"refused-unload refused-unload.sh 180 64M 64M"
	"growth growth.sh 240 256M"
	"spin spin.sh 300 256M"
	"commands commands.sh 180 64M 64M"
	"concurrent concurrent.sh 300 256M 256M"
	"partitions partitions.sh 240 96M:gpt 96M:mbr"
	"reuse reuse.sh 180 512M"
	"qelbackup qelbackup.sh 600 128M 512M"
)
# Guests that show faults today's driver still has: run by "test faults" and "test all" and by
# name, left out of the default run until the driver passes them (then they move out of here).
FAULTS=()

# A partition table made on the host, in a disk image, before the guest boots:
#   gpt  three partitions (8 MiB, 40 MiB, the rest)
#   mbr  a primary partition and an extended one holding two logical partitions (5 and 6)
host_table() {
	local img="$1" kind="$2"
	case "$kind" in
	gpt) printf 'label: gpt\nsize=8MiB\nsize=40MiB\n,\n' ;;
	mbr) printf 'label: dos\nsize=16MiB, type=83\ntype=5\nsize=40MiB, type=83\ntype=83\n' ;;
	*) say "no partition table kind '$kind'"; return 1 ;;
	esac | sfdisk -q "$img" >/dev/null
}

# One guest run: a fresh work directory, fresh disks (SIZE or SIZE:TABLE, see host_table),
# the script as the guest's work.
guest() {
	local name="$1" script="$2"
	shift 2
	local w="$B/run/$name"
	rm -rf "$w"
	mkdir -p "$w"
	cp "$B"/bin/qel_* "$B/bin/qelbackup" "$w/"
	local disks=() i=0 arg size table
	for arg in "$@"; do
		size="${arg%%:*}"
		table=""
		[ "$arg" = "$size" ] || table="${arg#*:}"
		truncate -s "$size" "$w/disk$i.img"
		[ -z "$table" ] || host_table "$w/disk$i.img" "$table"
		disks+=("ubd$i=$w/disk$i.img")
		i=$((i + 1))
	done
	say "guest: $name"
	"$HERE/run-uml.sh" "$B/linux" "$B/module" "$HERE/guest/$script" "$w" "${disks[@]}"
}

# Runs the guests of the table whose names are given.
run_guests() {
	local want=" $* " entry name script limit failed=()
	for entry in "${GUESTS[@]}"; do
		# shellcheck disable=SC2086
		set -- $entry
		name="$1" script="$2" limit="$3"
		shift 3
		case "$want" in *" $name "*) ;; *) continue ;; esac
		# qelbackup's guest boots twice on the same disks: a reload of the module between backups.
		if QEL_UML_TIMEOUT="$limit" guest "$name" "$script" "$@" &&
			{ [ "$name" != qelbackup ] || QEL_UML_TIMEOUT="$limit" guest_again "$name" "$script"; }; then
			say "guest $name passed"
		else
			say "guest $name FAILED (log: $B/run/$name/console.log)"
			failed+=("$name")
		fi
	done
	[ "${#failed[@]}" -eq 0 ] || { say "failed guests: ${failed[*]}"; return 1; }
}
guest_names() {
	local entry
	for entry in "${GUESTS[@]}"; do echo "${entry%% *}"; done
}
default_guests() {
	local name
	for name in $(guest_names); do
		case " ${FAULTS[*]} " in *" $name "*) ;; *) echo "$name" ;; esac
	done
}
# The same guest booted again on the disks its last run left (a reboot between two runs).
guest_again() {
	local name="$1" script="$2" w="$B/run/$1" disks=() f
	for f in "$w"/disk*.img; do disks+=("ubd${#disks[@]}=$f"); done
	say "guest: $name, booted again"
	"$HERE/run-uml.sh" "$B/linux" "$B/module" "$HERE/guest/$script" "$w" "${disks[@]}"
}

# One QEMU guest run: qguest KERNELNAME BZIMAGE INITRD MODULEDIR NAME SCRIPT [DISKSIZE ...]
qguest() {
	local kname="$1" image="$2" initrd="$3" mod="$4" name="$5" script="$6"
	shift 6
	local w="$B/run/$kname/$name"
	rm -rf "$w"
	mkdir -p "$w"
	cp "$B"/bin/qel_* "$B/bin/qelbackup" "$w/"
	local disks=() i=0 size
	for size in "$@"; do
		truncate -s "$size" "$w/disk$i.img"
		disks+=("$w/disk$i.img")
		i=$((i + 1))
	done
	local t0=$SECONDS
	say "guest: $name on $kname"
	QEL_KERNEL="$kname" "$HERE/qemu/run-qemu.sh" "$image" "$initrd" "$mod" "$HERE/guest/$script" "$w" "${disks[@]}"
	say "guest: $name on $kname passed in $((SECONDS - t0)) s"
	rm -f "$w"/disk*.img
}

# The accelerator for a kernel: KVM when a trial boot of that kernel under it works, else TCG.
# The verdict is kept in the cache for this kernel image, this CPU and this QEMU.
accel_for() {
	if [ -n "${QEL_ACCEL:-}" ]; then echo "$QEL_ACCEL"; return; fi
	local key f
	key="$( { sha256sum <"$1"; grep -m1 '^model name' /proc/cpuinfo; qemu-system-x86_64 --version | head -n1; ls -l /dev/kvm 2>&1; } | sha256sum | cut -c1-16)"
	f="${QEL_CACHE:-/var/cache/qeldriver}/accel/$key"
	if [ ! -s "$f" ]; then
		mkdir -p "$(dirname "$f")"
		"$HERE/qemu/run-qemu.sh" --probe-accel "$1" "$2" >"$f.tmp"
		mv "$f.tmp" "$f"
	fi
	cat "$f"
}

# A stock kernel: stock SERIES (6.12 or 6.1).
stock() {
	local series="$1" kname="stock-$1" R rel t0=$SECONDS
	R="$("$HERE/stock.sh" fetch "$series")"
	rel="$(cat "$R/release")"
	local d="$B/$kname"
	mkdir -p "$d"
	say "$kname: $rel (package $(cat "$R/version")), fetched in $((SECONDS - t0)) s"
	t0=$SECONDS
	"$HERE/build-module.sh" "$R/usr/src/linux-headers-$rel" "$d/module"
	"$HERE/qemu/mkinitrd.sh" "$d/initrd.gz" "$R" "$rel"
	say "$kname: module and initramfs built in $((SECONDS - t0)) s"
	local accel
	accel="$(accel_for "$R/boot/vmlinuz-$rel" "$d/initrd.gz")"
	say "$kname: QEMU with $accel"
	if [ "$series" = 6.12 ]; then
		t0=$SECONDS
		"$HERE/dkms-check.sh" "$rel" "$R/usr/src/linux-headers-$rel"
		say "timing: dkms build in $((SECONDS - t0)) s"
	fi
	export QEL_MODROOT="$R/lib/modules"
	QEL_ACCEL="$accel" qguest "$kname" "$R/boot/vmlinuz-$rel" "$d/initrd.gz" "$d/module" load load.sh
	QEL_ACCEL="$accel" qguest "$kname" "$R/boot/vmlinuz-$rel" "$d/initrd.gz" "$d/module" scenario scenario.sh 256M 32M
	# Six writers on two snapshotted disks, with QEL_X86_CONCURRENT=yes (4 minutes each under
	# emulation: past the suite's budget by default). Four CPUs write far more in the writers' 25 s
	# than the user-mode kernel does: the store, a 128 KiB slot a preserved chunk, would fill a
	# 256 MiB filesystem.
	if [ "${QEL_X86_CONCURRENT:-no}" = yes ]; then
		QEL_ACCEL="$accel" qguest "$kname" "$R/boot/vmlinuz-$rel" "$d/initrd.gz" "$d/module" concurrent concurrent.sh 1G 1G
	fi
	unset QEL_MODROOT
}

# A checker kernel: checker FLAVOUR (checker: KASAN, lockdep, kmemleak...; kcsan). The scenarios
# run with full preemption and 4 CPUs; any report of the kernel's checkers fails the run.
checker() {
	local flavour="$1" K t0=$SECONDS
	# The background build (see test) has been waited for: the call below finds its result in
	# the cache (or builds again and says why not).
	K="$("$HERE/build-checker.sh" "$flavour")"
	say "timing: $flavour kernel ready in $((SECONDS - t0)) s ($K)"
	local d="$B/$flavour"
	mkdir -p "$d"
	"$HERE/build-module.sh" "$K" "$d/module"
	"$HERE/qemu/mkinitrd.sh" "$d/initrd.gz"
	local accel image="$K/arch/x86/boot/bzImage"
	accel="$(accel_for "$image" "$d/initrd.gz")"
	say "$flavour: QEMU with $accel"
	# KASAN with kmemleak under TCG: a copy of a snapshot image prints nothing for minutes.
	local -x QEL_MEM=3072 QEL_APPEND="preempt=full hung_task_panic=0 qel_fault_sweep=${QEL_FAULT_SWEEP:-no} ${QEL_CHECKER_APPEND:-}" QEL_QEMU_TIMEOUT=1500 QEL_STALL="${QEL_STALL:-480}"
	QEL_ACCEL="$accel" qguest "$flavour" "$image" "$d/initrd.gz" "$d/module" load load.sh
	QEL_ACCEL="$accel" qguest "$flavour" "$image" "$d/initrd.gz" "$d/module" scenario scenario.sh 256M 32M
	# Six writers on two snapshotted disks with both snapshot devices read: where the race
	# detector watches the lock-free paths. With QEL_X86_CONCURRENT=yes: under emulation it takes
	# the race detector's kernel over ten minutes, past the suite's budget.
	if [ "$flavour" = kcsan ] && [ "${QEL_X86_CONCURRENT:-no}" = yes ]; then
		QEL_ACCEL="$accel" qguest "$flavour" "$image" "$d/initrd.gz" "$d/module" concurrent concurrent.sh 1G 1G
	fi
}

case "${1:-build}" in
build)
	build_all
	;;
test)
	T0=$SECONDS
	build_all
	say "timing: user-mode kernel and module built in $((SECONDS - T0)) s"
	shift
	if [ -n "${QEL_KERNELS:-}" ]; then KERNELS="$QEL_KERNELS"
	elif [ -n "${1:-}" ]; then KERNELS=uml
	else KERNELS="uml stock-6.12 stock-6.1 checker kcsan"
	fi
	# The checker kernels take minutes to build on a fresh machine: they build while the
	# user-mode and stock kernels' guests run.
	PREBUILD=""
	if wants checker || wants kcsan; then
		(for f in checker kcsan; do
			if wants "$f"; then "$HERE/build-checker.sh" "$f" >/dev/null || exit 1; fi
		done) 2>"$B/checker-prebuild.log" &
		PREBUILD=$!
	fi
	case "${1:-}" in
	"") names="$(default_guests)" ;;
	all) names="$(guest_names)" ;;
	faults) names="${FAULTS[*]}" ;;
	*)
		for n in "$@"; do guest_names | grep -qx -- "$n" || { say "no guest named $n (guests: $(guest_names | tr '\n' ' '))"; exit 2; }; done
		names="$*"
		;;
	esac
	# Every kernel's stage runs even when one before it failed, so one run shows them all.
	failed=()
	run_stage() {
		local name="$1" t=$SECONDS rc=0
		shift
		# Not as an if's condition: that would switch set -e off inside the stage.
		set +e
		(set -e; "$@")
		rc=$?
		set -e
		if [ "$rc" = 0 ]; then
			say "timing: $name suite passed in $((SECONDS - t)) s"
		else
			say "FAILED: $name suite (after $((SECONDS - t)) s)"
			failed+=("$name")
		fi
	}
	if wants uml; then
		# Can this machine run a user-mode kernel at all? (ptrace, an executable /dev/shm)
		w="$B/run/probe"
		rm -rf "$w"
		mkdir -p "$w"
		if ! "$HERE/run-uml.sh" "$B/linux" "$B/module" "$HERE/guest/probe.sh" "$w" >"$w/probe.out" 2>&1; then
			grep -q '^qel-guest: started' "$w/console.log" 2>/dev/null && { cat "$w/probe.out" >&2; exit 1; }
			skip "the user-mode kernel does not boot ($(grep -a -m1 -iE 'error|fail|not' "$w/console.log" 2>/dev/null | tr -d '\r' || echo 'no console output'))"
		fi
		# The log scan must fail a run whose kernel log holds a checker's report.
		if guest logcheck logcheck.sh 2>"$B/run/logcheck.err"; then
			say "a kernel log with a KASAN report passed the log scan"
			exit 1
		fi
		grep -q 'qel_log_scan_selftest' "$B/run/logcheck.err" || { cat "$B/run/logcheck.err" >&2; exit 1; }
		say "the log scan fails a run with a checker report"
		# shellcheck disable=SC2086
		run_stage uml run_guests $names
	fi
	for series in 6.12 6.1; do
		wants "stock-$series" && run_stage "stock-$series" stock "$series"
	done
	for flavour in checker kcsan; do
		wants "$flavour" || continue
		# Waited for here, not inside the stage: a stage runs in a subshell, whose wait cannot
		# see this shell's children (it failed at once, and the stage built beside it).
		if [ -n "$PREBUILD" ]; then
			wait "$PREBUILD" || say "the background build of the checker kernels failed (log: $B/checker-prebuild.log)"
			PREBUILD=""
		fi
		run_stage "$flavour" checker "$flavour"
	done
	if [ "${#failed[@]}" -gt 0 ]; then
		say "kernel suite FAILED on: ${failed[*]} (after $((SECONDS - T0)) s)"
		exit 1
	fi
	say "kernel suite passed in $((SECONDS - T0)) s"
	;;
bench)
	shift
	setup
	exec bash "$HERE/bench.sh" "$@"
	;;
*)
	say "usage: kernel/qel-kernel.sh build | test [all | faults | NAME...] | bench [--quick] [--json FILE]"
	exit 2
	;;
esac
