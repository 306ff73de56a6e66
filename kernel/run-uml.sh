#!/usr/bin/env bash
# Boots the user-mode kernel with a guest script as the work of its init and checks the kernel
# log. Usage: kernel/run-uml.sh KDIR MODULE_DIR SCRIPT WORKDIR [ubdN=FILE ...]
# Exit 0 only when the script passed and the kernel log holds no checker report.
set -euo pipefail
KDIR="$(cd "$1" && pwd)"; MOD="$(cd "$2" && pwd)"; SCRIPT="$3"; WORK="$4"; shift 4
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
say() { printf 'qel kernel: %s\n' "$*" >&2; }

mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"
cp "$MOD/qeldriver.ko" "$WORK/"
# The guest runs its scripts from the work directory (its /tmp hides the host's).
mkdir -p "$WORK/guest"
cp "$HERE"/guest/*.sh "$WORK/guest/"
if [ ! -x "$WORK/poweroff" ] || [ "$HERE/guest/poweroff.c" -nt "$WORK/poweroff" ]; then
	gcc -static -O2 -o "$WORK/poweroff" "$HERE/guest/poweroff.c"
fi
log="$WORK/console.log"
umid="qel$$"
mkdir -p "$WORK/uml"
# The kernel runs in a session of its own, so that a guest that hangs is stopped whole (every
# process of a user-mode kernel) when its time is up.
limit="${QEL_UML_TIMEOUT:-300}"
TMPDIR=/dev/shm setsid "$KDIR/linux" umid="$umid" uml_dir="$WORK/uml" mem=768M \
	root=/dev/root rootfstype=hostfs rootflags=/ ro init="$HERE/guest/init.sh" \
	con=null con0=null,fd:1 hung_task_panic=0 slab_debug=F,vmo_record_cache,w5_extent_node \
	qel_watchdog="$((limit - 30))" qel_work="$WORK" qel_poweroff="$WORK/poweroff" qel_script="guest/$(basename "$SCRIPT")" \
	"$@" </dev/null >"$log" 2>&1 &
uml=$!
stop_uml() { kill -9 -- "-$uml" 2>/dev/null || true; }
trap stop_uml EXIT
timed_out=0
for ((i = 0; i < limit * 10; i++)); do
	kill -0 "$uml" 2>/dev/null || break
	sleep 0.1
done
if kill -0 "$uml" 2>/dev/null; then
	timed_out=1
	stop_uml
fi
set +e
wait "$uml"
rc=$?
set -e
stop_uml
trap - EXIT
rm -rf "$WORK/uml"
status="$(sed -n 's/^qel-guest: exit \([0-9]*\).*/\1/p' "$log" | tail -n1 | tr -d '\r')"
# shellcheck source=kernel/logscan.sh
. "$HERE/logscan.sh"
qel_log_scan "$log" "$WORK/checker.txt" || exit 1
if [ "$timed_out" = 1 ]; then
	say "the guest did not finish within ${limit} s; last lines of $log:"
	tail -n 60 "$log" >&2
	exit 1
fi
if [ "$status" != "0" ]; then
	say "guest script failed (uml exit $rc, script status '${status:-none}'); last lines of $log:"
	tail -n 40 "$log" >&2
	exit 1
fi
grep -a -E "^qel-(guest|scenario):" "$log" | tr -d "\r" >&2
exit 0
