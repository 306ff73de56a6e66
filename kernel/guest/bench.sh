#!/bin/bash
# The real-kernel benchmark's guest (kernel/bench.sh boots it): fio with direct I/O on a file of
# the ext4 on disk 0, the filesystem mounted plain, under the module and under device-mapper's
# snapshot, thin and era targets set up as their users do, each workload on every system in turn.
# The module snapshots mounted filesystems only, so every system carries the same ext4 and the
# same 1 GiB file, and fio's direct writes overwrite its blocks in place. Disk 1 holds the stores:
# the module's backing file on an ext4 of its own, dm-snapshot's exception store, the thin pool
# and dm-era's metadata. Every fio result lands in $W/results as JSON, WORKLOAD.SYSTEM.json; the
# host makes the table.
. "$(dirname "$0")/lib.sh"
O="$(disk 0)" S="$(disk 1)"
R="$W/results"
rm -rf "$R"
mkdir -p "$R"
export DM_DISABLE_UDEV=1
dm() { dmsetup --noudevsync "$@"; }
modprobe -d "$QEL_MODROOT" -a dm-snapshot dm-thin-pool dm-era || die "cannot load the device-mapper targets"
QUICK="${QEL_BENCH_QUICK:-0}"
sectors() { blockdev --getsz "$1"; }
OS="$(sectors "$O")"

# The stores: 3 GiB ext4 for the backing file (a random 4 KiB first write takes a 128 KiB slot
# of it), 1 GiB exception store, thin metadata and data, era metadata.
printf 'label: gpt\nsize=3GiB\nsize=1GiB\nsize=64MiB\nsize=4GiB\nsize=64MiB\n' | sfdisk -q "$S" >/dev/null
blockdev --rereadpt "$S"
sleep 1
SQ="$(part "$S" 1)" SNAP_COW="$(part "$S" 2)" TMETA="$(part "$S" 3)" TDATA="$(part "$S" 4)" EMETA="$(part "$S" 5)"
mkext4 "$SQ" >/dev/null
mkdir -p /tmp/store /tmp/o
mount -t ext4 "$SQ" /tmp/store
load_module

# Disk 0: ext4 holding one 1 GiB file, written in full.
step "filling disk 0"
mkext4 "$O" >/dev/null
mount -t ext4 "$O" /tmp/o
fio --name=fill --filename=/tmp/o/data --direct=1 --ioengine=libaio --rw=write --bs=1M --iodepth=8 --size=1G --output=/dev/null >/dev/null
sync
umount /tmp/o
# Where the file's first byte lies on the disk: the snapshot reads cover the file's blocks.
DATA_OFF=$(( $(debugfs -R "bmap /data 0" "$O" 2>/dev/null | tail -n1) * 4096 ))
[ "$DATA_OFF" -gt 0 ] || die "cannot find the file's blocks on $O"

# dm-thin: a pool on disk 1, 64 KiB blocks (its smallest), a thin volume holding a copy of disk
# 0, and a snapshot of it made anew each time; writes go to the volume.
dd if=/dev/zero of="$TMETA" bs=1M count=1 status=none
dm create qpool --table "0 $(sectors "$TDATA") thin-pool $TMETA $TDATA 128 0 1 skip_block_zeroing"
dm message qpool 0 "create_thin 0"
dm create qthin --table "0 $OS thin /dev/mapper/qpool 0"
dd if="$O" of=/dev/mapper/qthin bs=1M iflag=direct oflag=direct status=none

# The filesystem mounted at /tmp/o over the stack of a system: use plain|dmsnap|thin|era. The
# module snapshots the plain mount.
current=""
use() {
	[ "$current" = "$1" ] && return 0
	[ -z "$current" ] || umount /tmp/o
	case "$current" in
	dmsnap) dm remove qorigin ;;
	era) dm remove qera ;;
	esac
	case "$1" in
	plain) mount -t ext4 "$O" /tmp/o ;;
	dmsnap)
		dm create qorigin --table "0 $OS snapshot-origin $O"
		mount -t ext4 /dev/mapper/qorigin /tmp/o
		;;
	thin) mount -t ext4 /dev/mapper/qthin /tmp/o ;;
	era)
		dd if=/dev/zero of="$EMETA" bs=1M count=1 status=none
		dm create qera --table "0 $OS era $EMETA $O 8"
		mount -t ext4 /dev/mapper/qera /tmp/o
		;;
	esac
	current="$1"
}
# dm-snapshot: the origin target's filesystem frozen by the suspend, a persistent exception
# store with 4 KiB chunks, made anew for every snapshot.
snap_new() {
	dd if=/dev/zero of="$SNAP_COW" bs=4096 count=1 conv=notrunc status=none
	dm suspend qorigin
	dm create qsnap --table "0 $OS snapshot $O $SNAP_COW P 8"
	dm resume qorigin
}
snap_end() { dm remove qsnap; }
thin_new() {
	dm suspend qthin
	dm message qpool 0 "create_snap 1 0"
	dm resume qthin
	dm create qthinsnap --table "0 $OS thin /dev/mapper/qpool 1"
}
thin_end() {
	dm remove qthinsnap
	dm message qpool 0 "delete 1"
}

# fio: fio_run NAME FILE RW BS JOBS DEPTH IOS_PER_JOB [fio options]. Each job keeps to its own
# 256 MiB region; a random job writes each block of it once at most (fio's random map), the same
# blocks in the same order on every run (fixed seed).
REGION=256M
fio_run() {
	local name="$1" f="$2" rw="$3" bs="$4" jobs="$5" depth="$6" ios="$7"
	shift 7
	# shellcheck disable=SC2086 # FIO_WRAP: a command fio runs under (perf record ... --), as words
	${FIO_WRAP:-} fio --name="$name" --filename="$f" --direct=1 --ioengine=libaio --rw="$rw" --bs="$bs" \
		--numjobs="$jobs" --iodepth="$depth" --size="$REGION" --offset_increment="$REGION" \
		--number_ios="$ios" --randrepeat=1 --randseed=4242 --group_reporting=1 \
		--output-format=json --output="$R/$name.json" "$@" >/dev/null \
		|| die "fio $name failed"
}
# A script of fio runs for the module's session to run as its child: step LINE...
step_script() {
	{
		echo '#!/bin/bash'
		echo 'set -e'
		declare -f fio_run die stored
		echo "R='$R' REGION='$REGION'"
		printf '%s\n' "$@"
	} >"$W/step.sh"
	chmod +x "$W/step.sh"
}
qel_hold() {  # qel_hold WHAT: the module's snapshot of disk 0 while step.sh runs
	"$W/qel_bench" hold "$O" /tmp/store/backing -- "$W/step.sh" >"$R/$1.qel.out" \
		|| die "the module's session for $1 failed: $(tail -n 3 "$R/$1.qel.out")"
}
# qel_track WHAT: the module's tracking of disk 0 (a tracked snapshot stopped at once) while
# step.sh runs; the tracking lasts until the unload, which follows with the filesystem unmounted.
qel_track() {
	"$W/qel_bench" track "$O" /tmp/store/backing -- "$W/step.sh" >"$R/$1.qel.out" \
		|| die "the module's tracking failed: $(tail -n 3 "$R/$1.qel.out")"
	umount /tmp/o
	current=""
	unload_module
}
D=/tmp/o/data
# The module stores its copy-outs after the writes that caused them have completed: what is
# measured after a run of first writes begins once its backing file has stopped growing (the
# store's backlog is the first writes' cost; the time it took is kept beside the run). The peers
# store theirs before they complete the write.
stored() {  # stored FILE: waits until FILE stops growing; prints how long that took
	local a b t0=$SECONDS
	b="$(stat -c %b "$1")"
	while sleep 1; a="$b"; b="$(stat -c %b "$1")"; [ "$a" != "$b" ]; do :; done
	echo "stored: $((SECONDS - t0 - 1)) s"
}

# --- profiles (QEL_BENCH_PROFILE=1, instead of the table): the module's workloads that miss their
# goals, each under perf sampling every CPU (cpu-clock: QEMU's emulation has no PMU), the hottest
# symbols of each into $R/NAME.profile.txt.
if [ "${QEL_BENCH_PROFILE:-0}" = 1 ]; then
	echo 0 >/proc/sys/kernel/kptr_restrict
	echo -1 >/proc/sys/kernel/perf_event_paranoid
	use plain
	perf_of() { echo "FIO_WRAP='perf record -q -e cpu-clock -F 2000 -a -g -o $R/$1.perf.data --'"; }
	step_script \
		"$(perf_of first_j4q32) fio_run first_j4q32.qel $D randwrite 4k 4 32 8000" \
		'stored "$QEL_BACKING"' \
		"$(perf_of seqwrite) fio_run seqwrite.qel $D write 1M 1 8 256" \
		'stored "$QEL_BACKING"' \
		"$(perf_of snapseq_preserved) fio_run snapseq_preserved.qel \"\$QEL_SNAP\" read 1M 1 8 256 --offset=$DATA_OFF"
	qel_hold profile
	step_script "$(perf_of track_j4q32) fio_run track_j4q32.qel $D randwrite 4k 4 32 8000"
	"$W/qel_bench" track "$O" /tmp/store/backing -- "$W/step.sh" >"$R/track.qel.out" || die "the module's tracking failed"
	for f in "$R"/*.perf.data; do
		{
			perf report -q -i "$f" --stdio --no-children --sort sym --percent-limit 0.7 -g none 2>/dev/null
			# Who takes the time of the driver-facing symbols above 3 %: their callers.
			perf report -q -i "$f" --stdio --no-children --sort sym --percent-limit 3 \
				-g caller,2,callee,function,percent --max-stack 8 2>/dev/null | grep -v pv_native_safe_halt
		} | sed -e '/^$/d' | head -n 160 >"${f%.perf.data}.profile.txt"
		rm -f "$f"
	done
	umount /tmp/o
	unload_module
	step "bench: profiles taken"
	exit 0
fi

# --- first writes and rewrites: JOBS:DEPTH:IOS
if [ "$QUICK" = 1 ]; then COMBOS="1:1:2000 4:32:4000"; else COMBOS="1:1:8000 1:32:16000 4:1:4000 4:32:8000"; fi
for c in $COMBOS; do
	IFS=: read -r j d n <<<"$c"
	w="j${j}q${d}"
	step "first writes and rewrites, $j jobs, queue depth $d"
	use plain
	fio_run "first_$w.plain" "$D" randwrite 4k "$j" "$d" "$n"
	fio_run "rewrite_$w.plain" "$D" randwrite 4k "$j" "$d" "$n"
	step_script "fio_run first_$w.qel $D randwrite 4k $j $d $n" 'stored "$QEL_BACKING"' "fio_run rewrite_$w.qel $D randwrite 4k $j $d $n"
	qel_hold "first_$w"
	use dmsnap
	snap_new
	fio_run "first_$w.dmsnap" "$D" randwrite 4k "$j" "$d" "$n"
	fio_run "rewrite_$w.dmsnap" "$D" randwrite 4k "$j" "$d" "$n"
	snap_end
	use thin
	thin_new
	fio_run "first_$w.thin" "$D" randwrite 4k "$j" "$d" "$n"
	fio_run "rewrite_$w.thin" "$D" randwrite 4k "$j" "$d" "$n"
	thin_end
done

# --- 1 MiB sequential first writes
if [ "$QUICK" = 1 ]; then n=64; else n=256; fi
step "1 MiB sequential first writes"
use plain
fio_run seqwrite.plain "$D" write 1M 1 8 "$n"
step_script "fio_run seqwrite.qel $D write 1M 1 8 $n" 'stored "$QEL_BACKING"'
qel_hold seqwrite
use dmsnap
snap_new
fio_run seqwrite.dmsnap "$D" write 1M 1 8 "$n"
snap_end
use thin
thin_new
fio_run seqwrite.thin "$D" write 1M 1 8 "$n"
thin_end

# --- snapshot reads over the file's first 256 MiB, unchanged and then preserved (that part of
# the file overwritten after the snapshot), 1 MiB sequential and 4 KiB random, against reading
# disk 0 itself at the same place.
if [ "$QUICK" = 1 ]; then sn=64 rn=4000; else sn=256 rn=16000; fi
step "snapshot reads"
use plain
for k in unchanged preserved; do
	fio_run "snapseq_$k.plain" "$O" read 1M 1 8 "$sn" --offset="$DATA_OFF"
	fio_run "snaprand_$k.plain" "$O" randread 4k 1 32 "$rn" --offset="$DATA_OFF"
done
reads() {  # reads SYSTEM SNAPSHOT-DEVICE [BACKING]: the lines of the reads, the overwrite between
	echo "fio_run snapseq_unchanged.$1 $2 read 1M 1 8 $sn --offset=$DATA_OFF"
	echo "fio_run snaprand_unchanged.$1 $2 randread 4k 1 32 $rn --offset=$DATA_OFF"
	echo "fio --name=overwrite --filename=$D --direct=1 --ioengine=libaio --rw=write --bs=1M --iodepth=8 --size=$REGION --output=/dev/null >/dev/null"
	[ -z "${3:-}" ] || echo "stored $3"
	echo "fio_run snapseq_preserved.$1 $2 read 1M 1 8 $sn --offset=$DATA_OFF"
	echo "fio_run snaprand_preserved.$1 $2 randread 4k 1 32 $rn --offset=$DATA_OFF"
}
mapfile -t lines <<<"$(reads qel '"$QEL_SNAP"' '"$QEL_BACKING"')"
step_script "${lines[@]}"
qel_hold snapreads
use dmsnap
snap_new
mapfile -t lines <<<"$(reads dmsnap /dev/mapper/qsnap)"
step_script "${lines[@]}"
"$W/step.sh"
snap_end
use thin
thin_new
mapfile -t lines <<<"$(reads thin /dev/mapper/qthinsnap)"
step_script "${lines[@]}"
"$W/step.sh"
thin_end

# --- tracking only: the module's tracking of disk 0 after its snapshot stopped (the agent
# draining), against dm-era.
step "tracking only"
if [ "$QUICK" = 1 ]; then TRACK="1:1:2000 4:32:2000"; else TRACK="1:1:8000 4:32:8000"; fi
use plain
lines=()
for c in $TRACK; do
	IFS=: read -r j d n <<<"$c"
	fio_run "track_j${j}q${d}.plain" "$D" randwrite 4k "$j" "$d" "$n"
	lines+=("fio_run track_j${j}q${d}.qel $D randwrite 4k $j $d $n")
done
step_script "${lines[@]}"
qel_track track
use era
for c in $TRACK; do
	IFS=: read -r j d n <<<"$c"
	fio_run "track_j${j}q${d}.era" "$D" randwrite 4k "$j" "$d" "$n"
done

# --- scaling: 1, 2, 4 and 8 jobs at queue depth 1, each job in a 128 MiB region of its own (8
# of them fill the file); first writes under a snapshot made anew for each count (the module's
# and dm-snapshot's), and tracking only (the module's, and dm-era after it).
step "scaling, 1 to 8 jobs"
load_module
if [ "$QUICK" = 1 ]; then SCALE="1:1000 8:500"; else SCALE="1:4000 2:4000 4:4000 8:4000"; fi
use plain
lines=()
for c in $SCALE; do
	IFS=: read -r j n <<<"$c"
	REGION=128M fio_run "scale_first_j$j.plain" "$D" randwrite 4k "$j" 1 "$n"
	REGION=128M fio_run "scale_track_j$j.plain" "$D" randwrite 4k "$j" 1 "$n"
	step_script "REGION=128M fio_run scale_first_j$j.qel $D randwrite 4k $j 1 $n" 'stored "$QEL_BACKING"'
	qel_hold "scale_first_j$j"
	lines+=("REGION=128M fio_run scale_track_j$j.qel $D randwrite 4k $j 1 $n")
done
step_script "${lines[@]}"
qel_track scale_track
use dmsnap
for c in $SCALE; do
	IFS=: read -r j n <<<"$c"
	snap_new
	REGION=128M fio_run "scale_first_j$j.dmsnap" "$D" randwrite 4k "$j" 1 "$n"
	snap_end
done
use era
for c in $SCALE; do
	IFS=: read -r j n <<<"$c"
	REGION=128M fio_run "scale_track_j$j.era" "$D" randwrite 4k "$j" 1 "$n"
done
umount /tmp/o
current=""
dm remove qera

# --- freeze: a snapshot start of the mounted ext4 under buffered writers, against the peer's
# suspend, snapshot and resume of the same filesystem on its origin target.
step "freeze under writers"
load_module
writers() {  # four buffered writers with periodic fsync, for 15 s
	fio --name=bg --directory=/tmp/o --rw=randwrite --bs=4k --size=32M --numjobs=4 --fsync=32 \
		--time_based=1 --runtime=15 --output=/dev/null >/dev/null 2>&1 &
	pid=$!
}
use plain
writers
sleep 5
step_script "sleep 3"
qel_hold freeze
wait "$pid" || true
use dmsnap
writers
sleep 5
dd if=/dev/zero of="$SNAP_COW" bs=4096 count=1 conv=notrunc status=none
t0=$(date +%s%N)
dm suspend qorigin
t1=$(date +%s%N)
dm create qsnap --table "0 $OS snapshot $O $SNAP_COW P 8"
dm resume qorigin
t2=$(date +%s%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "dmsnap: freeze_ms %.3f frozen_ms %.3f\n", (b - a) / 1e6, (c - b) / 1e6 }' >"$R/freeze.dmsnap.out"
wait "$pid" || true
snap_end
umount /tmp/o
dm remove qorigin
unload_module

dm remove qthin
dm remove qpool
umount /tmp/store
nproc >"$R/cpus"
step "bench: every workload ran"
