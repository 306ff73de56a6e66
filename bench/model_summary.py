#!/usr/bin/env python3
"""Markdown tables of several runs of the model benchmark (./qel bench --json RUN.json).

    python3 bench/model_summary.py RUN.json...

Prints each ratio's median and range over the runs with its goal and in how many runs it was met,
then the scaling table (1, 2, 4 and 8 writer tasks, millions of writes per second in total).
"""
import json
import sys


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def met(value, op, goal):
    return value >= goal if op == ">=" else value <= goal


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: model_summary.py RUN.json...")
    runs = []
    for p in sys.argv[1:]:
        with open(p) as f:
            runs.append(json.load(f))
    goals = runs[0]["goals"]
    print("| ratio | median | range | goal | met in |")
    print("|---|---|---|---|---|")
    for name, g in goals.items():
        v = [r["ratios"][name] for r in runs if name in r.get("ratios", {})]
        if not v:
            print(f"| {name} | not measured | | {g['op'].replace('>=', '≥').replace('<=', '≤')} {g['goal']} | 0 of {len(runs)} |")
            continue
        n = sum(1 for x in v if met(x, g["op"], g["goal"]))
        sign = "≥" if g["op"] == ">=" else "≤"
        print(f"| {name} | {median(v):.3f} | {min(v):.3f}–{max(v):.3f} | {sign} {g['goal']} | {n} of {len(runs)} |")
    rows = [("tracked", "writers, tracked device"), ("unhooked", "writers, unhooked twin"),
            ("first_write", "writers, first writes with a snapshot")]
    lines = []
    for key, label in rows:
        cells = []
        for w in (1, 2, 4, 8):
            name = f"writers{w}_{key}_mwps"
            v = [r["figures"][name]["value"] for r in runs if name in r.get("figures", {})]
            cells.append(f"{median(v):.2f} ({min(v):.2f}–{max(v):.2f})" if v else "-")
        lines.append(f"| {label} (M writes/s in total) | " + " | ".join(cells) + " |")
    print()
    print("| writer tasks | 1 | 2 | 4 | 8 |")
    print("|---|---|---|---|---|")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
