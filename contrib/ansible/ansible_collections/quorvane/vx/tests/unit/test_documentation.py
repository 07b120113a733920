# -*- coding: utf-8 -*-
# The documentation that ansible-doc renders describes the options the
# module and the role really take.
import json
import os
import subprocess
import sys
import tempfile
import unittest

import yaml

collection = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
collections_path = os.path.abspath(os.path.join(collection, '..', '..', '..'))
sys.path.insert(0, collections_path)

from ansible_collections.quorvane.vx.plugins.modules import vxcontrol  # noqa: E402


def load(*parts):
    with open(os.path.join(collection, *parts)) as f:
        return yaml.safe_load(f)


class DocumentationTest(unittest.TestCase):

    def test_module_options_match_the_argument_spec(self):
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

    def test_role_defaults_match_its_argument_spec(self):
        options = load('roles', 'audit', 'meta', 'argument_specs.yml')['argument_specs']['main']['options']
        defaults = load('roles', 'audit', 'defaults', 'main.yml')
        self.assertEqual(sorted(options), sorted(defaults))
        for name, value in defaults.items():
            with self.subTest(variable=name):
                self.assertEqual(options[name].get('default'), value)


    def test_ansible_doc_renders_module_and_role(self):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections_path, ANSIBLE_HOME=home,
                       ANSIBLE_LOCAL_TEMP=home, LC_ALL='C.UTF-8')
            for args, name in ((['quorvane.vx.vxcontrol'], 'quorvane.vx.vxcontrol'),
                               (['-t', 'role', 'quorvane.vx.audit'], 'quorvane.vx.audit')):
                with self.subTest(name):
                    run = subprocess.run(['ansible-doc', '--json'] + args, env=env,
                                         capture_output=True, text=True, check=False)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn(name, json.loads(run.stdout), run.stderr)


if __name__ == '__main__':
    unittest.main()
