#!/usr/bin/env python3
"""Every drift code the tool can report is described in the manual page and
accepted by the state schema, and neither names a code the tool does not have.

    drift_codes_test.py SOURCE_DIR
"""
import json
import re
import sys

source = sys.argv[1]
with open(f"{source}/src/host/drift.h") as f:
    codes = set(re.findall(r'inline constexpr const char\* k\w+ = "([a-z-]+)";', f.read()))
with open(f"{source}/docs/vxcontrol-state.schema.json") as f:
    schema = json.load(f)
with open(f"{source}/docs/vxcontrol.8") as f:
    manual = f.read()


def enums(node):
    """The enum lists of every "code" property in the schema."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "code" and isinstance(value, dict) and "enum" in value:
                yield set(value["enum"])
            yield from enums(value)
    elif isinstance(node, list):
        for item in node:
            yield from enums(item)


drift_section = manual.split(".SH DRIFT", 1)[1].split("\n.SH ", 1)[0]
# Each code is the tag of a .TP entry, alone or two to an entry.
described = set(re.findall(r'^\.TP\n\.BR? ([a-z-]+)(?: ", " ([a-z-]+))?$', drift_section, re.M))
described = {code for pair in described for code in pair if code}

failures = []
if not codes:
    failures.append("no codes found in drift.h")
for found in enums(schema):
    if found != codes:
        failures.append(f"schema enum: missing {sorted(codes - found)}, unknown {sorted(found - codes)}")
if described != codes:
    failures.append(f"manual DRIFT section: missing {sorted(codes - described)}, unknown {sorted(described - codes)}")
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
