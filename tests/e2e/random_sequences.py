#!/usr/bin/python3
"""Random sequences of vxcontrol runs and of what happens to a host between
them (upgrades, hand edits, killed runs), checked against a model of the
intended state after every step. Runs as root inside the sandbox.

Environment:
  VX_RANDOM_SEQUENCES_EXAMPLES  sequences to try (default: a small fixed number)
  VX_RANDOM_SEQUENCES_STEPS     most steps per sequence
  VX_RANDOM_SEQUENCES_SEED      "random" for a fresh seed each run, or a number;
                                unset: derandomized, the same sequences every run
"""
import os
import subprocess
import sys
import unittest

from hypothesis import HealthCheck, Verbosity, note, seed, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, precondition, rule

# No example database: the source tree is read-only in the sandbox.
settings.register_profile("sandbox", database=None)
settings.load_profile("sandbox")

TOOL = "/usr/sbin/vxcontrol"
CONFIG_DIR = "/etc/quorvanevx"
CONFIG = CONFIG_DIR + "/quorvanevx.conf"
TRACKING = CONFIG_DIR + "/audited.lst"
SUSPEND = CONFIG_DIR + "/audited.spd"
EXT = ".vxaudit"
SHELL_COPY = "qvxsh"
MATCHES = "The host matches what vxcontrol recorded.\n"
NOT_WRAPPED = "tracked-not-wrapped {}: wrap the command's program again"
STALE = "tracked-stale {}: drop the command from the tracking file"

# Copies of real programs that no package owns, in folders where
# administrators keep such programs and in the system's own.
COMMANDS = {
    "/usr/local/bin/vxrs-id": "/usr/bin/id",
    "/usr/local/bin/vxrs-whoami": "/usr/bin/whoami",
    "/usr/bin/vxrs-true": "/usr/bin/true",
}

# The calls a killed run is stopped at, each with about the most times one
# run makes it (library loads included).
KILL_CALLS = {"openat": 100, "close": 100, "write": 4, "fsync": 12, "fchmod": 5, "fchown": 2, "renameat": 6,
              "linkat": 3, "symlinkat": 3, "unlink": 3, "unlinkat": 3}


def run(argv, env=None, timeout=90):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                       env=None if env is None else dict(os.environ, **env))
    return r.returncode, r.stdout, r.stderr


def command_line(args):
    return " ".join(["vxcontrol"] + list(args))


def program(cmd, version):
    """The bytes of a command's program at a version: the real program, with
    a trailer that tells the versions apart and changes nothing it does."""
    with open(COMMANDS[cmd], "rb") as f:
        data = f.read()
    return data if version == 0 else data + b"\0vxrs version %d\n" % version


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def place(cmd, data, side):
    """Writes data at side, then renames it over cmd, as a package manager does."""
    with open(side, "wb") as f:
        f.write(data)
    os.chmod(side, 0o755)
    os.rename(side, cmd)


def wrapped(cmd):
    return os.path.islink(cmd) and os.readlink(cmd) == SHELL_COPY


def fresh_host():
    """No records, every command its plain first version, nothing beside it."""
    os.makedirs(CONFIG_DIR, exist_ok=True)
    for name in os.listdir(CONFIG_DIR):
        path = os.path.join(CONFIG_DIR, name)
        if path != CONFIG:
            subprocess.run(["rm", "-rf", path], check=True)
    with open(CONFIG, "w") as f:
        f.write("shell.real.extension = " + EXT + "\n")
    for folder in sorted({os.path.dirname(c) for c in COMMANDS}):
        for name in os.listdir(folder):
            if name.startswith("vxrs-") or name == SHELL_COPY:
                os.unlink(os.path.join(folder, name))
    for cmd in COMMANDS:
        place(cmd, program(cmd, 0), cmd + ".dpkg-new")


def repair_known():
    status, out, err = run([TOOL, "--repair"])
    return status in (0, 2) and "usage:" not in out + err


class Model:
    """What the host is meant to be: the commands meant audited, those meant
    suspended, the audited ones a program was placed over from outside, and
    those unwrapped by hand, whose entries the tool keeps until a rewrite of
    the tracking file drops them."""

    def __init__(self):
        self.version = {c: 0 for c in COMMANDS}
        self.tracked = set()
        self.suspended = None  # the set a resume wraps again, while suspended
        self.replaced = set()  # tracked, but a new program stands at the path
        self.stale = set()  # unwrapped by hand with nothing left aside, perhaps still listed

    def copy(self):
        m = Model()
        m.version = dict(self.version)
        m.tracked, m.replaced, m.stale = set(self.tracked), set(self.replaced), set(self.stale)
        m.suspended = None if self.suspended is None else set(self.suspended)
        return m

    def apply(self, args):
        """Applies one run of the tool; returns the exit status it must end with."""
        if args[:2] == ("-e", "-c"):
            self.tracked.add(args[2])
            self.replaced.discard(args[2])
            self.stale.discard(args[2])
        elif args[:2] == ("-d", "-c"):
            self.tracked.discard(args[2])
            self.replaced.discard(args[2])
            self.stale.discard(args[2])
        elif args == ("-d", "-a"):
            self.tracked.clear()
            self.replaced.clear()
            self.stale.clear()
        elif args == ("-s",):
            if self.suspended is not None:
                return 2  # already suspended
            self.stale = set()  # dropped before the tracking file is copied
            if not self.tracked:
                return 2  # nothing to suspend
            self.suspended, self.tracked, self.replaced = set(self.tracked), set(), set()
        elif args == ("-r",):
            if self.suspended is None:
                return 2
            self.tracked |= self.suspended
            self.stale -= self.suspended
            self.suspended, self.replaced = None, set()
        elif args == ("--repair",):
            self.replaced.clear()
            self.stale &= self.suspended or set()  # a suspended one is no finding: it stays
        return 0

    def findings(self, listed):
        """--verify's lines, given the commands the tracking file lists. A
        suspended command is unwrapped on purpose: its entry is no finding."""
        return sorted([NOT_WRAPPED.format(c) for c in self.replaced] +
                      [STALE.format(c) for c in self.stale if c in listed and c not in (self.suspended or ())])


class RandomSequences(RuleBasedStateMachine):
    repair = False  # set at start when the tool knows --repair

    def __init__(self):
        super().__init__()
        fresh_host()
        self.model = Model()

    # ---- the tool's runs

    def tool(self, args, traced=None):
        argv = [TOOL] + list(args)
        shown = command_line(args)
        if traced:
            call, when = traced
            argv = ["strace", "-f", "-o", "/dev/null", "-e", "trace=" + call,
                    "-e", "inject=%s:signal=KILL:when=%d" % (call, when)] + argv
            shown = "strace -f -e inject=%s:signal=KILL:when=%d %s" % (call, when, shown)
        # The leak checker of a sanitizer build cannot work under ptrace.
        status, out, err = run(argv, {"ASAN_OPTIONS": "detect_leaks=0"} if traced else None)
        note("%s  -> %d" % (shown, status))
        return status, out, err

    def operate(self, args):
        expected = self.model.apply(args)
        status, out, err = self.tool(args)
        assert status == expected, "%s exited %d, not %d:\n%s%s" % (command_line(args), status, expected, out, err)
        self.check()

    @rule(cmd=st.sampled_from(sorted(COMMANDS)))
    def enable(self, cmd):
        self.operate(("-e", "-c", cmd))

    @rule(cmd=st.sampled_from(sorted(COMMANDS)))
    def disable(self, cmd):
        self.operate(("-d", "-c", cmd))

    @rule()
    def disable_all(self):
        self.operate(("-d", "-a"))

    @rule()
    def suspend(self):
        self.operate(("-s",))

    @rule()
    def resume(self):
        self.operate(("-r",))

    @precondition(lambda self: self.repair)
    @rule()
    def repair_host(self):
        self.operate(("--repair",))

    # A run killed at a file-changing call, then the same run again: after
    # it the host is as if the run had gone through once.
    @rule(data=st.data(), call=st.sampled_from(sorted(KILL_CALLS)))
    def killed(self, data, call):
        when = data.draw(st.integers(1, KILL_CALLS[call]), label="when")
        ops = [("-e", "-c", c) for c in sorted(COMMANDS)] + [("-d", "-c", c) for c in sorted(COMMANDS)]
        ops += [("-d", "-a"), ("-s",), ("-r",)] + ([("--repair",)] if self.repair else [])
        args = data.draw(st.sampled_from(ops), label="run")
        after = self.model.copy()
        first = after.apply(args)
        again = after.copy().apply(args)  # a run that finds the work done
        status, out, err = self.tool(args, (call, when))
        killed = status == -9
        # The kill may stop a program the run starts (the package manager's
        # helpers): the run then fails, saying so.
        assert killed or status in (first, 2), "%s exited %d, not %d:\n%s%s" % (command_line(args), status, first,
                                                                                out, err)
        for cmd in COMMANDS:
            code, _, cerr = run([cmd])
            assert code == 0, "after the killed run %s does not run (%d): %s" % (cmd, code, cerr)
        status, out, err = self.tool(args)
        allowed = {first, again} if killed else {again}
        assert status in allowed, "the rerun %s exited %d, not %s:\n%s%s" % (command_line(args), status,
                                                                             sorted(allowed), out, err)
        if args == ("-s",) and killed and status == 2 and first == 0:
            # The suspend file was written before the kill: a second suspend
            # is refused, and the commands the killed run had not unwrapped
            # yet stay wrapped and tracked until the resume; those it had
            # unwrapped keep their entries until a rewrite drops them.
            after.tracked = {c for c in self.model.tracked if wrapped(c)}
            after.stale = self.model.tracked - after.tracked  # unwrapped, their entries not yet dropped
        self.model = after
        self.check()

    # ---- what happens to the host between runs

    @rule(cmd=st.sampled_from(sorted(COMMANDS)))
    def upgrade(self, cmd):
        self.model.version[cmd] += 1
        place(cmd, program(cmd, self.model.version[cmd]), cmd + ".dpkg-new")
        note("upgrade: a new %s renamed over it" % cmd)
        if cmd in self.model.tracked:
            self.model.replaced.add(cmd)
        self.check()

    # A wrapped command undone by hand: the program moved back over the
    # wrapper, or a new program put there and the moved-aside one removed.
    # Nothing of the wrap is left but the entry: a stale one, which --verify
    # reports and the next rewrite of the tracking file drops.
    @precondition(lambda self: self.model.tracked - self.model.replaced)
    @rule(data=st.data(), new=st.booleans())
    def hand_edit(self, data, new):
        cmd = data.draw(st.sampled_from(sorted(self.model.tracked - self.model.replaced)), label="command")
        if new:
            self.model.version[cmd] += 1
            place(cmd, program(cmd, self.model.version[cmd]), cmd + ".new")
            os.unlink(cmd + EXT)
            note("hand edit: a new %s moved over the wrapper, rm %s%s" % (cmd, cmd, EXT))
        else:
            os.rename(cmd + EXT, cmd)
            note("hand edit: mv %s%s %s" % (cmd, EXT, cmd))
        self.model.tracked.discard(cmd)
        self.model.stale.add(cmd)
        self.check()

    # ---- the intended state

    def check(self):
        m = self.model
        for cmd in sorted(COMMANDS):
            self.check_command(cmd)
        # Adding appends, so a command wrapped again may be listed twice.
        listed = set((read(TRACKING) or b"").decode().splitlines())
        m.stale &= listed  # a rewrite has dropped the others
        assert listed - m.stale == m.tracked, "the tracking file lists %s, not %s" % (sorted(listed),
                                                                                   sorted(m.tracked | m.stale))
        suspended = read(SUSPEND)
        if m.suspended is None:
            assert suspended is None, "a suspend file while nothing is suspended: %s" % suspended
        else:
            assert suspended is not None, "no suspend file while %s are suspended" % sorted(m.suspended)
            got = {line for line in suspended.decode().splitlines() if line}
            assert got == m.suspended, "the suspend file lists %s, not %s" % (sorted(got), sorted(m.suspended))
        status, out, err = run([TOOL, "--verify"])
        findings = m.findings(listed)
        if findings:
            assert status == 1 and sorted(out.splitlines()) == findings, "--verify exited %d, not 1 with %s:\n%s%s" % (
                status, findings, out, err)
        else:
            assert status == 0 and out == MATCHES, "--verify exited %d, not 0:\n%s%s" % (status, out, err)

    def check_command(self, cmd):
        m = self.model
        current = program(cmd, m.version[cmd])
        aside = cmd + EXT
        folder, base = os.path.split(cmd)
        if cmd in m.tracked and cmd not in m.replaced:
            assert os.path.islink(cmd) and os.readlink(cmd) == SHELL_COPY, "%s is meant audited but not wrapped" % cmd
            assert read(aside) == current and not os.path.islink(aside), \
                "%s is not the program of version %d" % (aside, m.version[cmd])
        else:
            assert not os.path.islink(cmd) and read(cmd) == current, \
                "%s is not the plain program of version %d" % (cmd, m.version[cmd])
            if cmd not in m.replaced:  # a replaced one keeps its old program until rewrapped
                assert not os.path.lexists(aside), "%s is left beside the unwrapped %s" % (aside, cmd)
        code, _, err = run([cmd])
        assert code == 0, "%s does not run (%d): %s" % (cmd, code, err)
        left = [n for n in os.listdir(folder) if n.startswith(base) and n not in (base, base + EXT)]
        assert not left, "left beside %s: %s" % (cmd, left)


def configured():
    examples = int(os.environ.get("VX_RANDOM_SEQUENCES_EXAMPLES", "100"))
    steps = int(os.environ.get("VX_RANDOM_SEQUENCES_STEPS", "20"))
    chosen = os.environ.get("VX_RANDOM_SEQUENCES_SEED", "")
    machine = RandomSequences
    if chosen.isdigit():
        machine = seed(int(chosen))(machine)
    machine.TestCase.settings = settings(
        max_examples=examples, stateful_step_count=steps, derandomize=not chosen, database=None, deadline=None,
        report_multiple_bugs=False, suppress_health_check=list(HealthCheck), print_blob=bool(chosen),
        verbosity=Verbosity.verbose if os.environ.get("VX_RANDOM_SEQUENCES_VERBOSE") else Verbosity.normal)
    return machine


if __name__ == "__main__":
    if os.environ.get("VX_SANDBOX") != "1" or os.geteuid() != 0:
        sys.exit("random_sequences.py: runs only as root inside tests/sandbox/vx-sandbox")
    RandomSequences.repair = repair_known()
    print("--repair %s" % ("is tried" if RandomSequences.repair else "is not known to this vxcontrol: not tried"))
    fresh_host()
    machine = configured()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(machine.TestCase)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
