#!/usr/bin/env bash
# Builds the user-mode Linux kernel the module runs in: Debian's linux-source-6.12, configured
# with what the module and its scenario need and with the kernel's own checkers switched on.
# Usage: kernel/build-kernel.sh BUILDDIR   (the kernel lands in BUILDDIR/linux)
# The tree is reused while the wanted configuration is unchanged (a stamp holds its hash).
set -euo pipefail
OUT="$1"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

say() { printf 'qel kernel: %s\n' "$*" >&2; }

tarball="$(ls /usr/src/linux-source-6.12.tar.* 2>/dev/null | head -n1 || true)"
[ -n "$tarball" ] || { say "linux-source-6.12 is not installed"; exit 1; }

# What the module and the scenario need, then the checkers.
OPTIONS=(
	-e MODULES -e MODULE_UNLOAD -e BLK_DEV_LOOP -e EXT4_FS -e HOSTFS -e BLK_DEV_UBD
	-e DEVTMPFS -e DEVTMPFS_MOUNT -e KALLSYMS -e KALLSYMS_ALL -e MSDOS_PARTITION -e EFI_PARTITION
	-e TMPFS -e BLK_DEV_WRITE_MOUNTED
	# KASAN_VMALLOC: module memory comes from vmalloc, and without it nothing clears the shadow
	# of an unloaded module's globals, so the loader's memset of the next module loaded there
	# reads as a global-out-of-bounds write (any module with globals, C as well as C++).
	-e DEBUG_KERNEL -e KASAN -e KASAN_GENERIC -e KASAN_VMALLOC -e PROVE_LOCKING -e DEBUG_ATOMIC_SLEEP
	-e DETECT_HUNG_TASK -e SOFTLOCKUP_DETECTOR -e SLUB_DEBUG -d SLUB_DEBUG_ON -e DEBUG_LIST
	-e FAULT_INJECTION -e FAILSLAB -e FAULT_INJECTION_DEBUG_FS -e DEBUG_FS -e DEBUG_FS_ALLOW_ALL
	--set-val DEFAULT_HUNG_TASK_TIMEOUT 20
	# 32 KiB kernel stacks: UML keeps the host's FP state in thread_info, and the default 16 KiB
	# overflow under heavier I/O (KASAN's instrumentation makes frames larger still).
	--set-val KERNEL_STACK_ORDER 3
	# Not needed by the module or its scenarios; off to keep the build short on small CI machines
	# (stack traces come from kallsyms).
	-d NET -d DEBUG_INFO -d DEBUG_INFO_DWARF_TOOLCHAIN_DEFAULT -e DEBUG_INFO_NONE -d QUOTA -d INPUT
	-d WERROR
)
want="$(printf '%s\n' "$tarball" "${OPTIONS[@]}" "$(sha256sum "$HERE/build-kernel.sh")" | sha256sum | cut -c1-16)"
if [ -f "$OUT/linux/vmlinux" ] && [ -x "$OUT/linux/linux" ] && [ "$(cat "$OUT/stamp" 2>/dev/null)" = "$want" ]; then
	say "kernel up to date ($OUT/linux)"
	exit 0
fi

if [ ! -f "$OUT/src/Makefile" ]; then
	say "unpacking $(basename "$tarball")"
	rm -rf "$OUT/src" "$OUT/src.tmp"
	mkdir -p "$OUT/src.tmp"
	tar -xf "$tarball" -C "$OUT/src.tmp"
	mv "$OUT/src.tmp"/linux-source-6.12 "$OUT/src"
	rmdir "$OUT/src.tmp"
fi
K="$OUT/linux"
mkdir -p "$K"
# Parallel jobs: QEL_JOBS, or the machine's processors capped at 8.
jobs="${QEL_JOBS:-$(n="$(nproc)"; echo $((n > 8 ? 8 : n)))}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { say "QEL_JOBS must be a positive number, not '$jobs'"; exit 1; }
say "configuring"
make -s -C "$OUT/src" ARCH=um O="$K" defconfig >/dev/null
"$OUT/src/scripts/config" --file "$K/.config" "${OPTIONS[@]}"
make -s -C "$OUT/src" ARCH=um O="$K" olddefconfig >/dev/null
for opt in KASAN KASAN_VMALLOC PROVE_LOCKING DEBUG_ATOMIC_SLEEP DETECT_HUNG_TASK SOFTLOCKUP_DETECTOR SLUB_DEBUG MODULES BLK_DEV_UBD HOSTFS EXT4_FS KALLSYMS_ALL; do
	grep -q "^CONFIG_$opt=y" "$K/.config" || { say "CONFIG_$opt did not stay on"; exit 1; }
done
grep -q '^CONFIG_KERNEL_STACK_ORDER=3$' "$K/.config" || { say "CONFIG_KERNEL_STACK_ORDER did not stay 3"; exit 1; }
say "building (-j$jobs)"
make -s -C "$OUT/src" ARCH=um O="$K" -j"$jobs" all >"$OUT/build.log" 2>&1 || { tail -n 40 "$OUT/build.log" >&2; say "kernel build failed (log: $OUT/build.log)"; exit 1; }
echo "$want" >"$OUT/stamp"
say "kernel ready ($K/linux)"
