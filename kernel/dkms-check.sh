#!/usr/bin/env bash
# Builds the module with dkms, as a user's machine would, against a kernel's build directory,
# in private dkms and source trees (nothing on the host's /usr/src or /var/lib/dkms changes).
# Usage: kernel/dkms-check.sh RELEASE KERNEL_BUILD_DIR
set -euo pipefail
REL="$1"; KDIR="$2"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
say() { printf 'qel kernel: %s\n' "$*" >&2; }
ver="$(sed -n 's/^PACKAGE_VERSION="\(.*\)"/\1/p' "$ROOT/dkms.conf")"
t="$(mktemp -d)"
trap 'rm -rf "$t"' EXIT
s="$t/src/qeldriver-$ver"
mkdir -p "$s/platform" "$t/tree"
# What a clone holds for the module: the driver, the kernel build, the shared headers.
cp -r "$ROOT/dkms.conf" "$ROOT/driver" "$ROOT/kernel" "$ROOT/include" "$s/"
cp "$ROOT"/platform/*.h "$s/platform/"
dkms add -m qeldriver -v "$ver" --sourcetree "$t/src" --dkmstree "$t/tree" >"$t/add.log" 2>&1 \
	|| { cat "$t/add.log" >&2; say "dkms add failed"; exit 1; }
if ! dkms build -m qeldriver -v "$ver" -k "$REL" --kernelsourcedir "$KDIR" \
	--sourcetree "$t/src" --dkmstree "$t/tree" >"$t/build.log" 2>&1; then
	cat "$t/build.log" >&2
	cat "$t/tree/qeldriver/$ver/build/make.log" >&2 2>/dev/null || true
	say "dkms build failed for $REL"
	exit 1
fi
ko="$(find "$t/tree/qeldriver/$ver/$REL" -name 'qeldriver.ko*' | head -n1)"
[ -n "$ko" ] || { say "dkms build left no qeldriver.ko"; exit 1; }
magic="$(modinfo -F vermagic "$ko")"
case "$magic" in
"$REL "*) say "dkms build for $REL passed (vermagic: $magic)" ;;
*) say "dkms built a module for '$magic', not $REL"; exit 1 ;;
esac
