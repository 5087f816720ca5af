#!/usr/bin/env python3
"""Real agents under cluster ports named in a member's name: a member keeps asking a host at the port
where its agent answered, whatever other ports datagrams name, and still finds the port the host
moved to.

h1 (goodness 1000), h2 (100) and h3 (1) are members; h4 is no member (the host list names h1 to
h3) and forges, as root, host-list version datagrams (the kind that names the sender's cluster port
and asks for nothing) whole, with the named member's address and election port as their source.
A form of forging names N ports a second in a member's name: a fixed set of N ports from 20000 on,
each named once a second for as long as it lasts ("100"); or a random port in every datagram at N a
second ("random3000"). Every second each running member is asked which host it follows (its
cluster state and, as a slave, its master); one master is one member Master and every other one a
Slave of it.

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
      ("Uninitialized => Startup"), never master of itself (in its log and at every poll). Its time
      without forging is shown beside.

Each scenario first runs once without forging, as the reference of its forged runs. What a forged
run cost each member forged at is shown: the connections it tried a second to the named host (SYNs
counted in its host), its CPU, what it logged at info and above a minute, and the most of its
privileged ports in TIME_WAIT at a look.

RAVIK_FORGED_S1, RAVIK_FORGED_S2, RAVIK_FORGED_S3: the forms each scenario runs, comma-separated
(empty: the scenario is not run); by default 100, 30 and 100. RAVIK_FORGED_RUNS (1): how often each
is run (and its reference), RAVIK_FORGED_LEAD (20 s) and RAVIK_FORGED_WATCH (20 s) as above. The
issue's form, by hand (about forty minutes on the release build; runs of a few forms each may go
side by side, each on a cluster of its own): RAVIK_FORGED_S2=10,30,100,random3000
RAVIK_FORGED_S3=30,100 RAVIK_FORGED_RUNS=2 RAVIK_FORGED_LEAD=65 RAVIK_FORGED_WATCH=60.
"""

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
from strangerAttackTest import (PEER, Restart, alive, attack_stats_dir, cpu_seconds, host_log,  # noqa: E402
                                line_time, logged_at_info, privileged_time_wait, read_stats)


def forms(name, default):
    return [f for f in os.environ.get(name, default).split(",") if f]


S1_FORMS = forms("RAVIK_FORGED_S1", "100")
S2_FORMS = forms("RAVIK_FORGED_S2", "30")
S3_FORMS = forms("RAVIK_FORGED_S3", "100")
RUNS = int(os.environ.get("RAVIK_FORGED_RUNS", "1"))
LEAD = float(os.environ.get("RAVIK_FORGED_LEAD", "20"))
WATCH = float(os.environ.get("RAVIK_FORGED_WATCH", "20"))
# Polls once the forging has ended: a member that took a forged port must not keep it.
AFTER = 10.0
# How much longer than without forging a failover, a move and a restart may take.
FAILOVER_MARGIN = 5.0
MOVE_MARGIN = 10.0
REJOIN = 5.0
# Past this a run without one master is taken as never reaching one.
LONGEST = 120.0
MEMBERS = ["h1", "h2", "h3"]
FORGER = "h4"
GOODNESS = {"h1": 1000, "h2": 100, "h3": 1}
ELECTION_PORT = 8182
FIRST_FORGED = 20000
HOST_LIST_VERSION = "3"
POLL = 1.0


class Forging:
    """h4 naming ports in the named member's name to the targets, from the named member's address and
    election port; a form is "N" (N fixed ports, each once a second) or "randomN"."""

    def __init__(self, c, form, named, targets):
        self.form, self.named, self.targets = form, named, targets
        rate = int(form[len("random"):] if form.startswith("random") else form)
        ports = "random" if form.startswith("random") else "%d-%d" % (FIRST_FORGED, FIRST_FORGED + rate - 1)
        self.stats = os.path.join(attack_stats_dir(c), "forged-%s-%d.json" % (form, time.time()))
        argv = ["election", "--spoof", "--name", "%s=%s" % (c.host_id(named), c.address(named)),
                "--kinds", HOST_LIST_VERSION, "--ports", ports, "--every", "%.9f" % (1.0 / rate)]
        for t in targets:
            argv += ["--target", "%s:%d" % (c.address(t), ELECTION_PORT)]
        out = c.harness("run", FORGER, sys.executable, PEER, *argv, "--seconds", "3600", "--stats", self.stats)
        self.pid = int(out.stdout.split()[-1])
        self.began = time.time()
        self.ended = None

    def what(self):
        rate = self.form[len("random"):] if self.form.startswith("random") else self.form
        ports = "a random port in every datagram" if self.form.startswith("random") else "%s fixed ports" % rate
        return "%s a second in %s's name (%s) to %s" % (rate, self.named, ports, " and ".join(self.targets))

    def stop(self):
        if self.ended is None:
            self.ended = time.time()
            os.kill(self.pid, signal.SIGTERM)
            wait_for(lambda: not alive(self.pid), 30, "the forger's end")

    def sent(self):
        return read_stats(self.stats).get("sent", 0)


class Cost:
    """What forging costs the members it is sent to: their tries of the named host's cluster port
    (SYNs to its address, counted in their hosts), CPU, log at info and above, privileged ports in
    TIME_WAIT."""

    def __init__(self, c, members, named):
        self.c, self.members, self.named = c, members, named
        for h in members:
            c.run(h, "nft", "delete table ip r203cost", check=False)
            c.run(h, "nft", "add table ip r203cost; add chain ip r203cost out { type filter hook output priority 0; }; "
                  "add rule ip r203cost out ip daddr %s tcp flags & (syn | ack) == syn counter" % c.address(named))
        self.began = time.time()
        self.pids = {h: c.agents.get(h) for h in members}
        self.cpu = {h: cpu_seconds(p) if p else None for h, p in self.pids.items()}
        self.logged = {h: os.path.getsize(host_log(c, h)) for h in members}
        self.time_wait = dict.fromkeys(members, 0)

    def look(self):
        for h in self.members:
            self.time_wait[h] = max(self.time_wait[h], privileged_time_wait(self.c, h))

    def syns(self, h):
        out = self.c.run(h, "nft", "list table ip r203cost", check=False).stdout
        m = re.search(r"counter packets (\d+)", out)
        return int(m.group(1)) if m else 0

    def report(self):
        elapsed = time.time() - self.began
        for h in self.members:
            pid = self.c.agents.get(h)
            cpu = "-" if pid != self.pids[h] or self.cpu[h] is None or cpu_seconds(pid) is None else \
                "%.1f %%" % ((cpu_seconds(pid) - self.cpu[h]) / elapsed * 100)
            size = os.path.getsize(host_log(self.c, h)) - self.logged[h]
            log = logged_at_info(host_log(self.c, h), self.logged[h], size) / elapsed * 60 / 1000
            print("  cost at %s over %.0f s: %.2f connections a second tried to %s, CPU %s, %.1f KB a minute logged at "
                  "info and above, at most %d privileged ports in TIME_WAIT" %
                  (h, elapsed, self.syns(h) / elapsed, self.named, cpu, log, self.time_wait[h]), flush=True)
            self.c.run(h, "nft", "delete table ip r203cost", check=False)


def poll(c, hosts):
    """What each host's agent answers: (cluster state, master's host id), (None, None) without one."""
    found = {}

    def ask(h):
        info = c.info(h)
        found[h] = (info.get("clusterState"), info.get("masterId"))

    threads = [threading.Thread(target=ask, args=(h,)) for h in hosts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {h: found[h] for h in hosts}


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
        if cost is not None and self.polls % 5 == 1:
            cost.look()
        time.sleep(max(0.0, POLL - (time.time() - at)))

    def said(self, change):
        if self.elected is None:
            return "no one master in %.0f s of %s, two masters at %d of %d polls, the last %s" % (
                time.time() - self.t0, change, self.split, self.polls, self.last)
        return "one master (%s) %.1f s after %s, %d of %d polls after it with other than one master%s" % (
            self.master, self.elected, change, len(self.bad), self.polls - self.before,
            (": " + "; ".join(self.bad[:6])) if self.bad else "")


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


def judged(c, name, form, reference, margin, expect, named, forged_at, what, change, hosts):
    """change() made RAVIK_FORGED_LEAD seconds into forging (form) in named's name to forged_at, or
    made without forging (form None), and the hosts polled from it on: one master within margin of
    the reference, and at every poll after. The time it took (None: none)."""
    forging = cost = None
    if form:
        forging = Forging(c, form, named, forged_at)
        cost = Cost(c, forged_at, named)
        print("%s %s: forging %s, %s %.0f s in" % (name, form, forging.what(), what, LEAD), flush=True)
        time.sleep(LEAD)
    else:
        print("%s without forging: %s" % (name, what), flush=True)
    watch = Watch(c, time.time())
    changing = threading.Thread(target=change)
    changing.start()
    limit = LONGEST if form is None else max(LONGEST, reference + margin + 30)
    watch.until_elected(hosts, limit, cost)
    changing.join()
    if forging:
        watch.during(hosts, WATCH, cost)
        forging.stop()
        watch.during(hosts, AFTER, cost)
        print("  forger sent %d datagrams" % forging.sent(), flush=True)
        cost.report()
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


MASTER_LINE = re.compile(rb"Election State Change \S+ => Master")


def follow_rejoin(c, slave, look=None):
    """The slave's agent restarted, and polled every second (look() too) until 5 s after it was a
    slave (LONGEST at most): the time from its election's start to a slave (None: never), whether it
    was never master of itself (in its log and at every poll), and both in words."""
    restart = Restart(c, slave)
    t0 = time.time()
    own = []  # polls at which the restarted slave was master
    while time.time() < t0 + LONGEST and (restart.slave is None or time.time() < restart.slave + 5):
        restart.look()
        at = time.time()
        if poll(c, [slave])[slave][0] == "Master":
            own.append("%.0f s" % (at - t0))
        if look is not None:
            look()
        time.sleep(max(0.0, POLL - (time.time() - at)))
    restart.look()
    with open(host_log(c, slave), "rb") as f:
        f.seek(restart.mark)
        text = f.read()
    mastered = [line_time(text, m.start()) for m in MASTER_LINE.finditer(text)]
    took = restart.took()
    said = "%s, master of itself at %d polls (%s) and %d times in its log%s" % (
        "%s a slave %.2f s after its election began" % (slave, took) if took is not None else
        "%s not a slave in %.0f s" % (slave, LONGEST), len(own), ", ".join(own[:5]), len(mastered),
        " (from %.1f s into its election)" % (mastered[0] - restart.began) if mastered and restart.began else "")
    return took, not own and not mastered, said


def rejoin(c, ports, form, reference, expect):
    """S3: a slave's agent restarted beside a master on another port, under forging or without."""
    master = settle(c)
    if port_of(c, master) == 8182:
        c.move_port(master, ports.take())
        master = settle(c)
    slave = "h3" if master != "h3" else "h2"
    forging = cost = None
    if form:
        forging = Forging(c, form, master, [slave])
        cost = Cost(c, [slave], master)
        print("S3 %s: forging %s, %s restarted %.0f s in, beside %s at port %d" %
              (form, forging.what(), slave, min(LEAD, 10), master, port_of(c, master)), flush=True)
        time.sleep(min(LEAD, 10))
    else:
        print("S3 without forging: %s restarted beside %s at port %d" % (slave, master, port_of(c, master)), flush=True)
    took, alone, said = follow_rejoin(c, slave, cost.look if cost is not None else None)
    if forging:
        forging.stop()
        print("  forger sent %d datagrams" % forging.sent(), flush=True)
        cost.report()
    print("  " + said, flush=True)
    name = "S3 %s" % (form or "without forging")
    expect(took is not None and took <= REJOIN, "%s: %s a slave within %.0f s of its election's start (%s; %s "
           "without forging)" % (name, slave, REJOIN, "%.2f s" % took if took is not None else "not at all",
                                 "%.2f s" % reference if reference is not None else "-"))
    expect(alone, "%s: %s never master of itself (%s)" % (name, slave, said))
    return took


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
        if S1_FORMS:
            reference = failover(c, None, None, expect)
            for form in S1_FORMS:
                if reference is not None:
                    failover(c, form, reference, expect)
        if S2_FORMS:
            reference = move(c, ports, None, None, expect)
            for form in S2_FORMS:
                if reference is not None:
                    move(c, ports, form, reference, expect)
        if S3_FORMS:
            reference = rejoin(c, ports, None, None, expect)
            for form in S3_FORMS:
                rejoin(c, ports, form, reference, expect)


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
