#!/usr/bin/env bash
# Runs the benchmark programs of a release build and prints every ratio beside its goal.
#
#   QEL_BUILD_DIR=build/release bash bench/run_bench.sh [--quick] [--json FILE] [--check]
#
# Plain runs only report; with --check the script exits 1 when a ratio misses its goal or was
# not measured.
#
# Each program measures its pairs side by side in one process (alternating, medians) and writes
# "ratio NAME VALUE", "figure NAME VALUE UNIT" or "error NAME TEXT" lines to a results file; this
# script only collects them, compares them with the goals and writes the JSON.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QEL_BUILD_DIR:-$ROOT/build/release}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
QUICK=""
JSON=""
CHECK=0
while [ $# -gt 0 ]; do
	case "$1" in
	--quick) QUICK="--quick" ;;
	--check) CHECK=1 ;;
	--json)
		[ $# -ge 2 ] || { echo "run_bench: --json needs a file" >&2; exit 2; }
		JSON="$2"
		shift
		;;
	*) echo "run_bench: unknown argument '$1' (use --quick, --json FILE, --check)" >&2; exit 2 ;;
	esac
	shift
done

# name, comparison, goal (in the order the table shows them)
GOALS="cow_first_write >= 0.45
cow_rewrite >= 0.95
tracking_only >= 0.90
hooked_read >= 0.97
snap_read_unchanged >= 0.55
snap_read_preserved >= 0.35
io_thread_store >= 0.70
spbm_check <= 1.25
spbm_set <= 1.25
extent_search <= 1.0
scale_1tib <= 1.05
writers4_tracked >= 0.85
writers4_first_write >= 0.40"

PROGRAMS="cow_bench snapread_bench tracking_bench writers_bench scale_bench maps_bench"

RESULTS="$(mktemp "${TMPDIR:-/tmp}/qel-bench.XXXXXX")"
trap 'rm -f "$RESULTS"' EXIT

failed=0
for p in $PROGRAMS; do
	bin="$BUILD/$p"
	if [ ! -x "$bin" ]; then
		echo "run_bench: $bin is missing (is Google Benchmark installed? ./qel setup)" >&2
		echo "error $p not built" >>"$RESULTS"
		failed=1
		continue
	fi
	echo "run_bench: running $p $QUICK" >&2
	# The Google Benchmark table goes to stderr so that stdout carries only the ratio table.
	if ! (cd "${TMPDIR:-/tmp}" && "$bin" $QUICK --results "$RESULTS" --benchmark_color=false 1>&2); then
		echo "error $p exited with a failure" >>"$RESULTS"
		failed=1
	fi
done

machine_cpu="$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //' || echo unknown)"
machine_n="$(nproc 2>/dev/null || echo '?')"

missed=0
awk -v goals="$GOALS" -v json="$JSON" -v cpu="$machine_cpu" -v ncpu="$machine_n" -v quick="$QUICK" '
function jstr(s) { gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); return "\"" s "\"" }
$1 == "ratio" { ratio[$2] = $3 }
$1 == "figure" { fig[$2] = $3; unit[$2] = $4; forder[++nf] = $2 }
$1 == "error" { name = $2; $1 = ""; $2 = ""; sub(/^  */, ""); err[name] = $0; eorder[++ne] = name }
END {
	n = split(goals, lines, "\n")
	printf "%-22s | %9s | %8s | %s\n", "NAME", "ratio", "goal", "verdict"
	printf "%-22s-+-%9s-+-%8s-+-%s\n", "----------------------", "---------", "--------", "-------"
	bad = 0
	for (i = 1; i <= n; i++) {
		split(lines[i], g, " ")
		name = g[1]; op = g[2]; goal = g[3] + 0
		if (name in ratio) {
			v = ratio[name] + 0
			ok = (op == ">=") ? (v >= goal) : (v <= goal)
			verdict = ok ? "PASS" : "MISS"
			if (!ok) bad++
			printf "%-22s | %9.3f | %2s %5.2f | %s\n", name, v, op, goal, verdict
		} else {
			bad++
			printf "%-22s | %9s | %2s %5.2f | %s\n", name, "-", op, goal, "NOT MEASURED"
		}
	}
	if (nf) {
		print ""
		printf "%-32s | %s\n", "FIGURE", "value"
		for (i = 1; i <= nf; i++) printf "%-32s | %.4g %s\n", forder[i], fig[forder[i]], unit[forder[i]]
	}
	for (i = 1; i <= ne; i++) printf "error: %s: %s\n", eorder[i], err[eorder[i]]
	printf "\nmachine: %s CPU(s), %s%s\n", ncpu, cpu, quick != "" ? " (quick run)" : ""
	printf "%d of %d ratios meet their goal\n", n - bad, n
	missed = bad
	if (json != "") {
		printf "{\n  \"ratios\": {" > json
		sep = ""
		for (i = 1; i <= n; i++) {
			split(lines[i], g, " ")
			if (g[1] in ratio) { printf "%s\n    %s: %s", sep, jstr(g[1]), ratio[g[1]] + 0 > json; sep = "," }
		}
		printf "\n  },\n  \"goals\": {" > json
		sep = ""
		for (i = 1; i <= n; i++) {
			split(lines[i], g, " ")
			printf "%s\n    %s: {\"op\": %s, \"goal\": %s}", sep, jstr(g[1]), jstr(g[2]), g[3] > json; sep = ","
		}
		printf "\n  },\n  \"figures\": {" > json
		sep = ""
		for (i = 1; i <= nf; i++) {
			printf "%s\n    %s: {\"value\": %s, \"unit\": %s}", sep, jstr(forder[i]), fig[forder[i]] + 0, jstr(unit[forder[i]]) > json
			sep = ","
		}
		printf "\n  },\n  \"errors\": {" > json
		sep = ""
		for (i = 1; i <= ne; i++) { printf "%s\n    %s: %s", sep, jstr(eorder[i]), jstr(err[eorder[i]]) > json; sep = "," }
		printf "\n  },\n  \"machine\": {\"nproc\": %s, \"cpu\": %s, \"quick\": %s}\n}\n", ncpu + 0, jstr(cpu), quick != "" ? "true" : "false" > json
		close(json)
	}
	exit(missed > 0 ? 3 : 0)
}' "$RESULTS" || missed=$?

# A program that could not run fails the run; a missed goal fails it only with --check.
if [ "$failed" -ne 0 ]; then
	exit "$failed"
fi
if [ "$CHECK" -eq 1 ] && [ "$missed" -ne 0 ]; then
	echo "run_bench: a goal was missed (--check)" >&2
	exit 1
fi
exit 0
