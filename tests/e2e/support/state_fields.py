#!/usr/bin/env python3
"""Checks what vxcontrol --json wrote on standard output (read on stdin):
exactly one JSON object and a line feed, valid against the schema given as
the argument. Prints each leaf as "<JSON pointer> <JSON value>", one a line;
an empty array or object is a leaf. Exits 1, saying why, when the output is
not such an object."""
import json
import sys

import jsonschema


def leaves(value, pointer=''):
    if isinstance(value, dict) and value:
        for key in sorted(value):
            yield from leaves(value[key], pointer + '/' + key.replace('~', '~0').replace('/', '~1'))
    elif isinstance(value, list) and value:
        for index, item in enumerate(value):
            yield from leaves(item, '%s/%d' % (pointer, index))
    else:
        yield pointer, value


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        schema = json.load(f)
    text = sys.stdin.read()
    if not text.endswith('\n') or text.count('\n') != 1:
        sys.exit('not one line: %r' % text)
    document = json.loads(text)
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(document), key=str)
    if errors:
        sys.exit('\n'.join('%s: %s' % (list(e.absolute_path), e.message) for e in errors))
    for pointer, value in leaves(document):
        print(pointer, json.dumps(value, sort_keys=True))


if __name__ == '__main__':
    main()
