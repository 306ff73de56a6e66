#!/usr/bin/env python3
"""The table of the real-kernel benchmark (kernel/bench.sh) from the fio results of its guest.

Every figure is taken from one guest run: each workload ran on the plain disk and on every
system in turn. A figure is IOPS (4 KiB) or MiB/s (1 MiB) with its p99 completion latency, and its
ratio to the plain disk in the same run. --json FILE writes every figure and the goals;
--summary RUN.json... prints a markdown table of several runs (medians and ranges).
"""
import argparse
import json
import os
import re
import sys

SYSTEMS = [("qel", "qeldriver"), ("dmsnap", "dm-snapshot"), ("thin", "dm-thin"), ("era", "dm-era")]


def matching(results, pattern):
    """(match, text) of every file of the results whose name matches pattern, by name."""
    for name in sorted(os.listdir(results)):
        m = re.fullmatch(pattern, name)
        if m:
            with open(os.path.join(results, name)) as f:
                yield m, f.read()


def load(results):
    figures = {}
    for m, text in matching(results, r"(.+)\.(plain|qel|dmsnap|thin|era)\.json"):
        # fio may print notes before its JSON.
        doc = json.loads(text[text.index("{"):])
        job = doc["jobs"][0]
        side = job["write"] if job["write"]["io_bytes"] else job["read"]
        p99 = side.get("clat_ns", {}).get("percentile", {}).get("99.000000", 0) / 1000.0
        figures.setdefault(m.group(1), {})[m.group(2)] = {
            "iops": side["iops"],
            "mib_s": side["bw"] / 1024.0,
            "p99_us": p99,
        }
    return figures


def unit(workload):
    return "MiB/s" if workload.startswith(("seq", "snapseq")) else "IOPS"


def value(fig, workload):
    return fig["mib_s"] if unit(workload) == "MiB/s" else fig["iops"]


def freeze_times(results):
    out = {}
    for system, name in (("qel", "freeze.qel.out"), ("dmsnap", "freeze.dmsnap.out")):
        path = os.path.join(results, name)
        if not os.path.exists(path):
            continue
        with open(path) as f:
            text = f.read()
        fz = re.search(r"freeze_ms ([0-9.]+)", text)
        fr = re.search(r"frozen_ms ([0-9.]+)", text)
        if fz and fr:
            out[system] = {"freeze_ms": float(fz.group(1)), "frozen_ms": float(fr.group(1))}
    return out


def store_catch_up(results):
    """Seconds the module's I/O thread went on storing after each run of first writes."""
    out = {}
    for m, text in matching(results, r"(.+)\.qel\.out"):
        found = re.search(r"stored: (-?[0-9]+) s", text)
        if found:
            out[m.group(1)] = max(0, int(found.group(1)))
    return out


def goals(ratios, freeze):
    g = {}

    def add(name, val, op, bound):
        if val is None:
            g[name] = {"value": None, "bound": f"{op} {bound}", "met": False}
            return
        met = val >= bound if op == ">=" else val <= bound if op == "<=" else val < bound
        g[name] = {"value": round(val, 3), "bound": f"{op} {bound}", "met": bool(met)}

    def r(w, s="qel"):
        return ratios.get(w, {}).get(s)

    for w in sorted(ratios):
        if w.startswith("first_"):
            q, d = r(w), r(w, "dmsnap")
            add(f"{w}_vs_dm_snapshot", q / d if q is not None and d else None, ">=", 1.5)
            add(w, q, ">=", 0.5)
        elif w.startswith("rewrite_"):
            add(w, r(w), ">=", 0.95)
        elif w.startswith("track_"):
            add(w, r(w), ">=", 0.95)
            q, e = r(w), r(w, "era")
            add(f"{w}_vs_dm_era", q - e if q is not None and e is not None else None, ">=", 0.0)
        elif w.endswith("_unchanged"):
            add(w, r(w), ">=", 0.9)
        elif w.endswith("_preserved"):
            add(w, r(w), ">=", 0.5)
    for d in ("1", "32"):
        one, four = r(f"first_j1q{d}"), r(f"first_j4q{d}")
        if one is not None or four is not None:
            add(f"first_q{d}_4_jobs_scale", abs(four - one) if one is not None and four is not None else None, "<=", 0.05)
    if "qel" in freeze or "dmsnap" in freeze:
        q = freeze.get("qel", {}).get("frozen_ms")
        d = freeze.get("dmsnap", {}).get("frozen_ms")
        add("frozen_ms_vs_dm_snapshot", q / d if q is not None and d else None, "<", 1.0)
    return g


SCALE_JOBS = ("1", "2", "4", "8")
SCALE_ROWS = [("first", "plain", "plain disk, random 4 KiB writes (IOPS, all jobs)"),
              ("first", "qel", "qeldriver, first writes under a snapshot (ratio to plain)"),
              ("first", "dmsnap", "dm-snapshot, first writes (ratio to plain)"),
              ("track", "qel", "qeldriver, tracking only (ratio to plain)"),
              ("track", "era", "dm-era, tracking only (ratio to plain)")]


def scaling(runs):
    """The scaling rows (1, 2, 4 and 8 jobs at queue depth 1) of one or more runs: (label, cells),
    each cell the median and range of the runs, or None where no run measured it."""
    rows = []
    for kind, system, label in SCALE_ROWS:
        cells = []
        for j in SCALE_JOBS:
            w = f"scale_{kind}_j{j}"
            if system == "plain":
                v = sorted(r["figures"][w]["plain"]["iops"] for r in runs if "plain" in r["figures"].get(w, {}))
            else:
                v = sorted(r["ratios"][w][system] for r in runs if system in r["ratios"].get(w, {}))
            cells.append((v[len(v) // 2], v[0], v[-1]) if v else None)
        if any(cells):
            rows.append((label, system == "plain", cells))
    return rows


def summary(paths):
    """A markdown table of several runs' JSON: each ratio's median and range, and the goals."""
    runs = []
    for p in paths:
        with open(p) as f:
            runs.append(json.load(f))
    names = [label for _, label in SYSTEMS]
    print(f"| workload | unit | plain (median) | " + " | ".join(names) + " |")
    print("|---|---|---|" + "---|" * len(names))
    for w in sorted(runs[0]["figures"]):
        plain = [value(r["figures"][w]["plain"], w) for r in runs if "plain" in r["figures"].get(w, {})]
        row = f"| {w} | {unit(w)} | {sorted(plain)[len(plain) // 2]:.0f} |" if plain else f"| {w} | {unit(w)} | - |"
        for s, _ in SYSTEMS:
            v = sorted(r["ratios"][w][s] for r in runs if s in r["ratios"].get(w, {}))
            row += f" {v[len(v) // 2]:.2f} ({v[0]:.2f}–{v[-1]:.2f}) |" if v else " - |"
        print(row)
    print()
    print("| goal | bound | median (range) | met in |")
    print("|---|---|---|---|")
    for g in runs[0]["goals"]:
        v = sorted(r["goals"][g]["value"] for r in runs if r["goals"].get(g, {}).get("value") is not None)
        met = sum(1 for r in runs if r["goals"].get(g, {}).get("met"))
        shown = f"{v[len(v) // 2]:.3f} ({v[0]:.3f}–{v[-1]:.3f})" if v else "not measured"
        print(f"| {g} | {runs[0]['goals'][g]['bound']} | {shown} | {met} of {len(runs)} |")
    rows = scaling(runs)
    if rows:
        print()
        print("| jobs (queue depth 1) | " + " | ".join(SCALE_JOBS) + " |")
        print("|---|" + "---|" * len(SCALE_JOBS))
        for label, absolute, cells in rows:
            fmt = (lambda c: f"{c[0]:.0f} ({c[1]:.0f}–{c[2]:.0f})") if absolute else (lambda c: f"{c[0]:.2f} ({c[1]:.2f}–{c[2]:.2f})")
            print(f"| {label} | " + " | ".join(fmt(c) if c else "-" for c in cells) + " |")
    fz = [r["freeze"] for r in runs if r.get("freeze")]
    for s, label in SYSTEMS:
        t = sorted(x[s]["frozen_ms"] for x in fz if s in x)
        if t:
            print(f"\nfrozen under writers, {label}: {t[len(t) // 2]:.0f} ms ({t[0]:.0f}–{t[-1]:.0f})")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--summary":
        summary(sys.argv[2:])
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("results")
    ap.add_argument("--json")
    ap.add_argument("--kernel", default="")
    ap.add_argument("--accel", default="")
    a = ap.parse_args()

    figures = load(a.results)
    if not figures:
        sys.exit(f"kernel_report: no fio results in {a.results}")
    ratios = {}
    for w, per in figures.items():
        plain = per.get("plain")
        if not plain:
            continue
        base = value(plain, w)
        ratios[w] = {s: value(f, w) / base for s, f in per.items() if s != "plain" and base > 0}
    freeze = freeze_times(a.results)
    g = goals(ratios, freeze)

    cpus = ""
    try:
        with open(os.path.join(a.results, "cpus")) as f:
            cpus = f.read().strip()
    except OSError:
        pass
    print(f"real-kernel benchmark: Debian {a.kernel}, QEMU {a.accel}, {cpus or '?'} CPUs, one guest run")
    head = f"{'workload':26} {'unit':5} {'plain':>16}" + "".join(f" {label:>24}" for _, label in SYSTEMS)
    print(head)
    print("-" * len(head))
    for w in sorted(figures):
        per = figures[w]
        line = f"{w:26} {unit(w):5}"
        plain = per.get("plain")
        line += f" {value(plain, w):9.0f} {plain['p99_us']:5.0f}us" if plain else f" {'-':>16}"
        for s, _ in SYSTEMS:
            f = per.get(s)
            if not f:
                line += f" {'-':>24}"
                continue
            rr = ratios.get(w, {}).get(s)
            line += f" {value(f, w):9.0f} {f['p99_us']:6.0f}us x{rr:5.2f}" if rr is not None else f" {value(f, w):9.0f}"
        print(line)
    rows = scaling([{"figures": figures, "ratios": ratios}])
    if rows:
        print()
        print(f"scaling at queue depth 1, jobs: {'':43}" + "".join(f"{j:>8}" for j in SCALE_JOBS))
        for label, absolute, cells in rows:
            print(f"  {label:74}" + "".join(f"{c[0]:8.0f}" if c and absolute else f"{c[0]:8.2f}" if c else f"{'-':>8}" for c in cells))
    for w, secs in store_catch_up(a.results).items():
        print(f"{w}: the module's backing file stopped growing {secs} s after the run")
    for s, t in freeze.items():
        print(f"freeze under writers, {dict(SYSTEMS)[s]}: freeze {t['freeze_ms']:.3f} ms, frozen {t['frozen_ms']:.3f} ms")
    print()
    print("goals (ratios to the plain disk of the same run):")
    for name, v in g.items():
        verdict = "not measured" if v["value"] is None else "met" if v["met"] else "MISSED"
        print(f"  {name:40} {'-' if v['value'] is None else v['value']:>8} {v['bound']:>8}  {verdict}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"kernel": a.kernel, "accel": a.accel, "cpus": cpus, "figures": figures,
                       "ratios": ratios, "freeze": freeze,
                       "store_catch_up_s": store_catch_up(a.results), "goals": g}, f, indent=2, sort_keys=True)
            f.write("\n")


if __name__ == "__main__":
    main()
