# Sourced by the guest runners (run-uml.sh, qemu/run-qemu.sh): the scan of a guest's kernel log
# for the reports of the kernel's checkers (lockdep, KASAN, KCSAN, kmemleak, sleeping in atomic
# context, the hung-task detector, WARN and BUG). Any report fails the run whatever the script said.
QEL_LOG_BAD='(qel-guest: the script overran|qel-guest: stalled|WARNING: |BUG: |BUG at|INFO: task .* blocked for more than|possible recursive locking|possible circular locking|inconsistent lock state|suspicious RCU usage|KASAN|kmemleak: [0-9]+ new suspected memory leaks|unreferenced object 0x|Kernel panic|Oops|general protection|sleeping function called from invalid context|lock held when returning to user space|bad unlock balance|list_add corruption|list_del corruption|slab error|Object padding overwritten|Redzone overwritten|Poison overwritten|Missing ENDBR)'

# qel_log_scan LOG OUTFILE: 0 when LOG holds no report; else prints them and answers 1.
# A KCSAN report counts when one of its two stacks runs in the module ([qeldriver] frames): the
# races KCSAN finds between the kernel's own functions (ext4's timestamps under two writers, for
# one) are the kernel's, kept in OUTFILE.kernel-races and named, not failed.
qel_log_scan() {
	local log="$1" out="$2" scan="$2.log"
	rm -f "$out.kernel-races" "$out.boot"
	awk -v races="$out.kernel-races" -v boot="$out.boot" '
		# What the kernel reports while it boots, before the guest script starts, cannot be the
		# module'"'"'s: it is kept beside the log and named.
		!started { if ($0 ~ /qel-guest: started/) started = 1; else { print >>boot; next } }
		/BUG: KCSAN: / { inrace = 1; block = $0 "\n"; mod = 0; next }
		inrace {
			block = block $0 "\n"
			if ($0 ~ /\[qeldriver\]/) mod = 1
			if ($0 ~ /^(\[ *[0-9.]+\] )?=+\r?$/) {
				if (mod) printf "%s", block; else printf "%s", block >>races
				inrace = 0
			}
			next
		}
		{ print }
		END { if (inrace) printf "%s", block }
	' "$log" >"$scan"
	if [ -s "$out.kernel-races" ]; then
		printf 'qel kernel: %s\n' "KCSAN reported $(grep -c 'BUG: KCSAN' "$out.kernel-races") race(s) between the kernel's own functions, none in the module (kept in $out.kernel-races)" >&2
	fi
	if [ -s "$out.boot" ] && grep -aqE "$QEL_LOG_BAD" "$out.boot"; then
		printf 'qel kernel: %s\n' "the kernel reported while it booted, before the guest started (not the module's; kept in $out.boot):" >&2
		grep -aE "$QEL_LOG_BAD" "$out.boot" | head -n 5 >&2
	fi
	if grep -aE "$QEL_LOG_BAD" "$scan" >"$out"; then
		printf 'qel kernel: %s\n' "the kernel log has checker reports (full log: $log):" >&2
		grep -aE -A25 "$QEL_LOG_BAD" "$scan" | head -n 80 >&2
		return 1
	fi
	return 0
}
