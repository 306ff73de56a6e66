# Helpers the guest scripts source. Devices come from the runner (QEL_DISK0, QEL_DISK1, ...), never
# from names or numbers written here, so the same script runs in any guest.
set -euo pipefail
W="${1:?usage: SCRIPT WORKDIR}"
step() { echo "qel-guest: $*"; }
die() {
	echo "qel-guest: FAIL: $*"
	exit 1
}
# The device path of disk N.
disk() {
	local v="QEL_DISK$1"
	[ -n "${!v:-}" ] || die "no disk $1 (QEL_DISK$1 is not set)"
	[ -b "${!v}" ] || die "${!v} (QEL_DISK$1) is not a block device"
	echo "${!v}"
}
# Partition N of a disk: /dev/ubda1, /dev/vda1, /dev/nvme0n1p1.
part() {
	case "$1" in
	*[0-9]) echo "${1}p$2" ;;
	*) echo "$1$2" ;;
	esac
}
# MAJOR:MINOR of a block device, in decimal.
devnum() {
	local t
	t="$(stat -L -c '%t %T' "$1")" || die "cannot stat $1"
	set -- $t
	echo "$((16#$1)):$((16#$2))"
}
mkext4() { mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$@"; }
load_module() {
	insmod "$W/qeldriver.ko"
	grep -q '^qeldriver ' /proc/modules || die "the module did not load"
}
unload_module() {
	rmmod qeldriver || die "rmmod failed"
	! grep -q '^qeldriver ' /proc/modules || die "the module is still loaded after rmmod"
}
# Write-back that expires dirty pages within about a second, as some users run it.
fast_writeback() {
	sysctl -q -w vm.dirty_writeback_centisecs=50 vm.dirty_expire_centisecs=100 >/dev/null
}
# A case of qel_faults on disk 0 with ext4 mounted at /tmp/mnt, under fast write-back, the module
# loaded for it; afterwards the module is removed and the filesystem checked.
# fault_case CASE WHAT-A-FAILURE-MEANS
fault_case() {
	local d
	d="$(disk 0)"
	fast_writeback
	mkext4 "$d"
	mkdir -p /tmp/mnt
	mount -t ext4 "$d" /tmp/mnt
	load_module
	"$W/qel_faults" "$1" --dev "$d" --mnt /tmp/mnt --work "$W" || die "$2"
	unload_module
	umount /tmp/mnt
	e2fsck -fn "$d" >/dev/null || die "e2fsck found faults on $d"
}
