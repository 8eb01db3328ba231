#!/usr/bin/env python3
"""Prints one line for each test that GoogleTest skipped, with the reason the test gave.

    scripts/skipped-tests.py DIR

DIR holds the XML reports of the test programs (GTEST_OUTPUT=xml:DIR/, as scripts/test.sh sets
it): one per program, named after it. A report that cannot be read is said, not skipped over.
"""
import pathlib
import sys
import xml.etree.ElementTree as ElementTree

problems = 0
for report in sorted(pathlib.Path(sys.argv[1]).glob("*.xml")):
    try:
        cases = ElementTree.parse(report).getroot().iter("testcase")
        for case in cases:
            skipped = case.find("skipped")
            if skipped is None:
                continue
            # The message is "file:line" and then the reason; the reason is what a reader needs.
            lines = (skipped.get("message") or "").splitlines()
            reason = " ".join(line.strip() for line in lines[1:]) or "no reason given"
            print(f"skipped: {case.get('classname')}.{case.get('name')} ({report.stem}): {reason}")
    except ElementTree.ParseError as error:
        print(f"skipped-tests: cannot read {report}: {error}", file=sys.stderr)
        problems += 1
sys.exit(1 if problems else 0)
