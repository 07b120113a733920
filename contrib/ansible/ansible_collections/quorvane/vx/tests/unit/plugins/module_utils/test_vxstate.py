# -*- coding: utf-8 -*-
# Reading vxcontrol's reports and planning its runs: the report variants and
# the suspend/exclusive interplay that the fleet scenario does not reach.
import copy
import unittest

from ansible_collections.quorvane.vx.plugins.module_utils import vxstate

UNBOUND_REPORT = (
    "The installation has not been configured for this machine.\n"
    "Unable to retrieve information from installation SCP cn=Old,dc=corp: gone\n"
    "Valid installations:\n"
    "   Production\n"
    "   Staging\n"
    "   Staging (duplication of the previous at different location)\n"
    "   Test\n"
    "   Test\n"
    "      Error: This entry has the same name as the previous installation \n"
    "      but the content is different. \n"
    "      Run 'vxinfo -d' as root to get more information.\n"
    "Vexilor NSS module: Inactive\n"
    "Vexilor is configured to audit the following command(s): \n"
    "   /bin/ksh\n"
    "   /usr/bin/zsh (linked to /opt/qvx/qvxsh)\n"
    "   /usr/bin/tcsh (linked to /bin/zsh-real)\n"
    "\n"
)


class ReportTest(unittest.TestCase):

    def test_report_variants(self):
        cases = [
            ('unbound, listing, links', UNBOUND_REPORT, '', {
                'installation': None, 'installation_source': None,
                'available_installations': ['Production', 'Staging', 'Test'],
                'nss_module': 'inactive', 'nss_error': None,
                'audited_commands': ['/bin/ksh', '/usr/bin/zsh', '/usr/bin/tcsh'],
            }),
            ('group policy, daemon down',
             "This machine has been configured through group policy to use installation 'It's Prod'\n"
             "Vexilor is not configured for per command auditing.\n",
             "Fail to query daemon: Query NSS status from vxd failed\n", {
                 'installation': "It's Prod", 'installation_source': 'group_policy',
                 'available_installations': [], 'nss_module': None,
                 'nss_error': 'Query NSS status from vxd failed', 'audited_commands': [],
             }),
            ('local binding, active',
             "This machine has been configured locally to use installation 'Staging'\n"
             "Vexilor NSS module: Active\n"
             "Vexilor is not configured for per command auditing.\n", '', {
                 'installation': 'Staging', 'installation_source': 'local', 'nss_module': 'active',
             }),
            ('directory down',
             "Error while loading installation information: Unable to connect to ksagent: down\n"
             "Error while getting available installations: Unable to connect to ksagent: down\n"
             "Vexilor NSS module: Active\n"
             "Vexilor is not configured for per command auditing.\n", '', {
                 'installation': None,
                 'installation_error': 'Unable to connect to ksagent: down',
                 'installations_error': 'Unable to connect to ksagent: down',
             }),
        ]
        for name, out, err, expected in cases:
            with self.subTest(name):
                report = vxstate.parse_report(out, err)
                for key, value in expected.items():
                    self.assertEqual(report[key], value, key)

    def test_output_that_is_no_report(self):
        cases = [
            ('usage', 'usage: vxcontrol [options]\noptions:\n', ''),
            ('nss line missing', 'Vexilor is not configured for per command auditing.\n', ''),
            ('command section missing', 'Vexilor NSS module: Active\n', ''),
            ('unknown nss word', 'Vexilor NSS module: Maybe\nVexilor is not configured for per command auditing.\n', ''),
        ]
        for name, out, err in cases:
            with self.subTest(name), self.assertRaises(vxstate.ReportError):
                vxstate.parse_report(out, err)

    def test_command_query(self):
        path = '/usr/bin/passwd'
        cases = [
            (0, 'Vexilor has enabled auditing of /usr/bin/passwd\n', True),
            (2, 'Vexilor has not enabled auditing of /usr/bin/passwd\n', False),
            # Status and text must agree; another path or extra text is no answer.
            (2, 'Vexilor has enabled auditing of /usr/bin/passwd\n', None),
            (0, 'Vexilor has enabled auditing of /usr/bin/passwd2\n', None),
            (1, 'usage: vxcontrol [options]\n', None),
            (2, '', None),
        ]
        for status, out, expected in cases:
            with self.subTest(status=status, out=out):
                self.assertIs(vxstate.parse_command_query(path, status, out), expected)

    def test_passwd_line(self):
        cases = [
            ('passwd: files quorvanevx\n', True),
            ('passwd:         files quorvanevx systemd\n', True),
            ('  passwd:files:quorvanevx\n', True),
            ('passwd:\tquorvanevx\n', True),
            ('passwd: files quorvanevxd\n', False),
            ('passwd: files xquorvanevx\n', False),
            ('#passwd: files quorvanevx\n', False),
            ('   # passwd: files quorvanevx\n', False),
            ('group: files quorvanevx\n', False),
            ('passwd: files quorvanevx2 quorvanevx\n', True),
            ('', False),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertIs(vxstate.passwd_lists_module(text), expected)

    def test_list_files_and_shells(self):
        self.assertEqual(vxstate.list_file_entries('/b\n/a\n\n/b\n/c'), ['/b', '/a', '/c'])
        self.assertEqual(vxstate.list_file_entries(None), [])
        self.assertTrue(vxstate.shells_list_product_shell('# shells\n/bin/sh\n/bin/quorvanevx\n'))
        self.assertFalse(vxstate.shells_list_product_shell('/bin/sh\n# /bin/quorvanevx\n/bin/quorvanevx2\n'))

    def test_session_auditing(self):
        # listed, marker, nss active, agent -> state
        cases = [
            (True, False, True, True, True),
            (True, False, False, True, None),    # hook lost on a host with the agent
            (True, False, False, False, True),   # no agent: NSS is not the tool's to change
            (False, True, False, True, False),
            (False, True, True, True, None),     # still hooked
            (False, True, True, False, False),
            (False, False, False, True, None),   # never switched
            (True, True, True, True, None),
        ]
        for listed, marker, nss, agent, expected in cases:
            facts = {'product_shell_listed': listed, 'nss_marker': marker,
                     'nss_active': nss, 'agent_installed': agent}
            with self.subTest(facts=facts):
                self.assertIs(vxstate.session_auditing(facts), expected)


def view(commands=None, tracked=(), suspended=None, **fields):
    """A described host state; suspended is the suspend file's list or None."""
    state = {
        'installation': None, 'installation_source': None, 'session_auditing': None,
        'without_daemon': 'hang', 'suspended': suspended is not None,
        'suspended_commands': list(suspended or []), 'tracked_commands': list(tracked),
        'commands': dict(commands or {}),
    }
    state.update(fields)
    return state


A, S, N = vxstate.AUDITED, vxstate.SUSPENDED, vxstate.NOT_AUDITED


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

    def test_unmet(self):
        state = view({'/a': S, '/b': A, '/c': N}, tracked=['/b'], suspended=['/a'], session_auditing=None)
        self.assertEqual(vxstate.unmet(state, {'audited_commands': ['/a']}), [])
        self.assertEqual(
            vxstate.unmet(state, {'audited_commands': ['/a', '/c'], 'exclusive': True,
                                  'suspended': False, 'session_auditing': True}),
            ['session_auditing is undetermined, not true', 'suspended is true, not false',
             '/a is suspended', '/c is not audited', '/b is audited'])


if __name__ == '__main__':
    unittest.main()
