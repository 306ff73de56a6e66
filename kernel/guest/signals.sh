#!/bin/bash
# After the agent lends a thread: no process becomes unkillable. The agent's ignored signals
# stay as they were, a child it forks dies of kill -9; an agent killed with kill -9 dies, its
# session fails with its reason, the live device keeps taking writes, the stop and the removal work.
. "$(dirname "$0")/lib.sh"
D="$(disk 0)"
mkext4 "$D"
mkdir -p /tmp/mnt
mount -t ext4 "$D" /tmp/mnt
load_module
rc=0
"$W/qel_faults" signals --dev "$D" --mnt /tmp/mnt --work "$W" || rc=1
"$W/qel_faults" killed-agent --dev "$D" --mnt /tmp/mnt --work "$W" || rc=1
[ "$rc" = 0 ] || die "a process stayed unkillable, or a killed agent's session was not ended"
unload_module
umount /tmp/mnt
e2fsck -fn "$D" >/dev/null || die "e2fsck found faults on $D"
step "signals: every process killable, a killed agent's session ended"
