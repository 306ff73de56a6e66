#!/bin/bash
# qelbackup in the guest: a whole disk (a DOS table, ext4 on partition 1 mounted and written by
# fio and file writers, partition 2 written raw) backed up full and three times incrementally
# under load, an incremental interrupted by SIGINT mid-copy that must leave the chain as it was,
# one more incremental, every point restored and checked (the recorded sha256, e2fsck -fn, the
# file tree and the bytes of the ext4 partition as the snapshot device showed them at backup
# time). Then the module is unloaded and the guest stops; qel-kernel.sh boots it again on the
# same disks (a reload of the module: a second insmod in one boot of this kernel trips a KASAN
# report in the kernel's own module loader), and there the next incremental must become a full
# copy, followed by an incremental. The backups go to ext4 on a second disk.
set -euo pipefail
W="$1"
QB="$W/qelbackup"
SRC="${QEL_DISK0:-/dev/ubda}"
DST="${QEL_DISK1:-/dev/ubdb}"
C=/tmp/bk/chain
CHK=/tmp/bk/checks
# The machine's keeper lock goes where the guest can write (its /run is the host's, read-only).
export QELBACKUP_RUN_DIR=/tmp
step() { echo "qel-guest: qelbackup: $*"; }
fail() {
	echo "qel-guest: qelbackup: FAIL: $*"
	exit 1
}
json() { sed -n "s/^ *\"$2\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}$/\1/p" "$1" | head -n1; }

P1="${SRC}1"
P2="${SRC}2"
P1_START=2048
P1_SECTORS=131072
mkdir -p /tmp/src /tmp/bk /tmp/snapmnt /tmp/rmnt
insmod "$W/qeldriver.ko"
if [ ! -e "$W/qelbackup.rebooted" ]; then
	PHASE=1
	printf 'label: dos\nstart=2048, size=131072, type=83\nstart=133120, type=83\n' | sfdisk -q "$SRC"
	[ -b "$P1" ] && [ -b "$P2" ] || fail "no partitions on $SRC"
	mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$P1"
	mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$DST"
	mount -t ext4 "$P1" /tmp/src
	mount -t ext4 "$DST" /tmp/bk
	mkdir -p "$CHK" /tmp/src/logs /tmp/src/data /tmp/src/fio /tmp/src/home/user
	for i in $(seq 1 40); do head -c $((i * 1500)) /dev/urandom >"/tmp/src/home/user/doc$i"; done
	step "ext4 on $P1 mounted and populated; backups on $DST"
else
	PHASE=2
	[ -b "$P1" ] || fail "no partitions on $SRC after the reboot"
	mount -t ext4 "$P1" /tmp/src
	mount -t ext4 "$DST" /tmp/bk
	step "booted again: the module loaded anew, the chain of the first boot on $DST"
fi

# The file tree of a mounted filesystem: every path with its size, then every file's sha256.
cat >/tmp/tree.sh <<'EOF'
#!/bin/bash
set -euo pipefail
cd "$1"
find . -path ./lost+found -prune -o \( -type f -printf '%p %s\n' -o -type d -printf '%p/\n' \) | LC_ALL=C sort
find . -path ./lost+found -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum
EOF
chmod +x /tmp/tree.sh
tree() { /tmp/tree.sh "$1"; }
# Run by qelbackup while the snapshots exist: the ext4 partition's bytes and file tree as the
# snapshot device shows them.
cat >/tmp/hook.sh <<'EOF'
#!/bin/bash
set -euo pipefail
set -- $QELBACKUP_SNAPSHOTS
sha256sum <"$1" | cut -d' ' -f1 >"$CHK/$LABEL.sha"
mount -t ext4 -o ro,noload "$1" /tmp/snapmnt
trap 'umount /tmp/snapmnt' EXIT
/tmp/tree.sh /tmp/snapmnt >"$CHK/$LABEL.tree"
EOF
chmod +x /tmp/hook.sh
export CHK

writers() {
	fio --name=w --directory=/tmp/src/fio --rw=randwrite --bs=4k --size=6M --time_based --runtime=3000 \
		--ioengine=psync --fsync=8 --rate=2m >/dev/null 2>&1 &
	FIO=$!
	(
		i=0
		while :; do
			i=$((i + 1))
			echo "line $i of the log, $(date +%s%N)" >>/tmp/src/logs/app.log
			dd if=/dev/urandom of="/tmp/src/home/user/doc$((i % 40 + 1))" bs=1k count=$((i % 5 + 1)) seek=$((i % 3)) conv=notrunc status=none
			[ $((i % 7)) = 0 ] && rm -f "/tmp/src/data/n$((i % 13))"
			[ $((i % 5)) = 0 ] && head -c $((i % 9000 + 100)) /dev/urandom >"/tmp/src/data/n$((i % 13))"
			[ $((i % 11)) = 0 ] && mkdir -p "/tmp/src/data/d$((i % 17))" && : >"/tmp/src/data/d$((i % 17))/f$i"
			[ $((i % 3)) = 0 ] && dd if=/dev/urandom of="$P2" bs=4k count=1 seek=$((i % 4000)) oflag=direct status=none
			sleep 0.02
		done
	) &
	FW=$!
}
stop_writers() {
	kill "$FIO" "$FW" 2>/dev/null || true
	wait "$FIO" "$FW" 2>/dev/null || true
}

# backup KIND LABEL [WANT_KIND]: one run, its exit status checked, the kind it made checked.
backup() {
	local kind="$1" label="$2" want="${3:-$1}" rc=0
	LABEL="$label" "$QB" "$kind" "$SRC" --out "$C" --exec /tmp/hook.sh --json "$CHK/$label.json" \
		>"$CHK/$label.out" 2>&1 || rc=$?
	[ "$rc" = 0 ] || { cat "$CHK/$label.out"; fail "$kind backup $label exited $rc"; }
	local made
	made="$(json "$CHK/$label.json" kind)"
	[ "$made" = "$want" ] || { cat "$CHK/$label.out"; fail "backup $label made a $made copy, not $want"; }
	step "$label: $(grep -m1 '^point' "$CHK/$label.out")"
}
no_debris() {
	! ls -a "$C" | grep -E '\.part$|\.tmp$|^\.qelbackup-' || fail "debris in $C after $1: $(ls -a "$C" | tr '\n' ' ')"
	! ls /sys/block | grep -q '^qel' || fail "a snapshot device is left after $1"
}

check_point() {
	local k="$1" label="$2" img=/tmp/bk/restored.img
	"$QB" restore --out "$C" --point "$k" --to "$img" >"$CHK/restore$k.out" 2>&1 || { cat "$CHK/restore$k.out"; fail "restore of point $k"; }
	local got
	got="$(dd if="$img" bs=512 skip=$P1_START count=$P1_SECTORS status=none | sha256sum | cut -d' ' -f1)"
	[ "$got" = "$(cat "$CHK/$label.sha")" ] || fail "point $k: the ext4 partition differs from its snapshot device at backup time"
	local loop
	loop="$(losetup -f --show -r -o $((P1_START * 512)) --sizelimit $((P1_SECTORS * 512)) "$img")"
	e2fsck -fn "$loop" >"$CHK/fsck$k.out" 2>&1 || { cat "$CHK/fsck$k.out"; losetup -d "$loop"; fail "point $k: e2fsck -fn"; }
	mount -t ext4 -o ro,noload "$loop" /tmp/rmnt
	tree /tmp/rmnt >"$CHK/$label.restored.tree"
	umount /tmp/rmnt
	losetup -d "$loop"
	diff -q "$CHK/$label.tree" "$CHK/$label.restored.tree" >/dev/null || fail "point $k: the file tree differs from the snapshot's"
	rm -f "$img"
	step "point $k restored: sha256, partition bytes, e2fsck -fn and file tree ($(wc -l <"$CHK/$label.tree") lines) as at backup time"
}
if [ "$PHASE" = 1 ]; then
writers
sleep 1
backup full p0
no_debris "the full backup"
for k in 1 2 3; do
	sleep 2
	backup incremental "p$k"
	no_debris "incremental $k"
done
# Each delta holds its own interval: the last one is much smaller than the device.
copied="$(json "$CHK/p3.json" bytes_copied)"
[ "$copied" -lt $((P1_SECTORS * 512 / 2)) ] || fail "incremental 3 copied $copied bytes"

# An interrupted run: SIGINT in the middle of its copy (a full copy: its progress shows it is
# copying).
sha256sum "$C/chain.json" >/tmp/chain.before
ls "$C" >/tmp/files.before
LABEL=intr "$QB" full "$SRC" --out "$C" --json "$CHK/intr.json" >"$CHK/intr.out" 2>&1 &
qb=$!
for _ in $(seq 1 600); do
	grep -q '^  copy: ' "$CHK/intr.out" 2>/dev/null && break
	sleep 0.05
done
kill -INT "$qb"
rc=0
wait "$qb" || rc=$?
[ "$rc" = 3 ] || { cat "$CHK/intr.out"; fail "the interrupted run exited $rc, not 3"; }
grep -q '^  copy: ' "$CHK/intr.out" || { cat "$CHK/intr.out"; fail "the run was not interrupted in its copy"; }
grep -q 'interrupted by SIGINT' "$CHK/intr.out" || { cat "$CHK/intr.out"; fail "the interrupted run does not say why it ended"; }
sha256sum -c --quiet /tmp/chain.before || fail "the interrupted run changed chain.json"
ls "$C" | diff /tmp/files.before - || fail "the interrupted run left or removed files"
no_debris "the interrupted run"
step "an interrupted run left the chain as it was"
sleep 1
backup incremental p4
stop_writers

# Every point restored and checked.
"$QB" verify --out "$C" >"$CHK/verify.out" || { cat "$CHK/verify.out"; fail "verify"; }
"$QB" list --out "$C" >"$CHK/list.out"
[ "$(grep -c '^  point' "$CHK/list.out")" = 5 ] || { cat "$CHK/list.out"; fail "the chain does not list 5 points"; }
for k in 0 1 2 3 4; do check_point "$k" "p$k"; done
# The trees differ from point to point: the writers changed the user's files.
! diff -q "$CHK/p0.tree" "$CHK/p3.tree" >/dev/null || fail "the writers changed nothing between points 0 and 3"

# While the chain's keeper runs, a run for another chain is refused (it would take its records).
rc=0
"$QB" full "$SRC" --partition 1 --out /tmp/bk/other >"$CHK/other.out" 2>&1 || rc=$?
{ [ "$rc" = 3 ] && grep -q "the change tracking of $C is kept on this machine" "$CHK/other.out"; } || { cat "$CHK/other.out"; fail "a run for another chain was not refused while a keeper runs (exit $rc)"; }
rm -rf /tmp/bk/other

# The tracking ends and the module goes; the next boot loads it anew.
"$QB" release --out "$C" >/dev/null
# One partition of the disk alone (with no other keeper left: a keeper drains the driver's whole
# queue), and a backing file refused on the filesystem being backed up.
rc=0
"$QB" full "$SRC" --partition 1 --out /tmp/bk/store-test --store /tmp/src >"$CHK/store.out" 2>&1 || rc=$?
{ [ "$rc" = 2 ] && grep -q 'on the filesystem being backed up' "$CHK/store.out"; } || { cat "$CHK/store.out"; fail "a backing file on the source was not refused (exit $rc)"; }
"$QB" full "$SRC" --partition 1 --out /tmp/bk/part1 --no-keep >"$CHK/part1.out" 2>&1 || { cat "$CHK/part1.out"; fail "--partition 1"; }
"$QB" restore --out /tmp/bk/part1 --to /tmp/bk/part1.img >/dev/null || fail "restore of --partition 1"
[ "$(stat -c %s /tmp/bk/part1.img)" = $((P1_SECTORS * 512)) ] || fail "--partition 1 restored $(stat -c %s /tmp/bk/part1.img) bytes"
e2fsck -fn /tmp/bk/part1.img >/dev/null 2>&1 || fail "--partition 1: e2fsck -fn of the restored partition"
rm -rf /tmp/bk/part1 /tmp/bk/part1.img /tmp/bk/store-test
step "--partition 1 backed up and restored alone; a backing file on the source refused"
umount /tmp/src /tmp/bk
rmmod qeldriver
: >"$W/qelbackup.rebooted"
step "first boot passed; the module unloaded"
exit 0
fi

# Second boot: the tracking is gone with the module, the next incremental is a full copy.
writers
sleep 1
backup incremental r0 full
grep -q 'a full copy: the change tracking did not go on' "$CHK/r0.out" || { cat "$CHK/r0.out"; fail "the full copy after the reload does not say why"; }
sleep 1
backup incremental r1
stop_writers
"$QB" verify --out "$C" >/dev/null || fail "verify after the reload"
check_point 0 r0
check_point 1 r1
[ "$(json "$CHK/r1.json" chain)" = 2 ] || fail "the copy after the reload did not start chain 2"

"$QB" release --out "$C" >/dev/null
umount /tmp/src /tmp/bk
rmmod qeldriver
step "passed"
