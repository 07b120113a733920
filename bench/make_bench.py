#!/usr/bin/env python3
"""Runs every benchmark of the tool in one go on this machine and prints one
Markdown table: figure, peer or physical limit, ratio, command.

Usage: bench/make_bench.py BUILD_DIR [PART...]  (PART: process, lrpc, parser,
state; all when none is named. The whole-process and state figures need
root: they run in the sandbox.)"""
import json, os, re, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def us(seconds):
    return f"{seconds * 1e6:.1f} µs"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


LRPC_TRIPS = "50000"
LRPC_RUNS = int(os.environ.get("VX_BENCH_LRPC_RUNS", "10"))
BUSY_LOOP = "while True: pass"


def lrpc_run(build):
    """One run of lrpc_bench: {peer: [median, p99, median ratio, p99 ratio]}."""
    rows = {}
    for line in run([f"{build}/bench/lrpc_bench", LRPC_TRIPS]).splitlines():
        m = re.match(r"(.+?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$", line)
        if m:
            rows[m.group(1).strip()] = [float(x) for x in m.groups()[1:]]
    return rows


def lrpc_runs(build, loaded):
    """LRPC_RUNS runs, alone or beside a busy loop in its own process; and the
    1-minute load average before them."""
    load = os.getloadavg()[0]
    busy = subprocess.Popen([sys.executable, "-c", BUSY_LOOP]) if loaded else None
    try:
        return [lrpc_run(build) for _ in range(LRPC_RUNS)], load
    finally:
        if busy:
            busy.kill()
            busy.wait()


def lrpc_rows(build):
    # Whether the scheduler keeps the benchmark's two threads on one CPU or
    # spreads them decides a run as a whole, so each figure is the worst
    # median ratio of several runs, with how many of them met the goal.
    table = []
    for loaded in (False, True):
        runs, load = lrpc_runs(build, loaded)
        beside = "beside a busy loop" if loaded else "alone"
        command = f"`bench/lrpc_bench {LRPC_TRIPS}`, {len(runs)} runs, 1-minute load {load:.2f} before"
        if loaded:
            command += f", `python3 -c '{BUSY_LOOP}'` beside"
        for name in ("VXQueryIsHooked unsigned", "VXQueryIsHooked signed"):
            worst = max(runs, key=lambda rows: rows[name][2])
            median, p99, rm, rp = worst[name]
            raw = worst["raw Unix-socket ping-pong"]
            met = sum(rows[name][2] <= 1.3 for rows in runs)
            table.append((f"{name} round trip {beside}, worst run: median {median:.2f} µs / p99 {p99:.2f} µs "
                          "(goal ≤ 1.3× / ≤ 2× in every run)",
                          f"raw Unix-socket ping-pong of the same bytes, {raw[0]:.2f} / {raw[1]:.2f} µs",
                          f"{rm:.2f}× / {rp:.2f}× ({met} of {len(runs)} runs ≤ 1.3×)", command))
    return table


def parser_rows(build):
    out = run([f"{build}/bench/properties_bench", "--benchmark_filter=PlainFile", "--benchmark_format=json"])
    rates = {b["name"]: b["lines_per_second"] for b in json.loads(out)["benchmarks"]}
    table = []
    for lines in (100, 10000):
        own = rates[f"BM_PlainFileOwnParser/{lines}"]
        peer = rates.get(f"BM_PlainFileIniLibrary/{lines}")
        table.append((f"configuration parsing, {lines:,}-line file: {own / 1e3:,.0f} k lines/s (goal ≥ peer)",
                      f"inih on the same file: {peer / 1e3:,.0f} k lines/s" if peer else "inih not installed",
                      f"{peer / own:.2f}× the peer's time" if peer else "–",
                      "`properties_bench --benchmark_filter=PlainFile`"))
    return table


def process_rows(build):
    f = json.loads(run([f"{SOURCE}/tests/sandbox/vx-sandbox", "--build", build, "--",
                        "python3", f"{HERE}/whole_process.py"]))
    sandboxed = "`bench/whole_process.py` in the sandbox"
    directory = f["query"] - f["query_without_directory"]
    return [
        (f"`vxcontrol --version`, {ms(f['version'])} (goal ≤ 1.5×)", f"`/bin/true`, {ms(f['true'])}",
         f"{f['version'] / f['true']:.2f}×", "hyperfine, " + sandboxed),
        (f"root run `--qvxshHangWithoutVxd` (lock, fallback shell), {ms(f['hang'])} (goal ≤ 2.5×)",
         f"`/bin/true`, {ms(f['true_hang'])}", f"{f['hang'] / f['true_hang']:.2f}×", "hyperfine, " + sandboxed),
        (f"`-d -a` per command, N = {f['large']:,}: {us(f['disable_all_large'])} (goal ≤ 1.3×)",
         f"N = {f['small']:,}: {us(f['disable_all_small'])}",
         f"{f['disable_all_large'] / f['disable_all_small']:.2f}×", "interleaved loop, " + sandboxed),
        (f"`-s` per command, N = {f['large']:,}: {us(f['suspend_large'])} (goal ≤ 1.3×)",
         f"N = {f['small']:,}: {us(f['suspend_small'])}", f"{f['suspend_large'] / f['suspend_small']:.2f}×",
         "interleaved loop, " + sandboxed),
        (f"`-q` with vxd up, {ms(f['query'])}: the tool's own share {ms(f['query_without_directory'])}, "
         f"loading the directory library {ms(directory)}", f"`/bin/true`, {ms(f['true_query'])}",
         f"{f['query'] / f['true_query']:.2f}× ({f['query_without_directory'] / f['true_query']:.2f}× without "
         "the directory library)", "hyperfine, " + sandboxed),
        (f"peak resident memory of `-q`: {mib(f['query_peak_kib'])}", f"`/bin/true`: {mib(f['true_peak_kib'])}",
         f"{f['query_peak_kib'] / f['true_peak_kib']:.2f}×", "GNU time, " + sandboxed),
        (f"peak resident memory of `-d -a`, N = 1,000: {mib(f['disable_all_1000_peak_kib'])}",
         f"`/bin/true`: {mib(f['true_peak_kib'])}", f"{f['disable_all_1000_peak_kib'] / f['true_peak_kib']:.2f}×",
         "GNU time, " + sandboxed),
    ]


def state_rows(build):
    f = json.loads(run([f"{SOURCE}/tests/sandbox/vx-sandbox", "--build", build, "--",
                        "python3", f"{HERE}/state_read.py"]))
    table = []
    for key, beside in (("idle", "alone"), ("loaded", "beside a busy loop")):
        m = f[key]
        command = (f"`bench/state_read.py` in the sandbox, {f['rounds']} alternated rounds, median, "
                   f"1-minute load {m['load_before']:.2f} before")
        if key == "loaded":
            command += f", `python3 -c '{BUSY_LOOP}'` beside"
        table.append((f"the module's state read, {f['commands']} audited commands, {beside}: {ms(m['new'])}, "
                      f"{m['new_runs']} tool run (goal: one run, ≥ 10× faster)",
                      f"the reader it replaced: {ms(m['old'])}, {m['old_runs']} tool runs",
                      f"{m['old'] / m['new']:.1f}× faster", command))
        table.append((f"`vxcontrol -q --json`, {beside}: {ms(m['query_json'])} (goal ≤ 1.2×)",
                      f"`vxcontrol -q`: {ms(m['query'])}", f"{m['query_json'] / m['query']:.2f}×", command))
        table.append((f"`vxcontrol -q --json`, first after a change (nothing kept), {beside}: "
                      f"{ms(m['query_json_first'])}",
                      f"`vxcontrol -q`: {ms(m['query'])}", f"{m['query_json_first'] / m['query']:.2f}×", command))
    return table


PARTS = {"process": process_rows, "lrpc": lrpc_rows, "parser": parser_rows, "state": state_rows}


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    parts = sys.argv[2:] or list(PARTS)
    rows = [row for part in parts for row in PARTS[part](build)]
    print("| figure | peer or physical limit | ratio | command |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
