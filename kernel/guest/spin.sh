#!/bin/bash
# The backing file on the snapshotted ext4, buffered and direct fio writers, and buffered reads
# of the whole snapshot device: the reads end (a read that has to wait for a block sleeps; the
# soft-lockup and hung-task detectors and the task dump of a stall fail the run).
. "$(dirname "$0")/lib.sh"
fault_case spin "the snapshot reads under writers did not end, or the snapshot did not hold"
step "spin: snapshot reads ended under writers"
