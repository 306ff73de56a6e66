#!/bin/bash
# Writes one line in the form of a checker's report into the kernel log: the run must fail on it,
# which shows that the log scan catches what the checkers print.
echo "<3>BUG: KASAN: slab-out-of-bounds in qel_log_scan_selftest" >/dev/kmsg
echo "qel-guest: report line written"
