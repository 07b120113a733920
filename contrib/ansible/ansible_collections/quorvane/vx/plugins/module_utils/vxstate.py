# -*- coding: utf-8 -*-
# The audit state of a host as vxcontrol reports it, and the plan of vxcontrol
# runs that takes it to a requested state. Pure logic: no I/O, no Ansible.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import copy

# Files the tool keeps its state in.
TRACKING_FILE = '/etc/quorvanevx/audited.lst'
SUSPEND_FILE = '/etc/quorvanevx/audited.spd'
NSS_MARKER_FILE = '/var/quorvanevx/NSSPurposelyInactivated'
DAEMONLESS_MARKER_FILE = '/var/VexilorSessionContWithoutVxd'
SHELLS_FILE = '/etc/shells'
NSSWITCH_FILE = '/etc/nsswitch.conf'
PRODUCT_SHELL = '/bin/quorvanevx'
DIRECTORY_AGENT = '/usr/sbin/ksagent'
NSS_MODULE = 'quorvanevx'

# Texts of the status report (vxcontrol -q).
POLICY_BINDING = "This machine has been configured through group policy to use installation '"
LOCAL_BINDING = "This machine has been configured locally to use installation '"
BINDING_ERROR = "Error while loading installation information: "
LISTING_ERROR = "Error while getting available installations: "
VALID_INSTALLATIONS = "Valid installations:"
DUPLICATE_NOTE = " (duplication of the previous at different location)"
NSS_LINE = "Vexilor NSS module: "
NSS_FAILURE = "Fail to query daemon: "
NO_COMMANDS = "Vexilor is not configured for per command auditing."
COMMANDS_HEADER = "Vexilor is configured to audit the following command(s):"
LINK_NOTE = " (linked to "

# Texts of the command query (vxcontrol -c PATH).
COMMAND_AUDITED = "Vexilor has enabled auditing of "
COMMAND_NOT_AUDITED = "Vexilor has not enabled auditing of "
RESUME_FAILURE = "Failed to resume auditing command "

AUDITED = 'audited'
SUSPENDED = 'suspended'
NOT_AUDITED = 'not audited'

CONTINUE_SWITCH = '--qvxshContWithoutVxd'
HANG_SWITCH = '--qvxshHangWithoutVxd'


class ReportError(Exception):
    """vxcontrol printed something that is not the report asked for."""


def parse_report(stdout, stderr):
    """Parses the output of vxcontrol -q into a dict; raises ReportError."""
    report = {
        'installation': None,
        'installation_source': None,
        'installation_error': None,
        'available_installations': [],
        'installations_error': None,
        'nss_module': None,
        'nss_error': None,
        'audited_commands': [],
    }
    section = None
    commands_seen = False
    for line in stdout.splitlines():
        if section == 'installations' and line.startswith('   '):
            _add_installation(report['available_installations'], line)
            continue
        if section == 'commands' and line.startswith('   '):
            report['audited_commands'].append(_link_entry(line[3:]))
            continue
        section = None
        if line.startswith(POLICY_BINDING) and line.endswith("'"):
            report['installation'] = line[len(POLICY_BINDING):-1]
            report['installation_source'] = 'group_policy'
        elif line.startswith(LOCAL_BINDING) and line.endswith("'"):
            report['installation'] = line[len(LOCAL_BINDING):-1]
            report['installation_source'] = 'local'
        elif line.startswith(BINDING_ERROR):
            report['installation_error'] = line[len(BINDING_ERROR):]
        elif line.startswith(LISTING_ERROR):
            report['installations_error'] = line[len(LISTING_ERROR):]
        elif line == VALID_INSTALLATIONS:
            section = 'installations'
        elif line.startswith(NSS_LINE) and line[len(NSS_LINE):] in ('Active', 'Inactive'):
            report['nss_module'] = line[len(NSS_LINE):].lower()
        elif line == NO_COMMANDS:
            commands_seen = True
        elif line.rstrip() == COMMANDS_HEADER:
            commands_seen = True
            section = 'commands'
    for line in stderr.splitlines():
        if line.startswith(NSS_FAILURE):
            report['nss_error'] = line[len(NSS_FAILURE):]
    if not commands_seen or (report['nss_module'] is None and report['nss_error'] is None):
        raise ReportError('vxcontrol -q printed no status report')
    return report


def _add_installation(names, line):
    # Six blanks start the error note under a conflicting entry, not a name.
    if line.startswith('      '):
        return
    name = line[3:]
    if name.endswith(DUPLICATE_NOTE):
        name = name[:-len(DUPLICATE_NOTE)]
    if name not in names:
        names.append(name)


def _link_entry(text):
    at = text.find(LINK_NOTE)
    return text[:at] if at >= 0 and text.endswith(')') else text


def parse_command_query(path, status, stdout):
    """True/False for the answer of vxcontrol -c PATH, None when it is no answer."""
    lines = stdout.splitlines()
    if status == 0 and lines == [COMMAND_AUDITED + path]:
        return True
    if status == 2 and lines == [COMMAND_NOT_AUDITED + path]:
        return False
    return None


def list_file_entries(text):
    """The command paths of a tracking or suspend file, in file order, once each."""
    entries = []
    for line in (text or '').split('\n'):
        if line and line not in entries:
            entries.append(line)
    return entries


def shells_list_product_shell(text):
    """Whether /etc/shells lists the product shell."""
    for line in (text or '').splitlines():
        words = line.split()
        if words and words[0] == PRODUCT_SHELL:
            return True
    return False


def passwd_lists_module(text):
    """Whether a passwd: line of nsswitch.conf lists the product's NSS module."""
    delimiters = ' \t:'
    for line in (text or '').splitlines():
        if line.lstrip().startswith('#') or not line.lstrip(delimiters).startswith('passwd:'):
            continue
        start = line.find(NSS_MODULE)
        while start > 0:
            end = start + len(NSS_MODULE)
            if line[start - 1] in delimiters and (end == len(line) or line[end] in delimiters):
                return True
            start = line.find(NSS_MODULE, end)
    return False


def session_auditing(facts):
    """True when session auditing is on, False when off, None when neither.

    On: the product shell is listed, the purposely-disabled marker is absent
    and, where the directory agent lets the tool hook NSS, the module is
    active. Off: the reverse of each.
    """
    nss_matters = facts['agent_installed']
    on = (facts['product_shell_listed'] and not facts['nss_marker']
          and (facts['nss_active'] or not nss_matters))
    off = (not facts['product_shell_listed'] and facts['nss_marker']
           and (not facts['nss_active'] or not nss_matters))
    if on:
        return True
    if off:
        return False
    return None


def describe(report, facts):
    """The state returned as before/after: the report plus what the files and queries tell."""
    view = copy.deepcopy(report)
    suspended = facts['suspended_commands'] if facts['suspended'] else []
    commands = {}
    for path, audited in facts['queries'].items():
        if audited:
            commands[path] = AUDITED
        elif path in suspended:
            commands[path] = SUSPENDED
        else:
            commands[path] = NOT_AUDITED
    view.update({
        'session_auditing': session_auditing(facts),
        'without_daemon': 'continue' if facts['daemonless_marker'] else 'hang',
        'suspended': facts['suspended'],
        'suspended_commands': list(suspended),
        'tracked_commands': list(facts['tracked_commands']),
        'commands': commands,
    })
    return view


def queried_paths(want, tracked, suspended):
    """The paths whose audit state the request depends on."""
    paths = list(want.get('audited_commands') or []) + list(want.get('unaudited_commands') or [])
    if want.get('exclusive'):
        paths += list(tracked) + list(suspended)
    return sorted(set(paths))


def plan(view, want):
    """The vxcontrol argument lists, in order, that take the host to the request.

    Order: bind the installation (audit data of what follows goes to it), set
    the daemon-less switch (before sessions are audited), switch session
    auditing, resume when the suspended commands must change, wrap, unwrap
    (a failure part-way leaves no requested command unaudited), suspend last
    so that it records the final set.
    """
    steps = []
    if want.get('installation') is not None and view['installation'] != want['installation']:
        steps.append(['-i', want['installation']])
    if want.get('without_daemon') is not None and view['without_daemon'] != want['without_daemon']:
        steps.append([CONTINUE_SWITCH if want['without_daemon'] == 'continue' else HANG_SWITCH])
    if want.get('session_auditing') is not None and view['session_auditing'] is not want['session_auditing']:
        steps.append(['-e'] if want['session_auditing'] else ['-d'])

    status = view['commands']
    audited = list(want.get('audited_commands') or [])
    wraps = [p for p in audited if status[p] == NOT_AUDITED]
    unwraps = [p for p in want.get('unaudited_commands') or [] if status[p] != NOT_AUDITED]
    if want.get('exclusive'):
        others = sorted(set(view['tracked_commands']) | set(view['suspended_commands']))
        unwraps += [p for p in others if p not in audited and p not in unwraps and status[p] != NOT_AUDITED]

    suspended_now = view['suspended']
    want_suspended = suspended_now if want.get('suspended') is None else want['suspended']
    # A command entering or leaving the suspended set needs the set resumed first.
    changes_set = bool(wraps) or any(p in view['suspended_commands'] for p in unwraps)
    resume = suspended_now and (not want_suspended or changes_set)
    if resume:
        steps.append(['-r'])
    steps += [['-e', '-c', p] for p in wraps]
    steps += [['-d', '-c', p] for p in unwraps]
    if want_suspended and (not suspended_now or resume):
        # Keeping a suspension needs commands left to suspend: the tool refuses none.
        if want.get('suspended') or simulate(view, steps)['tracked_commands']:
            steps.append(['-s'])
    return steps


def simulate(view, steps):
    """The state the steps are expected to leave (check mode)."""
    view = copy.deepcopy(view)
    commands = view['commands']
    for args in steps:
        if args[0] == '-i':
            view['installation'] = args[1]
            view['installation_source'] = 'local'
        elif args[0] in (CONTINUE_SWITCH, HANG_SWITCH):
            view['without_daemon'] = 'continue' if args[0] == CONTINUE_SWITCH else 'hang'
        elif args == ['-e'] or args == ['-d']:
            view['session_auditing'] = args == ['-e']
        elif args == ['-r']:
            _resume(view)
        elif args == ['-s']:
            _suspend(view)
        elif args[:2] == ['-e', '-c']:
            commands[args[2]] = AUDITED
            if args[2] not in view['tracked_commands']:
                view['tracked_commands'].append(args[2])
        elif args[:2] == ['-d', '-c']:
            commands[args[2]] = NOT_AUDITED
            view['tracked_commands'] = [p for p in view['tracked_commands'] if p != args[2]]
    return view


def _resume(view):
    for path in view['suspended_commands']:
        if view['commands'].get(path) == SUSPENDED:
            view['commands'][path] = AUDITED
    tracked = list(view['suspended_commands'])
    view['tracked_commands'] = tracked + [p for p in view['tracked_commands'] if p not in tracked]
    view['suspended_commands'] = []
    view['suspended'] = False


def _suspend(view):
    view['suspended_commands'] = list(view['tracked_commands'])
    for path in view['tracked_commands']:
        if view['commands'].get(path) == AUDITED:
            view['commands'][path] = SUSPENDED
    view['tracked_commands'] = []
    view['suspended'] = True


def unmet(view, want):
    """What of the request the state does not show, one text per item."""
    problems = []
    for key in ('installation', 'without_daemon', 'session_auditing', 'suspended'):
        if want.get(key) is not None and view[key] != want[key]:
            problems.append('%s is %s, not %s' % (key, _text(view[key]), _text(want[key])))
    status = view['commands']
    accepted = (AUDITED,) if want.get('suspended') is False else (AUDITED, SUSPENDED)
    audited = list(want.get('audited_commands') or [])
    for path in audited:
        if status.get(path) not in accepted:
            problems.append('%s is %s' % (path, status.get(path, NOT_AUDITED)))
    others = list(want.get('unaudited_commands') or [])
    if want.get('exclusive'):
        others += [p for p in status if p not in audited]
    for path in sorted(set(others)):
        if status.get(path, NOT_AUDITED) != NOT_AUDITED:
            problems.append('%s is %s' % (path, status[path]))
    return problems


def _text(value):
    if value is None:
        return 'undetermined'
    if value is True or value is False:
        return 'true' if value else 'false'
    return str(value)


SESSION_WORDS = {True: 'on', False: 'off', None: 'undetermined'}


def render(view):
    """A short text of the managed state, for --diff."""
    installation = view['installation']
    if installation is not None and view['installation_source']:
        installation = '%s (%s)' % (installation, view['installation_source'].replace('_', ' '))
    lines = [
        'installation: %s' % (installation if installation is not None else 'none'),
        'session_auditing: %s' % SESSION_WORDS[view['session_auditing']],
        'without_daemon: %s' % view['without_daemon'],
        'suspended: %s' % ('yes' if view['suspended'] else 'no'),
        'commands:',
    ]
    lines += ['  %s: %s' % (p, view['commands'][p]) for p in sorted(view['commands'])]
    return '\n'.join(lines) + '\n'
