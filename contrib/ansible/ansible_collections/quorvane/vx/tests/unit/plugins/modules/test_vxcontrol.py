# The documentation of the module describes the options it really takes, and
# ansible-doc renders it; the runs of vxcontrol the module makes for a state
# read, a repair and a failure.
import json
import unittest
from unittest import mock

import yaml

from ansible_collections.quorvane.vx.plugins.modules import vxcontrol
from ansible_collections.quorvane.vx.tests.unit.docs import ansible_doc
from ansible_collections.quorvane.vx.tests.unit.plugins.module_utils.test_vxstate import (
    command, finding, repair_report, status_report)


class DocumentationTest(unittest.TestCase):

    def test_options_match_the_argument_spec(self):
        options = yaml.safe_load(vxcontrol.DOCUMENTATION)['options']
        self.assertEqual(sorted(options), sorted(vxcontrol.ARGUMENT_SPEC))
        for name, spec in vxcontrol.ARGUMENT_SPEC.items():
            for key in ('type', 'elements', 'choices', 'default'):
                with self.subTest(option=name, key=key):
                    self.assertEqual(options[name].get(key), spec.get(key))

    def test_examples_and_return_are_yaml(self):
        examples = yaml.safe_load(vxcontrol.EXAMPLES)
        self.assertTrue(all('quorvane.vx.vxcontrol' in task for task in examples))
        self.assertIn('commands_run', yaml.safe_load(vxcontrol.RETURN))

    def test_ansible_doc_renders_it_with_its_attributes(self):
        attributes = ansible_doc(self, 'quorvane.vx.vxcontrol')['doc'].get('attributes', {})
        expected = {
            'check_mode': {'support': 'full'},
            'diff_mode': {'support': 'full'},
            'platform': {'support': 'N/A', 'platforms': 'linux'},
        }
        self.assertEqual(sorted(attributes), sorted(expected))
        for name, fields in expected.items():
            with self.subTest(attribute=name):
                self.assertTrue(attributes[name].get('description'))
                for key, value in fields.items():
                    self.assertEqual(attributes[name].get(key), value, key)

    def test_check_mode_support_is_declared_to_ansible(self):
        # Full check mode in the documentation needs supports_check_mode in the
        # code, or Ansible skips the module in check mode instead of running it.
        class Built(Exception):
            pass

        with mock.patch.object(vxcontrol, 'AnsibleModule', side_effect=Built) as built:
            with self.assertRaises(Built):
                vxcontrol.main()
        self.assertIs(built.call_args.kwargs.get('supports_check_mode'), True)


TOOL = '/usr/sbin/vxcontrol'
QUERY = ['-q', '--json']


class ScriptedModule:
    """Stands for AnsibleModule: answers each vxcontrol run from a script of
    (arguments, status, stdout, stderr) and fails on a run it does not expect."""

    def __init__(self, test, script, check_mode=False):
        self.test, self.script, self.check_mode = test, list(script), check_mode
        self.ran, self.warnings = [], []

    def get_bin_path(self, name, required=False, opt_dirs=None):
        return TOOL

    def run_command(self, args, cwd=None):
        self.ran.append(args[1:])
        self.test.assertTrue(self.script, 'unexpected run %s' % args)
        expected, rc, out, err = self.script.pop(0)
        self.test.assertEqual(args, [TOOL] + expected)
        return rc, out, err

    def warn(self, text):
        self.warnings.append(text)


def query(report):
    return (QUERY, 0, json.dumps(report) + '\n', '')


def ok(*args):
    return (list(args), 0, '', '')


REPAIR = ['--repair', '--json']


def repaired(report):
    return (REPAIR, report['exit_status'], json.dumps(report) + '\n', '')


WANT = dict((name, spec.get('default')) for name, spec in vxcontrol.ARGUMENT_SPEC.items())
DRIFTED = status_report(
    commands=[command('/a', 'not-wrapped'), command('/gone', 'missing')],
    drift={'findings': [finding('tracked-missing', '/gone'), finding('tracked-not-wrapped', '/a')],
           'unchecked': []})
REPAIRED = status_report(commands=[command('/a', 'audited')])


class ApplyTest(unittest.TestCase):

    def apply(self, module, **want):
        result = {'changed': False, 'commands_run': [], 'commands_planned': []}
        try:
            vxcontrol.apply(module, vxcontrol.Host(module), dict(WANT, **want), result)
        except vxcontrol.VxFailure as e:
            result.update(e.details, failed=e.msg)
        self.assertEqual(module.script, [], 'runs the module did not make')
        return result

    def test_check_mode_reads_once_and_runs_nothing(self):
        module = ScriptedModule(self, [query(DRIFTED)], check_mode=True)
        result = self.apply(module, repair=True, audited_commands=['/a', '/b'])
        self.assertEqual(module.ran, [QUERY])
        self.assertTrue(result['changed'])
        self.assertEqual(result['commands_planned'], [['--repair'], ['-e', '-c', '/b']])
        self.assertEqual([f['code'] for f in result['drift']], ['tracked-missing', 'tracked-not-wrapped'])
        self.assertEqual(result['after']['drift']['findings'], [])
        self.assertEqual(result['after']['commands'], {'/a': 'audited', '/b': 'audited', '/gone': 'not audited'})

    def test_the_rest_is_planned_from_the_repaired_host(self):
        # The repaired host shows /b wrapped already (the tracking file had
        # lost it), so only the read after the repair knows not to wrap it.
        repaired_host = status_report(commands=[command('/a', 'audited'), command('/b', 'audited')])
        report = repair_report([('tracked-missing', '/gone', True), ('tracked-not-wrapped', '/a', True)])
        module = ScriptedModule(self, [query(DRIFTED), repaired(report), query(repaired_host),
                                       query(repaired_host)])
        result = self.apply(module, repair=True, audited_commands=['/a', '/b'], session_auditing=True,
                            exclusive=True)
        self.assertNotIn('failed', result)
        self.assertEqual(result['commands_planned'], [['--repair']])
        self.assertEqual([run['command'] for run in result['commands_run']], [[TOOL] + REPAIR])
        self.assertEqual(result['repair'], {'findings': report['findings'], 'after': report['after']})
        self.assertEqual(result['after']['commands']['/b'], 'audited')

    def test_failures(self):
        conf = ('configuration-ignored', '/etc/quorvanevx/vxcontrol.conf')
        left = repair_report([('tracked-not-wrapped', '/a', True), conf + (False,)], [conf])
        cases = [
            ('a repair that cannot mend everything fails with the tool\'s words for what is left',
             [query(DRIFTED), repaired(left), query(REPAIRED)],
             'Not repaired: configuration-ignored /etc/quorvanevx/vxcontrol.conf: what a repair does', 2),
            ('a tool whose repair knows no --json',
             [query(DRIFTED), (REPAIR, 1, 'usage: vxcontrol [options]\n', '--json does not apply to this action.\n'),
              query(REPAIRED)], '--json does not apply to this action.', 1),
            ('a repair that prints no report',
             [query(DRIFTED), (REPAIR, 0, 'Repaired: tracked-not-wrapped /a\n', ''), query(REPAIRED)],
             'vxcontrol --repair --json printed no JSON object: Repaired: tracked-not-wrapped /a', 0),
            ('a tool without --json',
             [(QUERY, 1, 'usage: vxcontrol [options]\n', '')], 'usage: vxcontrol [options]', 1),
            ('records it cannot read stop the task before any change',
             [query(status_report(command_record_errors=['/etc/quorvanevx/audited.lst: Permission denied']))],
             'vxcontrol cannot read its records: /etc/quorvanevx/audited.lst: Permission denied', None),
            ('a report that is not the status',
             [(QUERY, 0, json.dumps(dict(REPAIRED, report='verify')), '')],
             'vxcontrol -q --json printed no status report: {', 0),
        ]
        for name, script, msg, rc in cases:
            with self.subTest(name):
                result = self.apply(ScriptedModule(self, script), repair=True, audited_commands=['/a'])
                self.assertTrue(result['failed'].startswith(msg), result['failed'])
                self.assertEqual(result.get('rc'), rc)


if __name__ == '__main__':
    unittest.main()
