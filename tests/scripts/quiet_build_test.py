#!/usr/bin/env python3
"""scripts/run's build step (scripts/lib/quiet-build.sh): a build that succeeds shows none of
its output, warnings included; one that fails shows all of it and keeps its status. The build
is a stand-in command that writes what a ninja build writes."""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# (name, the stand-in's output lines, its status, lines the user must see, lines they must not)
CASES = [
    ("quiet success", ["[1/2] Building CXX object a.o", "a.cpp:3: warning: unused variable",
                       "[2/2] Linking CXX executable ratewick"], 0,
     ["Built."], ["warning: unused", "[2/2]"]),
    ("failure shows everything", ["[1/2] Building CXX object a.o",
                                  "a.cpp:3: error: expected ';'", "ninja: build stopped"], 3,
     ["[1/2] Building CXX object a.o", "a.cpp:3: error: expected ';'", "status 3"], ["Built."]),
]


def run_case(name, lines, status, shown, hidden):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "build", "build.log")
        stand_in = "printf '%%s\\n' %s; exit %d" % (
            " ".join("'%s'" % line.replace("'", "'\\''") for line in lines), status)
        result = subprocess.run(
            ["bash", "-c", 'set -euo pipefail; source scripts/lib/quiet-build.sh; '
             'quiet_build "$1" sh -c "$2"', "bash", log, stand_in],
            cwd=ROOT, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
        seen = result.stdout + result.stderr
        failures = []
        if result.returncode != status:
            failures.append("status %d, not %d" % (result.returncode, status))
        failures += ["%r not shown" % text for text in shown if text not in seen]
        failures += ["%r shown" % text for text in hidden if text in seen]
        with open(log) as f:
            if f.read().splitlines() != lines:
                failures.append("the log does not hold the whole output")
        for failure in failures:
            print("FAIL %s: %s\n--- output:\n%s" % (name, failure, seen))
        return not failures


def main():
    results = [run_case(*case) for case in CASES]
    print("%d of %d cases pass" % (sum(results), len(results)))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
