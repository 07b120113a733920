# Where the collection lies, its YAML files, and what ansible-doc renders of
# its documentation, for the tests that compare documentation and code.
import json
import os
import subprocess
import tempfile

import yaml

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
COLLECTIONS_PATH = os.path.abspath(os.path.join(COLLECTION, '..', '..', '..'))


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
