#!/usr/bin/env python3
"""The Ansible module's read of a host's audit state, run as root inside the
sandbox (tests/sandbox/vx-sandbox) on a host with COMMANDS audited commands:
the reader of the collection (one vxcontrol -q --json) against the reader it
replaced (vxcontrol -q, the tool's files, one vxcontrol -c PATH per command;
kept below for this comparison only), and vxcontrol -q --json against
vxcontrol -q, with and without the answers the last state report kept.
Reads alternate, so a change of load falls on all alike; each set runs
alone and beside a busy loop. Prints one JSON object of figures."""
import json, os, random, shutil, subprocess, sys, time

from whole_process import TOOL, vxd_running

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "contrib", "ansible"))
from ansible_collections.quorvane.vx.plugins.module_utils import vxstate  # noqa: E402

BIN = "/opt/vxbench"
COMMANDS = int(os.environ.get("VX_BENCH_STATE_COMMANDS", "50"))
ROUNDS = int(os.environ.get("VX_BENCH_STATE_ROUNDS", "40"))
BUSY_LOOP = "while True: pass"
KEPT = "/var/cache/vxcontrol"  # what state reports keep for the next run
STILL_SECONDS = 2.5
ROUNDS_SEED = 13


class Runner:
    """Runs vxcontrol as the module does (output captured) and counts the runs."""

    def __init__(self):
        self.runs = 0

    def __call__(self, args):
        self.runs += 1
        run = subprocess.run([TOOL] + args, capture_output=True, text=True, cwd="/", stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout, run.stderr


def new_read(run, want):
    """The collection's state read: one vxcontrol -q --json."""
    rc, out, _ = run(["-q", "--json"])
    assert rc == 0, out
    return vxstate.describe(vxstate.parse_state(out), vxstate.requested_paths(want))


# ---- the reader the collection had before it read the JSON state, as it was
POLICY = "This machine has been configured through group policy to use installation '"
LOCAL = "This machine has been configured locally to use installation '"
NSS_LINE = "Vexilor NSS module: "
NO_COMMANDS = "Vexilor is not configured for per command auditing."
COMMANDS_HEADER = "Vexilor is configured to audit the following command(s):"
AUDITED_TEXT = "Vexilor has enabled auditing of "
NOT_AUDITED_TEXT = "Vexilor has not enabled auditing of "


def old_parse_report(stdout):
    report = {"installation": None, "nss_module": None, "audited_commands": []}
    section = None
    for line in stdout.splitlines():
        if section == "commands" and line.startswith("   "):
            report["audited_commands"].append(line[3:])
            continue
        section = None
        if line.startswith(POLICY) or line.startswith(LOCAL):
            report["installation"] = line[line.index("'") + 1:-1]
        elif line.startswith(NSS_LINE):
            report["nss_module"] = line[len(NSS_LINE):].lower()
        elif line.rstrip() == COMMANDS_HEADER:
            section = "commands"
    return report


def old_read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")
    except OSError:
        return None


def old_entries(text):
    entries = []
    for line in (text or "").split("\n"):
        if line and line not in entries:
            entries.append(line)
    return entries


def old_read(run, want):
    """vxcontrol -q, the tool's files, and vxcontrol -c PATH per command concerned."""
    rc, out, err = run(["-q"])
    assert rc == 0, err
    report = old_parse_report(out)
    shells = old_read_file("/etc/shells") or ""
    suspend = old_read_file("/etc/quorvanevx/audited.spd")
    facts = {
        "agent": os.path.exists("/usr/sbin/ksagent"),
        "marker": os.path.exists("/var/quorvanevx/NSSPurposelyInactivated"),
        "listed": any(line.split()[:1] == ["/bin/quorvanevx"] for line in shells.splitlines()),
        "nsswitch": old_read_file("/etc/nsswitch.conf") if report["nss_module"] is None else None,
        "tracked": old_entries(old_read_file("/etc/quorvanevx/audited.lst")),
        "suspended": old_entries(suspend),
        "daemonless": os.path.exists("/var/VexilorSessionContWithoutVxd"),
    }
    paths = set(want["audited_commands"]) | set(facts["tracked"]) | set(facts["suspended"])
    queries = {}
    for path in sorted(paths):
        rc, out, _ = run(["-c", path])
        assert out in (AUDITED_TEXT + path + "\n", NOT_AUDITED_TEXT + path + "\n"), out
        queries[path] = rc == 0
    return report, facts, queries
# ---- end of the old reader


def quiet(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def audit_commands(n):
    """n commands wrapped by vxcontrol -e -c, sessions audited."""
    shutil.rmtree(BIN, ignore_errors=True)
    os.makedirs(BIN)
    paths = []
    for k in range(n):
        path = f"{BIN}/c{k:03d}"
        shutil.copy2("/bin/true", path)
        quiet([TOOL, "-e", "-c", path])
        paths.append(path)
    quiet([TOOL, "-e"])
    return paths


def alternated(readers, rounds):
    """Median wall seconds of each reader, reads alternated round by round,
    in an order shuffled each round (seeded), so that no reader always runs
    right after the same one (the old reader's 51 runs leave the caches
    and the scheduler otherwise than one run does)."""
    times = [[] for _ in readers]
    order = random.Random(ROUNDS_SEED)
    for _ in range(rounds):
        for index in order.sample(range(len(readers)), len(readers)):
            start = time.perf_counter()
            readers[index]()
            times[index].append(time.perf_counter() - start)
    return [sorted(t)[len(t) // 2] for t in times]


def tool_runs(read, want):
    run = Runner()
    read(run, want)
    return run.runs


def first_read_after_a_change():
    """-q --json without the answers the last state report kept, as after
    an upgrade or a change of a command folder (their removal is timed too,
    a few microseconds)."""
    shutil.rmtree(KEPT, ignore_errors=True)
    return Runner()(["-q", "--json"])


def measure(want, rounds):
    load = os.getloadavg()[0]
    old, new, query, query_json, query_json_first = alternated([
        lambda: old_read(Runner(), want),
        lambda: new_read(Runner(), want),
        lambda: Runner()(["-q"]),
        lambda: Runner()(["-q", "--json"]),
        first_read_after_a_change,
    ], rounds)
    return {"old_runs": tool_runs(old_read, want), "new_runs": tool_runs(new_read, want), "old": old, "new": new,
            "query": query, "query_json": query_json, "query_json_first": query_json_first, "load_before": load}


def main():
    os.makedirs("/etc/quorvanevx", exist_ok=True)
    with open("/etc/shells", "w") as f:
        f.write("/bin/sh\n/bin/bash\n")
    with vxd_running():
        want = {"audited_commands": audit_commands(COMMANDS), "unaudited_commands": None}
        # A monitored host between changes: what a state report reads has
        # been still long enough for the report to keep it for the next.
        time.sleep(STILL_SECONDS)
        figures = {"commands": COMMANDS, "rounds": ROUNDS, "idle": measure(want, ROUNDS)}
        busy = subprocess.Popen([sys.executable, "-c", BUSY_LOOP])
        try:
            figures["loaded"] = measure(want, ROUNDS)
        finally:
            busy.kill()
            busy.wait()
    json.dump(figures, sys.stdout)


if __name__ == "__main__":
    main()
