#!/usr/bin/env python3
"""Real agents beside a stranger that shows a certificate of its own at the members' cluster ports:
a member closes such a connection from an ordinary port and holds nothing against the address it
came from, so the stranger cannot make it deaf to that host.

h1 (goodness 1000), h2 (100) and h3 (1) are members. The stranger is an unprivileged process
(nobody, through setpriv) of a member's host that makes one whole TLS handshake a second to each of
its targets' cluster ports, with a self-signed client certificate that no host list names, from
whatever ordinary port the kernel gives its connections. Whatever the form, no target drops a
datagram from the stranger's host as from an address marked bad (in full or summed up): its
certificate is held against no address.

  R  the stranger on the master's host, to both slaves, while the last slave's agent is restarted
     twice: that slave a slave within 5 s of each of its elections' start ("Uninitialized =>
     Startup"), never master of itself (in its log and at every poll), and the master followed by
     the other slave at every poll (by both once the restarted one answered as a slave).
  F  the stranger on the next master's host (the better of the slaves), to the last member, and the
     master's agent killed and its host silenced RAVIK_STRANGER_LEAD seconds (10) in: one master
     within 5 s of the time the same failover took without the stranger, and at every poll after
     for 20 s more. The killed master is started again for the next run.
  L  four strangers on the last slave's host, each handshaking with the master's cluster
     port one after another as fast as it can, for RAVIK_STRANGER_FLOOD seconds (20): every
     member's log (at info and above, the agent's default) under 100 KB in every minute, and one
     master, the same, at every poll.

RAVIK_STRANGER_FORMS (R,F,L): the scenarios run. RAVIK_STRANGER_RUNS (1): how often each is run;
the acceptance runs each twice, by hand: RAVIK_STRANGER_RUNS=2 RAVIK_STRANGER_FLOOD=90 (about seven
minutes on the release build).

  strangerCertificateTest.py stranger --target ADDR:PORT... --cert FILE --key FILE --stats FILE [--flood]
      the stranger itself: writes what it did (handshakes made, connections closed by the agent
      after their handshake, refused or failed) to the stats file as JSON, once a second; with
      --flood, its rounds follow each other without a pause.
"""

import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agentCluster  # noqa: E402
from agentCluster import wait_for  # noqa: E402
from forgedPortsTest import (GOODNESS, MEMBERS, Cost, Rejoined, Watch, expect_log_bound,  # noqa: E402
                             install_members, settle)
from strangerAttackTest import alive, attack_stats_dir, read_stats, self_signed  # noqa: E402

FORMS = os.environ.get("RAVIK_STRANGER_FORMS", "R,F,L").split(",")
RUNS = int(os.environ.get("RAVIK_STRANGER_RUNS", "1"))
LEAD = float(os.environ.get("RAVIK_STRANGER_LEAD", "10"))
FLOOD = float(os.environ.get("RAVIK_STRANGER_FLOOD", "20"))
FLOOD_PROCESSES = 4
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
# A summary of such drops: how many, and from where ("10.213.0.2 (41), and 3 from 1 other addresses").
DROPPED_SUMMED = re.compile(r"In the last \d+ s, \d+ more election datagrams came from an address marked bad, from "
                            r"(.*)")


def dropped(text, address):
    """The datagrams a target's log says it dropped as from a bad address that may have been the
    address's: each said in full, and each counted in a summary by address or among the others."""
    n = text.count(DROPPED % address)
    for m in DROPPED_SUMMED.finditer(text):
        said = m.group(1)
        mine = re.search(r"(?:^|, )%s \((\d+)\)" % re.escape(address), said)
        others = re.search(r"and (\d+) from \d+ (?:or more )?other addresses", said)
        n += int(mine.group(1)) if mine else 0
        n += int(others.group(1)) if others else 0
    return n


def stranger(targets, cert, key, stats_path, flood=False):
    """One whole handshake a second to each target (one after another without a pause with flood),
    until ended."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(cert, key)
    counts = dict.fromkeys(("handshakes", "closed", "refused", "failed"), 0)
    ended = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: ended.set())
    next_write = 0.0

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
        if not flood or time.monotonic() >= next_write:
            write()
            next_write = time.monotonic() + 1
        if not flood:
            ended.wait(max(0.0, 1.0 - (time.monotonic() - began)))
    write()


def stranger_main(argv):
    targets, options, flood = [], {}, False
    it = iter(argv)
    for a in it:
        if a == "--flood":
            flood = True
        elif a == "--target":
            host, port = next(it).rsplit(":", 1)
            targets.append((host, int(port)))
        elif a in ("--cert", "--key", "--stats"):
            options[a] = next(it)
        else:
            raise SystemExit("unknown argument %r" % a)
    stranger(targets, options["--cert"], options["--key"], options["--stats"], flood)


class Stranger:
    """The stranger, run as nobody on host, at the targets' cluster ports."""

    def __init__(self, c, host, targets, flood=False):
        self.c, self.host, self.targets, self.flood = c, host, targets, flood
        self.cert, self.key = self_signed(c, "stranger")
        self.stats = os.path.join(attack_stats_dir(c), "stranger-%s-%d.json" % (host, time.time() * 1000))
        argv = ["setpriv", "--reuid=" + NOBODY, "--regid=" + NOBODY, "--clear-groups", sys.executable,
                os.path.abspath(__file__), "stranger", "--cert", self.cert, "--key", self.key, "--stats", self.stats]
        argv += ["--flood"] if flood else []
        for t in targets:
            argv += ["--target", "%s:%d" % (c.address(t), port_of(c, t))]
        self.marks = {t: len(c.logs(t)) for t in targets}
        out = c.harness("run", host, *argv)
        self.pid = int(out.stdout.split()[-1])
        wait_for(lambda: read_stats(self.stats).get("handshakes", 0) >= len(targets), 30,
                 "the stranger's first handshakes")

    def what(self):
        return "nobody on %s handshaking with its own certificate %s to %s" % (
            self.host, "as fast as it can" if self.flood else "once a second", " and ".join(self.targets))

    def stop(self, expect):
        """Ends it: each of its handshakes was closed by the agent, and what the targets said of them."""
        os.kill(self.pid, signal.SIGTERM)
        wait_for(lambda: not alive(self.pid), 30, "the stranger's end")
        done = read_stats(self.stats)
        said, drops = [], {}
        for t in self.targets:
            text = self.c.logs(t)[self.marks[t]:]
            drops[t] = dropped(text, self.c.address(self.host))
            said.append("%s said %d in full and %d summed, and dropped datagrams from %s %d times" % (
                t, len(SAID.findall(text)), sum(int(n) for n in SUMMED.findall(text)), self.host, drops[t]))
        print("  stranger: %s; %s" % (done, "; ".join(said)), flush=True)
        expect(done.get("handshakes", 0) > 0 and done.get("closed") == done.get("handshakes"),
               "the stranger's handshakes on %s were each closed by the agent (%s)" % (self.host, done))
        expect(not any(drops.values()), "no datagram from %s dropped as from a bad address (%s)" % (
            self.host, ", ".join("%s %d" % kv for kv in sorted(drops.items()))))
        return done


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
            rejoined = Rejoined(c, master, slave)
            print("  restart %d: %s; %s" % (n + 1, rejoined.said, rejoined.followed), flush=True)
            rejoined.judge("R, restart %d" % (n + 1), REJOIN, expect)
    finally:
        visitor.stop(expect)


def flooded(c, expect):
    """L: strangers on the last slave's host handshaking with the master's cluster port as fast as
    they can."""
    master = settle(c)
    slave = sorted((h for h in MEMBERS if h != master), key=lambda h: -GOODNESS[h])[-1]
    cost = Cost(c, MEMBERS, [], every=5)
    visitors = [Stranger(c, slave, [master], flood=True) for _ in range(FLOOD_PROCESSES)]
    print("L: %d times %s, for %.0f s" % (FLOOD_PROCESSES, visitors[0].what(), FLOOD), flush=True)
    watch = Watch(c, time.time())
    try:
        watch.during(MEMBERS, FLOOD, cost)
    finally:
        made = sum(v.stop(expect).get("handshakes", 0) for v in visitors)
    figures = cost.report()
    said = watch.said("the flood's start")
    print("  %d handshakes, %.0f a second; %s" % (made, made / FLOOD, said), flush=True)
    expect(watch.before == 0 and watch.master == master and not watch.bad, "L: %s master at every poll (%s)" %
           (master, said))
    expect_log_bound("L", figures, expect)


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
        if "R" in FORMS:
            rejoins(c, expect)
        if "F" in FORMS:
            reference = failover(c, None, expect)
            if reference is not None:
                failover(c, reference, expect)
        if "L" in FORMS:
            flooded(c, expect)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "stranger":
        stranger_main(sys.argv[2:])
        sys.exit(0)
    sys.exit(agentCluster.main(test))
