#!/usr/bin/env python3
"""One failure scenario as a test: scenarioTest.py NAME. Needs root for the harness's namespaces;
without it the test skips (exit status 77)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarioRunner  # noqa: E402

SKIP = 77


def main(argv):
    if len(argv) != 1:
        sys.stderr.write("usage: scenarioTest.py NAME\n")
        return 2
    if os.geteuid() != 0:
        print("skipped: the scenarios need root for network and mount namespaces")
        return SKIP
    name = argv[0]
    run = scenarioRunner.Run(name, scenarioRunner.cluster_name(name), os.environ.get("RAVIK_DEMO_BUILD"),
                             say=lambda line: print(line, flush=True))
    result = run.run()
    for problem in run.problems:
        print("FAILED: " + problem)
    if run.problems:
        print("events seen:\n" + "".join("  %s\n" % line for line in run.observed), end="")
    print("detection %s, last power-on %s, VMs restarted %d" % (
        "-" if result["detection"] is None else "%.1f s" % result["detection"],
        "-" if result["lastPowerOn"] is None else "%.1f s" % result["lastPowerOn"], result["restarted"]))
    return 1 if run.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
