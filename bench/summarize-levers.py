#!/usr/bin/env python3
"""Sums up the lever runs of run-migration-bench.sh (QUORVANE_BENCH_LEVERS): for each setting (the
levers turned off, the runs made, the added delay), the minimum and median of each per-message figure
over its repeats, and the one-minute load averages each run started and ended at.

    bench/summarize-levers.py <output of run-migration-bench.sh>
"""
import re
import statistics
import sys

HEADING = re.compile(r"== (\d+) messages, levers off: (\S+), runs: (\S+), (\d+) ms each way")
RUN = re.compile(r"  (ours|floor) .*load average ([\d.]+) at its start, ([\d.]+) at its end")
ROW = re.compile(r"  ([A-Za-z][^0-9]*?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$")
COLUMN = {"ours": 0, "floor": 2}  # the table's columns: ours, mbsync, floor


def read(path):
    settings = {}
    current = None
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            heading = HEADING.match(line)
            if heading:
                messages, off, runs, delay = heading.groups()
                runs = runs.replace("BM_OursWholeMigration", "ours").replace("BM_Floor", "floor")
                current = {"loads": {}, "rows": {}}
                settings.setdefault((messages, off, runs, delay), []).append(current)
                continue
            if current is None:
                continue
            run = RUN.match(line)
            if run:
                current["loads"][run.group(1)] = (float(run.group(2)), float(run.group(3)))
            row = ROW.match(line.rstrip("\n"))
            if row:
                current["rows"][row.group(1)] = [float(v) for v in row.groups()[1:]]
    return settings


def main():
    for (messages, off, runs, delay), repeats in read(sys.argv[1]).items():
        print(f"{messages} messages, levers off: {off}, {delay} ms each way, {len(repeats)} runs")
        for which, column in COLUMN.items():
            loads = [r["loads"][which] for r in repeats if which in r["loads"]]
            if not loads:
                continue
            print(f"  {which}, load averages " + ", ".join(f"{a:.1f}-{b:.1f}" for a, b in loads))
            for name in repeats[0]["rows"]:
                values = [r["rows"][name][column] for r in repeats if name in r["rows"]]
                print(f"    {name:42} min {min(values):9.3f}  median {statistics.median(values):9.3f}")


main()
