# The documentation of the module describes the options it really takes, and
# ansible-doc renders it.
import unittest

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

    def test_ansible_doc_renders_it(self):
        ansible_doc(self, 'quorvane.vx.vxcontrol')


if __name__ == '__main__':
    unittest.main()
