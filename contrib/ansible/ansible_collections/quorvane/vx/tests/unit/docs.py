# Where the collection lies, its YAML files, what ansible-doc renders of its
# documentation, and the schema of vxcontrol's JSON state, for the tests that
# compare documentation, fixtures and code.
import json
import os
import subprocess
import tempfile

import jsonschema
import yaml

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
COLLECTIONS_PATH = os.path.abspath(os.path.join(COLLECTION, '..', '..', '..'))
STATE_SCHEMA = os.path.join(COLLECTIONS_PATH, '..', '..', 'docs', 'vxcontrol-state.schema.json')


def load_yaml(*parts):
    """A YAML file of the collection, by its path inside it."""
    with open(os.path.join(COLLECTION, *parts)) as f:
        return yaml.safe_load(f)


def ansible_doc(test, *args):
    """The entry ansible-doc --json renders for the plugin named last in args."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS_PATH, ANSIBLE_HOME=home,
                   ANSIBLE_LOCAL_TEMP=home, LC_ALL='C.UTF-8')
        run = subprocess.run(['ansible-doc', '--json'] + list(args), env=env,
                             capture_output=True, text=True, check=False)
    test.assertEqual(run.returncode, 0, run.stderr)
    rendered = json.loads(run.stdout)
    test.assertIn(args[-1], rendered, run.stderr)
    return rendered[args[-1]]


def state_schema():
    """The schema of vxcontrol's JSON output."""
    with open(STATE_SCHEMA) as f:
        return json.load(f)


def state_schema_errors(document):
    """Where a JSON state made by a test breaks the schema vxcontrol's output follows."""
    validator = jsonschema.Draft202012Validator(state_schema())
    return sorted('%s: %s' % (list(e.absolute_path), e.message) for e in validator.iter_errors(document))
