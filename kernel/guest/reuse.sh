#!/bin/bash
# The backing file on the snapshotted ext4 takes the blocks of a file removed after the freeze;
# the snapshot still holds the file (fast write-back sends the backing file's pages at once).
. "$(dirname "$0")/lib.sh"
fault_case reuse "the snapshot lost blocks the backing file took"
step "reuse: the snapshot holds what the backing file's blocks held at the freeze"
