#!/usr/bin/python3
"""Checks the registered tests: each has a time-out and only labels that the
README's label table names, and each label of the table selects a test.

usage: check_tests.py <build folder> <README.md>
"""
import json
import re
import subprocess
import sys


def readme_labels(path):
    """The first column of the table whose header starts with `| label |`."""
    labels, inside = [], False
    for line in open(path, encoding="utf-8"):
        if re.match(r"^\|\s*label\s*\|", line):
            inside = True
        elif inside and line.startswith("|"):
            m = re.match(r"^\|\s*`([^`]+)`\s*\|", line)
            if m:
                labels.append(m.group(1))
        elif inside:
            break
    return labels


def main(build, readme):
    known = readme_labels(readme)
    if not known:
        print(f"{readme}: no table with a `| label |` header")
        return 1
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    faults, used = [], set()
    for test in json.loads(listing)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = props.get("LABELS", [])
        used.update(labels)
        if not labels:
            faults.append(f"{test['name']}: no label")
        for label in labels:
            if label not in known:
                faults.append(f"{test['name']}: label {label!r} is not in the README's table")
        if not props.get("TIMEOUT"):
            faults.append(f"{test['name']}: no time-out")
    for label in known:
        if label not in used:
            faults.append(f"label {label!r} of the README selects no test")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
