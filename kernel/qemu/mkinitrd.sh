#!/usr/bin/env bash
# The initramfs of a QEMU guest: busybox (static), kernel/qemu/init.sh as /init and, for a stock
# kernel, the modules it needs to reach its disks and shares (virtio-blk, 9p, ext4 and what they
# depend on), unpacked, with their load order.
# Usage: kernel/qemu/mkinitrd.sh OUT.cpio.gz [MODROOT RELEASE]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
OUT="$1"; MODROOT="${2:-}"; REL="${3:-}"
say() { printf 'qel kernel: %s\n' "$*" >&2; }
BUSYBOX="$(command -v busybox || true)"
[ -n "$BUSYBOX" ] && file -L "$BUSYBOX" | grep -q 'statically linked' \
	|| { say "busybox-static is needed (a static /bin/busybox)"; exit 1; }
t="$(mktemp -d)"
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/bin" "$t/modules"
cp "$BUSYBOX" "$t/bin/busybox"
cp "$HERE/init.sh" "$t/init"
chmod 755 "$t/init"
if [ -n "$MODROOT" ]; then
	: >"$t/modules/order"
	for m in virtio_pci virtio_blk 9pnet_virtio 9p ext4; do
		modprobe -d "$MODROOT" -S "$REL" --show-depends "$m" | while read -r kind path _; do
			[ "$kind" = insmod ] || continue
			name="$(basename "$path")"; name="${name%.xz}"; name="${name%.zst}"; name="${name%.gz}"
			grep -qx "$name" "$t/modules/order" && continue
			case "$path" in
			*.xz) xz -dc "$path" >"$t/modules/$name" ;;
			*.zst) zstd -qdc "$path" >"$t/modules/$name" ;;
			*.gz) gzip -dc "$path" >"$t/modules/$name" ;;
			*) cp "$path" "$t/modules/$name" ;;
			esac
			echo "$name" >>"$t/modules/order"
		done
	done
fi
(cd "$t" && find . | cpio -o -H newc --quiet | gzip -1) >"$OUT.tmp"
mv "$OUT.tmp" "$OUT"
