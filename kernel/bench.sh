#!/usr/bin/env bash
# ./qel bench kernel [--quick] [--json FILE] [--profile]: the module against device-mapper's snapshot, thin and
# era targets in Debian's stock 6.12 kernel under QEMU with 4 CPUs (KVM where a trial boot works,
# else TCG), fio with direct I/O on virtio disks backed by files in the host's memory. One guest
# run (kernel/guest/bench.sh) runs every workload on every system in turn; bench/kernel_report.py
# prints the table and writes the JSON. --profile runs instead the module's workloads that miss
# their goals under perf in the guest and prints the hottest symbols of each. Uses the cache of
# ./qel test kernel ($QEL_CACHE).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
B="$ROOT/build/kernel"
say() { printf 'qel bench kernel: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

JSON="" QUICK=0 PROFILE=0
while [ $# -gt 0 ]; do
	case "$1" in
	--quick) QUICK=1 ;;
	--profile) PROFILE=1 ;;
	--json) [ $# -ge 2 ] || die "--json needs a file"; JSON="$(realpath -m "$2")"; shift ;;
	*) die "unknown argument '$1' (use --quick, --json FILE, --profile)" ;;
	esac
	shift
done

for tool in qemu-system-x86_64 fio dmsetup sfdisk python3 g++; do
	command -v "$tool" >/dev/null || die "$tool is missing (./qel setup kernel installs what the kernel suite needs)"
done

R="$("$HERE/stock.sh" fetch 6.12)"
rel="$(cat "$R/release")"
d="$B/bench"
mkdir -p "$d" "$B/bin"
"$HERE/build-module.sh" "$R/usr/src/linux-headers-$rel" "$d/module" >&2
"$HERE/qemu/mkinitrd.sh" "$d/initrd.gz" "$R" "$rel" >&2
g++ -std=gnu++20 -O2 -g -Wall -Werror -I "$ROOT" "$HERE/guest/bench_agent.cpp" "$ROOT/agent/agent.cpp" \
	"$ROOT/agent/sys_linux.cpp" -o "$B/bin/qel_bench" -pthread

# The accelerator: the verdict of the kernel suite's trial boot for this image, or a new one.
key="$( { sha256sum <"$R/boot/vmlinuz-$rel"; grep -m1 '^model name' /proc/cpuinfo; qemu-system-x86_64 --version | head -n1; ls -l /dev/kvm 2>&1; } | sha256sum | cut -c1-16)"
f="${QEL_CACHE:-/var/cache/qeldriver}/accel/$key"
if [ -n "${QEL_ACCEL:-}" ]; then accel="$QEL_ACCEL"
elif [ -s "$f" ]; then accel="$(cat "$f")"
else accel="$("$HERE/qemu/run-qemu.sh" --probe-accel "$R/boot/vmlinuz-$rel" "$d/initrd.gz")"
fi
say "stock $rel, QEMU with $accel, 4 CPUs"

w="$d/run"
rm -rf "$w"
mkdir -p "$w"
cp "$B/bin/qel_bench" "$w/"
# The disks live in the host's memory, so the figures are the guest's and the module's, not a
# host disk's.
shm="$(mktemp -d /dev/shm/qel-bench.XXXXXX)"
trap 'rm -rf "$shm"' EXIT
truncate -s 1536M "$shm/origin.img"
truncate -s 8600M "$shm/store.img"
t0=$SECONDS
QEL_KERNEL=stock-6.12 QEL_ACCEL="$accel" QEL_MODROOT="$R/lib/modules" QEL_CPUS=4 QEL_MEM=3072 \
	QEL_QEMU_TIMEOUT="${QEL_BENCH_TIMEOUT:-3000}" QEL_STALL=600 QEL_APPEND="qel_bench_quick=$QUICK qel_bench_profile=$PROFILE" \
	"$HERE/qemu/run-qemu.sh" "$R/boot/vmlinuz-$rel" "$d/initrd.gz" "$d/module" "$HERE/guest/bench.sh" "$w" \
	"$shm/origin.img" "$shm/store.img" >&2 || die "the benchmark's guest failed (log: $w/console.log)"
say "guest run: $((SECONDS - t0)) s"
if [ "$PROFILE" = 1 ]; then
	for f in "$w"/results/*.profile.txt; do
		[ -e "$f" ] || die "no profile was taken (log: $w/console.log)"
		printf '\n== %s (the module; cpu-clock samples of every CPU, by symbol)\n' "$(basename "$f" .profile.txt)"
		cat "$f"
	done
	exit 0
fi
python3 "$ROOT/bench/kernel_report.py" "$w/results" --kernel "$rel" --accel "$accel" ${JSON:+--json "$JSON"}
