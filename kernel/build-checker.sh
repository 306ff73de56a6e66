#!/usr/bin/env bash
# Builds an x86-64 checker kernel from Debian's linux-source-6.12 for the QEMU guests: full
# preemption, several CPUs, and the kernel's own checkers; virtio, 9p and ext4 built in so the
# guest needs no modules but the driver's.
# Usage: kernel/build-checker.sh checker|kcsan   prints the build directory (bzImage in
#   arch/x86/boot/bzImage; a kernel tree that modules build against with make -C DIR M=...)
#   checker: KASAN, lockdep (PROVE_LOCKING), DEBUG_ATOMIC_SLEEP, the hung-task detector,
#            DEBUG_LIST, FAILSLAB and fail-nth, kmemleak
#   kcsan:   the kernel's data-race detector (KCSAN cannot run beside KASAN), with lockdep
# Builds are cached in $QEL_CACHE (default /var/cache/qeldriver), keyed by the source package's
# version and the configuration; a second run builds nothing. Jobs: $QEL_JOBS (default 6).
set -euo pipefail
FLAVOUR="${1:?checker or kcsan}"
CACHE="${QEL_CACHE:-/var/cache/qeldriver}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
say() { printf 'qel kernel: %s\n' "$*" >&2; }

tarball="$(ls /usr/src/linux-source-6.12.tar.* 2>/dev/null | head -n1 || true)"
[ -n "$tarball" ] || { say "linux-source-6.12 is not installed"; exit 1; }
srcver="$(dpkg-query -W -f='${Version}' linux-source-6.12 2>/dev/null || stat -c %Y "$tarball")"

COMMON=(
	-e MODULES -e MODULE_UNLOAD -e KALLSYMS -e KALLSYMS_ALL -e SMP --set-val NR_CPUS 64
	-e VIRTIO -e VIRTIO_PCI -e VIRTIO_BLK -e NET -e NET_9P -e NET_9P_VIRTIO -e 9P_FS -e 9P_FS_POSIX_ACL
	-e EXT4_FS -e EXT4_USE_FOR_EXT2 -e BLK_DEV_LOOP -e DEVTMPFS -e DEVTMPFS_MOUNT -e TMPFS
	-e BLK_DEV_INITRD -e RD_GZIP -e MSDOS_PARTITION -e EFI_PARTITION -e BLK_DEV_WRITE_MOUNTED
	-e SERIAL_8250 -e SERIAL_8250_CONSOLE -e MAGIC_SYSRQ -e KEYBOARD_ATKBD -e DEBUG_FS -e DEBUG_FS_ALLOW_ALL
	-d PREEMPT_NONE -d PREEMPT_VOLUNTARY -e PREEMPT -e PREEMPT_DYNAMIC
	-e DEBUG_KERNEL -e PROVE_LOCKING -e DEBUG_ATOMIC_SLEEP -e DETECT_HUNG_TASK
	--set-val DEFAULT_HUNG_TASK_TIMEOUT 60 -e DEBUG_LIST
	-e FAULT_INJECTION -e FAILSLAB -e FAULT_INJECTION_DEBUG_FS
	# Not needed by the module or its scenarios; off to keep the build short.
	-d DEBUG_INFO -d DEBUG_INFO_DWARF_TOOLCHAIN_DEFAULT -e DEBUG_INFO_NONE -d DRM -d SOUND -d USB_SUPPORT
	-d WIRELESS -d WLAN -d WERROR
)
case "$FLAVOUR" in
checker) OPTIONS=("${COMMON[@]}" -e KASAN -e KASAN_GENERIC -e KASAN_OUTLINE -e SLUB_DEBUG
		-e DEBUG_KMEMLEAK --set-val DEBUG_KMEMLEAK_MEM_POOL_SIZE 40000 -d DEBUG_KMEMLEAK_DEFAULT_OFF
		-e DEBUG_KMEMLEAK_AUTO_SCAN)
	MUST=(KASAN PROVE_LOCKING DEBUG_ATOMIC_SLEEP DETECT_HUNG_TASK DEBUG_LIST FAILSLAB DEBUG_KMEMLEAK PREEMPT_DYNAMIC VIRTIO_BLK 9P_FS EXT4_FS) ;;
kcsan) OPTIONS=("${COMMON[@]}" -d KASAN -e KCSAN)
	MUST=(KCSAN PROVE_LOCKING DEBUG_ATOMIC_SLEEP PREEMPT_DYNAMIC VIRTIO_BLK 9P_FS EXT4_FS) ;;
*) say "unknown checker kernel '$FLAVOUR' (checker or kcsan)"; exit 1 ;;
esac
key="$(printf '%s\n' "$srcver" "$FLAVOUR" "${OPTIONS[@]}" | sha256sum | cut -c1-12)"
OUT="$CACHE/x86-$FLAVOUR-6.12-$key"
if [ -f "$OUT/ready" ]; then
	echo "$OUT/build"
	exit 0
fi
SRC="$CACHE/src/linux-source-6.12-${srcver//[^A-Za-z0-9._+-]/_}"
if [ ! -f "$SRC/ready" ]; then
	say "unpacking $(basename "$tarball") into $SRC"
	rm -rf "$SRC"
	mkdir -p "$SRC.tmp"
	tar -xf "$tarball" -C "$SRC.tmp"
	mv "$SRC.tmp/linux-source-6.12" "$SRC"
	rmdir "$SRC.tmp"
	touch "$SRC/ready"
fi
jobs="${QEL_JOBS:-6}"
K="$OUT/build"
rm -rf "$OUT"
mkdir -p "$K"
say "configuring the $FLAVOUR kernel"
make -s -C "$SRC" O="$K" defconfig >/dev/null
"$SRC/scripts/config" --file "$K/.config" "${OPTIONS[@]}"
make -s -C "$SRC" O="$K" olddefconfig >/dev/null
for opt in "${MUST[@]}"; do
	grep -q "^CONFIG_$opt=y" "$K/.config" || { say "CONFIG_$opt did not stay on"; exit 1; }
done
say "building the $FLAVOUR kernel (-j$jobs; log: $OUT/build.log)"
make -s -C "$SRC" O="$K" -j"$jobs" bzImage modules_prepare >"$OUT/build.log" 2>&1 \
	|| { tail -n 40 "$OUT/build.log" >&2; say "$FLAVOUR kernel build failed (log: $OUT/build.log)"; exit 1; }
# modpost wants the kernel's symbol versions: vmlinux's, which a full build leaves in Module.symvers.
make -s -C "$SRC" O="$K" -j"$jobs" modules >>"$OUT/build.log" 2>&1 \
	|| { tail -n 40 "$OUT/build.log" >&2; say "$FLAVOUR kernel modules failed (log: $OUT/build.log)"; exit 1; }
touch "$OUT/ready"
say "$FLAVOUR kernel ready ($K/arch/x86/boot/bzImage)"
echo "$K"
