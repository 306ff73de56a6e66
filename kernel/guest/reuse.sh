#!/bin/bash
# The backing file on the snapshotted ext4 takes the blocks of a file removed after the freeze
# (fast write-back sends the backing file's pages at once); the snapshot holds that file but for
# the blocks the backing file took, and every other file as it was.
. "$(dirname "$0")/lib.sh"
fault_case reuse "the snapshot lost blocks the backing file did not take"
step "reuse: the snapshot holds everything but the blocks the backing file took"
