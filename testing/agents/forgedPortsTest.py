#!/usr/bin/env python3
"""Real agents under cluster ports named in a member's name: a member keeps asking a host at the port
where its agent answered, whatever other ports datagrams name, and still finds the port the host
moved to.

h1 (goodness 1000), h2 (100) and h3 (1) are members; h4 is no member (the host list names h1 to
h3) and forges, as root, election datagrams whole, with the named member's address and election
port as their source: host-list versions (the kind that names the sender's cluster port and asks
for nothing) unless said otherwise. A form of forging names N ports a second in a member's name: a
fixed set of N ports from 20000 on, each named once a second for as long as it lasts ("100"); or a
random port in every datagram at N a second ("random3000"); claims (AmMasters) of a fresh port
each name the ports from 21000 on in turn, N a second, so that none comes back within minutes at
300 a second (15 s at 3,000), and nothing listens on any of them. Forged ports are never a
member's own. Every second each running member is asked which host it follows (its cluster state
and, as a slave, its master); one master is one member Master and every other one a Slave of it.

  S1  the master's agent killed and its host silenced, no port changed, RAVIK_FORGED_LEAD seconds
      into forging in the next master's name (the better of the others) to the last one: one master
      within 5 s of the time the same failover took without forging, and at every poll after, through
      RAVIK_FORGED_WATCH seconds more of forging and 10 s after it ended. The killed master is
      started again (a slave of the new one), so that the failovers alternate between h1 and h2.
  S2  the master's agent restarted at another ravik.tcpPort (8183, 8184, ... in turn), that long
      into forging in its name to the other two: one master within 10 s of the time the same move
      took without forging, and at every poll after, as in S1.
  S3  a slave's agent (h3's) restarted beside a master on another port, that long (10 s at most)
      into forging in the master's name to that slave: a slave within 5 s of its election's start
      ("Uninitialized => Startup"), never master of itself (in its log and at every poll), and the
      master followed by the other slave at every poll (by all, once the restarted one answered as
      a slave). Its time without forging is shown beside.
  S4  as S3, under N claims a second in the other slave's name, each of a fresh closed port, to the
      restarted slave: a slave sends no claims, so its real port is never named beside them, and
      they must not keep the master's port from being tried. Asserted as in S3.
  S5  as S2, the forged ports held on the master's host by listeners of an unprivileged user
      (nobody), started before the forging, that take connections into their backlog and never
      accept, read or write: asserted as in S2, against S2's time without forging.
  S6  the master partitioned from the others (the harness's bridge, the isolation address, still
      in reach), so that it stays master of its island while the others elect one of their own; a
      newer cluster configuration set at it alone; its agent stopped, given the next port, the
      partition healed and its agent started: every member at that configuration's version within
      30 s of the start. The form "plain" forges nothing; "N" forges N ports in its name to the
      others from the heal on.
  ALL as S3, to every member at once, in h1's, h2's and h3's names: claims of a fresh closed port
      each, N a second in each name, and host-list versions naming 100 ports once a second each
      that nobody's silent listeners (as in S5) hold on every member's host; asserted as S3, the
      polls going on for RAVIK_FORGED_WATCH seconds more. It shows what forging in every name
      costs each member: each must stay within what the stranger attack test allows the
      election's attacks (CPU under 20 % of a core, its log under 100 KB a minute at info and
      above, fewer than a quarter of its privileged ports in TIME_WAIT), the restarted one's
      start counted in.
  S7  nobody's listeners on 1,000 ports (20000 on) of the last slave's host that answer each
      connection and leave its close to the member: with junk bytes (the form "junk"), or with a
      server's half of a TLS handshake under a self-signed certificate ("tls"). Claims in that
      slave's name naming each of those ports once a second go to the others, and host-list
      versions naming 100 of them once a second in both slaves' names to every member, for
      RAVIK_FORGED_SPAN seconds: every member keeps fewer than 8 privileged ports in TIME_WAIT at
      every look (one a poll; those already in it at the start, which an earlier restart left, not
      counted), never says its cluster connections leave from unprivileged ports, logs under 100
      KB at info and above in every minute, and the master is the one master at every poll.
  S8  as S4, every member's agent at a datagram period (ravik.electionMsgFrequency) of 3 s: the
      restarted slave a slave within 10 s of its election's start, beside S8 without forging at
      that period. It runs last in each run; the next run starts the agents at the default again.
  S9  as S1, under claims of a fresh closed port each in every member's name to every member, N a
      second in each name (a forger per name): one master within 10 s of the time S1's failover
      took without forging, and at every poll after, and each member left logs under 100 KB at
      info and above in every minute.
  S10 as S4, the members at different datagram periods: the master and the other slave at
      ravik.electionMsgFrequency 5000000 (5 s), the restarted slave at the default (1 s), so that
      the master claims once in five of the restarted slave's periods: the restarted slave a slave
      within 16 s of its election's start (three of the master's periods and a second) and never
      master, beside S10 without forging, asserted alike. It runs after S8; the next run starts the
      agents at the default again.
  S11 every member's agent restarted with ravik.electionMsgFrequency (microseconds) at the form's value,
      3 as a reader meaning seconds would write it: no forging; each member sends fewer than
      MISREAD_BOUND election datagrams a second (counted in its host, from before its start through
      its election, and again over MISREAD_SPAN seconds once one master is elected), says once at
      warning the value it read and the one it used, and one master is elected. The agents start at
      the default again after it. RAVIK_FORGED_S11: its values, comma-separated (empty: not run); by
      default 3.

Each scenario but S6 and S7 first runs once without forging, as the reference of its forged runs
(S2's is S5's, S3's is S4's and ALL's, S1's is S9's). What a forged run cost each member forged at
is shown: the connections it tried a second to the named hosts (SYNs counted in its host), its CPU
(a restarted agent's start included), what it logged at info and above a minute on average and in
its busiest minute (over a run shorter than a minute, at the run's rate), and the most of its
privileged ports in TIME_WAIT at a look. What a member logs at info and above counts the lines of
the test's own polls too (about 45-60 KB a minute).

RAVIK_FORGED_S1 to RAVIK_FORGED_S10 and RAVIK_FORGED_ALL: the forms each scenario runs,
comma-separated (empty: the scenario is not run); by default 100, 30, 100, 300, 100, plain,
"junk,tls", 300, 300, 300 and none (about ten minutes on the release build). RAVIK_FORGED_RUNS (1): how
often each is run (and its reference), RAVIK_FORGED_LEAD (20 s), RAVIK_FORGED_WATCH (20 s) and
RAVIK_FORGED_SPAN (20 s) as above. The full form, by hand (about a hundred minutes on the release
build; runs of a few forms each may go side by side, each on a cluster of its own):
RAVIK_FORGED_S2=10,30,100,random3000 RAVIK_FORGED_S3=30,100 RAVIK_FORGED_S4=100,300,3000
RAVIK_FORGED_S5=100,300 RAVIK_FORGED_S6=plain,100 RAVIK_FORGED_S7=junk,tls RAVIK_FORGED_S8=300
RAVIK_FORGED_S9=300,3000 RAVIK_FORGED_S10=30,300,3000 RAVIK_FORGED_ALL=300 RAVIK_FORGED_RUNS=2 RAVIK_FORGED_LEAD=65
RAVIK_FORGED_WATCH=60 RAVIK_FORGED_SPAN=120.
"""

import collections
import os
import re
import signal
import sys
import threading
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agentCluster  # noqa: E402
from agentCluster import AgentError, wait_for  # noqa: E402
from strangerAttackTest import (AGENT_LINE, BELOW_INFO, CPU_BOUND, LOG_PER_MINUTE, NOBODY, PEER,  # noqa: E402
                                PRIVILEGED_PORTS, STAMP, Restart, alive, attack_stats_dir, cpu_seconds, host_log,
                                line_time, logged_at_info, privileged_time_wait, privileged_time_waits, read_stats,
                                self_signed,
                                stamp_seconds)


def forms(name, default):
    return [f for f in os.environ.get(name, default).split(",") if f]


S1_FORMS = forms("RAVIK_FORGED_S1", "100")
S2_FORMS = forms("RAVIK_FORGED_S2", "30")
S3_FORMS = forms("RAVIK_FORGED_S3", "100")
S4_FORMS = forms("RAVIK_FORGED_S4", "300")
S5_FORMS = forms("RAVIK_FORGED_S5", "100")
S6_FORMS = forms("RAVIK_FORGED_S6", "plain")
ALL_FORMS = forms("RAVIK_FORGED_ALL", "")
S7_FORMS = forms("RAVIK_FORGED_S7", "junk,tls")
S8_FORMS = forms("RAVIK_FORGED_S8", "300")
S9_FORMS = forms("RAVIK_FORGED_S9", "300")
S11_FORMS = forms("RAVIK_FORGED_S11", "3")
S10_FORMS = forms("RAVIK_FORGED_S10", "300")
RUNS = int(os.environ.get("RAVIK_FORGED_RUNS", "1"))
LEAD = float(os.environ.get("RAVIK_FORGED_LEAD", "20"))
WATCH = float(os.environ.get("RAVIK_FORGED_WATCH", "20"))
# How long S7's answering listeners are named.
SPAN = float(os.environ.get("RAVIK_FORGED_SPAN", "20"))
# Polls once the forging has ended: a member that took a forged port must not keep it.
AFTER = 10.0
# How much longer than without forging a failover, a move and a restart may take.
FAILOVER_MARGIN = 5.0
MOVE_MARGIN = 10.0
REJOIN = 5.0
# S8's datagram period (ravik.electionMsgFrequency, microseconds) and how long its restarted slave
# may take to follow: three periods and a second.
SLOW_PERIOD = 3000000
SLOW_REJOIN = 10.0
# S11: the most election datagrams a second a member may send at a period below the floor (the
# floor, 0.1 s, to two others is 20), and how long they are counted once a master is elected.
MISREAD_BOUND = 50
MISREAD_SPAN = 10.0
# S10's period of the master and the other slave, and how long its restarted slave (at the default)
# may take to follow: three of the master's periods and a second.
MIXED_PERIOD = 5000000
MIXED_REJOIN = 16.0
# S7's listeners, and the most privileged ports a member may keep in TIME_WAIT at a look: a try
# that a listener answered ends with a reset however its handshake failed, so only the few
# connections that worked and were closed in order can leave one.
ANSWERING = 1000
TIME_WAIT_BOUND = 8
UNPRIVILEGED = b"Cluster connections leave from unprivileged ports"
# How long after its start a former master's newer configuration may take to reach every member.
SPREAD = 30.0
# Past this a run without one master is taken as never reaching one.
LONGEST = 120.0
MEMBERS = ["h1", "h2", "h3"]
FORGER = "h4"
GOODNESS = {"h1": 1000, "h2": 100, "h3": 1}
ELECTION_PORT = 8182
FIRST_FORGED = 20000
# Claims that name a fresh port each take these in turn: above the fixed ports of forms up to 1,000 (and
# the listeners hold), and nothing a member's host listens at on its address.
FRESH_PORTS = "21000-65535"
# The ports that nobody's listeners hold on every member's host in the all-members form.
HELD = 100
AM_MASTER = "2"
HOST_LIST_VERSION = "3"
KIND_NAMES = {AM_MASTER: "AmMasters", HOST_LIST_VERSION: "host-list versions"}
# The cluster configuration S6 changes: its one isolation address the harness's bridge, which a
# partition leaves in reach, so that a partitioned master stays master of its island.
ISOLATION_OPTIONS = {"tesk.isolationAddress0": "10.213.0.254", "tesk.useDefaultIsolationAddress": "false"}
POLL = 1.0


def names(hosts):
    said = ["%s's" % h for h in hosts]
    return said[0] if len(said) == 1 else "%s and %s" % (", ".join(said[:-1]), said[-1])


class Forging:
    """h4 naming ports in the named members' names to the targets, from each named member's address
    and election port; a form is "N" (N fixed ports, each once a second; with fresh, a port of
    FRESH_PORTS in turn in each datagram, N a second) or "randomN"."""

    def __init__(self, c, form, named, targets, kind=HOST_LIST_VERSION, fresh=False):
        self.named = [named] if isinstance(named, str) else list(named)
        self.form, self.targets, self.kind, self.fresh = form, targets, kind, fresh
        rate = int(form[len("random"):] if form.startswith("random") else form)
        ports = "random" if form.startswith("random") else FRESH_PORTS if fresh else \
            "%d-%d" % (FIRST_FORGED, FIRST_FORGED + rate - 1)
        self.stats = os.path.join(attack_stats_dir(c), "forged-%s-%d-%s.json" % (form, time.time(), kind))
        argv = ["election", "--spoof", "--kinds", kind, "--ports", ports, "--every", "%.9f" % (1.0 / rate)]
        for h in self.named:
            argv += ["--name", "%s=%s" % (c.host_id(h), c.address(h))]
        for t in targets:
            argv += ["--target", "%s:%d" % (c.address(t), ELECTION_PORT)]
        out = c.harness("run", FORGER, sys.executable, PEER, *argv, "--seconds", "3600", "--stats", self.stats)
        self.pid = int(out.stdout.split()[-1])
        self.began = time.time()
        self.ended = None

    def what(self):
        rate = self.form[len("random"):] if self.form.startswith("random") else self.form
        ports = "a random port in every datagram" if self.form.startswith("random") else \
            "a fresh closed port in each" if self.fresh else "%s fixed ports" % rate
        return "%s %s a second in %s name%s (%s) to %s" % (
            rate, KIND_NAMES[self.kind], names(self.named), "s each" if len(self.named) > 1 else "", ports,
            " and ".join(self.targets))

    def stop(self):
        if self.ended is None:
            self.ended = time.time()
            os.kill(self.pid, signal.SIGTERM)
            wait_for(lambda: not alive(self.pid), 30, "the forger's end")

    def sent(self):
        return read_stats(self.stats).get("sent", 0)


ANSWERS = {None: "silent", "junk": "junk-answering", "tls": "half-handshake (self-signed)"}


class Listeners:
    """An unprivileged user's (nobody's) listeners on the host, at count ports from first on: each
    takes connections into its backlog and never accepts, reads or writes; or, with an answer, accepts
    each and answers it with junk bytes ("junk") or half a TLS handshake under a self-signed
    certificate ("tls"), leaving the close to the connecting side."""

    def __init__(self, c, host, first, count, answer=None):
        self.host, self.first, self.count, self.answer = host, first, count, answer
        self.stats = os.path.join(attack_stats_dir(c), "listeners-%s-%d.json" % (host, time.time()))
        argv = ["listen", "--ports", "%d-%d" % (first, first + count - 1)]
        if answer:
            cert, key = self_signed(c, "listener")
            argv += ["--answer", answer, "--cert", cert, "--key", key]
        out = c.harness("run", host, sys.executable, PEER, *argv, "--user", NOBODY, "--seconds", "3600",
                        "--stats", self.stats)
        self.pid = int(out.stdout.split()[-1])
        wait_for(lambda: read_stats(self.stats).get("bound") == count, 30,
                 "%s: nobody listening on ports %d-%d" % (host, first, first + count - 1))

    def what(self):
        return "nobody's %s listeners on %s's ports %d-%d" % (ANSWERS[self.answer], self.host, self.first,
                                                             self.first + self.count - 1)

    def done(self):
        return read_stats(self.stats)

    def stop(self):
        if alive(self.pid):
            os.kill(self.pid, signal.SIGTERM)
        wait_for(lambda: not alive(self.pid), 30, "the listeners' end")


# What a forged run cost a member: its CPU share of a core (None once gone), bytes it logged at info
# and above a minute on average and in its busiest minute, the most privileged ports in TIME_WAIT
# at a look, and how often it said its cluster connections leave from unprivileged ports.
Paid = collections.namedtuple("Paid", "cpu log busiest time_wait unprivileged")


def busiest_minute(path, start, length, elapsed):
    """Bytes of the agent's lines at info and above in the busiest minute of that span of the host's
    log (by their stamps); over a span shorter than a minute, the span's bytes at a minute's rate."""
    with open(path, "rb") as f:
        f.seek(start)
        text = f.read(length)
    lines = []
    for line in text.splitlines(keepends=True):
        m, stamp = AGENT_LINE.match(line), STAMP.match(line)
        if m and stamp and m.group(1) not in BELOW_INFO:
            lines.append((stamp_seconds(stamp.group(1), stamp.group(2)), len(line)))
    window = max(1.0, min(60.0, elapsed))
    most = held = 0
    first = 0
    for t, n in lines:
        held += n
        while lines[first][0] <= t - window:
            held -= lines[first][1]
            first += 1
        most = max(most, held)
    return most * 60.0 / window


class Cost:
    """What forging costs the members it is sent to: their tries of the named hosts' cluster ports
    (SYNs to their addresses, counted in their hosts), CPU (of a restarted agent too, its start
    included), log at info and above, privileged ports in TIME_WAIT (looked at every every-th
    poll; with fresh, only those that were not in TIME_WAIT already when it began: a member's
    restart just before leaves some that no forging made)."""

    def __init__(self, c, members, named, every=5, fresh=False):
        self.c, self.members, self.every = c, members, every
        self.before = {h: privileged_time_waits(c, h) for h in members} if fresh else None
        self.named = [named] if isinstance(named, str) else list(named)
        self.polls = 0
        for h in members:
            addresses = ", ".join(c.address(n) for n in self.named if n != h)
            c.run(h, "nft", "delete table ip r203cost", check=False)
            if addresses:
                c.run(h, "nft", "add table ip r203cost; add chain ip r203cost out { type filter hook output priority "
                      "0; }; add rule ip r203cost out ip daddr { %s } tcp flags & (syn | ack) == syn counter" %
                      addresses)
        self.began = time.time()
        self.logged = {h: os.path.getsize(host_log(c, h)) for h in members}
        self.time_wait = dict.fromkeys(members, 0)
        # Per member: the agent last seen, its CPU then and where its count began; what agents
        # before it used.
        self.seen = {}
        self.banked = dict.fromkeys(members, 0.0)
        self.restarted = set()
        for h in members:
            pid = c.agents.get(h)
            cpu = cpu_seconds(pid) if pid else None
            self.seen[h] = (pid, cpu, cpu)

    def sample(self):
        for h in self.members:
            pid = self.c.agents.get(h)
            cpu = cpu_seconds(pid) if pid else None
            seen, last, base = self.seen[h]
            if pid != seen:
                if last is not None and base is not None:
                    self.banked[h] += last - base
                if pid is not None:
                    self.restarted.add(h)
                self.seen[h] = (pid, cpu, 0.0)
            elif cpu is not None:
                self.seen[h] = (pid, cpu, base)

    def look(self):
        self.sample()
        for h in self.members:
            if self.before is None:
                now = privileged_time_wait(self.c, h)
            else:
                now = len(privileged_time_waits(self.c, h) - self.before[h])
            self.time_wait[h] = max(self.time_wait[h], now)

    def step(self):
        """One poll's share: a look at every every-th poll (the first included), a CPU sample else."""
        self.polls += 1
        if self.polls % self.every == 1 % self.every:
            self.look()
        else:
            self.sample()

    def syns(self, h):
        out = self.c.run(h, "nft", "list table ip r203cost", check=False).stdout
        m = re.search(r"counter packets (\d+)", out)
        return int(m.group(1)) if m else 0

    def report(self):
        """Says what each member paid; {member: Paid}."""
        self.sample()
        elapsed = time.time() - self.began
        figures = {}
        for h in self.members:
            _, last, base = self.seen[h]
            cpu = None if base is None else (self.banked[h] + (last - base if last is not None else 0.0)) / elapsed
            path = host_log(self.c, h)
            size = os.path.getsize(path) - self.logged[h]
            log = logged_at_info(path, self.logged[h], size) / elapsed * 60
            busiest = busiest_minute(path, self.logged[h], size, elapsed)
            with open(path, "rb") as f:
                f.seek(self.logged[h])
                unprivileged = f.read(size).count(UNPRIVILEGED)
            figures[h] = Paid(cpu, log, busiest, self.time_wait[h], unprivileged)
            print("  cost at %s over %.0f s: %.2f connections a second tried to %s, CPU %s, %.1f KB a minute logged at "
                  "info and above (%.1f KB in its busiest minute), at most %d privileged ports in TIME_WAIT%s" %
                  (h, elapsed, self.syns(h) / elapsed, " and ".join(n for n in self.named if n != h) or "-",
                   "-" if cpu is None else "%.1f %%%s" % (cpu * 100, " (its agent's restart included)"
                                                           if h in self.restarted else ""),
                   log / 1000, busiest / 1000, self.time_wait[h],
                   ", said %d times its connections leave from unprivileged ports" % unprivileged
                   if unprivileged else ""), flush=True)
            self.c.run(h, "nft", "delete table ip r203cost", check=False)
        return figures


def expect_log_bound(name, figures, expect):
    """Every member's log under LOG_PER_MINUTE at info and above in each minute of the run."""
    for h, paid in sorted(figures.items()):
        expect(paid.busiest < LOG_PER_MINUTE, "%s: %s's log under %.0f KB at info and above in every minute (%.1f KB "
               "in its busiest, %.1f KB a minute on average)" % (name, h, LOG_PER_MINUTE / 1000, paid.busiest / 1000,
                                                                  paid.log / 1000))


def answers(c, hosts):
    """Each host's agent's cluster information, all asked at once ({} without an answer)."""
    found = {}

    def ask(h):
        found[h] = c.info(h)

    threads = [threading.Thread(target=ask, args=(h,)) for h in hosts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return found


def poll(c, hosts):
    """What each host's agent answers: (cluster state, master's host id), (None, None) without one."""
    found = answers(c, hosts)
    return {h: (found[h].get("clusterState"), found[h].get("masterId")) for h in hosts}


def one_master(c, found):
    """The one master that every other host polled follows; None when there is not one."""
    masters = [h for h, (state, _) in found.items() if state == "Master"]
    if len(masters) != 1:
        return None
    master = masters[0]
    followed = all(state == "Slave" and of == c.host_id(master) for h, (state, of) in found.items() if h != master)
    return master if followed else None


def shown(found):
    return "/".join("%s=%s%s" % (h, s, "(%s)" % m if s == "Slave" else "") for h, (s, m) in found.items())


class Watch:
    """Polls the hosts every second from a change at t0: when one master was first seen, and the polls
    after it that saw another."""

    def __init__(self, c, t0):
        self.c, self.t0 = c, t0
        self.elected = self.master = None
        self.polls = 0
        self.bad = []  # polls after the first one master that saw other than one
        self.before = 0  # polls before it
        self.split = 0  # polls that saw two masters or more
        self.last = ""

    def until_elected(self, hosts, seconds, cost=None):
        while self.elected is None and time.time() - self.t0 < seconds:
            self.step(hosts, cost)
        return self.elected is not None

    def during(self, hosts, seconds, cost=None):
        end = time.time() + seconds
        while time.time() < end:
            self.step(hosts, cost)

    def step(self, hosts, cost):
        at = time.time()
        found = poll(self.c, hosts)
        self.polls += 1
        master = one_master(self.c, found)
        self.split += len([h for h, (state, _) in found.items() if state == "Master"]) > 1
        self.last = shown(found)
        if self.elected is None:
            if master is not None:
                self.elected, self.master = at - self.t0, master
            else:
                self.before += 1
        elif master != self.master:
            self.bad.append("%.0f s: %s" % (at - self.t0, shown(found)))
        if cost is not None:
            cost.step()
        time.sleep(max(0.0, POLL - (time.time() - at)))

    def said(self, change):
        if self.elected is None:
            return "no one master in %.0f s of %s, two masters at %d of %d polls, the last %s" % (
                time.time() - self.t0, change, self.split, self.polls, self.last)
        return "one master (%s) %.1f s after %s, %d of %d polls after it with other than one master%s; two " \
            "masters or more at %d of all %d polls" % (
                self.master, self.elected, change, len(self.bad), self.polls - self.before,
                (": " + "; ".join(self.bad[:6])) if self.bad else "", self.split, self.polls)


def master_now(c):
    found = poll(c, MEMBERS)
    return one_master(c, found)


def settle(c, seconds=120):
    """Every member's agent running, one master followed by the other two; the master."""
    for h in MEMBERS:
        if h not in c.agents:
            c.harness("heal", h)
            c.start_agent(h)
    try:
        return wait_for(lambda: master_now(c), seconds, "one master of every member")
    except AgentError:
        print("  no one master in %.0f s (%s): every agent started anew" % (seconds, shown(poll(c, MEMBERS))),
              flush=True)
    for h in MEMBERS:
        c.stop_agent(h)
    for h in MEMBERS:
        c.start_agent(h)
    return wait_for(lambda: master_now(c), 180, "one master of every member, all started anew")


def port_of(c, h):
    return int(c.settings[h].get("tcpPort", 8182))


def judged(c, name, form, reference, margin, expect, named, forged_at, what, change, hosts, forge=None):
    """change() made RAVIK_FORGED_LEAD seconds into forging (form) in named's name to forged_at, or
    made without forging (form None), and the hosts polled from it on: one master within margin of
    the reference, and at every poll after. forge(form), if given, starts the forgers instead and
    gives them and the Cost, whose members' logs are then held to LOG_PER_MINUTE in every minute.
    The time it took (None: none)."""
    forgers, cost = [], None
    if form:
        forgers, cost = forge(form) if forge else ([Forging(c, form, named, forged_at)], Cost(c, forged_at, named))
        print("%s %s: forging %s, %s %.0f s in" % (name, form, "; ".join(f.what() for f in forgers), what, LEAD),
              flush=True)
        time.sleep(LEAD)
    else:
        print("%s without forging: %s" % (name, what), flush=True)
    watch = Watch(c, time.time())
    changing = threading.Thread(target=change)
    changing.start()
    limit = LONGEST if form is None else max(LONGEST, reference + margin + 30)
    watch.until_elected(hosts, limit, cost)
    changing.join()
    figures = None
    if forgers:
        watch.during(hosts, WATCH, cost)
        for f in forgers:
            f.stop()
        watch.during(hosts, AFTER, cost)
        print("  forgers sent %s datagrams" % " and ".join("%d" % f.sent() for f in forgers), flush=True)
        figures = cost.report()
    else:
        watch.during(hosts, 5)
    said = watch.said(what)
    print("  " + said, flush=True)
    if form is None:
        expect(watch.elected is not None and not watch.bad,
               "%s without forging: one master after %s, and at every poll after (%s)" % (name, what, said))
        return watch.elected
    expect(watch.elected is not None and watch.elected <= reference + margin,
           "%s %s: one master within %.0f s of the %.1f s without forging (%s)" %
           (name, form, margin, reference, "%.1f s" % watch.elected if watch.elected is not None else "none"))
    expect(watch.elected is not None and not watch.bad, "%s %s: one master at every poll after (%s)" %
           (name, form, said))
    if forge is not None:
        expect_log_bound("%s %s" % (name, form), figures, expect)
    return watch.elected


def failover(c, form, reference, expect):
    """S1: the master killed and its host silenced, under forging in the next master's name to the
    last member or without."""
    master = settle(c)
    following, forged_at = sorted((h for h in MEMBERS if h != master), key=lambda h: -GOODNESS[h])

    def kill():
        os.kill(c.agents.pop(master), signal.SIGKILL)
        c.harness("isolate", master)
    return judged(c, "S1", form, reference, FAILOVER_MARGIN, expect, following, [forged_at], "%s killed" % master,
                  kill, [following, forged_at])


def failover_in_every_name(c, form, reference, expect):
    """S9: the master killed and its host silenced, as in S1, under claims of a fresh closed port each
    in every member's name to every member (form a second in each name, one forger per name)."""
    master = settle(c)
    survivors = [h for h in MEMBERS if h != master]

    def forge(form):
        forgers = [Forging(c, form, h, MEMBERS, kind=AM_MASTER, fresh=True) for h in MEMBERS]
        return forgers, Cost(c, survivors, MEMBERS)

    def kill():
        os.kill(c.agents.pop(master), signal.SIGKILL)
        c.harness("isolate", master)
    return judged(c, "S9", form, reference, MOVE_MARGIN, expect, None, None, "%s killed" % master, kill, survivors,
                  forge)


class Ports:
    """The cluster ports a moved master takes in turn."""

    def __init__(self):
        self.next = 8183

    def take(self):
        self.next += 1
        return self.next - 1


def move(c, ports, form, reference, expect):
    """S2: the master's agent restarted at another cluster port, under forging in its name to the
    other two or without."""
    master = settle(c)
    others = [h for h in MEMBERS if h != master]
    port = ports.take()
    return judged(c, "S2", form, reference, MOVE_MARGIN, expect, master, others,
                  "%s moved from port %d to %d" % (master, port_of(c, master), port),
                  lambda: c.move_port(master, port), MEMBERS)


def move_held(c, ports, form, reference, expect):
    """S5: the master's agent restarted at another cluster port under forging in its name to the
    other two, of ports that nobody's silent listeners on its host hold."""
    master = settle(c)
    others = [h for h in MEMBERS if h != master]
    port = ports.take()
    listeners = Listeners(c, master, FIRST_FORGED, int(form))
    print("S5 %s: %s from before the forging" % (form, listeners.what()), flush=True)
    try:
        return judged(c, "S5", form, reference, MOVE_MARGIN, expect, master, others,
                      "%s moved from port %d to %d" % (master, port_of(c, master), port),
                      lambda: c.move_port(master, port), MEMBERS)
    finally:
        listeners.stop()


MASTER_LINE = re.compile(rb"Election State Change \S+ => Master")


class Rejoined:
    """A slave's agent restarted beside its master, and every member polled each second until 5 s
    (and watch seconds more) after the restarted one was a slave, LONGEST at most: when it was a
    slave, whether it was ever master of itself (at a poll or in its log), and the polls at which
    the master was not master of the other slave (of the restarted one too, once it answered as a
    slave). A cost, if given, takes its share of each poll."""

    def __init__(self, c, master, slave, watch=0.0, cost=None):
        self.master, self.slave = master, slave
        other = next(h for h in MEMBERS if h not in (master, slave))
        restart = Restart(c, slave)
        t0 = time.time()
        self.own = []  # polls at which the restarted slave was master
        self.lapses = []  # polls at which the others were not as before (or, once it answered as a slave, not all one)
        self.polls, answered = 0, False
        end = time.time() + LONGEST
        while time.time() < end and (restart.slave is None or time.time() < restart.slave + 5 + watch):
            restart.look()
            at = time.time()
            found = poll(c, MEMBERS)
            self.polls += 1
            if found[slave][0] == "Master":
                self.own.append("%.0f s" % (at - t0))
            answered = answered or found[slave][0] == "Slave"
            polled = found if answered else {h: found[h] for h in (master, other)}
            if one_master(c, polled) != master:
                self.lapses.append("%.0f s: %s" % (at - t0, shown(found)))
            if cost is not None:
                cost.step()
            time.sleep(max(0.0, POLL - (time.time() - at)))
        restart.look()
        with open(host_log(c, slave), "rb") as f:
            f.seek(restart.mark)
            text = f.read()
        self.mastered = [line_time(text, m.start()) for m in MASTER_LINE.finditer(text)]
        self.took = restart.took()
        self.alone = not self.own and not self.mastered
        self.said = "%s, master of itself at %d polls (%s) and %d times in its log%s" % (
            "%s a slave %.2f s after its election began" % (slave, self.took) if self.took is not None else
            "%s not a slave in %.0f s" % (slave, LONGEST), len(self.own), ", ".join(self.own[:5]), len(self.mastered),
            " (from %.1f s into its election)" % (self.mastered[0] - restart.began)
            if self.mastered and restart.began else "")
        self.followed = "%d of %d polls without %s master of the others%s" % (
            len(self.lapses), self.polls, master, (": " + "; ".join(self.lapses[:5])) if self.lapses else "")

    def judge(self, name, bound, expect, reference=None):
        """A slave within bound of its election's start, never master of itself, the master followed at
        every poll."""
        expect(self.took is not None and self.took <= bound, "%s: %s a slave within %.0f s of its election's start "
               "(%s; %s without forging)" % (name, self.slave, bound, "%.2f s" % self.took if self.took is not None
                                             else "not at all", "%.2f s" % reference if reference is not None else "-"))
        expect(self.alone, "%s: %s never master of itself (%s)" % (name, self.slave, self.said))
        other = next(h for h in MEMBERS if h not in (self.master, self.slave))
        expect(not self.lapses, "%s: %s master of %s at every poll, and of %s too once it answered as a slave (%d of "
               "%d polls not)" % (name, self.master, other, self.slave, len(self.lapses), self.polls))


def forged_at_slave(c, form, master, slave):
    """S3's forging: fixed or random ports in the master's name, to the restarted slave."""
    return [Forging(c, form, master, [slave])], [], Cost(c, [slave], master)


def claims_of_other_slave(c, form, master, slave):
    """S4's forging: claims in the other slave's name, each of a fresh closed port, to the restarted
    slave."""
    other = next(h for h in MEMBERS if h not in (master, slave))
    return [Forging(c, form, other, [slave], kind=AM_MASTER, fresh=True)], [], Cost(c, [slave], other)


def in_every_name(c, form, master, slave):
    """The all-members form: to every member, in every member's name, claims of a fresh closed port
    each (form a second in each name) and host-list versions of the HELD ports that nobody's silent
    listeners hold on every member's host (each once a second)."""
    held = [Listeners(c, h, FIRST_FORGED, HELD) for h in MEMBERS]
    forgers = [Forging(c, form, MEMBERS, MEMBERS, kind=AM_MASTER, fresh=True),
               Forging(c, str(HELD), MEMBERS, MEMBERS)]
    return forgers, held, Cost(c, MEMBERS, MEMBERS)


def rejoin(c, ports, name, form, reference, expect, forge=None, watch=0.0, bound=REJOIN):
    """S3, S4 and the all-members form: a slave's agent restarted beside a master on another port,
    under forge's forging (it starts the forgers, the listeners and a Cost) or without; the cluster
    polled until watch seconds past the slave's first 5 s."""
    master = settle(c)
    if port_of(c, master) == 8182:
        c.move_port(master, ports.take())
        master = settle(c)
    slave = "h3" if master != "h3" else "h2"
    forgers, held, cost = forge(c, form, master, slave) if form else ([], [], None)
    if form:
        print("%s %s: %s; forging %s, %s restarted %.0f s in, beside %s at port %d" %
              (name, form, "; ".join(h.what() for h in held) or "no listeners", "; ".join(f.what() for f in forgers),
               slave, min(LEAD, 10), master, port_of(c, master)), flush=True)
        time.sleep(min(LEAD, 10))
    else:
        print("%s without forging: %s restarted beside %s at port %d" % (name, slave, master, port_of(c, master)),
              flush=True)
    rejoined = Rejoined(c, master, slave, watch, cost)
    figures = None
    if form:
        for f in forgers:
            f.stop()
        for h in held:
            h.stop()
        print("  forgers sent %s datagrams" % " and ".join("%d" % f.sent() for f in forgers), flush=True)
        figures = cost.report()
    print("  " + rejoined.said, flush=True)
    print("  " + rejoined.followed, flush=True)
    name = "%s %s" % (name, form or "without forging")
    rejoined.judge(name, bound, expect, reference)
    if figures is not None and forge is in_every_name:
        for h, (cpu, log, _, time_wait, _) in sorted(figures.items()):
            expect(cpu is not None and cpu < CPU_BOUND and log < LOG_PER_MINUTE and time_wait < PRIVILEGED_PORTS / 4,
                   "%s: %s's CPU under %.0f %% of a core, its log under %.0f KB a minute at info and above, fewer than "
                   "a quarter of its %d privileged ports in TIME_WAIT (%s, %.1f KB, %d)" %
                   (name, h, CPU_BOUND * 100, LOG_PER_MINUTE / 1000, PRIVILEGED_PORTS,
                    "gone" if cpu is None else "%.1f %%" % (cpu * 100), log / 1000, time_wait))
    return rejoined.took


def answered(c, form, expect):
    """S7: nobody's listeners answering (form: junk or tls) on ANSWERING ports of the last slave's host,
    named in claims in its name to the others (each port once a second), with host-list versions of
    HELD of them in both slaves' names to every member (each once a second), for SPAN seconds:
    every member's privileged ports newly in TIME_WAIT under TIME_WAIT_BOUND at every look (one a poll),
    never a word of its connections leaving from unprivileged ports, its log under LOG_PER_MINUTE in
    every minute, and one master, the same, at every poll."""
    master = settle(c)
    slaves = sorted((h for h in MEMBERS if h != master), key=lambda h: -GOODNESS[h])
    held_at = slaves[-1]
    listeners = Listeners(c, held_at, FIRST_FORGED, ANSWERING, answer=form)
    forgers = [Forging(c, str(ANSWERING), held_at, [h for h in MEMBERS if h != held_at], kind=AM_MASTER),
               Forging(c, str(HELD), slaves, MEMBERS)]
    cost = Cost(c, MEMBERS, slaves, every=1, fresh=True)
    print("S7 %s: %s; forging %s, for %.0f s beside %s master" % (form, listeners.what(),
                                                                   "; ".join(f.what() for f in forgers), SPAN, master),
          flush=True)
    watch = Watch(c, time.time())
    watch.during(MEMBERS, SPAN, cost)
    for f in forgers:
        f.stop()
    answering = listeners.done()
    listeners.stop()
    print("  forgers sent %s datagrams; the listeners: %s" % (" and ".join("%d" % f.sent() for f in forgers),
                                                             answering), flush=True)
    figures = cost.report()
    said = watch.said("the forging's start")
    print("  " + said, flush=True)
    name = "S7 %s" % form
    expect(answering.get("answered", 0) > 0, "%s: the listeners answered tries (%s)" % (name, answering))
    expect(watch.before == 0 and watch.master == master and not watch.bad,
           "%s: %s master at every poll (%s)" % (name, master, said))
    for h, paid in sorted(figures.items()):
        expect(paid.time_wait < TIME_WAIT_BOUND and not paid.unprivileged,
               "%s: %s kept fewer than %d privileged ports in TIME_WAIT at every look (at most %d) and never said its "
               "cluster connections leave from unprivileged ports (%d times)" %
               (name, h, TIME_WAIT_BOUND, paid.time_wait, paid.unprivileged))
    expect_log_bound(name, figures, expect)


def period(c, micros):
    """Every member's agent restarted at that datagram period (ravik.electionMsgFrequency; None: the
    default; a dict: each member's), unless it runs at it already."""
    chosen = micros if isinstance(micros, dict) else {h: micros for h in MEMBERS}
    if all(c.settings[h].get("electionMsgFrequency") == chosen[h] for h in MEMBERS):
        return
    for h in MEMBERS:
        settings = {k: v for k, v in c.settings[h].items() if k != "electionMsgFrequency"}
        if chosen[h] is not None:
            settings["electionMsgFrequency"] = chosen[h]
        if h in c.agents:
            c.stop_agent(h)
        c.configure(h, settings)
    for h in MEMBERS:
        c.harness("heal", h)
        c.start_agent(h)
    settle(c)


def mixed_periods(c, ports, forms, expect):
    """S10: the slave at the default period (h3, the least good) restarted beside a master and another
    slave at MIXED_PERIOD, without forging and under each form of S4's claims in the other slave's
    name."""
    period(c, {"h1": MIXED_PERIOD, "h2": MIXED_PERIOD, "h3": None})
    # The restarted slave is h3 (rejoin's choice), at the default, whichever of h1 and h2 is master.
    reference = rejoin(c, ports, "S10", None, None, expect, bound=MIXED_REJOIN)
    for form in forms:
        rejoin(c, ports, "S10", form, reference, expect, claims_of_other_slave, bound=MIXED_REJOIN)
    expect(master_now(c) != "h3", "S10: the restarted slave h3 (at the default period) was no master at the end")
def sent_datagrams(c, h):
    out = c.run(h, "nft", "list table ip r216sent", check=False).stdout
    m = re.search(r"counter packets (\d+)", out)
    return int(m.group(1)) if m else 0


def misread_period(c, form, expect):
    """S11: every member's agent restarted at a datagram period of form microseconds, below the
    floor: each member's election datagrams a second (UDP to the election port, counted in its host
    from before the restart and over MISREAD_SPAN once one master is elected) under MISREAD_BOUND,
    the warning of the value used said once in its log, one master elected; the default again after."""
    micros = int(form)
    name = "S11 %s" % form
    marks = {h: os.path.getsize(host_log(c, h)) for h in MEMBERS}
    for h in MEMBERS:
        c.run(h, "nft", "delete table ip r216sent", check=False)
        c.run(h, "nft", "add table ip r216sent; add chain ip r216sent out { type filter hook output priority 0; }; "
              "add rule ip r216sent out udp dport %d counter" % ELECTION_PORT)
    print("%s: every member's agent restarted at ravik.electionMsgFrequency %d" % (name, micros), flush=True)
    began = time.time()
    elected = None
    try:
        period(c, micros)
        elected = master_now(c)
    except AgentError as e:
        print("  no one master: %s" % e, flush=True)
    settled = {h: sent_datagrams(c, h) for h in MEMBERS}
    settled_at = time.time()
    time.sleep(MISREAD_SPAN)
    ended = {h: sent_datagrams(c, h) for h in MEMBERS}
    ended_at = time.time()
    for h in MEMBERS:
        c.run(h, "nft", "delete table ip r216sent", check=False)
    expect(elected is not None, "%s: one master elected (%s)" % (name, elected))
    warning = re.compile(rb"ravik\.electionMsgFrequency is %d, outside (\d+) to (\d+) \(microseconds\) - using (\d+)"
                         % micros)
    for h in MEMBERS:
        whole = ended[h] / (ended_at - began)
        steady = (ended[h] - settled[h]) / (ended_at - settled_at)
        with open(host_log(c, h), "rb") as f:
            f.seek(marks[h])
            said = [line for line in f.read().splitlines() if warning.search(line)]
        print("  %s: %.1f election datagrams a second from its restart, %.1f over %.0f s once elected; said: %s" %
              (h, whole, steady, ended_at - settled_at, said[0].decode(errors="replace") if said else "nothing"),
              flush=True)
        expect(whole < MISREAD_BOUND and steady < MISREAD_BOUND,
               "%s: %s sent fewer than %d election datagrams a second (%.1f from its restart, %.1f once elected)" %
               (name, h, MISREAD_BOUND, whole, steady))
        level = AGENT_LINE.match(said[0]) if said else None
        expect(len(said) == 1 and level is not None and level.group(1) == b"warning",
               "%s: %s said once at warning the period it used instead of %d (%d lines)" % (name, h, micros, len(said)))
    period(c, None)


def versions(c):
    """Each member's cluster configuration version (None without an answer)."""
    found = answers(c, MEMBERS)
    return {h: int(found[h]["configVersion"]) if "configVersion" in found[h] else None for h in MEMBERS}


def spread(c, ports, form, expect):
    """S6: a master partitioned away takes a newer configuration alone; its agent stopped, given
    another port, the partition healed and its agent started (with forging in its name to the
    others from the heal on, or without): every member at that configuration within SPREAD of its
    start."""
    master = settle(c)
    others = [h for h in MEMBERS if h != master]
    known = versions(c)
    older = max(v or 0 for v in known.values()) + 1
    c.mgmt(master, "set-cluster-config", c.cluster_config(older, ISOLATION_OPTIONS))
    wait_for(lambda: set(versions(c).values()) == {older}, 60, "every member at configuration version %d" % older)
    c.harness("partition", master)

    def apart():
        found = poll(c, MEMBERS)
        return found[master][0] == "Master" and one_master(c, {h: found[h] for h in others})
    wait_for(apart, 180, "%s master of its island, and one master of the others" % master)
    newer = older + 1
    c.mgmt(master, "set-cluster-config", c.cluster_config(newer, ISOLATION_OPTIONS))
    wait_for(lambda: versions(c)[master] == newer, 60, "%s at configuration version %d" % (master, newer))
    island = versions(c)
    expect(all(island[h] == older for h in others), "S6 %s: the others kept version %d while %s took %d alone (%s)" %
           (form, older, master, newer, island))
    port = ports.take()
    c.stop_agent(master)
    c.configure(master, dict(c.settings[master], tcpPort=port))
    forging = Forging(c, form, master, others) if form != "plain" else None
    marks = {h: os.path.getsize(host_log(c, h)) for h in others}
    c.harness("heal")
    print("S6 %s: %s partitioned away took configuration version %d alone (the others at %d), restarted at port %d "
          "after the heal%s" % (form, master, newer, older, port, ", forging " + forging.what() if forging else ""),
          flush=True)
    started = time.time()
    c.start_agent(master)
    everywhere, seen = None, {}
    while time.time() < started + SPREAD + 30:
        at = time.time()
        seen = versions(c)
        if all(v == newer for v in seen.values()):
            everywhere = at - started
            break
        time.sleep(max(0.0, POLL - (time.time() - at)))
    found = poll(c, MEMBERS)
    if forging:
        forging.stop()
        print("  forger sent %d datagrams" % forging.sent(), flush=True)
    fetches = {}
    for h in others:
        with open(host_log(c, h), "rb") as f:
            f.seek(marks[h])
            fetches[h] = len(re.findall(rb"Fetching version\[\d\] %d from %s," % (newer, c.host_id(master).encode()),
                                        f.read()))
    said = "%s after %s's start, the cluster %s, fetches of version %d from %s logged: %s" % (
        "every member at version %d %.1f s" % (newer, everywhere) if everywhere is not None else
        "not every member at version %d %.0f s (%s)" % (newer, time.time() - started, seen), master, shown(found),
        newer, master, ", ".join("%s %d" % kv for kv in sorted(fetches.items())))
    print("  " + said, flush=True)
    expect(everywhere is not None and everywhere <= SPREAD, "S6 %s: every member at %s's configuration version %d "
           "within %.0f s of its start (%s)" % (form, master, newer, SPREAD, said))
    return everywhere


def install_members(c):
    """Each member's agent at its goodness, on ds1, told the host list of the members."""
    c.add_datastore("ds1", MEMBERS)
    for h in MEMBERS:
        c.install(h, {"nodeGoodness": GOODNESS[h]})
    listed = c.host_list(members=MEMBERS)
    for h in MEMBERS:
        c.mgmt(h, "set-host-list", listed, c.host_id(h))


def test(make, expect):
    c = make(4, "r203")
    install_members(c)
    ports = Ports()
    for run in range(RUNS):
        period(c, None)
        if S1_FORMS or S9_FORMS:
            reference = failover(c, None, None, expect)
            for form in S1_FORMS:
                if reference is not None:
                    failover(c, form, reference, expect)
            for form in S9_FORMS:
                if reference is not None:
                    failover_in_every_name(c, form, reference, expect)
        if S2_FORMS or S5_FORMS:
            reference = move(c, ports, None, None, expect)
            for form in S2_FORMS:
                if reference is not None:
                    move(c, ports, form, reference, expect)
            for form in S5_FORMS:
                if reference is not None:
                    move_held(c, ports, form, reference, expect)
        if S3_FORMS or S4_FORMS or ALL_FORMS:
            reference = rejoin(c, ports, "S3" if S3_FORMS else "S4" if S4_FORMS else "ALL", None, None, expect)
            for name, chosen, forge in (("S3", S3_FORMS, forged_at_slave), ("S4", S4_FORMS, claims_of_other_slave),
                                        ("ALL", ALL_FORMS, in_every_name)):
                for form in chosen:
                    rejoin(c, ports, name, form, reference, expect, forge, WATCH if forge is in_every_name else 0.0)
        for form in S7_FORMS:
            answered(c, form, expect)
        for form in S6_FORMS:
            spread(c, ports, form, expect)
        if S8_FORMS:
            period(c, SLOW_PERIOD)
            reference = rejoin(c, ports, "S8", None, None, expect, bound=SLOW_REJOIN)
            for form in S8_FORMS:
                rejoin(c, ports, "S8", form, reference, expect, claims_of_other_slave, bound=SLOW_REJOIN)
        if S10_FORMS:
            mixed_periods(c, ports, S10_FORMS, expect)
        for form in S11_FORMS:
            misread_period(c, form, expect)


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
