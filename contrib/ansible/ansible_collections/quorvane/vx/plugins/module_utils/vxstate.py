# -*- coding: utf-8 -*-
# The audit state of a host as vxcontrol -q --json reports it, what
# vxcontrol --repair --json did, and the plan of vxcontrol runs that takes the
# host to a requested state. Pure logic: no I/O, no Ansible.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import copy
import json

# The version of the JSON state this module reads.
SCHEMA_VERSION = 1

# Text of the resume run (vxcontrol -r) for a command it could not wrap again.
RESUME_FAILURE = "Failed to resume auditing command "

AUDITED = 'audited'
SUSPENDED = 'suspended'
NOT_AUDITED = 'not audited'

CONTINUE_SWITCH = '--qvxshContWithoutVxd'
HANG_SWITCH = '--qvxshHangWithoutVxd'
REPAIR = '--repair'

# A command's state in the JSON report, as this module names it. A wrapper
# whose program is gone still stands at the path: only a repair unwraps it.
COMMAND_STATES = {
    'audited': AUDITED,
    'program-gone': AUDITED,
    'suspended': SUSPENDED,
    'not-wrapped': NOT_AUDITED,
    'missing': NOT_AUDITED,
}

BINDINGS = {'group-policy': 'group_policy', 'local': 'local'}


class ReportError(Exception):
    """vxcontrol printed something that is not the report asked for."""


def parse_report(stdout, kind, options):
    """The object of vxcontrol OPTIONS --json whose report is KIND; raises ReportError for anything else."""
    try:
        report = json.loads(stdout)
    except ValueError:
        raise ReportError('vxcontrol %s --json printed no JSON object' % options)
    if not isinstance(report, dict) or report.get('report') != kind:
        raise ReportError('vxcontrol %s --json printed no %s report' % (options, kind))
    if report.get('schema_version') != SCHEMA_VERSION:
        raise ReportError('vxcontrol %s --json printed schema version %r, this module reads %d'
                          % (options, report.get('schema_version'), SCHEMA_VERSION))
    return report


def parse_state(stdout):
    """The object of vxcontrol -q --json."""
    return parse_report(stdout, 'status', '-q')


def parse_repair(stdout):
    """The object of vxcontrol --repair --json."""
    return parse_report(stdout, 'repair', REPAIR)


def finding_text(finding):
    """A finding as vxcontrol --verify prints it."""
    return '%s %s: %s' % (finding['code'], finding['path'], finding['repair'])


def not_repaired(repair):
    """What a repair left, as the tool tells it: each finding it did not
    repair or brought, then each part it could not check."""
    told = [f for f in repair['findings'] if not f['repaired']]
    before = [(f['code'], f['path']) for f in repair['findings']]
    told += [f for f in repair['after']['findings'] if (f['code'], f['path']) not in before]
    return (['Not repaired: ' + finding_text(f) for f in told]
            + ['Unable to check ' + u for u in repair['after']['unchecked']])


def session_auditing(sessions):
    """True when session auditing is on, False when off, None when neither.

    On: the product shell is listed, the purposely-disabled marker is absent
    and, where the directory agent lets the tool hook NSS, the module is
    active. Off: the reverse of each. When the daemon cannot be asked, the
    passwd line stands for its answer, as the tool does inside containers.
    """
    daemon = sessions['nss_module']['daemon']
    nss_active = daemon == 'active' if daemon != 'unknown' else sessions['nss_module']['passwd_line']
    nss_matters = sessions['directory_agent']
    listed = sessions['product_shell']['listed']
    marker = sessions['purposely_disabled']
    if listed and not marker and (nss_active or not nss_matters):
        return True
    if not listed and marker and (not nss_active or not nss_matters):
        return False
    return None


def _installation(installation):
    available = []
    for entry in installation['available'] or []:
        if entry['name'] not in available:
            available.append(entry['name'])
    bound = installation['name'] is not None
    return {
        'installation': installation['name'],
        'installation_source': BINDINGS.get(installation['binding']) if bound else None,
        'installation_error': installation['error'],
        'available_installations': available,
        'installations_error': installation['available_error'],
    }


def _wrapped_untracked(drift):
    return set(f['path'] for f in drift['findings'] if f['code'] == 'wrapped-not-tracked')


def describe(state, paths=()):
    """The state returned as before/after, from the JSON status report.

    commands holds every command the tool tracks or suspends, and each of
    paths: one the tool does not record is not audited, unless it is a
    wrapper the tracking file lost.
    """
    sessions = state['sessions']
    daemon = sessions['nss_module']['daemon']
    view = _installation(state['installation'])
    recorded = state['commands']
    commands = dict((c['path'], COMMAND_STATES[c['state']]) for c in recorded)
    wrapped = _wrapped_untracked(state['drift'])
    for path in paths:
        commands.setdefault(path, AUDITED if path in wrapped else NOT_AUDITED)
    suspended = [c['path'] for c in recorded if c['suspended']]
    view.update({
        'tool_version': state['tool_version'],
        'nss_module': daemon if daemon != 'unknown' else None,
        'nss_error': sessions['nss_module']['daemon_error'],
        'audited_commands': [link['path'] for link in sessions['audited_links']],
        'session_auditing': session_auditing(sessions),
        'without_daemon': 'continue' if state['continue_without_daemon'] else 'hang',
        'suspended': bool(suspended),
        'suspended_commands': suspended,
        'tracked_commands': [c['path'] for c in recorded if c['tracked']],
        'commands': commands,
        'drift': copy.deepcopy(state['drift']),
    })
    return view


def requested_paths(want):
    """The paths the request names."""
    paths = list(want.get('audited_commands') or []) + list(want.get('unaudited_commands') or [])
    return sorted(set(paths))


def plan(view, want):
    """The vxcontrol argument lists, in order, that take the host to the request.

    Order: repair the drift (the records are what the host is brought back
    to), bind the installation (audit data of what follows goes to it), set
    the daemon-less switch (before sessions are audited), switch session
    auditing, resume when the suspended commands must change, wrap, unwrap
    (a failure part-way leaves no requested command unaudited), suspend last
    so that it records the final set.
    """
    steps = []
    if want.get('repair') and view['drift']['findings']:
        steps.append([REPAIR])
        view = simulate(view, steps)
    if want.get('installation') is not None and view['installation'] != want['installation']:
        steps.append(['-i', want['installation']])
    if want.get('without_daemon') is not None and view['without_daemon'] != want['without_daemon']:
        steps.append([CONTINUE_SWITCH if want['without_daemon'] == 'continue' else HANG_SWITCH])
    if want.get('session_auditing') is not None and view['session_auditing'] is not want['session_auditing']:
        steps.append(['-e'] if want['session_auditing'] else ['-d'])
    return steps + _command_steps(view, want)


def _command_steps(view, want):
    status = view['commands']
    audited = list(want.get('audited_commands') or [])
    wraps = [p for p in audited if status[p] == NOT_AUDITED]
    unwraps = [p for p in want.get('unaudited_commands') or [] if status[p] != NOT_AUDITED]
    if want.get('exclusive'):
        others = sorted(set(view['tracked_commands']) | set(view['suspended_commands']))
        unwraps += [p for p in others if p not in audited and p not in unwraps and status[p] != NOT_AUDITED]

    steps = []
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
        if args == [REPAIR]:
            _repair(view)
        elif args[0] == '-i':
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
            _track(view, args[2])
        elif args[:2] == ['-d', '-c']:
            commands[args[2]] = NOT_AUDITED
            _untrack(view, args[2])
    return view


def _track(view, path):
    if path not in view['tracked_commands']:
        view['tracked_commands'].append(path)


def _untrack(view, path):
    view['tracked_commands'] = [p for p in view['tracked_commands'] if p != path]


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


def _wrap_again(view, path):
    view['commands'][path] = AUDITED
    _track(view, path)


def _put_back(view, path):
    # The moved-aside program is put back; a tracked command is wrapped again.
    tracked = path in view['tracked_commands']
    view['commands'][path] = AUDITED if tracked else NOT_AUDITED


def _drop(view, path):
    view['commands'][path] = NOT_AUDITED
    _untrack(view, path)


def _unwrap_suspended(view, path):
    view['commands'][path] = SUSPENDED


def _sessions_on(view, path):
    view['session_auditing'] = True


def _sessions_off(view, path):
    view['session_auditing'] = False


def _nothing_shown(view, path):
    pass


# What vxcontrol --repair does about each drift code, as far as this module's
# state shows it; a code absent here (a newer one too) stays a finding.
REPAIRS = {
    'tracked-not-wrapped': _wrap_again,
    'wrapped-not-tracked': _wrap_again,
    'program-aside-only': _put_back,
    'wrapper-without-program': _drop,
    'tracked-missing': _drop,
    'tracked-stale': _drop,
    'suspended-wrapped': _unwrap_suspended,
    'product-shell-unlisted': _sessions_on,
    'twin-shell-missing': _sessions_on,
    'twin-shell-unlisted': _sessions_on,
    'nss-module-missing': _sessions_on,
    'nss-module-while-disabled': _sessions_off,
    'second-name-aside': _nothing_shown,
    'old-program-aside': _nothing_shown,
    'side-file': _nothing_shown,
    'diversion-missing': _nothing_shown,
    'diversion-left': _nothing_shown,
    'fallback-shell-missing': _nothing_shown,
}
# The codes vxcontrol --repair cannot mend.
NOT_REPAIRED = ('product-shell-missing', 'configuration-ignored')


def _repair(view):
    left = []
    for finding in view['drift']['findings']:
        action = REPAIRS.get(finding['code'])
        if action is None:
            left.append(finding)
        else:
            action(view, finding['path'])
    view['drift']['findings'] = left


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
    if want.get('repair'):
        problems += ['%s %s drifted' % (f['path'], f['code']) for f in view['drift']['findings']]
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
    findings = view['drift']['findings']
    lines.append('drift:' if findings else 'drift: none')
    lines += ['  %s %s' % (f['code'], f['path']) for f in findings]
    return '\n'.join(lines) + '\n'
