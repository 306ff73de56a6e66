#!/usr/bin/env bash
# Debian's stock x86-64 kernels, fetched as packages and unpacked (nothing is installed, the
# host's boot set-up is untouched), kept in a cache outside the clone keyed by package version.
# Usage: kernel/stock.sh fetch 6.12|6.1   prints the unpacked tree's directory, which holds
#   boot/vmlinuz-REL, lib/modules/REL/..., usr/src/linux-headers-REL (its build directory),
#   and the files release (REL) and version (the image package's version)
# The cache is $QEL_CACHE (default /var/cache/qeldriver); a second run fetches nothing.
set -euo pipefail
CACHE="${QEL_CACHE:-/var/cache/qeldriver}"
say() { printf 'qel kernel: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# The newest image package of a series that the package lists can serve.
newest() {
	local pattern="$1" prefix="$2" name
	for name in $(apt-cache pkgnames "$prefix" | grep -E "$pattern" | sort -rV); do
		if [[ "$(candidate "$name")" =~ ^[0-9] ]]; then
			echo "$name"
			return 0
		fi
	done
	return 1
}

candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }

fetch() {
	local series="$1" image rel headers common kbuild
	case "$series" in
	6.12)
		image="$(newest '^linux-image-6\.12\.[0-9]+\+deb12-amd64-unsigned$' linux-image-6.12)" \
			|| { apt-get update -q >/dev/null 2>&1 || true
			     image="$(newest '^linux-image-6\.12\.[0-9]+\+deb12-amd64-unsigned$' linux-image-6.12)"; } \
			|| die "no linux-image-6.12.*+deb12-amd64-unsigned in the package lists"
		rel="${image#linux-image-}"; rel="${rel%-unsigned}"          # 6.12.N+deb12-amd64
		headers="linux-headers-$rel"
		common="linux-headers-${rel%-amd64}-common"
		kbuild="linux-kbuild-${rel%-amd64}"
		;;
	6.1)
		image="$(newest '^linux-image-6\.1\.0-[0-9]+-amd64-unsigned$' linux-image-6.1.0)" \
			|| { apt-get update -q >/dev/null 2>&1 || true
			     image="$(newest '^linux-image-6\.1\.0-[0-9]+-amd64-unsigned$' linux-image-6.1.0)"; } \
			|| die "no linux-image-6.1.0-*-amd64-unsigned in the package lists"
		rel="${image#linux-image-}"; rel="${rel%-unsigned}"          # 6.1.0-N-amd64
		headers="linux-headers-$rel"
		common="linux-headers-${rel%-amd64}-common"
		kbuild="linux-kbuild-6.1"
		;;
	*) die "unknown stock series '$series' (6.12 or 6.1)" ;;
	esac
	local ver key dir
	ver="$(candidate "$image")"
	key="$rel-$ver-$(candidate "$kbuild")"
	dir="$CACHE/stock/${key//[^A-Za-z0-9._+-]/_}"
	if [ -f "$dir/ready" ]; then
		echo "$dir/root"
		return 0
	fi
	say "fetching $image $headers $common $kbuild ($ver) into $dir"
	rm -rf "$dir"
	mkdir -p "$dir/debs" "$dir/root"
	(cd "$dir/debs" && apt-get download -q "$image" "$headers" "$common" "$kbuild" >/dev/null) \
		|| die "apt-get download failed"
	local deb
	for deb in "$dir"/debs/*.deb; do
		dpkg-deb -x "$deb" "$dir/root"
	done
	local R="$dir/root"
	local build="$R/usr/src/linux-headers-$rel"
	[ -f "$R/boot/vmlinuz-$rel" ] && [ -f "$build/Makefile" ] || die "unpacked packages lack the image or headers of $rel"
	# The headers refer to the common tree and to kbuild's tools by absolute paths under /usr:
	# point them at the unpacked copies.
	grep -rl --include=Makefile -e "/usr/src/linux-headers-" -e "/usr/lib/linux-kbuild" "$build" 2>/dev/null \
		| while read -r f; do
			sed -i -e "s|/usr/src/linux-headers-|$R/usr/src/linux-headers-|g" \
				-e "s|\([^A-Za-z0-9_/]\)/usr/lib/linux-kbuild|\1$R/usr/lib/linux-kbuild|g" "$f"
		done
	local l t
	for l in $(find "$build" "$R/usr/src/${common#linux-headers-}" -maxdepth 2 -type l 2>/dev/null); do
		t="$(readlink "$l")"
		case "$t" in
		/usr/*) ln -sfn "$R$t" "$l" ;;
		esac
	done
	# The modules' tree for depmod and the guest's modprobe.
	rm -f "$R/lib/modules/$rel/build" "$R/lib/modules/$rel/source"
	ln -s "$build" "$R/lib/modules/$rel/build"
	depmod -b "$R" "$rel"
	echo "$rel" >"$R/release"
	echo "$ver" >"$R/version"
	touch "$dir/ready"
	echo "$R"
}

case "${1:-}" in
fetch) fetch "${2:?series}" ;;
*) die "usage: kernel/stock.sh fetch 6.12|6.1" ;;
esac
