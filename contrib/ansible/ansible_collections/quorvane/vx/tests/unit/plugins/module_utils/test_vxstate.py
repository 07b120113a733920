# -*- coding: utf-8 -*-
# Reading vxcontrol's JSON state and planning its runs: the report variants,
# the repair and the suspend/exclusive interplay that the fleet scenario
# does not reach.
import copy
import json
import unittest

from ansible_collections.quorvane.vx.plugins.module_utils import vxstate
from ansible_collections.quorvane.vx.tests.unit.docs import state_schema, state_schema_errors


def command(path, state, tracked=True, suspended=False):
    return {'path': path, 'state': state, 'tracked': tracked, 'suspended': suspended, 'package': None}


def finding(code, path):
    return {'code': code, 'path': path, 'repair': 'what a repair does'}


def shell(path, listed, exists=True):
    return {'path': path, 'listed': listed, 'exists': exists}


def status_report(**changes):
    """A vxcontrol -q --json object: a host bound locally to Staging, sessions
    audited, nothing tracked; changes replace top-level fields, and
    'sessions'/'installation'/'nss' update those objects."""
    state = {
        'schema_version': 1, 'report': 'status', 'tool_version': '3.7.0',
        'installation': {'binding': 'local', 'name': 'Staging', 'error': None, 'available': None,
                         'available_error': None, 'unloadable': []},
        'sessions': {
            'product_shell': shell('/bin/quorvanevx', True),
            'twin_shells': [{'shell': '/bin/bash', 'twin': shell('/usr/share/quorvaneks/qvxx/bash', True)}],
            'shell_list_error': None,
            'nss_module': {'daemon': 'active', 'daemon_error': None, 'passwd_line': True},
            'purposely_disabled': False, 'directory_agent': True,
            'audited_links': [], 'audited_links_error': None,
        },
        'continue_without_daemon': False, 'commands': [], 'command_record_errors': [],
        'fallback_shell': {'path': '/var/quorvanevx/vx.emergency.shell', 'executable': True},
        'configuration': {'path': '/etc/quorvanevx/vxcontrol.conf', 'state': 'absent', 'reason': None},
        'drift': {'findings': [], 'unchecked': []},
    }
    state['installation'].update(changes.pop('installation', {}))
    state['sessions']['nss_module'].update(changes.pop('nss', {}))
    state['sessions'].update(changes.pop('sessions', {}))
    state.update(changes)
    return state


def repair_report(findings, left=(), unchecked=()):
    """A vxcontrol --repair --json object: findings are (code, path, repaired),
    left the (code, path) of the findings after it."""
    return {
        'schema_version': 1, 'report': 'repair', 'tool_version': '3.7.0',
        'findings': [dict(finding(code, path), repaired=repaired) for code, path, repaired in findings],
        'after': {'findings': [finding(code, path) for code, path in left], 'unchecked': list(unchecked)},
        'exit_status': 2 if left or unchecked or not all(r for _, _, r in findings) else 0,
    }


class ReportTest(unittest.TestCase):

    # name, report, the fields of describe(report, paths) expected
    DESCRIBE_CASES = [
        ('bound locally, sessions on', status_report(), {
            'installation': 'Staging', 'installation_source': 'local', 'installation_error': None,
            'available_installations': [], 'nss_module': 'active', 'nss_error': None,
            'session_auditing': True, 'without_daemon': 'hang', 'suspended': False,
            'tracked_commands': [], 'suspended_commands': [], 'commands': {'/asked': 'not audited'},
            'tool_version': '3.7.0',
        }),
        ('unbound, listing with a duplicate name',
         status_report(installation={
             'binding': 'none', 'name': None,
             'available': [{'name': 'Production', 'id': '1'}, {'name': 'Staging', 'id': '2'},
                           {'name': 'Staging', 'id': '3'}]}), {
             'installation': None, 'installation_source': None,
             'available_installations': ['Production', 'Staging'],
         }),
        ('group policy', status_report(installation={'binding': 'group-policy', 'name': "It's Prod"}),
         {'installation': "It's Prod", 'installation_source': 'group_policy'}),
        ('binding that cannot be loaded',
         status_report(installation={'name': None, 'error': 'Unable to connect to ksagent: down',
                                     'available_error': 'Unable to connect to ksagent: down'}), {
             'installation': None, 'installation_source': None,
             'installation_error': 'Unable to connect to ksagent: down',
             'installations_error': 'Unable to connect to ksagent: down',
         }),
        ('daemon down: the passwd line stands for it',
         status_report(nss={'daemon': 'unknown', 'daemon_error': 'Query NSS status from vxd failed'}),
         {'nss_module': None, 'nss_error': 'Query NSS status from vxd failed', 'session_auditing': True}),
        ('login shells linked to the product shell',
         status_report(sessions={'audited_links': [{'path': '/bin/ksh', 'target': '/bin/quorvanevx'}]}),
         {'audited_commands': ['/bin/ksh']}),
        ('daemon-less', status_report(continue_without_daemon=True), {'without_daemon': 'continue'}),
        ('every command state',
         status_report(commands=[
             command('/a', 'audited'), command('/g', 'program-gone'), command('/m', 'missing'),
             command('/n', 'not-wrapped'), command('/s', 'suspended', tracked=False, suspended=True),
             command('/w', 'audited', suspended=True)]), {
             'commands': {'/a': 'audited', '/g': 'audited', '/m': 'not audited', '/n': 'not audited',
                          '/s': 'suspended', '/w': 'audited', '/asked': 'not audited'},
             'tracked_commands': ['/a', '/g', '/m', '/n', '/w'],
             'suspended_commands': ['/s', '/w'], 'suspended': True,
         }),
        ('a wrapper the tracking file lost is audited',
         status_report(drift={'findings': [finding('wrapped-not-tracked', '/asked')], 'unchecked': []}),
         {'commands': {'/asked': 'audited'}, 'tracked_commands': [],
          'drift': {'findings': [finding('wrapped-not-tracked', '/asked')], 'unchecked': []}}),
    ]

    def test_describe(self):
        for name, report, expected in self.DESCRIBE_CASES:
            with self.subTest(name):
                self.assertEqual(state_schema_errors(report), [])
                view = vxstate.describe(report, ['/asked'])
                for key, value in expected.items():
                    self.assertEqual(view[key], value, key)

    def test_parse_state(self):
        report = status_report()
        self.assertEqual(vxstate.parse_state(json.dumps(report) + '\n'), report)
        cases = [
            ('usage', 'usage: vxcontrol [options]\noptions:\n'),
            ('nothing', ''),
            ('a list', '[]'),
            ('another report', json.dumps(dict(report, report='verify'))),
            ('a later schema', json.dumps(dict(report, schema_version=2))),
        ]
        for name, out in cases:
            with self.subTest(name), self.assertRaises(vxstate.ReportError):
                vxstate.parse_state(out)

    def test_parse_repair(self):
        report = repair_report([('tracked-not-wrapped', '/a', True)])
        self.assertEqual(vxstate.parse_repair(json.dumps(report) + '\n'), report)
        with self.assertRaisesRegex(vxstate.ReportError, 'printed no repair report'):
            vxstate.parse_repair(json.dumps(status_report()))

    def test_not_repaired_tells_what_the_repair_left(self):
        conf = ('configuration-ignored', '/etc/quorvanevx/vxcontrol.conf')
        cases = [
            ('all repaired', repair_report([('tracked-not-wrapped', '/a', True)]), []),
            ('one left', repair_report([('tracked-not-wrapped', '/a', True), conf + (False,)], [conf]),
             ['Not repaired: configuration-ignored /etc/quorvanevx/vxcontrol.conf: what a repair does']),
            ('one the repair brought', repair_report([('side-file', '/b', True)], [('tracked-stale', '/a')]),
             ['Not repaired: tracked-stale /a: what a repair does']),
            ('a part not checked', repair_report([], unchecked=['/etc/quorvanevx/audited.lst: Is a directory']),
             ['Unable to check /etc/quorvanevx/audited.lst: Is a directory']),
        ]
        for name, report, expected in cases:
            with self.subTest(name):
                self.assertEqual(state_schema_errors(report), [])
                self.assertEqual(vxstate.not_repaired(report), expected)

    def test_session_auditing(self):
        # listed, marker, daemon, passwd line, agent -> state
        cases = [
            (True, False, 'active', True, True, True),
            (True, False, 'inactive', False, True, None),   # hook lost on a host with the agent
            (True, False, 'inactive', False, False, True),  # no agent: NSS is not the tool's to change
            (True, False, 'unknown', True, True, True),     # daemon down: the passwd line counts
            (True, False, 'unknown', False, True, None),
            (False, True, 'inactive', False, True, False),
            (False, True, 'active', True, True, None),      # still hooked
            (False, True, 'unknown', True, True, None),
            (False, True, 'active', True, False, False),
            (False, False, 'inactive', False, True, None),  # never switched
            (True, True, 'active', True, True, None),
        ]
        for listed, marker, daemon, line, agent, expected in cases:
            sessions = status_report(sessions={'product_shell': shell('/bin/quorvanevx', listed),
                                               'purposely_disabled': marker, 'directory_agent': agent},
                                     nss={'daemon': daemon, 'passwd_line': line})['sessions']
            with self.subTest(listed=listed, marker=marker, daemon=daemon, line=line, agent=agent):
                self.assertIs(vxstate.session_auditing(sessions), expected)


def view(commands=None, tracked=(), suspended=None, findings=(), **fields):
    """A described host state; suspended is the suspend file's list or None."""
    state = {
        'installation': None, 'installation_source': None, 'session_auditing': None,
        'without_daemon': 'hang', 'suspended': suspended is not None,
        'suspended_commands': list(suspended or []), 'tracked_commands': list(tracked),
        'commands': dict(commands or {}),
        'drift': {'findings': [finding(code, path) for code, path in findings], 'unchecked': []},
    }
    state.update(fields)
    return state


A, S, N = vxstate.AUDITED, vxstate.SUSPENDED, vxstate.NOT_AUDITED
R = [vxstate.REPAIR]


class PlanTest(unittest.TestCase):

    CASES = [
        ('everything differs, in the safe order',
         view({'/a': N, '/b': A}, tracked=['/b'], session_auditing=False),
         {'installation': 'Staging', 'without_daemon': 'continue', 'session_auditing': True,
          'audited_commands': ['/a'], 'unaudited_commands': ['/b']},
         [['-i', 'Staging'], ['--qvxshContWithoutVxd'], ['-e'], ['-e', '-c', '/a'], ['-d', '-c', '/b']]),
        ('nothing differs',
         view({'/a': A}, tracked=['/a'], installation='Staging', installation_source='group_policy',
              session_auditing=True, without_daemon='continue'),
         {'installation': 'Staging', 'without_daemon': 'continue', 'session_auditing': True,
          'audited_commands': ['/a'], 'suspended': False},
         []),
        ('session state partly on is switched either way',
         view(), {'session_auditing': False}, [['-d']]),
        ('daemon-less marker removed', view(without_daemon='continue'), {'without_daemon': 'hang'},
         [['--qvxshHangWithoutVxd']]),
        ('exclusive unwraps other tracked commands, not stale entries',
         view({'/a': A, '/b': A, '/stale': N}, tracked=['/a', '/b', '/stale']),
         {'audited_commands': ['/a'], 'exclusive': True},
         [['-d', '-c', '/b']]),
        ('exclusive with an empty list unwraps all', view({'/a': A}, tracked=['/a']),
         {'audited_commands': [], 'exclusive': True}, [['-d', '-c', '/a']]),
        ('suspend after the command changes',
         view({'/a': N, '/b': A}, tracked=['/b']),
         {'audited_commands': ['/a'], 'suspended': True},
         [['-e', '-c', '/a'], ['-s']]),
        ('a suspended command counts as audited while suspended',
         view({'/a': S}, suspended=['/a']), {'audited_commands': ['/a']}, []),
        ('resume brings the suspended commands back',
         view({'/a': S}, suspended=['/a']), {'audited_commands': ['/a'], 'suspended': False}, [['-r']]),
        ('a new command joins the suspended set through resume and suspend',
         view({'/a': S, '/n': N}, suspended=['/a']), {'audited_commands': ['/n']},
         [['-r'], ['-e', '-c', '/n'], ['-s']]),
        ('a suspended command leaves the set through resume and suspend',
         view({'/a': S, '/b': S}, suspended=['/a', '/b']),
         {'unaudited_commands': ['/b'], 'suspended': True},
         [['-r'], ['-d', '-c', '/b'], ['-s']]),
        ('exclusive reaches the suspended set',
         view({'/a': S, '/b': S}, suspended=['/a', '/b']),
         {'audited_commands': ['/a'], 'exclusive': True},
         [['-r'], ['-d', '-c', '/b'], ['-s']]),
        ('a suspended command wrapped again leaves the set through resume and suspend',
         view({'/a': A, '/b': S}, tracked=['/a'], suspended=['/a', '/b']),
         {'unaudited_commands': ['/a']},
         [['-r'], ['-d', '-c', '/a'], ['-s']]),
        ('a kept suspension with no command left ends',
         view({'/a': S}, suspended=['/a']), {'unaudited_commands': ['/a']},
         [['-r'], ['-d', '-c', '/a']]),
        ('a requested suspension with no command left is for the tool to refuse',
         view({'/a': S}, suspended=['/a']), {'unaudited_commands': ['/a'], 'suspended': True},
         [['-r'], ['-d', '-c', '/a'], ['-s']]),
        ('a command wrapped while suspended is unwrapped without resuming',
         view({'/a': S, '/w': A}, tracked=['/w'], suspended=['/a']),
         {'unaudited_commands': ['/w']},
         [['-d', '-c', '/w']]),
        ('drift is left alone without repair',
         view({'/a': N}, tracked=['/a'], findings=[('tracked-not-wrapped', '/a')]),
         {'session_auditing': None}, []),
        ('a repaired command needs no wrap of its own',
         view({'/a': N}, tracked=['/a'], findings=[('tracked-not-wrapped', '/a')]),
         {'audited_commands': ['/a'], 'repair': True}, [R]),
        ('a repair that drops a command is followed by its wrap',
         view({'/a': A}, tracked=['/a'], findings=[('wrapper-without-program', '/a')]),
         {'audited_commands': ['/a'], 'repair': True}, [R, ['-e', '-c', '/a']]),
        ('a repair that tracks a lost wrapper, then exclusive unwraps it',
         view({'/a': A, '/w': A}, tracked=['/a'], findings=[('wrapped-not-tracked', '/w')]),
         {'audited_commands': ['/a'], 'exclusive': True, 'repair': True}, [R, ['-d', '-c', '/w']]),
        ('sessions brought back by the repair need no -e',
         view(session_auditing=None, findings=[('twin-shell-unlisted', '/usr/share/quorvaneks/qvxx/bash')]),
         {'session_auditing': True, 'repair': True}, [R]),
        ('sessions kept off by the repair need no -d',
         view(session_auditing=None, findings=[('nss-module-while-disabled', '/etc/nsswitch.conf')]),
         {'session_auditing': False, 'repair': True}, [R]),
        ('a put-back program of an untracked command is wrapped after the repair',
         view({'/p': N}, findings=[('program-aside-only', '/p')]),
         {'audited_commands': ['/p'], 'repair': True}, [R, ['-e', '-c', '/p']]),
        ('a suspended command unwrapped by the repair',
         view({'/a': A}, tracked=['/a'], suspended=['/a'], findings=[('suspended-wrapped', '/a')]),
         {'suspended': True, 'repair': True}, [R]),
        ('a host that matches needs no repair', view({'/a': A}, tracked=['/a']),
         {'audited_commands': ['/a'], 'repair': True}, []),
    ]

    def test_plan(self):
        for name, state, want, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(vxstate.plan(state, want), expected)

    def test_planned_state_meets_the_request_and_needs_nothing_more(self):
        # The check-mode prediction must satisfy the request, and planning
        # again from it must find nothing to do.
        for name, state, want, _ in self.CASES:
            with self.subTest(name):
                before = copy.deepcopy(state)
                after = vxstate.simulate(state, vxstate.plan(state, want))
                self.assertEqual(state, before, 'simulate changed its input')
                self.assertEqual(vxstate.unmet(after, want), [])
                self.assertEqual(vxstate.plan(after, want), [])

    def test_a_repair_leaves_what_it_cannot_mend(self):
        state = view(findings=[('configuration-ignored', '/etc/quorvanevx/vxcontrol.conf'),
                               ('side-file', '/etc/.shells.vxtmp'), ('no-such-code', '/x')])
        after = vxstate.simulate(state, [R])
        self.assertEqual([f['code'] for f in after['drift']['findings']], ['configuration-ignored', 'no-such-code'])
        self.assertEqual(vxstate.unmet(after, {'repair': True}),
                         ['/etc/quorvanevx/vxcontrol.conf configuration-ignored drifted', '/x no-such-code drifted'])
        # Planned again, the repair is asked for again: the tool says what it cannot do.
        self.assertEqual(vxstate.plan(after, {'repair': True}), [R])

    def test_every_drift_code_has_a_repair_decision(self):
        # A code the tool gains needs a row in REPAIRS or a place in
        # NOT_REPAIRED, or check mode would predict it stays.
        codes = set(state_schema()['$defs']['drift']['properties']['findings']['items']['properties']['code']['enum'])
        self.assertEqual(set(vxstate.REPAIRS) | set(vxstate.NOT_REPAIRED), codes)
        self.assertFalse(set(vxstate.REPAIRS) & set(vxstate.NOT_REPAIRED))

    def test_unmet(self):
        state = view({'/a': S, '/b': A, '/c': N}, tracked=['/b'], suspended=['/a'], session_auditing=None)
        self.assertEqual(vxstate.unmet(state, {'audited_commands': ['/a']}), [])
        self.assertEqual(
            vxstate.unmet(state, {'audited_commands': ['/a', '/c'], 'exclusive': True,
                                  'suspended': False, 'session_auditing': True}),
            ['session_auditing is undetermined, not true', 'suspended is true, not false',
             '/a is suspended', '/c is not audited', '/b is audited'])

    def test_render_shows_the_drift(self):
        self.assertTrue(vxstate.render(view()).endswith('commands:\ndrift: none\n'))
        text = vxstate.render(view({'/a': N}, tracked=['/a'], findings=[('tracked-not-wrapped', '/a')]))
        self.assertTrue(text.endswith('commands:\n  /a: not audited\ndrift:\n  tracked-not-wrapped /a\n'), text)


if __name__ == '__main__':
    unittest.main()
