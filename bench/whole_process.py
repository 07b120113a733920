#!/usr/bin/env python3
"""Whole-process timings and peak memory of vxcontrol, run as root inside the
sandbox (tests/sandbox/vx-sandbox). Prints one JSON object of figures."""
import contextlib, json, os, shutil, signal, subprocess, sys, time

TOOL = "/usr/sbin/vxcontrol"
BIN = "/opt/vxbench"
TRACKING = "/etc/quorvanevx/audited.lst"
SUSPENDED = "/etc/quorvanevx/audited.spd"
QAPI = "/usr/share/quorvaneks/lib64/libqapi.so"
# Sizes and repetitions; smaller values make a quick trial run.
SMALL = int(os.environ.get("VX_BENCH_SMALL", "300"))
LARGE = int(os.environ.get("VX_BENCH_LARGE", "3000"))
REPS = int(os.environ.get("VX_BENCH_REPS", "3"))
RUNS = int(os.environ.get("VX_BENCH_RUNS", "300"))
QUIET = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


def hyperfine(*commands, runs=RUNS, rounds=30):
    """Median seconds of each command. hyperfine runs one command's batch
    after the other, so the batches alternate in rounds: a change of the
    machine's load falls on every command alike."""
    out = "/tmp/hyperfine.json"
    samples = [[] for _ in commands]
    for _ in range(rounds):
        subprocess.run(["hyperfine", "-N", "-i", "-w", "3", "-r", str(max(runs // rounds, 2)), "--export-json", out,
                        *commands], check=True, **QUIET)
        for kept, result in zip(samples, json.load(open(out))["results"]):
            kept.extend(result["times"])
    return [sorted(s)[len(s) // 2] for s in samples]


def timed(args):
    """Wall seconds and exit status of one run, its output discarded."""
    start = time.perf_counter()
    code = subprocess.run(args, **QUIET).returncode
    return time.perf_counter() - start, code


def peak_kib(args):
    """Peak resident KiB of one run, as GNU time reports it (its own small
    image counts too: /bin/true measured alike is the floor)."""
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/tmp/peak", *args], **QUIET)
    return int(open("/tmp/peak").read().split()[-1])


def wrap_commands(n, shell_copy):
    """n wrapped commands in BIN, as vxcontrol -e -c leaves them, and the tracking file."""
    shutil.rmtree(BIN, ignore_errors=True)
    os.makedirs(BIN)
    shutil.copy2(shell_copy, BIN + "/qvxsh")
    real = BIN + "/.real"
    with open(real, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(real, 0o755)
    lines = []
    for k in range(n):
        os.link(real, f"{BIN}/c{k}.vxaudit")
        os.symlink("qvxsh", f"{BIN}/c{k}")
        lines.append(f"{BIN}/c{k}\n")
    os.unlink(real)
    with open(TRACKING, "w") as f:
        f.writelines(lines)
    if os.path.exists(SUSPENDED):
        os.unlink(SUSPENDED)


def product_shell_copy():
    """Wraps one command for real and keeps the product shell it placed beside it."""
    os.makedirs(BIN, exist_ok=True)
    shutil.copy2("/bin/true", BIN + "/c0")
    subprocess.run([TOOL, "-e", "-c", BIN + "/c0"], check=True, **QUIET)
    shutil.copy2(BIN + "/qvxsh", "/var/tmp/qvxsh")
    subprocess.run([TOOL, "-d", "-c", BIN + "/c0"], check=True, **QUIET)
    return "/var/tmp/qvxsh"


def per_command(option, sizes, reps, shell):
    """Median seconds per command of `vxcontrol option` over wrapped commands, sizes interleaved."""
    times = {n: [] for n in sizes}
    for _ in range(reps):
        for n in sizes:
            wrap_commands(n, shell)
            seconds, code = timed([TOOL, *option])
            if code != 0:
                sys.exit(f"vxcontrol {' '.join(option)} with {n} commands exited {code}")
            times[n].append(seconds / n)
    return {n: sorted(t)[len(t) // 2] for n, t in times.items()}


@contextlib.contextmanager
def vxd_running():
    """The audit daemon up, its socket there, for the block's time."""
    vxd = subprocess.Popen(["/usr/sbin/vxd"], **QUIET)
    try:
        for _ in range(100):
            if os.path.exists("/var/quorvanevx/audit"):
                break
            time.sleep(0.1)
        yield
    finally:
        vxd.send_signal(signal.SIGTERM)
        vxd.wait()


def main():
    figures = {}
    os.makedirs("/etc/quorvanevx", exist_ok=True)
    with open("/etc/shells", "w") as f:
        f.write("/bin/sh\n/bin/bash\n")

    figures["version"], figures["true"] = hyperfine(f"{TOOL} --version", "/bin/true")
    figures["hang"], figures["true_hang"] = hyperfine(f"{TOOL} --qvxshHangWithoutVxd", "/bin/true")

    shell = product_shell_copy()
    figures["small"], figures["large"] = SMALL, LARGE
    da = per_command(["-d", "-a"], [SMALL, LARGE], REPS, shell)
    figures["disable_all_small"], figures["disable_all_large"] = da[SMALL], da[LARGE]
    sp = per_command(["-s"], [SMALL, LARGE], REPS, shell)
    figures["suspend_small"], figures["suspend_large"] = sp[SMALL], sp[LARGE]
    wrap_commands(1000, shell)
    figures["disable_all_1000_peak_kib"] = peak_kib([TOOL, "-d", "-a"])
    figures["true_peak_kib"] = peak_kib(["/bin/true"])
    shutil.rmtree(BIN, ignore_errors=True)

    with vxd_running():
        figures["query"], figures["true_query"] = hyperfine(f"{TOOL} -q", "/bin/true")
        figures["query_peak_kib"] = peak_kib([TOOL, "-q"])
        hidden = QAPI + ".hidden"
        os.rename(QAPI, hidden)
        try:
            (figures["query_without_directory"],) = hyperfine(f"{TOOL} -q")
        finally:
            os.rename(hidden, QAPI)
    json.dump(figures, sys.stdout)


if __name__ == "__main__":
    main()
