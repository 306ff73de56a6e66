#!/usr/bin/env bash
# ./qel kernel       builds the user-mode kernel (reused while its configuration is unchanged)
#                    and qeldriver.ko from the driver sources
# ./qel test kernel  the same, then boots the kernel and runs the module's scenarios in it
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
	# qelbackup, the backup command, on the same library.
	g++ -std=gnu++20 -O1 -g -Wall -Werror -I "$ROOT" "$ROOT"/agent/qelbackup*.cpp "$ROOT/agent/qelsim_chain.cpp" \
		"$ROOT/agent/qelsim_table.cpp" "$ROOT/agent/agent.cpp" "$ROOT/agent/sys_linux.cpp" -o "$B/bin/qelbackup" \
		-pthread $(pkg-config --cflags --libs fdisk libcrypto)
}

# One guest run: a fresh work directory, fresh disks, the script as the guest's work.
guest() {
	local name="$1" script="$2"
	shift 2
	local w="$B/run/$name"
	rm -rf "$w"
	mkdir -p "$w"
	cp "$B/bin/qel_scenario" "$w/"
	cp "$B/bin/qelbackup" "$w/"
	local disks=() i=0 size
	for size in "$@"; do
		truncate -s "$size" "$w/disk$i.img"
		disks+=("ubd$i=$w/disk$i.img")
		i=$((i + 1))
	done
	say "guest: $name"
	"$HERE/run-uml.sh" "$B/linux" "$B/module" "$HERE/guest/$script" "$w" "${disks[@]}"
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
	guest load load.sh
	guest scenario scenario.sh 256M 32M
	QEL_UML_TIMEOUT="${QEL_UML_TIMEOUT:-600}" guest qelbackup qelbackup.sh 128M 512M
	QEL_UML_TIMEOUT="${QEL_UML_TIMEOUT:-600}" guest_again qelbackup qelbackup.sh
	say "kernel suite passed"
	;;
*)
	say "usage: kernel/qel-kernel.sh build|test"
	exit 2
	;;
esac
