#!/usr/bin/env python3
"""Runs every benchmark program of a release build and prints the goal table.

Usage: bench-table.py BUILD_DIR [--min-time SECONDS] [--only-table]

Each BUILD_DIR/bin/bench_* runs once with its console output shown and its
results written as JSON to BUILD_DIR/bench-json/<program>.json; then each goal
row takes its figure and its reference from those results (the same run) and
the table is printed and written to BUILD_DIR/bench-table.md. --only-table
makes the table from the JSON files of an earlier run without running anything.
The exit status is 0 whether goals are met or not: the table says which.
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys

NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# One row per goal (a reference of None: the goal is a bound of its own). "time": the mean wall-clock time of one iteration (for what
# waits: pipes, connections, a start, the intake); "cpu": the mean CPU time of
# the measuring thread (for checks that only compute, so that a shared machine's
# load does not count); "rate": items per second of CPU time; "counter:NAME": a
# counter the benchmark reports. A goal is either
# a bound on our figure ("max"/"min", in the figure's unit: ns for times, items/s
# for rates, KiB for memory) or a bound on the ratio ours / reference
# ("max_ratio"/"min_ratio").
ROWS = [
    ("port check", "bench_packet_filter", "BM_PortCheck", "BM_PortCheck_OrderedSetReference",
     "cpu", ("max", 10.0)),
    ("web check, 1,000 patterns", "bench_packet_filter", "BM_FrameChecks/1000",
     "BM_FrameChecks_LinearWalkReference/1000", "cpu", ("max", 1000.0)),
    ("file decision, 100 patterns", "bench_file_decision", "BM_DecisionEntryTable/100/20",
     "BM_DecisionPlainWalk/100/20", "cpu", ("max", 2000.0)),
    ("queued connection opening, 1,000 patterns", "bench_packet_filter",
     "BM_ConnectionOpening_PacketFilter/1000",
     "BM_ConnectionOpening_TrivialReaderReference", "time", ("max_ratio", 1.2)),
    ("queued connection opening, 10,000 patterns", "bench_packet_filter",
     "BM_ConnectionOpening_PacketFilter/10000",
     "BM_ConnectionOpening_TrivialReaderReference", "time", ("max_ratio", 1.2)),
    ("TLS ClientHello check, 10,000 patterns", "bench_packet_filter", "BM_ClientHelloCheck/10000",
     "BM_FrameChecks/10000", "cpu", ("max", 2000.0)),
    ("upload over allowed HTTP", "bench_packet_filter", "BM_Transfer_PacketFilter/1",
     "BM_Transfer_UnfilteredReference/1", "rate", ("min_ratio", 0.5)),
    ("download over allowed HTTP", "bench_packet_filter", "BM_Transfer_PacketFilter/0",
     "BM_Transfer_UnfilteredReference/0", "rate", ("min_ratio", 0.95)),
    ("pipe request and answer", "bench_pipes", "BM_PipeRequestAndAnswer", "BM_RawSocketPingPong",
     "time", ("max_ratio", 2.0)),
    ("registry writes (10,000 values)", "bench_registry", "BM_WriteString10k",
     "BM_WriteStringReference10k", "rate", ("min_ratio", 0.8)),
    ("10,000-line intake", "bench_intake", "BM_Intake/10000", "BM_IntakeReference/10000", "time",
     ("max", 0.5e9)),
    ("10,000-key INI section, first read", "bench_ini", "BM_ReadIniSectionUncached",
     "BM_ParseOnce/10000", "cpu", ("max_ratio", 3.0)),
    ("10,000-key INI section, cached", "bench_ini", "BM_ReadIniSection/10000", "BM_ParseOnce/10000",
     "cpu", ("max_ratio", 3.0)),
    ("audit events", "bench_audit", "BM_RecordAuditEvents", "BM_AppendRecordLines", "rate",
     ("min", 20000.0)),
    ("idle agent, resident", "bench_agent", "BM_IdleResidentMemory",
     "BM_IdleResidentMemory_TrivialReference", "counter:resident_kib", ("max", 10e6 / 1024)),
    ("start to pipes ready", "bench_agent", "BM_StartToPipesReady",
     "BM_StartToSocketReady_TrivialReference", "time", ("max", 100e6)),
    ("cipher of a 256 KiB value", "bench_scaling", "BM_Cipher/262144", "BM_Cipher_HmacReference/262144",
     "cpu", ("max", 10e6)),
    ("start with 100,000 patterns to pipes ready", "bench_scaling", "BM_StartPatterns/100000",
     "BM_Start_TrivialReference", "time", ("max", 1e9)),
    ("100,000 address patterns, agent resident", "bench_scaling", "BM_StartPatterns/100000",
     "BM_Start_TrivialReference", "counter:resident_kib", ("max", 20e6 / 1024)),
    ("unzip of 2,000 members", "bench_scaling", "BM_Unzip/2000", "BM_Unzip_InfoZipReference/2000",
     "time", ("max_ratio", 3.0)),
    ("10,000 file patterns applied (fanotify)", "bench_scaling", "BM_FilePatternsApplied/10000", None,
     "time", ("max", 1e9)),
    ("1,000 file patterns of missing folders above 10,000 folders", "bench_scaling",
     "BM_FilePatternsMissingFolders/1000", None, "time", ("max", 1e9)),
]

# The programs whose benchmarks take sizes of 1x, 10x and 100x: the factor from
# each size to the next is checked against this bound (linear is 10).
GROWTH_PROGRAMS = ("bench_scaling",)
GROWTH_BOUND = 12.0


def plain_name(name):
    """A benchmark's name without the suffixes its run options add."""
    return re.sub(r"/(iterations:\d+|manual_time|real_time|min_time:[\d.]+)", "", name)


def run_programs(build, min_time):
    out_dir = os.path.join(build, "bench-json")
    os.makedirs(out_dir, exist_ok=True)
    bin_dir = os.path.join(build, "bin")
    programs = sorted(p for p in os.listdir(bin_dir) if p.startswith("bench_"))
    for program in programs:
        path = os.path.join(bin_dir, program)
        if not os.access(path, os.X_OK):
            continue
        print("== " + path, flush=True)
        command = [path, "--benchmark_min_time=%s" % min_time,
                   "--benchmark_out=" + os.path.join(out_dir, program + ".json"),
                   "--benchmark_out_format=json"]
        code = subprocess.call(command)
        if code != 0:
            print("%s ended with %d" % (program, code), flush=True)


def load_results(build):
    results = {}
    out_dir = os.path.join(build, "bench-json")
    if not os.path.isdir(out_dir):
        return results
    for file in sorted(os.listdir(out_dir)):
        if not file.endswith(".json"):
            continue
        try:
            with open(os.path.join(out_dir, file)) as f:
                data = json.load(f)
        except (OSError, ValueError) as error:
            print("cannot read %s: %s" % (file, error), file=sys.stderr)
            continue
        program = file[:-len(".json")]
        for entry in data.get("benchmarks", []):
            if entry.get("run_type", "iteration") != "iteration":
                continue
            results[(program, plain_name(entry["name"]))] = entry
    return results


def figure(entry, metric):
    """The figure of one result, or (None, why) when there is none."""
    if entry is None:
        return None, "not run"
    if entry.get("error_occurred"):
        return None, "skipped: " + entry.get("error_message", "")
    if metric in ("time", "cpu"):
        key = "real_time" if metric == "time" else "cpu_time"
        return entry[key] * NS[entry.get("time_unit", "ns")], None
    if metric == "rate":
        value = entry.get("items_per_second")
        return (value, None) if value else (None, "no rate")
    name = metric.split(":", 1)[1]
    value = entry.get(name)
    return (value, None) if value else (None, "no " + name)


def show(value, metric):
    if metric in ("time", "cpu"):
        for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
            if value >= scale:
                return "%.3g %s" % (value / scale, unit)
        return "%.3g ns" % value
    if metric == "rate":
        return "{:,.0f}/s".format(value)
    return "%.1f MB" % (value * 1024 / 1e6)


def goal_text(goal, metric):
    kind, bound = goal
    if kind == "max_ratio":
        return "<= %gx reference" % bound
    if kind == "min_ratio":
        return ">= %gx reference" % bound
    return ("<= " if kind == "max" else ">= ") + show(bound, metric)


def met(goal, value, ratio):
    kind, bound = goal
    if kind == "max":
        return value <= bound
    if kind == "min":
        return value >= bound
    if kind == "max_ratio":
        return ratio <= bound
    return ratio >= bound


def table(results):
    lines = ["| figure | ours | reference | ratio (ours / reference) | goal | met |",
             "|---|---|---|---|---|---|"]
    met_count = 0
    for label, program, ours_name, ref_name, metric, goal in ROWS:
        ours, ours_why = figure(results.get((program, ours_name)), metric)
        ref, ref_why = figure(results.get((program, ref_name)), metric) if ref_name else (None, "-")
        ratio = ours / ref if ours is not None and ref else None
        if ours is None:
            verdict = ours_why
        elif goal[0] in ("max_ratio", "min_ratio") and ratio is None:
            verdict = "no reference (" + ref_why + ")"
        else:
            ok = met(goal, ours, ratio)
            met_count += ok
            verdict = "met" if ok else "**missed**"
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            label,
            show(ours, metric) if ours is not None else "-",
            show(ref, metric) if ref is not None else ref_why,
            "%.2f" % ratio if ratio is not None else "-",
            goal_text(goal, metric),
            verdict))
    return lines, met_count


def growth(results):
    """Lines of the growth table: each family's wall-clock figures by size and the factors."""
    families = {}
    for (program, name), entry in results.items():
        if program not in GROWTH_PROGRAMS or "/" not in name or entry.get("error_occurred"):
            continue
        family, size = name.split("/", 1)
        if not size.isdigit():
            continue
        families.setdefault(family, {})[int(size)] = entry["real_time"] * NS[entry.get("time_unit", "ns")]
    lines = ["| cost | figures by size | growth per 10x | within %g |" % GROWTH_BOUND, "|---|---|---|---|"]
    within = True
    for family in sorted(families):
        sizes = sorted(families[family])
        times = [families[family][size] for size in sizes]
        factors = [later / earlier for earlier, later in zip(times, times[1:]) if earlier > 0]
        # A reference's growth is shown beside ours, not held to the bound.
        reference = "Reference" in family
        ok = reference or all(factor <= GROWTH_BOUND for factor in factors)
        within = within and ok
        lines.append("| %s | %s | %s | %s |" % (
            family,
            ", ".join("{:,}: {}".format(size, show(time, "time")) for size, time in zip(sizes, times)),
            ", ".join("%.1f" % factor for factor in factors) or "-",
            "(reference)" if reference else "yes" if ok else "**no**"))
    return lines, within


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--min-time", default="0.1")
    parser.add_argument("--only-table", action="store_true")
    options = parser.parse_args()
    if not options.only_table:
        run_programs(options.build, options.min_time)
    lines, met_count = table(load_results(options.build))
    load = os.getloadavg()[0]
    header = ("Measured %s on %d cores, load average %.1f; %d of %d goals met." % (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        os.cpu_count() or 0, load, met_count, len(ROWS)))
    text = header + "\n\n" + "\n".join(lines) + "\n"
    growth_lines, _ = growth(load_results(options.build))
    if len(growth_lines) > 2:
        text += "\nGrowth (the figure at 10x the size over the one before it; linear is 10):\n\n"
        text += "\n".join(growth_lines) + "\n"
    path = os.path.join(options.build, "bench-table.md")
    with open(path, "w") as f:
        f.write(text)
    print("\n" + text + "\n(written to %s)" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
