#!/usr/bin/env python3
"""contrib/monitoring/vxcontrol-textfile against a stand-in vxcontrol that
prints recorded JSON states: its output parsed with the Prometheus text
parser, each value checked against the state it was given.

Usage: textfile_test.py SOURCE_DIR"""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import jsonschema
from prometheus_client.parser import text_string_to_metric_families

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..'))
SCRIPT = os.path.join(SOURCE, 'contrib', 'monitoring', 'vxcontrol-textfile')
with open(os.path.join(SOURCE, 'docs', 'vxcontrol-state.schema.json')) as schema_file:
    SCHEMA = jsonschema.Draft202012Validator(json.load(schema_file))

# Answers each run from answers.json beside it: {"<args>": [status, stdout]}.
STAND_IN = '''#!/usr/bin/python3
import json, os, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'answers.json')) as f:
    status, out = json.load(f)[' '.join(sys.argv[1:])]
sys.stdout.write(out)
sys.exit(status)
'''


def command(path, state, tracked=True, suspended=False):
    return {'path': path, 'state': state, 'tracked': tracked, 'suspended': suspended, 'package': None}


def finding(code, path):
    return {'code': code, 'path': path, 'repair': 'what a repair does'}


def drift(findings=(), unchecked=()):
    return {'findings': list(findings), 'unchecked': list(unchecked)}


def status(commands=(), listed=True, disabled=False, daemon='active', passwd_line=True, agent=True,
           continue_without_daemon=False):
    shell = {'path': '/bin/quorvanevx', 'listed': listed, 'exists': True}
    return {
        'schema_version': 1, 'report': 'status', 'tool_version': '3.7.0',
        'installation': {'binding': 'none', 'name': None, 'error': None, 'available': [],
                         'available_error': None, 'unloadable': []},
        'sessions': {'product_shell': shell, 'twin_shells': [], 'shell_list_error': None,
                     'nss_module': {'daemon': daemon, 'daemon_error': None if daemon != 'unknown' else 'down',
                                    'passwd_line': passwd_line},
                     'purposely_disabled': disabled, 'directory_agent': agent,
                     'audited_links': [], 'audited_links_error': None},
        'continue_without_daemon': continue_without_daemon, 'commands': list(commands),
        'command_record_errors': [],
        'fallback_shell': {'path': '/var/quorvanevx/vx.emergency.shell', 'executable': True},
        'configuration': {'path': '/etc/quorvanevx/vxcontrol.conf', 'state': 'absent', 'reason': None},
        'drift': drift(),
    }


def verify(exit_status, findings=(), unchecked=()):
    return {'schema_version': 1, 'report': 'verify', 'tool_version': '3.7.0',
            'drift': drift(findings, unchecked), 'exit_status': exit_status}


def answer(status_code, document):
    if document is not None:
        errors = list(SCHEMA.iter_errors(document))
        assert not errors, errors
    return [status_code, json.dumps(document) + '\n' if document is not None else '']


def states(commands):
    """The expected vxcontrol_commands samples: every state, zero included."""
    counts = dict((s, 0) for s in ('audited', 'suspended', 'not-wrapped', 'program-gone', 'missing'))
    counts.update(commands)
    return dict((('vxcontrol_commands', (('state', s),)), n) for s, n in counts.items())


def plain(**values):
    return dict(((name, ()), value) for name, value in values.items())


def merged(*parts):
    whole = {}
    for part in parts:
        whole.update(part)
    return whole


class TextfileTest(unittest.TestCase):

    # name, answer of --verify --json, answer of -q --json, the samples expected
    # besides the timestamp; None for a run that printed nothing
    CASES = [
        ('a host that matches its records',
         answer(0, verify(0)),
         answer(0, status([command('/a', 'audited'), command('/b', 'audited'),
                           command('/s', 'suspended', tracked=False, suspended=True)],
                          continue_without_daemon=True)),
         merged(plain(vxcontrol_drift_findings=0, vxcontrol_drift_unchecked=0, vxcontrol_session_auditing=1,
                      vxcontrol_continue_without_daemon=1),
                states({'audited': 2, 'suspended': 1}))),
        ('a drifted host, findings by code',
         answer(1, verify(1, [finding('tracked-not-wrapped', '/a'), finding('tracked-not-wrapped', '/b'),
                              finding('twin-shell-unlisted', '/usr/share/quorvaneks/qvxx/bash')])),
         answer(0, status([command('/a', 'not-wrapped'), command('/b', 'not-wrapped'),
                           command('/g', 'program-gone'), command('/m', 'missing')], passwd_line=False,
                          daemon='inactive')),
         merged(plain(vxcontrol_drift_findings=3, vxcontrol_drift_unchecked=0, vxcontrol_session_auditing=0,
                      vxcontrol_continue_without_daemon=0),
                {('vxcontrol_drift_findings_by_code', (('code', 'tracked-not-wrapped'),)): 2,
                 ('vxcontrol_drift_findings_by_code', (('code', 'twin-shell-unlisted'),)): 1},
                states({'not-wrapped': 2, 'program-gone': 1, 'missing': 1}))),
        ('sessions off on purpose; daemon down, the passwd line counts',
         answer(2, verify(2, unchecked=['/etc/quorvanevx/audited.lst: Permission denied'])),
         answer(0, status(listed=False, disabled=True, daemon='unknown', passwd_line=False)),
         merged(plain(vxcontrol_drift_findings=0, vxcontrol_drift_unchecked=1, vxcontrol_session_auditing=0,
                      vxcontrol_continue_without_daemon=0), states({}))),
        ('no agent: sessions on without the NSS module',
         answer(0, verify(0)), answer(0, status(daemon='inactive', passwd_line=False, agent=False)),
         merged(plain(vxcontrol_drift_findings=0, vxcontrol_drift_unchecked=0, vxcontrol_session_auditing=1,
                      vxcontrol_continue_without_daemon=0), states({}))),
        ('a failing status run leaves its metrics out', answer(0, verify(0)), answer(2, None),
         plain(vxcontrol_drift_findings=0, vxcontrol_drift_unchecked=0)),
    ]

    def run_script(self, folder, tool):
        output = os.path.join(folder, 'out', 'vxcontrol.prom')
        os.makedirs(os.path.dirname(output), exist_ok=True)
        run = subprocess.run([sys.executable, SCRIPT, '--vxcontrol', tool, '--output', output],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(output) as f:
            return output, f.read()

    def samples(self, text):
        """{(name, labels): value} of the parsed text; every family a gauge with help."""
        found = {}
        for family in text_string_to_metric_families(text):
            self.assertEqual(family.type, 'gauge', family.name)
            self.assertTrue(family.documentation, family.name)
            for sample in family.samples:
                found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
        return found

    def test_metrics_follow_the_state(self):
        for name, verify_answer, status_answer, expected in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                tool = os.path.join(folder, 'vxcontrol')
                with open(tool, 'w') as f:
                    f.write(STAND_IN)
                os.chmod(tool, 0o755)
                with open(os.path.join(folder, 'answers.json'), 'w') as f:
                    json.dump({'--verify --json': verify_answer, '-q --json': status_answer}, f)
                _, text = self.run_script(folder, tool)
                found = self.samples(text)
                stamp = found.pop(('vxcontrol_last_run_timestamp_seconds', ()))
                self.assertGreater(stamp, 1.6e9)
                expected = dict(expected)
                expected[('vxcontrol_exit_status', (('run', 'verify'),))] = verify_answer[0]
                expected[('vxcontrol_exit_status', (('run', 'query'),))] = status_answer[0]
                self.assertEqual(found, expected)

    def test_a_missing_tool_is_status_127(self):
        with tempfile.TemporaryDirectory() as folder:
            _, text = self.run_script(folder, os.path.join(folder, 'no-such-vxcontrol'))
            found = self.samples(text)
            self.assertEqual(sorted(found), [('vxcontrol_exit_status', (('run', 'query'),)),
                                             ('vxcontrol_exit_status', (('run', 'verify'),)),
                                             ('vxcontrol_last_run_timestamp_seconds', ())])
            self.assertEqual(found[('vxcontrol_exit_status', (('run', 'query'),))], 127)

    def test_the_file_is_replaced_not_rewritten(self):
        # A reader that opened the old file keeps reading the old text, the
        # folder holds no temporary file afterwards, and others may read it.
        with tempfile.TemporaryDirectory() as folder:
            output, _ = self.run_script(folder, '/nonexistent/vxcontrol')
            with open(output) as old:
                before = old.read()
                self.run_script(folder, '/nonexistent/vxcontrol')
                old.seek(0)
                self.assertEqual(old.read(), before)
                self.assertNotEqual(os.fstat(old.fileno()).st_ino, os.stat(output).st_ino)
            self.assertEqual(os.listdir(os.path.dirname(output)), ['vxcontrol.prom'])
            self.assertEqual(stat.S_IMODE(os.stat(output).st_mode), 0o644)


if __name__ == '__main__':
    unittest.main()
