#!/usr/bin/python
# -*- coding: utf-8 -*-
# Brings a host's audit state to the one requested, running vxcontrol only
# where the host differs; reads the state from vxcontrol -q --json.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: vxcontrol
short_description: Manage session and command auditing of a host with vxcontrol
version_added: "1.0.0"
description:
  - Brings the audit state of a host to the state requested, by running
    C(vxcontrol) only for what differs, in a safe order.
  - The current state is read in one run of C(vxcontrol -q --json), the
    tool's own JSON report of the host (binding, session auditing, tracked
    and suspended commands, the daemon-less switch, and the drift that
    C(vxcontrol --verify) finds); the module reads no file of the tool.
    It needs a C(vxcontrol) that knows C(--json) (JSON schema version 1).
  - Each parameter is optional; only the parameters given are enforced. With
    none given the module only reports the state.
  - "Changes run in this order: the repair (with I(repair)), the
    installation binding, the daemon-less switch, session auditing, resume
    (when the suspended commands must change), wrapping, unwrapping,
    suspend. After a repair the state is read again and the rest is
    planned from it. The first C(vxcontrol) run that
    fails stops the task, which then fails with the tool's own message and
    exit status; nothing is retried (the tool itself waits for its lock)."
  - After the changes the state is read again; a state that still differs
    from the request fails the task even when every run reported success.
  - Session auditing counts as on when C(/bin/quorvanevx) is listed in
    C(/etc/shells), the purposely-disabled marker is absent and, on a host
    with the directory agent C(/usr/sbin/ksagent), the NSS module is active;
    as off when each of these is reversed. When the audit daemon cannot be
    asked, the C(passwd) line of C(/etc/nsswitch.conf) as the report gives
    it stands for the daemon's answer, as the tool does inside containers.
  - A command the tool neither tracks nor suspends counts as not audited,
    unless the report finds it wrapped while missing from the tracking file
    (drift C(wrapped-not-tracked)).
author:
  - vxcontrol developers
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details:
      - Only C(vxcontrol -q --json) runs; I(after) is the state the planned
        runs are expected to leave, a repair included.
  diff_mode:
    support: full
    details:
      - Shows the installation, session auditing, the daemon-less switch,
        the suspension, the commands and the drift findings, before and
        after.
  platform:
    support: N/A
    platforms: linux
options:
  session_auditing:
    description:
      - Whether login sessions are audited; runs C(vxcontrol -e) or
        C(vxcontrol -d) when the host is not in that state.
    type: bool
  audited_commands:
    description:
      - Absolute paths of commands to audit. Each one that the report does
        not show audited is wrapped with C(vxcontrol -e -c PATH), unless it
        is among the suspended commands and stays suspended.
    type: list
    elements: str
  exclusive:
    description:
      - With C(true), every other tracked or suspended command is unwrapped
        (C(vxcontrol -d -c PATH)), so that only I(audited_commands) stay
        audited. Requires I(audited_commands) (an empty list unwraps all).
    type: bool
    default: false
  unaudited_commands:
    description:
      - Absolute paths of commands not to audit. Each one that is audited or
        suspended is unwrapped with C(vxcontrol -d -c PATH).
    type: list
    elements: str
  suspended:
    description:
      - Whether command auditing is suspended; runs C(vxcontrol -s) or
        C(vxcontrol -r) when needed.
      - While the host is suspended, a command that must enter or leave the
        suspended set is handled by resuming, changing and suspending again;
        when no command is left to suspend and I(suspended) is not given, the
        host stays resumed (the tool refuses to suspend nothing).
    type: bool
  installation:
    description:
      - Name of the installation to bind the host to; runs
        C(vxcontrol -i NAME) unless the status report shows the host bound
        to it (locally or through group policy).
    type: str
  without_daemon:
    description:
      - What audited sessions do while the audit daemon is down. C(continue)
        runs C(vxcontrol --qvxshContWithoutVxd) when the daemon-less marker
        is absent, C(hang) runs C(vxcontrol --qvxshHangWithoutVxd) when it is
        present.
    type: str
    choices: [continue, hang]
  repair:
    description:
      - With C(true), a host on which the report finds drift (what
        C(vxcontrol --verify) reports) is first brought back to what the tool
        recorded with C(vxcontrol --repair --json); the other options are
        then planned from the repaired host, read again. What the repair did
        is returned as I(repair).
      - A finding the tool cannot repair (or one the repair brings, or a part
        it cannot check) fails the task with a C(Not repaired) or
        C(Unable to check) line for each, as the tool words them, and its
        exit status 2.
      - In check mode nothing runs; the task reports a change and the
        findings (I(drift)), and I(after) shows what the repair is expected
        to leave.
    type: bool
    default: false
notes:
  - Runs as root on the managed host; C(vxcontrol) must be on the path or in
    C(/usr/sbin).
  - Every C(vxcontrol) run, the query of check mode included, takes the
    tool's lock and refreshes its fallback shell.
  - "For a rollout that stops at the first failing host, run the play with
    C(serial) whose first batch is one host and C(max_fail_percentage: 0)
    (see the role C(quorvane.vx.audit))."
'''

EXAMPLES = r'''
- name: Audit login sessions and two commands, bound to the Staging installation
  quorvane.vx.vxcontrol:
    installation: Staging
    session_auditing: true
    audited_commands:
      - /usr/bin/passwd
      - /usr/bin/sudo
    without_daemon: continue

- name: Audit exactly these commands, nothing else that is tracked
  quorvane.vx.vxcontrol:
    audited_commands: [/usr/bin/passwd]
    exclusive: true

- name: Suspend command auditing for a maintenance window
  quorvane.vx.vxcontrol:
    suspended: true

- name: Bring back what drifted (a package upgrade, a hand edit), then audit passwd
  quorvane.vx.vxcontrol:
    repair: true
    audited_commands: [/usr/bin/passwd]

- name: Read the state only
  quorvane.vx.vxcontrol:
  register: vx
'''

RETURN = r'''
changed:
  description: Whether a C(vxcontrol) run changed (or, in check mode, would change) the host.
  returned: always
  type: bool
commands_run:
  description: The changing C(vxcontrol) runs, in order; empty in check mode.
  returned: always
  type: list
  elements: dict
  contains:
    command:
      description: The argument list, the program first.
      type: list
      elements: str
    rc:
      description: The exit status.
      type: int
    stdout:
      description: Standard output.
      type: str
    stderr:
      description: Standard error.
      type: str
  sample:
    - command: [/usr/sbin/vxcontrol, -e, -c, /usr/bin/passwd]
      rc: 0
      stdout: ""
      stderr: ""
commands_planned:
  description:
    - The argument lists (without the program) that the request needs, in
      order. The repair, planned as C(--repair), runs as C(--repair --json).
  returned: always
  type: list
  elements: list
  sample: [["-i", "Staging"], ["-e", "-c", "/usr/bin/passwd"]]
drift:
  description: The drift findings of the host before the task (I(before.drift.findings)).
  returned: always
  type: list
  elements: dict
  sample:
    - code: tracked-not-wrapped
      path: /usr/bin/passwd
      repair: wrap the command's program again
repair:
  description: What C(vxcontrol --repair --json) reported, when the repair ran.
  returned: when a repair ran and reported
  type: dict
  contains:
    findings:
      description:
        - The drift before the repair, each finding with its C(code),
          C(path), C(repair) text and C(repaired), true when the repair
          mended it.
      type: list
      elements: dict
    after:
      description:
        - The host compared again after the repair, C(findings) and
          C(unchecked) as in I(before.drift).
      type: dict
  sample:
    findings:
      - code: tracked-not-wrapped
        path: /usr/bin/passwd
        repair: wrap the command's program again
        repaired: true
    after:
      findings: []
      unchecked: []
before:
  description:
    - The state before the task, from the JSON report of C(vxcontrol -q --json).
  returned: always
  type: dict
  contains:
    installation:
      description: Name of the installation the host is bound to, or null.
      type: str
    installation_source:
      description: C(group_policy), C(local), or null when not bound.
      type: str
    tool_version:
      description: The version of C(vxcontrol) that reported the state.
      type: str
    installation_error:
      description: The report's text when the binding could not be read.
      type: str
    available_installations:
      description: Installation names the report lists, each once (only when the host is not bound).
      type: list
      elements: str
    installations_error:
      description: The report's text when the installations could not be listed.
      type: str
    nss_module:
      description: C(active) or C(inactive) as the report says, or null when the daemon could not be asked.
      type: str
    nss_error:
      description: The report's text when the daemon could not be asked.
      type: str
    audited_commands:
      description: Login shells the report lists as audited through links to the product shell.
      type: list
      elements: str
    session_auditing:
      description: True when session auditing is on, false when off, null when partly.
      type: bool
    without_daemon:
      description: C(continue) when audited sessions go on while the daemon is down, else C(hang).
      type: str
    suspended:
      description: Whether commands are suspended (the suspend file lists some).
      type: bool
    suspended_commands:
      description: The commands of the suspend file, sorted.
      type: list
      elements: str
    tracked_commands:
      description: The commands of the tracking file, sorted.
      type: list
      elements: str
    commands:
      description:
        - For each command tracked or suspended and each the task names,
          C(audited), C(suspended) or C(not audited). A wrapper whose
          program is gone counts as audited until it is repaired.
      type: dict
    drift:
      description: What C(vxcontrol --verify) finds, as the report gives it.
      type: dict
      contains:
        findings:
          description: One entry per difference, with its C(code), C(path) and C(repair) text.
          type: list
          elements: dict
        unchecked:
          description: "What could not be checked, one C(<path>: <why>) each."
          type: list
          elements: str
after:
  description:
    - The state after the task, as I(before); in check mode the state the
      planned runs are expected to leave.
  returned: always
  type: dict
diff:
  description: Text forms of the managed state before and after (with C(--diff)).
  returned: when diff mode is on
  type: dict
msg:
  description: On failure, the failing run's own message (or what is not as requested).
  returned: failed
  type: str
rc:
  description: On failure of a run, its exit status.
  returned: failed
  type: int
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quorvane.vx.plugins.module_utils import vxstate

ARGUMENT_SPEC = dict(
    session_auditing=dict(type='bool'),
    audited_commands=dict(type='list', elements='str'),
    exclusive=dict(type='bool', default=False),
    unaudited_commands=dict(type='list', elements='str'),
    suspended=dict(type='bool'),
    installation=dict(type='str'),
    without_daemon=dict(type='str', choices=['continue', 'hang']),
    repair=dict(type='bool', default=False),
)


class VxFailure(Exception):
    """A vxcontrol run or a read of the host failed; carries what to report."""

    def __init__(self, msg, **details):
        super(VxFailure, self).__init__(msg)
        self.msg = msg
        self.details = details


class Host:
    """Runs vxcontrol on the managed host."""

    def __init__(self, module):
        self.module = module
        self.binary = module.get_bin_path('vxcontrol', required=True, opt_dirs=['/usr/sbin'])

    def run(self, args):
        rc, out, err = self.module.run_command([self.binary] + list(args), cwd='/')
        return {'command': [self.binary] + list(args), 'rc': rc, 'stdout': out, 'stderr': err}

    def state(self, want, extra=()):
        """The state of one vxcontrol -q --json, with the paths the request names plus extra."""
        run = self.run(['-q', '--json'])
        if run['rc'] != 0:
            raise failure_of(run)
        try:
            report = vxstate.parse_state(run['stdout'])
        except vxstate.ReportError as e:
            raise VxFailure('%s: %s' % (e, tool_message(run)), rc=run['rc'], stdout=run['stdout'], stderr=run['stderr'])
        if report['command_record_errors']:
            # Planning without the tool's records could unwrap or miss commands.
            raise VxFailure('vxcontrol cannot read its records: ' + '; '.join(report['command_record_errors']))
        paths = set(vxstate.requested_paths(want)) | set(extra)
        return vxstate.describe(report, sorted(paths))


def tool_message(run):
    """The tool's own words: its standard error, else its standard output."""
    return (run['stderr'].strip() or run['stdout'].strip()
            or 'vxcontrol exited with status %d and printed nothing' % run['rc'])


def failure_of(run):
    return VxFailure(tool_message(run), rc=run['rc'], cmd=run['command'],
                     stdout=run['stdout'], stderr=run['stderr'])


def requested(module):
    want = dict((k, module.params[k]) for k in ARGUMENT_SPEC)
    for key in ('audited_commands', 'unaudited_commands'):
        if want[key] is None:
            continue
        for path in want[key]:
            if not path.startswith('/'):
                module.fail_json(msg='%s: %r is not an absolute path' % (key, path))
        want[key] = list(dict.fromkeys(want[key]))
    both = set(want['audited_commands'] or []) & set(want['unaudited_commands'] or [])
    if both:
        module.fail_json(msg='commands both audited and unaudited: %s' % ', '.join(sorted(both)))
    if want['exclusive'] and want['audited_commands'] is None:
        module.fail_json(msg='exclusive requires audited_commands')
    if want['installation'] == '':
        module.fail_json(msg='installation must not be empty')
    return want


def apply(module, host, want, result):
    """Reads the state, runs the plan and reads the state again, filling result."""
    before = host.state(want)
    steps = vxstate.plan(before, want)
    result.update(before=before, after=before, commands_planned=steps, changed=bool(steps),
                  drift=before['drift']['findings'])
    if module.check_mode or not steps:
        result['after'] = vxstate.simulate(before, steps)
        return
    if steps[0] == [vxstate.REPAIR]:
        # What is left to do is planned from the repaired host, not from a guess of it.
        repair(host, want, result)
        repaired = host.state(want, extra=before['commands'])
        steps = vxstate.plan(repaired, dict(want, repair=False))
        result['commands_planned'] = [[vxstate.REPAIR]] + steps
    for args in steps:
        run_step(module, host, want, result, args)
    after = host.state(want, extra=before['commands'])
    result['after'] = after
    problems = vxstate.unmet(after, want)
    if problems:
        raise VxFailure('vxcontrol reported success but the host is not as requested: ' + '; '.join(problems))


def repair(host, want, result):
    """Runs vxcontrol --repair --json; what it could not repair fails the task, in the tool's words."""
    run = host.run([vxstate.REPAIR, '--json'])
    result['commands_run'].append(run)
    try:
        report = vxstate.parse_repair(run['stdout'])
    except vxstate.ReportError as e:
        report = None
        msg = tool_message(run) if run['rc'] != 0 else '%s: %s' % (e, tool_message(run))
    else:
        result['repair'] = dict(findings=report['findings'], after=report['after'])
        msg = '\n'.join(vxstate.not_repaired(report)) or tool_message(run)
    if report is None or run['rc'] != 0:
        result['after'] = reread(host, want, result['before'])
        raise VxFailure(msg, rc=run['rc'], cmd=run['command'], stdout=run['stdout'], stderr=run['stderr'])


def run_step(module, host, want, result, args):
    """Runs one planned vxcontrol invocation; a failure ends the task."""
    run = host.run(args)
    result['commands_run'].append(run)
    if run['rc'] != 0:
        result['after'] = reread(host, want, result['before'])
        raise failure_of(run)
    for line in run['stdout'].splitlines():
        if line.startswith(vxstate.RESUME_FAILURE):
            module.warn(line)


def changed_by(result):
    """After a failure: whether a run succeeded or the state read afterwards differs."""
    if any(run['rc'] == 0 for run in result['commands_run']):
        return True
    before, after = result.get('before'), result.get('after')
    return before is not None and after is not None and vxstate.render(before) != vxstate.render(after)


def reread(host, want, before):
    """The state after a failed run, when it can still be read."""
    try:
        return host.state(want, extra=before['commands'])
    except VxFailure:
        return None


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    want = requested(module)
    result = {'changed': False, 'commands_run': [], 'commands_planned': []}
    try:
        host = Host(module)
        apply(module, host, want, result)
    except VxFailure as e:
        result.update(e.details)
        result['changed'] = changed_by(result)
        module.fail_json(msg=e.msg, **result)
    if module._diff and result.get('after') is not None:
        result['diff'] = {
            'before_header': 'vxcontrol state',
            'after_header': 'vxcontrol state (expected)' if module.check_mode else 'vxcontrol state',
            'before': vxstate.render(result['before']),
            'after': vxstate.render(result['after']),
        }
    module.exit_json(**result)


if __name__ == '__main__':
    main()
