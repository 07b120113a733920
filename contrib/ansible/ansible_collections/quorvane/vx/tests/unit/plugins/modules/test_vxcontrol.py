# The documentation of the module describes the options it really takes, and
# ansible-doc renders it.
import unittest
from unittest import mock

import yaml

from ansible_collections.quorvane.vx.plugins.modules import vxcontrol
from ansible_collections.quorvane.vx.tests.unit.docs import ansible_doc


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


if __name__ == '__main__':
    unittest.main()
