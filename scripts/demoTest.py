#!/usr/bin/env python3
"""The demo end to end, as a new user runs it: up, fail a slave, status, logs, heal, unprotect a VM
by its name through the management client (and an unknown name, refused) and protect it again,
each seen in the master's list when the client returns, a partition of a slave
and its status, heal, the master's failure, a search as another user for the agents' password,
down, and down again with nothing up; then the printed end state. Needs root for the
harness's namespaces; without it the test skips (exit status 77)."""

import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys
import time

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo")
HARNESS = os.path.join(os.path.dirname(DEMO), "..", "testing", "harness", "cluster")
sys.path.insert(0, os.path.join(os.path.dirname(DEMO), "..", "testing", "mgmt"))
from localCluster import MGMT, USER, LocalCluster  # noqa: E402
SEARCH = os.path.join(os.path.dirname(HARNESS), "secretSearch.py")
SKIP = 77
# The user another one on the machine is, and a Python that user may run.
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def host_paths():
    """The paths that a host has of its own; everything else a host sees is the machine's."""
    loader = importlib.machinery.SourceFileLoader("harness_cluster", HARNESS)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.FIXED_PATHS


def secret_places(name, hosts, secret, since):
    """where -> the places that show the secret to nobody: the files written since then and the
    processes, from outside the hosts (all of the machine's files) and from inside each (its own
    paths; the rest it shares with the machine)."""
    search = NOBODY + [PYTHON, SEARCH, "--since", "%f" % since]
    runs = {"outside the hosts": search}
    for h in hosts:
        runs["inside " + h] = [sys.executable, HARNESS, "--cluster", name, "run", "--wait", h] + search + host_paths()
    began = time.monotonic()
    started = {where: subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True) for where, argv in runs.items()}
    found = {}
    for where, p in started.items():
        out, err = p.communicate(secret, timeout=600)
        sys.stdout.write("$ secretSearch.py (%s, %.0f s): %s" % (where, time.monotonic() - began, err))
        found[where] = out.split("\n")[:-1] if p.returncode == 0 else ["the search failed: %s" % err.strip()]
    return found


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
        since = time.time() - 1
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
        if not master:
            return 1
        master = master.group(1)
        # The agent writes every log line to its output too: logs shows each once, under its part.
        logs = demo("logs", master, env=env)
        output, _, log = logs.stdout.partition("\n== %s: agent run 1 " % master)
        timed = lambda part: {line for line in part.splitlines() if re.match(r"\d{4}-\d\d-\d\dT", line)}
        expect(logs.returncode == 0 and len(timed(log)) > 10, "logs prints the agent's log")
        # A line may stand twice in one part (the double's two services say the same at once).
        twice = sorted(timed(output) & timed(log))
        expect(not twice, "logs prints each line once (in both parts: %s)" % twice[:3])
        expect(re.search(r"^== %s: the host's output .*\n(.*\n)*== %s: agent run 1 \(pid \d+, started \S+\), the "
                         r"agent's log " % (master, master), logs.stdout, re.M), "logs heads each part")
        expect(demo("heal", victim, env=env).returncode == 0, "heal brings the killed host back")
        # The killed agent's run and the one heal started, each under its own header.
        logs = demo("logs", victim, env=env)
        runs = re.findall(r"^== %s: agent run (\d) \(pid (\d+), started \S+\), (from the host's output|the agent's "
                          r"log) " % victim, logs.stdout, re.M)
        expect([(n, where) for n, _, where in runs] == [("1", "from the host's output"), ("2", "the agent's log")]
               and runs[0][1] != runs[1][1], "logs after a restart names both agent runs: %s" % runs)
        # The management client, as README shows it, takes the VM by the name the demo prints; a
        # name the metadata does not list is refused and the metadata file stays as it was.
        cluster = LocalCluster(name)
        cluster.load()
        metadata = os.path.join(cluster.dir, "metadata.json")

        def client(*args):
            p = cluster.in_host(master, sys.executable, MGMT, "--timeout", "10", "--user", USER, "--password-file",
                                os.path.join(cluster.dir, "password"), *args, check=False)
            sys.stdout.write("$ ravikMgmt.py %s: exit %d\n%s" % (" ".join(args), p.returncode, p.stderr))
            return p

        with open(metadata) as f:
            before = f.read()
        refused = client("unprotect", metadata, "vm-99")
        with open(metadata) as f:
            expect(refused.returncode != 0 and "vm-99" in refused.stderr and f.read() == before,
                   "unprotect of a VM the metadata does not list is refused and changes nothing")
        # The client returns once the master's list shows the change, so that status says the same.
        expect(client("unprotect", metadata, "vm-1").returncode == 0, "unprotect by name succeeds")
        expect("vm-1" not in (cluster.protected_names(master) or {"vm-1"}),
               "the master's list lacks vm-1 when unprotect returns")
        status = demo("status", env=env)
        expect("11 of 11 protected VMs running" in status.stdout and
               "not protected (the cluster does not restart them): vm-1" in status.stdout,
               "status shows vm-1 unprotected by its name")
        expect(client("protect", metadata, "vm-1").returncode == 0, "protect by name succeeds")
        expect("vm-1" in (cluster.protected_names(master) or set()),
               "the master's list holds vm-1 when protect returns")
        # A slave cut off from the others elects itself; status names the master the others follow.
        cut = next(h for h in ("h1", "h2", "h3") if h != master and h != victim)
        expect(demo("fail", cut, "--how", "partition", env=env).returncode == 0, "fail --how partition settles")
        status = demo("status", env=env)
        expect(re.search(r"master %s \(host-\d\), followed by 2 of 3 hosts" % master, status.stdout),
               "status during the partition names the majority's master")
        expect(re.search(r"^  %s .*\((Partitioned|Dead)\)" % cut, status.stdout, re.M),
               "status shows the master's view of the cut-off host")
        expect(demo("heal", cut, env=env).returncode == 0, "heal ends the partition")
        # The master dies: the failure is detected when its successor is elected, well before the
        # successor declares it dead.
        fail = demo("fail", master, env=env)
        expect(fail.returncode == 0, "fail of the master completes")
        elected = re.search(r"^\[ *([\d.]+) s\] master: (h\d)$", fail.stdout, re.M)
        detection = re.search(r"\(detection ([\d.]+) s", fail.stdout)
        dead = re.search(r"^\[ *([\d.]+) s\] h\d sees %s Dead" % master, fail.stdout, re.M)
        expect(elected and detection and float(detection.group(1)) <= float(elected.group(1)) + 0.05,
               "the master's detection is its successor's election")
        expect(not dead or (detection and float(detection.group(1)) < float(dead.group(1))),
               "the master's detection comes before it is declared dead")
        # Another user of the machine reads the agents' password nowhere: not in what the demo, the
        # doubles, the agents and the clients wrote, nor in any process's command line.
        with open(os.path.join(cluster.dir, "password")) as f:
            password = f.read().strip()
        for where, places in secret_places(name, cluster.hosts, password, since).items():
            expect(not places, "nobody reads the password %s (at %s)" % (where, " ".join(places[:5])))
    finally:
        down = demo("down", env=env)
        expect(down.returncode == 0, "down succeeds")
        listed = subprocess.run([sys.executable, HARNESS, "list"], text=True, stdout=subprocess.PIPE).stdout
        expect(not re.search(r"^%s " % name, listed, re.M), "down removes the harness cluster")
        expect(not os.path.exists(os.path.join("/run/ravik-demo", name)), "down removes the demo's state")
        again = demo("down", env=env)
        expect(again.returncode == 1 and "no demo cluster %s is up: nothing to remove" % name in again.stdout,
               "down with nothing up says so and fails")
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
