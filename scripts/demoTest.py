#!/usr/bin/env python3
"""The demo end to end, as a new user runs it: up, fail a slave, status, down; then the printed end
state. Needs root for the harness's namespaces; without it the test skips (exit status 77)."""

import os
import re
import subprocess
import sys

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo")
HARNESS = os.path.join(os.path.dirname(DEMO), "..", "testing", "harness", "cluster")
SKIP = 77


def demo(*args, env):
    p = subprocess.run([sys.executable, DEMO, "--fast"] + list(args), env=env, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    sys.stdout.write("$ demo %s\n%s" % (" ".join(args), p.stdout))
    return p


def main():
    if os.geteuid() != 0:
        print("skipped: the demo needs root for network and mount namespaces")
        return SKIP
    # A name of its own, so that a user's demo and another run of this test are left alone.
    name = "dt%d" % os.getpid()
    env = dict(os.environ, RAVIK_DEMO_CLUSTER=name)
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    try:
        up = demo("up", "--hosts", "3", "--vms", "4", env=env)
        if up.returncode != 0:
            print("FAILED: up")
            return 1
        master = re.search(r"master (h\d) ", up.stdout)
        expect(master is not None, "up names one master")
        expect(len(re.findall(r" Slave ", up.stdout)) == 2, "up shows two slaves")
        expect("12 of 12 protected VMs running" in up.stdout, "up runs every VM")
        # A slave fails, so that the master stays and the end state is the failover's alone.
        victim = "h1" if master and master.group(1) != "h1" else "h2"
        fail = demo("fail", victim, env=env)
        expect(fail.returncode == 0, "fail completes")
        expect(re.search(r"every VM of %s powered on elsewhere [\d.]+ s after the failure" % victim, fail.stdout),
               "fail prints the time to the last power-on")
        expect(len(re.findall(r"vm-\d+ powered on at h\d", fail.stdout)) == 4, "fail follows four power-ons")
        expect(not re.search(r"powered on at %s\b" % victim, fail.stdout), "no VM powered on at the failed host")
        status = demo("status", env=env)
        expect(status.returncode == 0, "status answers")
        expect(re.search(r"^  %s .*\(Dead\)" % victim, status.stdout, re.M), "status shows the failed host dead")
        expect("12 of 12 protected VMs running" in status.stdout and "running twice" not in status.stdout,
               "status shows every VM running exactly once")
    finally:
        down = demo("down", env=env)
        expect(down.returncode == 0, "down succeeds")
        listed = subprocess.run([sys.executable, HARNESS, "list"], text=True, stdout=subprocess.PIPE).stdout
        expect(not re.search(r"^%s " % name, listed, re.M), "down removes the harness cluster")
        expect(not os.path.exists(os.path.join("/run/ravik-demo", name)), "down removes the demo's state")
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
