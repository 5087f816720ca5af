#!/usr/bin/env python3
"""Real agents beside a stranger that shows a certificate of its own at the members' cluster ports:
a member closes such a connection from an ordinary port and holds nothing against the address it
came from, so the stranger cannot make it deaf to that host.

h1 (goodness 1000), h2 (100) and h3 (1) are members. The stranger is an unprivileged process
(nobody, through setpriv) of a member's host that makes one whole TLS handshake a second to each of
its targets' cluster ports, with a self-signed client certificate that no host list names, from
whatever ordinary port the kernel gives its connections.

  R  the stranger on the master's host, to both slaves, while the last slave's agent is restarted
     twice: that slave a slave within 5 s of each of its elections' start ("Uninitialized =>
     Startup"), never master of itself (in its log and at every poll).
  F  the stranger on the next master's host (the better of the slaves), to the last member, and the
     master's agent killed and its host silenced RAVIK_STRANGER_LEAD seconds (10) in: one master
     within 5 s of the time the same failover took without the stranger, and at every poll after
     for 20 s more. The killed master is started again for the next run.

RAVIK_STRANGER_RUNS (1): how often each scenario is run; the acceptance runs each twice, by hand:
RAVIK_STRANGER_RUNS=2 (about five minutes on the release build).

  strangerCertificateTest.py stranger --target ADDR:PORT... --cert FILE --key FILE --stats FILE
      the stranger itself: writes what it did (handshakes made, connections closed by the agent
      after their handshake, refused or failed) to the stats file as JSON, once a second.
"""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agentCluster  # noqa: E402
from agentCluster import wait_for  # noqa: E402
from forgedPortsTest import GOODNESS, MEMBERS, Watch, follow_rejoin, install_members, settle  # noqa: E402
from strangerAttackTest import alive, attack_stats_dir, read_stats  # noqa: E402

RUNS = int(os.environ.get("RAVIK_STRANGER_RUNS", "1"))
LEAD = float(os.environ.get("RAVIK_STRANGER_LEAD", "10"))
WATCH = 20.0
FAILOVER_MARGIN = 5.0
REJOIN = 5.0
RESTARTS = 2
LONGEST = 120.0
CLUSTER_PORT = 8182
NOBODY = "65534"
# What a target says of the stranger's certificates: in full, or summed up with the others.
SAID = re.compile(r"A peer at (\S+) port \d+ showed a certificate that is not in the host list")
SUMMED = re.compile(r"In the last \d+ s, (\d+) more connections at ordinary ports showed certificates that are not "
                    r"in the host list")
DROPPED = "ReadMsg: Received message from bad ip %s("


def stranger(targets, cert, key, stats_path):
    """One whole handshake a second to each target, until ended."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(cert, key)
    counts = dict.fromkeys(("handshakes", "closed", "refused", "failed"), 0)
    ended = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: ended.set())

    def write():
        tmp = stats_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(counts, f)
        os.replace(tmp, stats_path)

    while not ended.is_set():
        began = time.monotonic()
        for target in targets:
            try:
                raw = socket.create_connection(target, timeout=3)
            except OSError:
                counts["refused"] += 1
                continue
            try:
                with context.wrap_socket(raw) as tls:
                    counts["handshakes"] += 1
                    # The agent judges the certificate once the handshake is done, and closes.
                    try:
                        closed = tls.recv(1) == b""
                    except (OSError, ssl.SSLError):
                        closed = True
                    counts["closed"] += closed
            except (OSError, ssl.SSLError):
                counts["failed"] += 1
                raw.close()
        write()
        ended.wait(max(0.0, 1.0 - (time.monotonic() - began)))
    write()


def stranger_main(argv):
    targets, options = [], {}
    it = iter(argv)
    for a in it:
        if a == "--target":
            host, port = next(it).rsplit(":", 1)
            targets.append((host, int(port)))
        elif a in ("--cert", "--key", "--stats"):
            options[a] = next(it)
        else:
            raise SystemExit("unknown argument %r" % a)
    stranger(targets, options["--cert"], options["--key"], options["--stats"])


class Stranger:
    """The stranger, run as nobody on host, at the targets' cluster ports."""

    def __init__(self, c, host, targets):
        self.c, self.host, self.targets = c, host, targets
        directory = os.path.join(attack_stats_dir(c), "stranger")
        os.makedirs(directory, exist_ok=True)
        self.cert, self.key = os.path.join(directory, "stranger.crt"), os.path.join(directory, "stranger.key")
        if not os.path.exists(self.cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=stranger.example", "-keyout", self.key, "-out", self.cert],
                           check=True, capture_output=True)
            for path in (self.cert, self.key):
                os.chmod(path, 0o644)
        self.stats = os.path.join(attack_stats_dir(c), "stranger-%s-%d.json" % (host, time.time() * 1000))
        argv = ["setpriv", "--reuid=" + NOBODY, "--regid=" + NOBODY, "--clear-groups", sys.executable,
                os.path.abspath(__file__), "stranger", "--cert", self.cert, "--key", self.key, "--stats", self.stats]
        for t in targets:
            argv += ["--target", "%s:%d" % (c.address(t), port_of(c, t))]
        self.marks = {t: len(c.logs(t)) for t in targets}
        out = c.harness("run", host, *argv)
        self.pid = int(out.stdout.split()[-1])
        wait_for(lambda: read_stats(self.stats).get("handshakes", 0) >= len(targets), 30,
                 "the stranger's first handshakes")

    def what(self):
        return "nobody on %s handshaking with its own certificate once a second to %s" % (
            self.host, " and ".join(self.targets))

    def stop(self, expect):
        """Ends it: each of its handshakes was closed by the agent, and what the targets said of them."""
        os.kill(self.pid, signal.SIGTERM)
        wait_for(lambda: not alive(self.pid), 30, "the stranger's end")
        done = read_stats(self.stats)
        said = []
        for t in self.targets:
            text = self.c.logs(t)[self.marks[t]:]
            said.append("%s said %d in full and %d summed, and dropped datagrams from %s %d times" % (
                t, len(SAID.findall(text)), sum(int(n) for n in SUMMED.findall(text)), self.host,
                text.count(DROPPED % self.c.address(self.host))))
        print("  stranger: %s; %s" % (done, "; ".join(said)), flush=True)
        expect(done.get("handshakes", 0) > 0 and done.get("closed") == done.get("handshakes"),
               "the stranger's handshakes on %s were each closed by the agent (%s)" % (self.host, done))


def port_of(c, h):
    return int(c.settings[h].get("tcpPort", CLUSTER_PORT))


def rejoins(c, expect):
    """R: the last slave's agent restarted twice, beside the stranger on the master's host."""
    master = settle(c)
    slaves = sorted((h for h in MEMBERS if h != master), key=lambda h: -GOODNESS[h])
    slave = slaves[-1]
    visitor = Stranger(c, master, slaves)
    print("R: %s, %s restarted %d times" % (visitor.what(), slave, RESTARTS), flush=True)
    try:
        for n in range(RESTARTS):
            took, alone, said = follow_rejoin(c, slave)
            print("  restart %d: %s" % (n + 1, said), flush=True)
            expect(took is not None and took <= REJOIN, "R, restart %d: %s a slave within %.0f s of its election's "
                   "start (%s)" % (n + 1, slave, REJOIN, "%.2f s" % took if took is not None else "not at all"))
            expect(alone, "R, restart %d: %s never master of itself (%s)" % (n + 1, slave, said))
    finally:
        visitor.stop(expect)


def failover(c, reference, expect):
    """F: the master killed and its host silenced, beside the stranger on the next master's host that
    handshakes with the last member, or without it (reference None). The time it took (None: none)."""
    master = settle(c)
    following, last = sorted((h for h in MEMBERS if h != master), key=lambda h: -GOODNESS[h])
    visitor = None
    if reference is not None:
        visitor = Stranger(c, following, [last])
        print("F: %s, %s killed %.0f s in" % (visitor.what(), master, LEAD), flush=True)
        time.sleep(LEAD)
    else:
        print("F without the stranger: %s killed" % master, flush=True)
    watch = Watch(c, time.time())
    os.kill(c.agents.pop(master), signal.SIGKILL)
    c.harness("isolate", master)
    hosts = [following, last]
    limit = LONGEST if reference is None else max(LONGEST, reference + FAILOVER_MARGIN + 30)
    watch.until_elected(hosts, limit)
    watch.during(hosts, WATCH)
    if visitor:
        visitor.stop(expect)
    said = watch.said("%s killed" % master)
    print("  " + said, flush=True)
    if reference is None:
        expect(watch.elected is not None and not watch.bad,
               "F without the stranger: one master, and at every poll after (%s)" % said)
        return watch.elected
    expect(watch.elected is not None and watch.elected <= reference + FAILOVER_MARGIN,
           "F: one master within %.0f s of the %.1f s without the stranger (%s)" %
           (FAILOVER_MARGIN, reference, "%.1f s" % watch.elected if watch.elected is not None else "none"))
    expect(watch.elected is not None and not watch.bad, "F: one master at every poll after (%s)" % said)
    return watch.elected


def test(make, expect):
    c = make(3, "sc")
    install_members(c)
    for run in range(RUNS):
        print("run %d of %d" % (run + 1, RUNS), flush=True)
        rejoins(c, expect)
        reference = failover(c, None, expect)
        if reference is not None:
            failover(c, reference, expect)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "stranger":
        stranger_main(sys.argv[2:])
        sys.exit(0)
    sys.exit(agentCluster.main(test))
