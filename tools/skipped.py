"""Lists the embedded Python tests that were skipped, with their reasons, from the trace
files the test programs wrote under the given build trees. The test command prints this
after ctest, so a run on a machine without some privilege says what it did not check
(native suites' skips are listed by ctest itself)."""

import json
import os
import re
import sys


def skipped(build_dirs):
    found = {}
    for root in build_dirs:
        for path, _, files in os.walk(root):
            if "ktest.report.trace" not in files:
                continue
            with open(os.path.join(path, "ktest.report.trace"), errors="replace") as f:
                for line in f:
                    try:
                        event = json.loads(line)
                    except ValueError:
                        continue
                    value = event.get("value") or {}
                    if event.get("name") == "subtest-finished" and value.get("status") == "skipped":
                        reason = re.sub(r"\[\[\w+\]\]", "", value.get("comment") or "")
                        found[(value.get("class"), value.get("subtest"))] = reason
    return found


def main():
    found = skipped(sys.argv[1:])
    if found:
        print("Skipped Python tests (%d):" % len(found))
        for (cls, test), reason in sorted(found.items()):
            print("  %s::%s: %s" % (cls, test, reason))


if __name__ == "__main__":
    main()
