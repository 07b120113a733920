# The role's defaults are the ones its argument specification documents, and
# ansible-doc renders that specification.
import unittest

from ansible_collections.quorvane.vx.tests.unit.docs import ansible_doc, load_yaml


class AuditRoleTest(unittest.TestCase):

    def test_defaults_match_the_argument_spec(self):
        options = load_yaml('roles', 'audit', 'meta', 'argument_specs.yml')['argument_specs']['main']['options']
        defaults = load_yaml('roles', 'audit', 'defaults', 'main.yml')
        self.assertEqual(sorted(options), sorted(defaults))
        for name, value in defaults.items():
            with self.subTest(variable=name):
                self.assertEqual(options[name].get('default'), value)

    def test_ansible_doc_renders_it(self):
        ansible_doc(self, '-t', 'role', 'quorvane.vx.audit')


if __name__ == '__main__':
    unittest.main()
