#!/usr/bin/env python3
"""What bringing a cluster down may touch: only the processes of the cluster's own namespaces; a
dead machine's network, which stays silent through a heal; a heal of one host, which leaves the
others' faults; a `run --wait` whose host is stopped under it, or which is interrupted, which
ends what it started; and a host's log and the run directory, which no other user reads.

Needs root (the hosts are namespaces); without it the test skips (exit 77)."""

import importlib.machinery
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load_tool():
    loader = importlib.machinery.SourceFileLoader("harness_cluster", os.path.join(HERE, "cluster"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class DownTest(unittest.TestCase):
    def setUp(self):
        self.tool = load_tool()
        self.name = "t_down_%d" % os.getpid()
        self.others = []

    def tearDown(self):
        for p in self.others:
            if p.poll() is None:
                p.kill()
            p.wait()
        if self.tool.Cluster(self.name).exists():
            self.tool.main(["--cluster", self.name, "down"])

    def test_a_namespace_made_while_the_cluster_goes_down_keeps_its_processes(self):
        # The kernel gives a freed namespace's number to the next namespace made. After the down has
        # unmounted a host's mount namespace file, processes of other programs make new mount
        # namespaces, until one of them has the number the host's had (or twenty have tried): none
        # of them may be killed by the rest of the down.
        tool = self.tool
        with open(os.devnull, "w") as quiet:
            saved = os.dup(1)
            os.dup2(quiet.fileno(), 1)
            try:
                self.assertEqual(tool.main(["--cluster", self.name, "up", "2"]), 0)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
        cluster = tool.Cluster(self.name)
        mount_files = {cluster.mntns_path(h) for h in cluster.hosts()}
        reused = []
        real_umount = tool.sys_umount

        def umount_and_make_namespaces(target):
            old = tool.ns_id(target) if target in mount_files else None
            real_umount(target)
            if old is None:
                return
            for _ in range(20):
                p = subprocess.Popen(["unshare", "--mount", "sleep", "600"])
                self.others.append(p)
                while True:
                    try:
                        made = tool.ns_id("/proc/%d/ns/mnt" % p.pid)
                    except OSError:
                        made = None
                    # Until unshare has run, the child is still in this process's namespace.
                    if made != tool.ns_id("/proc/self/ns/mnt") or p.poll() is not None:
                        break
                if made == old:
                    reused.append(p.pid)
                    break

        tool.sys_umount = umount_and_make_namespaces
        try:
            tool.main(["--cluster", self.name, "down"])
        finally:
            tool.sys_umount = real_umount
        killed = [p.pid for p in self.others if p.poll() is not None]
        self.assertEqual(killed, [], "reused namespace numbers: %s" % reused)


# From inside a host: whether the address answers at all. A live host's kernel refuses a connection
# to a closed port at once; a silent one lets it time out.
PROBE = """
import socket, sys
s = socket.socket()
s.settimeout(2)
try:
    s.connect((sys.argv[1], 9))
except ConnectionRefusedError:
    sys.exit(0)
except OSError:
    sys.exit(1)
sys.exit(0)
"""


class SilenceTest(unittest.TestCase):
    """A killed and isolated host is a dead machine: its network stays silent until it is started
    again. A host whose processes were only killed still answers from its kernel."""

    def setUp(self):
        self.tool = load_tool()
        self.name = "t_quiet_%d" % os.getpid()
        self.harness("up", "3")

    def tearDown(self):
        if self.tool.Cluster(self.name).exists():
            self.harness("down")

    def harness(self, *args):
        with open(os.devnull, "w") as quiet:
            saved = os.dup(1)
            os.dup2(quiet.fileno(), 1)
            try:
                return self.tool.main(["--cluster", self.name] + list(args))
            finally:
                os.dup2(saved, 1)
                os.close(saved)

    def answers(self, host, seen_from="h3"):
        return self.harness("run", "--wait", seen_from, sys.executable, "-c", PROBE, self.tool.address_of(host)) == 0

    def test_a_killed_host_stays_silent_across_heal_until_it_is_started(self):
        for h in ("h1", "h2"):
            self.assertEqual(self.harness("run", h, "sleep", "600"), 0)
        self.assertTrue(self.answers("h1"))
        self.assertEqual(self.harness("kill", "h1", "-KILL"), 0)
        self.assertTrue(self.answers("h1"), "the kernel of a host whose processes died answers")
        self.assertEqual(self.harness("isolate", "h1"), 0)
        self.assertFalse(self.answers("h1"))
        # A stopped host and a partition come back with a heal; the killed host does not.
        self.assertEqual(self.harness("kill", "h2", "-STOP"), 0)
        self.assertEqual(self.harness("isolate", "h2"), 0)
        self.assertEqual(self.harness("partition", "h3"), 0)
        self.assertEqual(self.harness("heal"), 0)
        self.assertTrue(self.answers("h2"))
        self.assertFalse(self.answers("h1"), "a heal does not wake a killed host")
        self.assertEqual(self.harness("kill", "h2", "-CONT"), 0)
        self.assertEqual(self.harness("heal"), 0)
        self.assertFalse(self.answers("h1"))
        # Started again, it answers, and the next heal keeps it so.
        self.assertEqual(self.harness("run", "h1", "sleep", "600"), 0)
        self.assertTrue(self.answers("h1"))
        self.assertEqual(self.harness("heal"), 0)
        self.assertTrue(self.answers("h1"))

    def test_a_heal_of_one_host_leaves_the_others_faults(self):
        # h2 and h3 are each partitioned from the rest; h2's heal ends its own partition alone.
        self.assertEqual(self.harness("partition", "h2"), 0)
        self.assertEqual(self.harness("partition", "h3"), 0)
        self.assertFalse(self.answers("h2", seen_from="h1"))
        self.assertEqual(self.harness("heal", "h2"), 0)
        self.assertTrue(self.answers("h2", seen_from="h1"))
        self.assertFalse(self.answers("h3", seen_from="h1"), "the other partition stays")
        self.assertFalse(self.answers("h3", seen_from="h2"), "the other partition keeps its cut from the healed host")
        # An isolation of another host stays too, and the host's own ends.
        self.assertEqual(self.harness("isolate", "h1"), 0)
        self.assertEqual(self.harness("isolate", "h2"), 0)
        self.assertEqual(self.harness("heal", "h2"), 0)
        self.assertFalse(self.answers("h1", seen_from="h2"))
        self.assertFalse(self.answers("h3", seen_from="h2"))
        self.assertEqual(self.harness("heal", "h3"), 0)
        self.assertTrue(self.answers("h3", seen_from="h2"))
        self.assertFalse(self.answers("h1", seen_from="h3"))
        self.assertEqual(self.harness("heal"), 0)
        self.assertTrue(self.answers("h1", seen_from="h3"))


# Run as nobody: each path given, and what it reads of it ("" when it may not).
AS_NOBODY = """
import os, sys
for path in sys.argv[1:]:
    try:
        if os.path.isdir(path):
            said = " ".join(sorted(os.listdir(path)))
        else:
            with open(path, "rb") as f:
                said = f.read().decode(errors="replace")
    except OSError:
        said = ""
    print("%s:%s" % (path, said.replace(chr(10), " ")))
"""


class PrivacyTest(unittest.TestCase):
    """What a host prints may hold a secret (the host-management double is given the agents'
    password), and a host's private paths hold its private key: no other user reads the host's
    log, the run directory or anything under it, from outside the hosts or from inside one; root
    still reads the log through the harness."""

    def setUp(self):
        self.tool = load_tool()
        self.name = "t_private_%d" % os.getpid()
        self.harness("up", "1")

    def tearDown(self):
        self.harness("down")

    def harness(self, *args):
        # Called with a umask that lets everyone read what it makes.
        return subprocess.run([sys.executable, os.path.join(HERE, "cluster"), "--cluster", self.name] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=lambda: os.umask(0))

    def test_no_other_user_reads_a_hosts_log_or_the_run_directory(self):
        cluster = self.tool.Cluster(self.name)
        said = self.harness("run", "h1", "sh", "-c", "echo secret-17; exec sleep 600")
        self.assertEqual(said.returncode, 0, said.stderr)
        deadline = time.monotonic() + 60
        while "secret-17" not in self.harness("logs", "h1").stdout:
            self.assertLess(time.monotonic(), deadline, "the host's output never reached its log")
            time.sleep(0.05)
        paths = [self.tool.ROOT, cluster.dir, cluster.host_dir("h1"), cluster.host_log("h1")]
        nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c",
                  AS_NOBODY] + paths
        for where, argv in [("outside the hosts", nobody), ("inside a host", ["run", "--wait", "h1"] + nobody)]:
            with self.subTest(where):
                if argv[0] == "run":
                    out = self.harness(*argv)
                else:
                    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout.splitlines(), ["%s:" % p for p in paths])
        self.assertEqual(os.stat(self.tool.ROOT).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(cluster.dir).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(cluster.host_log("h1")).st_mode & 0o777, 0o600)


# A child in a process group of its own (timeout makes one) and an orphan, which would go to init.
TREE = ["sh", "-c", "(exec sleep 301 &); timeout 60 sleep 302 & exec sleep 303"]
TREE_COMMANDS = ["sleep 301", "timeout 60 sleep 302", "sleep 302", "sleep 303"]


class WaitTest(unittest.TestCase):
    """A host stopped while `run --wait` runs a command there freezes the command, which would then
    end only at the resume: the wait gives it up at once and ends it with all it started, and the
    host's other processes stay stopped. A wait interrupted (as a caller's time limit does) ends
    what it started too."""

    def setUp(self):
        self.tool = load_tool()
        self.name = "t_wait_%d" % os.getpid()
        with open(os.devnull, "w") as quiet:
            subprocess.run([sys.executable, os.path.join(HERE, "cluster"), "--cluster", self.name, "up", "2"],
                           stdout=quiet, check=True)

    def tearDown(self):
        self.harness("kill", "h2", "-CONT")
        self.harness("down")

    def harness(self, *args):
        return subprocess.run([sys.executable, os.path.join(HERE, "cluster"), "--cluster", self.name] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def processes(self, host):
        """pid -> (command line, state) of every live process of the host."""
        cluster = self.tool.Cluster(self.name)
        found = {}
        with self.tool.held_namespaces([cluster.netns_path(host), cluster.mntns_path(host)]) as ids:
            for pid in self.tool.processes_in(ids):
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        line = f.read().replace(b"\0", b" ").decode().strip()
                    with open("/proc/%d/stat" % pid) as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except (OSError, IndexError):
                    continue
                if state != "Z":
                    found[pid] = (line, state)
        return found

    def commands(self, host):
        return sorted(line for line, _ in self.processes(host).values())

    def test_a_wait_gives_up_a_command_its_host_stopped_and_ends_what_it_started(self):
        other = int(self.harness("run", "h2", "sleep", "600").stdout)
        for case, command, running, how in [
            # Long enough that only a wait that gave it up ends before the resume.
            ("one process", ["sleep", "30"], ["sleep 30"], "stop"),
            ("a tree", TREE, TREE_COMMANDS, "stop"),
            ("a tree, interrupted", TREE, TREE_COMMANDS, "TERM"),
        ]:
            with self.subTest(case):
                # Not a pipe: a frozen command would hold it open past the wait's end.
                said = tempfile.TemporaryFile("w+")
                self.addCleanup(said.close)
                wait = subprocess.Popen([sys.executable, os.path.join(HERE, "cluster"), "--cluster", self.name, "run",
                                         "--wait", "h2"] + command, stdout=subprocess.DEVNULL, stderr=said)
                deadline = time.monotonic() + 60
                while sorted(self.commands("h2")) != sorted(running + ["sleep 600"]):
                    self.assertLess(time.monotonic(), deadline, "the command did not start: %s" % self.commands("h2"))
                    time.sleep(0.05)
                if how == "stop":
                    self.assertEqual(self.harness("kill", "h2", "-STOP").returncode, 0)
                else:
                    wait.send_signal(signal.SIGTERM)
                try:
                    # While the host stays stopped: a wait that ends only at the resume never ends here.
                    wait.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    wait.kill()
                    wait.wait()
                    self.fail("the wait goes on while its host is stopped")
                said.seek(0)
                said = said.read()
                self.assertEqual(wait.returncode, 75 if how == "stop" else 130, said)
                if how == "stop":
                    self.assertIn("h2 was stopped while it ran %s: gave up on it" % command[0], said)
                self.assertEqual(self.commands("h2"), ["sleep 600"], "what the command started is gone")
                self.assertEqual(self.processes("h2")[other][1], "T" if how == "stop" else "S",
                                 "the host's other process stays as the stop left it")
                self.assertEqual(self.harness("kill", "h2", "-CONT").returncode, 0)


if __name__ == "__main__":
    if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"]).returncode != 0:
        print("skipped: needs root and mount namespaces")
        sys.exit(77)
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
