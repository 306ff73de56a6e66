#!/usr/bin/env bash
# ./qel kernel       builds the user-mode kernel (reused while its configuration is unchanged)
#                    and qeldriver.ko from the driver sources
# ./qel test kernel  the same, then boots the kernel and runs the module's scenarios in it
# kernel/qel-kernel.sh test NAME...   only the named guests of the table below (e.g. reload)
# kernel/qel-kernel.sh test faults    the guests that show faults of today's driver (FAULTS)
# kernel/qel-kernel.sh test all       every guest
#
# A machine that cannot build or run a user-mode kernel prints one line and skips (exit 0),
# unless QEL_REQUIRE_KERNEL=1 (CI sets it), under which a skip is a failure.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
B="$ROOT/build/kernel"
PACKAGES=(linux-source-6.12 flex bison libelf-dev bc python3 kmod fdisk e2fsprogs libc6-dev g++ make fio)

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
FAULTS=(growth spin concurrent)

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

case "${1:-build}" in
build)
	build_all
	;;
test)
	build_all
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
	shift
	case "${1:-}" in
	"") names="$(default_guests)" ;;
	all) names="$(guest_names)" ;;
	faults) names="${FAULTS[*]}" ;;
	*)
		for n in "$@"; do guest_names | grep -qx -- "$n" || { say "no guest named $n (guests: $(guest_names | tr '\n' ' '))"; exit 2; }; done
		names="$*"
		;;
	esac
	# shellcheck disable=SC2086
	run_guests $names
	say "kernel suite passed"
	;;
*)
	say "usage: kernel/qel-kernel.sh build | test [all | faults | NAME...]"
	exit 2
	;;
esac
