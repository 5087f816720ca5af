#!/usr/bin/env python3
"""What the demo makes of the agents' reports, without root or agents: a scripted cluster answers
as the agents, their logs and the doubles' power logs would, on a clock the test moves."""

import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "mgmt"))
import localCluster  # noqa: E402
from localCluster import LocalCluster  # noqa: E402

loader = importlib.machinery.SourceFileLoader("demo", os.path.join(HERE, "demo"))
spec = importlib.util.spec_from_loader("demo", loader)
demo = importlib.util.module_from_spec(spec)
loader.exec_module(demo)

WALL0 = 1_800_000_000.0  # the failure's wall-clock time


def stamp(seconds):
    """A log line's time stamp, seconds after the failure."""
    import datetime
    at = datetime.datetime.fromtimestamp(WALL0 + seconds, datetime.timezone.utc)
    return at.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


class Clock:
    """The demo's time module: it moves only when the demo sleeps."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now

    def time(self):
        return WALL0 + self.now

    def sleep(self, seconds):
        self.now += seconds


def path(vm):
    return "/dunmar/volumes/ds1/%s/%s.vmx" % (vm, vm)


def placement_line(at, thread, operation, text):
    """A line of the master's placement log, seconds after the failure."""
    return "%s info ravik[%d] [Originator@53117 sub=Placement%s] %s\n" % (
        stamp(at), thread, " opID=" + operation if operation else "", text)


def placed(at, thread, operation, vms):
    """The simple engine's lines of a placement round: each VM named, then the result."""
    return "".join(placement_line(at, thread, operation, "SPE recommendation for VM %s is host host-1 (Modified "
                                  "overallLoad for the host is 0.1)" % path(vm)) for vm in vms) + \
        placement_line(at, thread, operation, "%d Vms have been updated" % len(vms))


def request(request_id, vms):
    return {"requestId": str(request_id), "entries": [{"type": "Restart", "vmCfgPath": path(vm)} for vm in vms]}


class ScriptedCluster(LocalCluster):
    """Three hosts whose answers are functions of the clock's seconds since the failure."""

    def __init__(self, clock, info, slaves=lambda t: {}, running=lambda t: {}, power=None, logs=None, events=None,
                 protected=None, request=lambda t, host: None, locked=None, lists=None, slow=()):
        super().__init__("view")
        # The demo's lock files live beside the state, never in the machine's demo directory.
        self.dir = tempfile.mkdtemp(prefix="demoView.")
        self.lock_path = os.path.join(self.dir, "up.lock")
        self.clock = clock
        # Hosts that answer nothing (stopped): each question to one waits out its time-out.
        self.slow = set(slow)
        self.asked = []  # (seconds, host) of every question to an agent
        self.command_times = []  # the seconds of each harness command
        self.state = {"hosts": ["h1", "h2", "h3"], "ids": {"h1": "host-1", "h2": "host-2", "h3": "host-3"},
                      "addresses": {"h1": "10.213.0.1", "h2": "10.213.0.2", "h3": "10.213.0.3"},
                      "faults": {}, "vms": {"h1": [["vm-1", "ds1"]], "h2": [["vm-2", "ds1"]], "h3": [["vm-3", "ds1"]]},
                      "datastores": ["ds1"]}
        self.info, self.slaves, self.running = info, slaves, running
        self.power, self.logs, self.events = power or {}, logs or {}, events or []
        # The master's protectedVm (VM names); every VM of the demo by default.
        self.protected = protected or (lambda t: ["vm-1", "vm-2", "vm-3"])
        self.commands = []
        self.request = request  # a host's vmPlacementRequest, or None
        # The datastores whose protected lists a host holds (its lockedDatastore, each its own;
        # None: the question goes unanswered): by default every host that calls itself master holds ds1.
        self.locked = locked or (lambda t, host: ["ds1"] if (self.info(t).get(host) or {}).get(
            "clusterState") == "Master" else [])
        # datastore -> the VMs its protected-list file names; by default ds1's names the master's.
        self.lists = lists or (lambda t: {"ds1": set(self.protected(t))})

    def load(self):
        return self.state

    def save(self):
        pass

    def mgmt(self, host, *args, check=True):
        self.asked.append((self.clock.now, host))
        if host in self.slow:
            self.clock.now += 10
            return None
        t = self.clock.now
        if args == ("info",):
            return self.info(t).get(host)
        if args == ("properties", "slave"):
            return {"slave": [{"key": self.state["ids"][h], "state": st} for h, st in self.slaves(t).items()]}
        if args == ("properties", "event"):
            return {"event": self.events}
        if args == ("properties", "vmPlacementRequest"):
            return {"vmPlacementRequest": self.request(t, host)} if self.request(t, host) else {}
        if args == ("properties", "lockedDatastore"):
            if self.locked(t, host) is None:
                return None
            return {"lockedDatastore": [{"key": "/dunmar/volumes/" + ds, "lockedByCurrentMaster": "true"}
                                        for ds in self.locked(t, host)]}
        if args == ("properties", "protectedVm"):
            # A master shows only the VMs of the lists it holds.
            return {"protectedVm": ["/dunmar/volumes/ds1/%s/%s.vmx" % (vm, vm) for vm in self.protected(t)]
                    if self.locked(t, host) else []}
        return {}

    def harness(self, *args, check=True, capture=True, limit=None):
        self.commands.append(args)
        self.command_times.append(self.clock.now)
        return None

    def listed_protected(self):
        return self.lists(self.clock.now)

    def running_vms(self, hosts=None):
        for h in hosts or self.hosts:
            if h in self.slow:
                self.clock.now += 5
        t = self.clock.now
        return {h: vms for h, vms in self.running(t).items() if h in (hosts or self.hosts) and h not in self.slow}

    def power_changes(self, host):
        return [(WALL0 + at, vm, change) for at, vm, change in self.power.get(host, []) if at <= self.clock.now]

    def agent_log(self, host):
        return self.logs.get(host, "")


class FileCluster(ScriptedCluster):
    """A scripted cluster whose state is a file, as separate demo commands share it; meanwhile
    holds what other commands do while this one asks the master for its protected VMs."""

    load = LocalCluster.load

    def save(self):
        demo.DemoCluster.save(self)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.meanwhile = []
        self.save()

    def mgmt(self, host, *args, check=True):
        if args == ("properties", "protectedVm") and self.meanwhile:
            self.meanwhile.pop(0)()
        return super().mgmt(host, *args, check=check)


def info(state, master=None):
    return {"clusterState": state, **({"masterId": master} if master else {})}


def h1_lost_h2_elected(t):
    """The others' answers after h1, their master, failed at 0 s: they lose it at 9 s and elect h2,
    which the demo's poll sees at 17 s."""
    if t < 9:
        return {"h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
    if t < 17:
        return {"h2": info("Startup"), "h3": info("Startup")}
    return {"h2": info("Master", "host-2"), "h3": info("Slave", "host-2")}


def five_hosts(cluster, vms=None):
    """The cluster as five hosts h1..h5, each running vm-N of its own on ds1 (or the given VMs)."""
    hosts = ["h%d" % i for i in range(1, 6)]
    cluster.state.update({"hosts": hosts, "ids": {h: "host-%s" % h[1:] for h in hosts},
                          "addresses": {h: "10.213.0.%s" % h[1:] for h in hosts},
                          "vms": vms or {h: [["vm-%s" % h[1:], "ds1"]] for h in hosts}})
    return cluster


# Four faults a few seconds apart on five hosts: h5, the master, killed at 0 s; h1 partitioned at
# 3 s, h2 isolated at 6 s, h3's datastores cut at 9 s (seconds of the test's clock).
MIX = [(0, "h5", "kill"), (3, "h1", "partition"), (6, "h2", "isolate"), (9, "h3", "datastore")]


def mix_answers(t):
    """The agents' cluster info during the mix: the slaves lose h5 at 9 s; h4 is elected at 13 s
    and stays master of itself alone, h1 elects itself at 20 s behind its partition, h2 stays in
    an election behind its isolation, and h3 turns Uninitialized without its datastores."""
    if t < 9:
        return {"h5": info("Master", "host-5") if t <= 0 else None} | {h: info("Slave", "host-5")
                                                                       for h in ("h1", "h2", "h3", "h4")}
    return {"h1": info("Startup") if t < 20 else info("Master", "host-1"), "h2": info("Startup"),
            "h3": info("Startup") if t < 12 else info("Uninitialized"),
            "h4": info("Startup") if t < 13 else info("Master", "host-4"), "h5": None}


class OnTheTestsClock(unittest.TestCase):
    """The demo's time, sleeps and waits on the test's clock."""

    def setUp(self):
        self.clock = Clock()
        self.saved = demo.time, demo.CLUSTER[0], demo.POLL[0], demo.wait_for
        demo.time, demo.POLL[0], demo.wait_for = self.clock, 1.0, self.wait_for
        self.addCleanup(self.restore)

    def restore(self):
        demo.time, demo.CLUSTER[0], demo.POLL[0], demo.wait_for = self.saved

    def wait_for(self, condition, seconds, what, poll=1.0):
        """The demo's waits, on the test's clock."""
        deadline = self.clock.monotonic() + seconds
        while not condition():
            if self.clock.monotonic() > deadline:
                raise demo.DemoError("gave up waiting for " + what)
            self.clock.sleep(poll)
        return True

    def use(self, cluster):
        demo.CLUSTER[0] = cluster
        self.addCleanup(shutil.rmtree, cluster.dir, True)
        return cluster

    def healed_at(self, cluster, host, seconds):
        """Another command heals the host at the seconds: the state loaded from then on says so."""
        loaded = cluster.load

        def load():
            if self.clock.now >= seconds:
                cluster.state["faults"].pop(host, None)
            return loaded()
        cluster.load = load

    def printed(self, call, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            call(*args)
        return out.getvalue()


class DemoView(OnTheTestsClock):
    def test_the_master_is_the_one_the_most_hosts_follow(self):
        c = self.use(ScriptedCluster(self.clock, lambda t: {}))
        for case, answers, master in [
            # h2 is cut off and calls itself master; h1 and h3 follow h3.
            ("partition", {"h1": info("Slave", "host-3"), "h2": info("Master", "host-2"),
                           "h3": info("Master", "host-3")}, "h3"),
            # The isolated master is the only one left that says master while the others elect.
            ("election", {"h1": info("Startup"), "h2": info("Startup"), "h3": info("Master", "host-3")}, None),
            # Slaves that have not noticed yet keep the master they report, though it was not asked.
            ("not asked", {"h1": info("Slave", "host-3"), "h2": info("Slave", "host-3")}, "h3"),
            # A host that answers as no master is none, whatever the others still say.
            ("stale", {"h1": info("Slave", "host-3"), "h3": info("Startup")}, None),
            ("alone and the others gone", {"h1": None, "h2": None, "h3": info("Master", "host-3")}, "h3"),
        ]:
            with self.subTest(case):
                self.assertEqual(c.master_of(answers), master)

    def test_under_four_faults_the_master_named_is_the_one_that_holds_the_lists(self):
        # h4 holds the list from 13 s: it sees h5 dead at 40 s and restarts vm-5 at 54.6 s, sees h1
        # and h2 partitioned at 16 s, h2 isolated at 25 s; h2 powers vm-2 off at 59.5 s and h4
        # restarts it at 93.9 s. h1 and h3 run their VMs on.
        def mixed(start):
            c = self.use(five_hosts(ScriptedCluster(
                self.clock, mix_answers, locked=lambda t, host: ["ds1"] if host == "h4" and t >= 13 else [],
                slaves=lambda t: {h: st for h, st, at in [
                    ("h1", "Partitioned", 16), ("h2", "Partitioned" if t < 25 else "Isolated", 16), ("h3", "Live", 13),
                    ("h5", "Dead", 40)] if t >= at},
                running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"] if t < 59.5 else [], "h3": ["vm-3"],
                                   **({"h5": ["vm-5"]} if t <= 0 else {}),
                                   "h4": ["vm-4"] + (["vm-5"] if t >= 54.6 else []) + (["vm-2"] if t >= 93.9 else [])},
                power={"h2": [(59.5, "vm-2", "off")], "h4": [(54.6, "vm-5", "on"), (93.9, "vm-2", "on")]},
                protected=lambda t: ["vm-%d" % i for i in range(1, 6)])))
            loaded = c.load

            def load():
                # The faults saved before this moment, this fail's own too once it saved it.
                c.state["faults"] = {h: how for at, h, how in MIX if at < self.clock.now} | c.state["faults"]
                return loaded()
            c.load = load
            self.clock.now = start
            c.state["faults"] = {}
            return c

        for start, host, how, began, said, ends in [
            (0, "h5", "kill", "master is h5", "every VM of h5 powered on elsewhere 54.6 s after the failure", 54.6),
            (3, "h1", "partition", "master is h5", "settled: 0 VMs restarted elsewhere; h1 still runs 1 of its VMs "
             "(vm-1)", None),
            (6, "h2", "isolate", "master is h5", "every VM of h2 powered on elsewhere 87.9 s after the failure", 93.9),
            (9, "h3", "datastore", "master is none (an election)", "settled: 0 VMs restarted elsewhere; h3 still runs 1 of its VMs "
             "(vm-3)", None),
        ]:
            with self.subTest(host):
                mixed(start)
                out = self.printed(demo.fail, [host] + (["--how", how] if how != "kill" else []))
                self.assertIn("; %s\n" % began, out)
                # From h4's election on, every look names h4.
                self.assertEqual(re.findall(r"\] master: (\S+)", out)[-1:], ["h4"], out)
                self.assertRegex(out, r"\[ +%.1f s\] master: h4\n" % (13 - start))
                self.assertNotRegex(out[out.index("] master: h4\n"):], r"no master|holds no protected list|gave up")
                self.assertIn(said, out)
                if ends is not None:
                    self.assertLessEqual(self.clock.now, ends + 10)
                if host == "h5":
                    # Until the slaves notice, the killed master is the one they follow.
                    self.assertRegex(out, r"\[ +0\.0 s\] waiting: h5, the master the others still follow, is killed: ")
        # status at 30 s names h4 and shows h1 alone behind its partition.
        mixed(30)
        c = demo.CLUSTER[0]
        c.state["faults"] = {h: how for _, h, how in MIX}
        out = self.printed(demo.status, [])
        self.assertIn("master h4 (host-4), followed by 1 of 5 hosts, holding the protected lists of ds1\n", out)
        self.assertRegex(out, r"\n  h1 +10\.213\.0\.1 +Master \(Partitioned\) \(alone; h4 holds the lists\)")
        self.assertRegex(out, r"\n  h3 +10\.213\.0\.3 +Uninitialized +1 protected VMs running +\[datastore\]\n")

    def test_status_during_a_partition_shows_the_majoritys_master_and_its_view(self):
        answers = {"h1": info("Slave", "host-3"), "h2": info("Master", "host-2"), "h3": info("Master", "host-3")}
        self.use(ScriptedCluster(self.clock, lambda t: answers, slaves=lambda t: {"h1": "Live", "h2": "Partitioned"}))
        out = self.printed(demo.status, [])
        self.assertIn("master h3 (host-3), followed by 2 of 3 hosts", out)
        self.assertRegex(out, r"\n  h2 +10\.213\.0\.2 +Master \(Partitioned\) \(alone: the others follow h3\)")
        self.assertRegex(out, r"\n  h3 +10\.213\.0\.3 +Master +\n")

    def test_a_failed_masters_detection_is_its_successors_election(self):
        # h1, the master, is killed. The slaves lose it at 9 s and elect h2, whose log says so at
        # 16.2 s (the demo's poll sees it at 17 s); h2 declares h1 dead at 40 s.
        log = "%s info ravik[1] [Election] Election State Change Candidate => Master : elected\n" % stamp(16.2)
        self.use(ScriptedCluster(
            self.clock, h1_lost_h2_elected, slaves=lambda t: {"h1": "Dead"} if t >= 40 else {},
            running=lambda t: {"h2": ["vm-2"], "h3": ["vm-3"] + (["vm-1"] if t >= 45 else [])},
            power={"h3": [(44.5, "vm-1", "on")]}, logs={"h2": log},
            events=[{"eventTypeId": "com.velmor.dovc.HA.ClusterFailoverActionInitiatedEvent",
                     "createdTime": stamp(43.0)[:-1] + "Z"}]))
        out = self.printed(demo.follow, demo.load_state(), "h1", ["vm-1"], "h1", 0.0, "kill")
        self.assertRegex(out, r"\[ +9\.0 s\] master: none \(an election\)")
        self.assertRegex(out, r"\[ +44\.5 s\] vm-1 powered on at h3")
        self.assertIn("(detection 16.2 s, placement 26.8 s, power-on 1.5 s)", out)

    def test_an_isolated_hosts_wait_before_its_power_off_is_its_own_step(self):
        # h2 is isolated: the master sees it partitioned at 10 s; h2 powers vm-2 off at 29.5 s,
        # the master starts the failover at 31 s, and h3 powers both VMs on in one poll.
        self.use(ScriptedCluster(
            self.clock, lambda t: {"h1": info("Master", "host-1"), "h3": info("Slave", "host-1")},
            slaves=lambda t: {"h2": "Partitioned"} if t >= 10 else {},
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2", "vm-4"] if t < 30 else [],
                               "h3": ["vm-3"] + (["vm-2", "vm-4"] if t >= 35 else [])},
            power={"h2": [(29.0, "vm-4", "off"), (29.5, "vm-2", "off")], "h3": [(33.0, "vm-2", "on"), (34.2, "vm-4", "on")]},
            protected=lambda t: ["vm-1", "vm-2", "vm-3", "vm-4"],
            events=[{"eventTypeId": "com.velmor.dovc.HA.ClusterFailoverActionInitiatedEvent",
                     "createdTime": stamp(31.0)}]))
        out = self.printed(demo.follow, demo.load_state(), "h2", ["vm-2", "vm-4"], "h1", 0.0, "isolate")
        self.assertRegex(out, r"\[ +29\.5 s\] vm-2 powered off at h2")
        self.assertIn("(detection 10.0 s, isolation response 19.5 s, placement 1.5 s, power-on 3.2 s)", out)

    def test_a_failover_placed_in_two_rounds_ends_placement_at_the_last_rounds_result(self):
        # h2 is isolated and powers its three VMs off within 10 ms at 29.5 s; the master reads two
        # of them off at once and places them (their result at 34.1 s), the third only when the
        # host writes its power-on list again, 40 s later. A result that sent no VM is no round.
        def line(at, text):
            return "%s info ravik[3] [Originator@53117 sub=Placement] %s\n" % (stamp(at), text)
        log = (line(34.0, "Request 0 was accepted by Placement Service.") + line(34.1, "2 Vms have been updated") +
               line(50.0, "0 Vms have been updated") + line(74.1, "Request 1 was accepted by Placement Service.") +
               line(74.2, "1 Vms have been updated"))
        victims = ["vm-2", "vm-4", "vm-5"]
        self.use(ScriptedCluster(
            self.clock, lambda t: {"h1": info("Master", "host-1"), "h3": info("Slave", "host-1")},
            slaves=lambda t: {"h2": "Partitioned"} if t >= 10 else {},
            running=lambda t: {"h1": ["vm-1"] + (["vm-5"] if t >= 75 else []),
                               "h2": victims if t < 30 else [],
                               "h3": ["vm-3"] + (["vm-2", "vm-4"] if t >= 35 else [])},
            power={"h2": [(29.5, "vm-2", "off"), (29.505, "vm-4", "off"), (29.51, "vm-5", "off")],
                   "h3": [(34.5, "vm-2", "on"), (34.6, "vm-4", "on")], "h1": [(74.6, "vm-5", "on")]},
            logs={"h1": log}, protected=lambda t: ["vm-1", "vm-2", "vm-3", "vm-4", "vm-5"],
            events=[{"eventTypeId": "com.velmor.dovc.HA.ClusterFailoverActionInitiatedEvent",
                     "createdTime": stamp(34.0)}]))
        out = self.printed(demo.follow, demo.load_state(), "h2", victims, "h1", 0.0, "isolate")
        self.assertRegex(out, r"\[ +74\.6 s\] vm-5 powered on at h1")
        self.assertIn("(detection 10.0 s, isolation response 19.5 s, placement 44.7 s (in 2 rounds of 2 + 1 VMs, the "
                      "last result 40.1 s after the first), power-on 0.4 s)", out)

    def test_the_wait_for_the_management_servers_answer_is_part_of_placement(self):
        # h2 is killed; h1, the master, declares it dead at 16.2 s and hands its two VMs to
        # placement at 28.2 s (its failover event), publishes the request and, without an answer,
        # places them itself 15 s later; the doubles power them on within 40 ms.
        log = (placement_line(28.2, 3, None, "Request 0 was accepted by Placement Service.") +
               placement_line(43.2, 3, None, "SPE: VM %s has 2 compatible hosts" % path("vm-2")) +
               placed(43.2, 3, None, ["vm-2", "vm-4"]))
        self.use(ScriptedCluster(
            self.clock, lambda t: {"h1": info("Master", "host-1"), "h3": info("Slave", "host-1")},
            slaves=lambda t: {"h2": "Dead"} if t >= 16.2 else {},
            running=lambda t: {"h1": ["vm-1"] + (["vm-2"] if t >= 44 else []),
                               "h3": ["vm-3"] + (["vm-4"] if t >= 44 else [])},
            power={"h1": [(43.23, "vm-2", "on")], "h3": [(43.24, "vm-4", "on")]}, logs={"h1": log},
            events=[{"eventTypeId": "com.velmor.dovc.HA.ClusterFailoverActionInitiatedEvent",
                     "createdTime": stamp(28.2)}],
            request=lambda t, host: request(0, ["vm-2", "vm-4"]) if 28.2 <= t < 43.2 else None))
        out = self.printed(demo.follow, demo.load_state(), "h2", ["vm-2", "vm-4"], "h1", 0.0, "kill")
        self.assertRegex(out, r"\[ +29\.0 s\] h1 asks the management server to place 2 VMs \(request 0\)")
        self.assertIn("(detection 17.0 s, placement 26.2 s (15.0 s of it waiting for the management server's answer), "
                      "power-on 0.0 s)", out)

    def test_two_failures_a_few_seconds_apart_each_split_names_its_own_round(self):
        # h2 is killed at 0 s and h3 at 5 s; h1, the master, declares them dead at 16.5 and 22.5 s
        # and takes request 0 (h2's VMs) and request 1 (h3's). Only one request is served at a
        # time: request 0 is published at once and times out at 43.5 s; request 1 is published
        # after it and, placed in a later pass, times out at 64.4 s. A master keeps publishing
        # its last request after the answer.
        log = (placement_line(28.5, 11, "Loop-SWI-a", "2 Vms added, 2 VmRecord created") +
               placement_line(28.5, 11, "Loop-SWI-a", "Request 0 was accepted by Placement Service.") +
               placement_line(33.5, 12, "Loop-SWI-b", "Request 1 was accepted by Placement Service.") +
               placed(43.5, 13, "Loop-SWI-a-PlacementService-1", ["vm-2", "vm-5"]) +
               placed(64.4, 14, "Loop-SWI-c-PlacementService-2", ["vm-3", "vm-6"]))

        def published(t, host):
            return request(0, ["vm-2", "vm-5"]) if 28.5 <= t < 49.4 else request(1, ["vm-3", "vm-6"]) \
                if t >= 49.4 else None

        self.use(ScriptedCluster(
            self.clock, lambda t: {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1") if t < 0 else None,
                                   "h3": info("Slave", "host-1") if t < 5 else None},
            slaves=lambda t: {"h2": "Dead" if t >= 16.5 else "Live", "h3": "Dead" if t >= 22.5 else "Live"},
            running=lambda t: {"h1": ["vm-1", "vm-4"] + (["vm-2", "vm-5"] if t >= 43.6 else []) +
                               (["vm-3", "vm-6"] if t >= 64.5 else []), **({"h3": ["vm-3", "vm-6"]} if t < 5 else {})},
            power={"h1": [(43.6, "vm-2", "on"), (43.6, "vm-5", "on"), (64.5, "vm-3", "on"), (64.5, "vm-6", "on")]},
            logs={"h1": log}, request=published,
            events=[{"eventTypeId": "com.velmor.dovc.HA.ClusterFailoverActionInitiatedEvent",
                     "createdTime": stamp(28.5)}]))
        first = self.printed(demo.follow, demo.load_state(), "h2", ["vm-2", "vm-5"], "h1", 0.0, "kill")
        self.clock.now = 5.0
        second = self.printed(demo.follow, demo.load_state(), "h3", ["vm-3", "vm-6"], "h1", 5.0, "kill",
                              WALL0 + 5)
        self.assertRegex(first, r"\[ +29\.0 s\] h1 asks the management server to place 2 VMs \(request 0\)\n")
        self.assertNotIn("(request 1)", first)
        self.assertIn("(detection 17.0 s, placement 26.5 s (15.0 s of it waiting for the management server's answer), "
                      "power-on 0.1 s)", first)
        # The request of h2's failure is no request of h3's: request 1, published at 49.4 s, is.
        self.assertNotIn("(request 0)", second)
        self.assertRegex(second, r"\[ +45\.0 s\] h1 asks the management server to place 2 VMs \(request 1\)\n")
        self.assertIn("(detection 18.0 s, placement 41.4 s (30.9 s of it waiting for the management server's answer), "
                      "power-on 0.1 s)", second)

    def test_a_round_the_master_took_before_the_demo_saw_the_host_dead_is_counted(self):
        # h1 declares h2 dead at 15.38 s and places its VMs at once; the demo's look sees the
        # declaration at 16 s, and the power-ons come 11 s after the round's result.
        log = (placement_line(15.382, 4, "Loop-SWI-d", "Request 2 was accepted by Placement Service.") +
               placed(15.383, 5, "Loop-SWI-d-PlacementService-3", ["vm-2", "vm-4"]))
        self.use(ScriptedCluster(
            self.clock, lambda t: {"h1": info("Master", "host-1"), "h3": info("Slave", "host-1")},
            slaves=lambda t: {"h2": "Dead"} if t >= 15.38 else {},
            running=lambda t: {"h1": ["vm-1"] + (["vm-2"] if t >= 26.4 else []),
                               "h3": ["vm-3"] + (["vm-4"] if t >= 26.4 else [])},
            power={"h1": [(26.38, "vm-2", "on")], "h3": [(26.39, "vm-4", "on")]}, logs={"h1": log}))
        out = self.printed(demo.follow, demo.load_state(), "h2", ["vm-2", "vm-4"], "h1", 0.0, "kill")
        self.assertIn("(detection 15.4 s, placement 0.0 s, power-on 11.0 s)", out)

    def test_a_new_master_names_no_request_it_made_before_the_failure(self):
        # h1, the master, is killed; h2 was master once before and still publishes the request it
        # made then (request 0, answered long ago). Elected at 16.2 s, it takes requests 20 and 21,
        # which are answered at once, without being published.
        log = (placement_line(-600, 5, "Loop-SWI-x", "Request 0 was accepted by Placement Service.") +
               placed(-585, 6, "Loop-SWI-x-PlacementService-1", ["vm-1"]) +
               "%s info ravik[1] [Election] Election State Change Candidate => Master : elected\n" % stamp(16.2) +
               placement_line(39.9, 7, "Loop-SWI-y", "Request 20 was accepted by Placement Service.") +
               placed(40.0, 7, "Loop-SWI-y-PlacementService-2", ["vm-1"]) +
               placement_line(40.1, 7, "Loop-SWI-z", "Request 21 was accepted by Placement Service."))
        self.use(ScriptedCluster(
            self.clock, h1_lost_h2_elected, slaves=lambda t: {"h1": "Dead"} if t >= 30 else {},
            running=lambda t: {"h2": ["vm-2"], "h3": ["vm-3"] + (["vm-1"] if t >= 41 else [])},
            power={"h3": [(40.5, "vm-1", "on")]}, logs={"h2": log},
            request=lambda t, host: request(0, ["vm-1", "vm-9"]) if host == "h2" else None))
        out = self.printed(demo.follow, demo.load_state(), "h1", ["vm-1"], "h1", 0.0, "kill")
        self.assertNotIn("asks the management server", out)
        self.assertIn("(detection 16.2 s, placement 23.8 s, power-on 0.5 s)", out)

    def test_a_published_request_is_named_only_when_made_for_this_failure(self):
        # The failed host ran vm-1; each case is what one master publishes at the demo's looks, and
        # what its log says of the requests it took (seconds after the failure).
        taken = {"old": -300, "new": 12}
        log = "".join(placement_line(at, 3, None, "Request %s was accepted by Placement Service." % rid)
                      for rid, at in [("0", taken["old"]), ("7", taken["new"])])
        for case, looks, log_text, named in [
            ("the one it showed before the failure", [("0", ["vm-1"]), ("0", ["vm-1"])], log, []),
            ("a new one, by its id", [(None, []), ("3", ["vm-1"])], "", ["3"]),
            ("a new one, by the log", [("7", ["vm-1"])], log, ["7"]),
            ("one a master made before, shown first", [("0", ["vm-1"])], log, []),
            ("another host's", [(None, []), ("3", ["vm-2"])], "", []),
            ("another host's, this host's VMs added", [(None, []), ("3", ["vm-2"]), ("3", ["vm-2", "vm-1"]),
                                                      ("3", ["vm-2", "vm-1"])], "", ["3"]),
        ]:
            with self.subTest(case):
                requests = demo.FailureRequests(["vm-1"], WALL0, lambda master: log_text)
                shown = [rid for rid, vms in looks if requests.seen("h1", rid, request(rid, vms)["entries"])]
                self.assertEqual(shown, named)
                self.assertEqual(requests.asked(), bool(named))

    def test_fail_keeps_a_fault_another_command_saved_meanwhile(self):
        # fail h2 asks the agents for a while before it saves its fault; meanwhile another fail
        # saves h3's. Both faults stay, status shows both, and each heals by its name.
        # h1 holds the list: a host cut off from it elects itself and holds none.
        c = self.use(FileCluster(self.clock, lambda t: {}, locked=lambda t, host: ["ds1"] if host == "h1" else [],
                                 running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"]}))

        def cut(t):
            return {h for h in ("h2", "h3") if t >= 10 and ("heal", h) not in c.commands}

        def answers(t):
            # h2 and h3 each elect themselves while they are cut off; a healed one is h1's slave again.
            return {h: info("Master", c.state["ids"][h]) if h in cut(t) else info("Slave", "host-1")
                    for h in ("h2", "h3")} | {"h1": info("Master", "host-1")}
        c.slaves = lambda t: {h: "Partitioned" if h in cut(t) else "Live" for h in ("h2", "h3")}

        def another_fail():
            other = LocalCluster("view")
            other.dir = c.dir
            other.load()["faults"]["h3"] = "partition"
            other.save()
        c.info, c.meanwhile = answers, [another_fail]
        self.printed(demo.fail, ["h2", "--how", "partition"])
        with open(os.path.join(c.dir, "demo.json")) as f:
            self.assertEqual(json.load(f)["faults"], {"h2": "partition", "h3": "partition"})
        out = self.printed(demo.status, [])
        self.assertRegex(out, r"\n  h2 .*\[partition\]\n")
        self.assertRegex(out, r"\n  h3 .*\[partition\]\n")
        # h2 is still cut off: the others agree without it.
        healed = self.clock.now
        self.printed(demo.heal, ["h3"])
        self.assertLess(self.clock.now - healed, 5)
        self.printed(demo.heal, ["h2"])
        with open(os.path.join(c.dir, "demo.json")) as f:
            self.assertEqual(json.load(f)["faults"], {})
        self.assertEqual([a for a in c.commands if a[0] in ("partition", "heal")],
                         [("partition", "h2"), ("heal", "h3"), ("heal", "h2")])

    def test_a_second_command_waits_for_the_state_lock(self):
        self.use(ScriptedCluster(self.clock, lambda t: {}))
        waiting, done = threading.Event(), threading.Event()
        said = demo.say
        self.addCleanup(setattr, demo, "say", said)
        demo.say = lambda line: waiting.set() if line.startswith("waiting for another demo command") else said(line)

        def second():
            with demo.state_lock():
                done.set()
        with demo.state_lock():
            thread = threading.Thread(target=second)
            thread.start()
            self.assertTrue(waiting.wait(30), "the second command does not say that it waits")
            self.assertFalse(done.is_set())
        thread.join(30)
        self.assertTrue(done.is_set())

    def test_logs_print_each_agent_run_once_under_its_own_header(self):
        # The agent with pid 7 was killed and pid 9 started: the log file holds only pid 9's run,
        # the host's output both runs' lines and the double's (pid 5, which logs as "-"). A line
        # names the thread that logged it; a run's main thread has the process's id.
        def line(at, who, text):
            return "%s info %s [Originator@53117 sub=Default] %s\n" % (stamp(at), who, text)
        killed = (line(1, "-[7]", "Glibc malloc guards disabled.") + line(1.1, "ravik[7]", "[Ravik_Main] Starting x") +
                  line(2, "ravik[8]", "[Cluster] a record of") + "  two lines\n")
        agent = (line(60.1, "ravik[9]", "[Ravik_Main] Starting x") + line(61, "ravik[10]", "[Cluster] elected"))
        early = line(60, "-[9]", "Glibc malloc guards disabled.")
        log = "%s - time the service was last started, Section for x, pid=9, version=7.0.0\n" % stamp(60) + early + agent
        output = (line(0, "-[5]", "direct endpoint 0") + killed + line(2.5, "-[6]", "a thread of the double") +
                  line(30, "-[5]", "vm-1 powered on") + early + agent)
        text = demo.log_parts("h2", output, log)
        for each in (output + log).splitlines():
            self.assertEqual(text.count(each + "\n"), 1, each)
        self.assertRegex(text, r"^== h2: the host's output .*==\n.*direct endpoint 0\n.*a thread of the double\n"
                               r".*vm-1 powered on\n"
                               r"== h2: agent run 1 \(pid 7, started %s\), from the host's output .*==\n"
                               r".*Glibc.*\n.*Starting x\n.*a record of\n  two lines\n"
                               r"== h2: agent run 2 \(pid 9, started %s\), the agent's log "
                               r"\(/var/log/velmor/ravik/ravik.log\) ==\n.*pid=9.*\n.*Glibc.*\n.*Starting x\n.*elected\n$"
                               % (stamp(1), stamp(60)))

    def test_status_counts_the_vms_the_master_protects(self):
        # vm-2 was unprotected: the master holds vm-1 and vm-3, and vm-3 is not running.
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
        self.use(ScriptedCluster(self.clock, lambda t: answers, slaves=lambda t: {"h2": "Live", "h3": "Live"},
                                 running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": []},
                                 protected=lambda t: ["vm-1", "vm-3"]))
        out = self.printed(demo.status, [])
        self.assertRegex(out, r"\n  h1 +10\.213\.0\.1 +Master +1 protected VMs running\n")
        self.assertRegex(out, r"\n  h2 +10\.213\.0\.2 +Slave +0 protected VMs running, 1 not protected\n")
        self.assertIn("\n  1 of 2 protected VMs running, not running: vm-3\n", out)
        self.assertIn("\n  not protected (the cluster does not restart them): vm-2\n", out)

    def test_fail_waits_only_for_the_vms_the_master_protects(self):
        # h2 runs vm-2, which is protected, and vm-4, which is not: h3 restarts vm-2 alone.
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
        c = self.use(ScriptedCluster(
            self.clock, lambda t: answers, slaves=lambda t: {"h2": "Dead"} if t >= 5 else {},
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2", "vm-4"], "h3": ["vm-3"] + (["vm-2"] if t >= 20 else [])},
            protected=lambda t: ["vm-1", "vm-2", "vm-3"]))
        out = self.printed(demo.fail, ["h2"])
        self.assertIn("h2 (host-2) runs 1 protected VMs (and, not protected, vm-4); master is h1", out)
        self.assertRegex(out, r"every VM of h2 powered on elsewhere 20\.0 s after the failure")
        self.assertLess(self.clock.now, 30)
        self.assertEqual(c.commands[:2], [("kill", "h2", "-KILL"), ("isolate", "h2")])

    def test_heal_of_one_partitioned_host_leaves_the_other_partitioned(self):
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Master", "host-3")}
        c = self.use(ScriptedCluster(self.clock, lambda t: answers, slaves=lambda t: {"h2": "Live", "h3": "Partitioned"},
                                     running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"]}))
        c.state["faults"] = {"h2": "partition", "h3": "partition"}
        # The others agree at once: the host still partitioned need not.
        out = self.printed(demo.heal, ["h2"])
        self.assertEqual(c.commands, [("heal", "h2")])
        self.assertLess(self.clock.now, 5)
        self.assertEqual(c.state["faults"], {"h3": "partition"})
        self.assertRegex(out, r"\n  h3 +10\.213\.0\.3 +Master \(Partitioned\) .*\[partition\]\n")
        self.assertNotRegex(out, r"\n  h2 .*\[")

    def test_a_tie_of_followers_goes_to_the_host_that_holds_the_lists(self):
        # Two of three hosts partitioned a few seconds apart: each is master of its own island.
        alone = {h: info("Master", "host-%s" % h[1]) for h in ("h1", "h2", "h3")}
        for case, answers, holders, master in [
            ("three islands, h3 holds the lists", alone, {"h3"}, "h3"),
            ("three islands, none holds a list", alone, set(), None),
            ("two hold some", alone, {"h1", "h3"}, None),
            # h2 is still electing while h1 and h3 stand alone: h3 restarts the VMs.
            ("an island, an election, the holder", dict(alone, h2=info("Startup")), {"h3"}, "h3"),
            ("an island and an election, no holder", {"h1": info("Master", "host-1"), "h2": info("Startup")}, set(),
             None),
        ]:
            with self.subTest(case):
                c = ScriptedCluster(self.clock, lambda t: answers, locked=lambda t, host: ["ds1"] if host in holders
                                    else [])
                self.assertEqual(c.master_of(answers), master)
        # status names the holder, and every VM its lists name as protected.
        self.use(ScriptedCluster(self.clock, lambda t: alone, locked=lambda t, host: ["ds1"] if host == "h3" else [],
                                 slaves=lambda t: {"h1": "Partitioned", "h2": "Partitioned"},
                                 running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"]}))
        out = self.printed(demo.status, [])
        self.assertIn("master h3 (host-3), followed by 1 of 3 hosts, holding the protected lists of ds1", out)
        self.assertRegex(out, r"\n  h1 +10\.213\.0\.1 +Master \(Partitioned\) \(alone; h3 holds the lists\) +1 "
                              r"protected VMs running\n")
        self.assertIn("\n  3 of 3 protected VMs running\n", out)
        self.assertNotIn("not protected", out)

    def test_while_the_master_holds_no_list_status_says_so_rather_than_not_protected(self):
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
        listed = lambda t: {"ds1": {"vm-1", "vm-2", "vm-3"}}
        for case, lists, held, said in [
            ("the lists read", listed, [],
             ["  3 of 3 protected VMs running\n", "  h1 holds no protected list of ds1: it restarts none of their VMs "
              "until it takes it\n"]),
            ("no list read", lambda t: {}, [], ["  no protected list can be read and no master holds one\n"]),
            # Asked what it holds, the master answered nothing (a stop caught the question, say).
            ("the master did not answer", listed, None,
             ["  3 of 3 protected VMs running\n", "  h1 did not answer: whether it holds the protected lists of ds1 "
              "is not known\n"]),
        ]:
            with self.subTest(case):
                self.use(ScriptedCluster(self.clock, lambda t: answers, locked=lambda t, host: held, lists=lists,
                                         slaves=lambda t: {"h2": "Live", "h3": "Live"},
                                         running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"]}))
                out = self.printed(demo.status, [])
                for line in said:
                    self.assertIn(line, out)
                self.assertNotIn("not protected", out)
                if held is None:
                    self.assertNotIn("holds no protected list", out)

    def test_a_fail_right_after_a_heal_follows_the_vms_the_lists_name_and_says_what_it_waits_on(self):
        # The merge's master h1 takes the lists only at 10 s; h2, isolated at 0 s, is Partitioned
        # to h1 from 12 s, powers vm-2 off at 30 s, and h3 restarts it at 35 s.
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
        c = self.use(ScriptedCluster(
            self.clock, lambda t: answers, locked=lambda t, host: ["ds1"] if host == "h1" and t >= 10 else [],
            slaves=lambda t: {"h2": "Partitioned"} if t >= 12 else {},
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"] if t < 30 else [],
                               "h3": ["vm-3"] + (["vm-2"] if t >= 35 else [])},
            power={"h2": [(29.5, "vm-2", "off")], "h3": [(34.6, "vm-2", "on")]}))
        c.state["vms"]["h2"] = [["vm-2", "ds1"]]
        out = self.printed(demo.fail, ["h2", "--how", "isolate"])
        self.assertIn("h2 (host-2) runs 1 protected VMs; master is h1\n", out)
        self.assertRegex(out, r"\[ +0\.0 s\] waiting: h1 holds no protected list of ds1: it restarts none of their "
                              r"VMs until it takes it\n")
        self.assertRegex(out, r"\[ +12\.0 s\] waiting: h1 sees h2 Partitioned: ")
        self.assertRegex(out, r"\[ +34\.6 s\] vm-2 powered on at h3\n")
        self.assertIn("every VM of h2 powered on elsewhere 34.6 s after the failure", out)
        self.assertLess(self.clock.now, 40)

    def test_a_stopped_masters_failover_is_followed_like_any_other(self):
        # h1, the master, is stopped: h2 is elected at 17 s but takes the lists only once h1's
        # locks lapse, at 80 s; it restarts vm-1 at 90 s.
        self.use(ScriptedCluster(
            self.clock, h1_lost_h2_elected,
            locked=lambda t, host: ["ds1"] if host == "h1" or (host == "h2" and t >= 80) else [],
            slaves=lambda t: {"h1": "Dead"} if t >= 40 else {},
            running=lambda t: {"h2": ["vm-2"], "h3": ["vm-3"] + (["vm-1"] if t >= 90 else [])},
            power={"h3": [(89.5, "vm-1", "on")]}))
        out = self.printed(demo.follow, demo.load_state(), "h1", ["vm-1"], "h1", 0.0, "stop")
        # No master: said once, by the master's line.
        self.assertRegex(out, r"\[ +9\.0 s\] master: none \(an election\)\n\[ +17\.0 s\] master: h2\n")
        self.assertRegex(out, r"\[ +17\.0 s\] waiting: h2 holds no protected list of ds1")
        self.assertRegex(out, r"\[ +77\.0 s\] still waiting: h2 holds no protected list of ds1")
        self.assertIn("every VM of h1 powered on elsewhere 89.5 s after the failure", out)
        # Run by fail, which saved the stop: the stopped master is not asked what it holds.
        c = self.use(ScriptedCluster(self.clock, lambda t: {"h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")},
                                     slow={"h1"}))
        c.state["faults"] = {"h1": "stop"}
        self.assertEqual(demo.waits_on(c.state, "h1", "h1", None, {}, ["vm-1"]),
                         "h1, the master the others still follow, is stopped: they elect another once they notice, and "
                         "that one restarts the VMs once it takes the lists")
        self.assertEqual(c.asked, [])

    def test_a_fail_ends_once_a_heal_brings_the_hosts_vms_back(self):
        # Nothing restarts h2's VMs (the master holds no list); another command heals h2 at 100 s.
        # A stopped host's double does not answer until it resumes.
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
        for how, runs in [("stop", lambda t: t == 0 or t >= 101), ("partition", lambda t: True),
                          ("isolate", lambda t: True)]:
            with self.subTest(how):
                self.clock.now = 0.0
                c = self.use(ScriptedCluster(
                    self.clock, lambda t: answers, locked=lambda t, host: [],
                    lists=lambda t: {"ds1": {"vm-1", "vm-2", "vm-3"}},
                    slaves=lambda t: {"h2": "Partitioned" if how != "stop" else "Dead"} if 15 <= t < 100 else {},
                    running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"] if runs(t) else [], "h3": ["vm-3"]}))
                self.healed_at(c, "h2", 100)
                out = self.printed(demo.fail, ["h2", "--how", how])
                self.assertRegex(out, r"\[ +100\.0 s\] h2 healed\n")
                self.assertIn("h2 healed: 1 of its VMs run there%s (vm-2)\n" % (" again" if how == "stop" else ""), out)
                self.assertLess(self.clock.now, 105)

    def test_a_stopped_host_without_vms_healed_before_it_is_dead_ends_with_a_closing_line(self):
        # h2 runs no VM; h1 sees it unreachable at 5 s, and another command heals it at 8 s.
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
        c = self.use(ScriptedCluster(self.clock, lambda t: answers,
                                     slaves=lambda t: {"h2": "RAVIKUnreachable" if 5 <= t < 10 else "Live"},
                                     running=lambda t: {"h1": ["vm-1"], "h2": [], "h3": ["vm-3"]}))
        self.healed_at(c, "h2", 8)
        out = self.printed(demo.fail, ["h2", "--how", "stop"])
        self.assertRegex(out, r"\[ +5\.0 s\] h1 sees h2 Unreachable\n")
        self.assertTrue(out.endswith("h2 healed: it ran no protected VMs, so the cluster had none to restart\n"), out)
        self.assertLess(self.clock.now, 12)
        self.clock.now = 6
        self.assertRegex(self.printed(demo.status, []), r"\n  h2 +10\.213\.0\.2 +Slave \(Unreachable\) ")

    def test_heal_waits_until_the_master_holds_the_lists(self):
        c = self.use(ScriptedCluster(self.clock, lambda t: {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"),
                                                            "h3": info("Slave", "host-1")},
                                     slaves=lambda t: {"h2": "Live", "h3": "Live"},
                                     locked=lambda t, host: ["ds1"] if host == "h1" and t >= 20 else [],
                                     lists=lambda t: {"ds1": {"vm-1", "vm-2", "vm-3"}, "ds2": set()}))
        self.assertFalse(demo.agreed(c.state))
        self.clock.now = 20
        self.assertTrue(demo.agreed(c.state))

    def test_status_says_what_holds_a_hosts_api_port(self):
        # h2's agent is down and another user's process listens on its API port: the client sent
        # it nothing and said so.
        answers = {"h1": info("Master", "host-1"), "h2": None, "h3": info("Slave", "host-1")}
        c = self.use(ScriptedCluster(self.clock, lambda t: answers, slaves=lambda t: {"h2": "Dead", "h3": "Live"}))
        held = ("ravikMgmt: 127.0.0.1:9089 is held by a listener of uid 65534 (nobody), pid 77 (python3), not by root "
                "as the agent's is: nothing was sent (no password)")
        run = lambda host, *argv, check=True: type("P", (), {"returncode": 1, "stderr": held + "\n", "stdout": ""})
        from localCluster import mgmt_in
        self.assertIsNone(mgmt_in(run, "h2", "/nonexistent", "info", check=False, said=c.said))
        out = self.printed(demo.status, [])
        self.assertRegex(out, r"\n  h2 +10\.213\.0\.2 +not answering \(Dead\).*\n +its API port: 127\.0\.0\.1:9089 is "
                              r"held by a listener of uid 65534 \(nobody\), pid 77 \(python3\), not by root as the "
                              r"agent's is: nothing was sent \(no password\)\n")

    def test_heal_waits_until_the_master_sees_every_slave_live(self):
        # h2 resumed from SIGSTOP still says it is h1's slave; h1 has not seen it back yet.
        c = self.use(ScriptedCluster(self.clock, lambda t: {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"),
                                                            "h3": info("Slave", "host-1")},
                                     slaves=lambda t: {"h2": "Dead" if t < 5 else "Live", "h3": "Live"}))
        self.assertFalse(demo.agreed(c.state))
        self.clock.now = 5
        self.assertTrue(demo.agreed(c.state))

    def test_heal_agrees_with_a_failed_master_that_the_others_follow_and_that_holds_the_lists(self):
        # h3's datastores are cut and it stays master of everyone, sees both slaves live and holds
        # the lists; h1's partition is healed.
        c = self.use(ScriptedCluster(self.clock, lambda t: {"h1": info("Slave", "host-3"), "h2": info("Slave", "host-3"),
                                                            "h3": info("Master", "host-3")},
                                     slaves=lambda t: {"h1": "Live", "h2": "Live"},
                                     running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"]}))
        c.state["faults"] = {"h1": "partition", "h3": "datastore"}
        out = self.printed(demo.heal, ["h1"])
        self.assertLess(self.clock.now, 5)
        self.assertIn("master h3 (host-3), followed by 3 of 3 hosts, holding the protected lists of ds1", out)
        # Not yet: the master has not seen h1 back, or it holds no list.
        for case, slaves, locked in [("h1 not live yet", {"h1": "Partitioned", "h2": "Live"}, ["ds1"]),
                                     ("no list held", {"h1": "Live", "h2": "Live"}, [])]:
            with self.subTest(case):
                c.slaves, c.locked = (lambda t: slaves), (lambda t, host: locked)
                self.assertFalse(demo.agreed(c.state))

    def test_heal_beside_a_partitioned_list_holder_names_it_and_ends_once_the_others_agree(self):
        # h1 and then h2, the master that holds the list, were partitioned; h1 is healed and
        # follows h3, which cannot take the list while h2 holds it behind its partition.
        c = self.use(ScriptedCluster(
            self.clock, lambda t: {"h1": info("Slave", "host-3"), "h2": info("Master", "host-2"),
                                   "h3": info("Master", "host-3")},
            slaves=lambda t: {"h1": "Live", "h2": "Partitioned"}, locked=lambda t, host: ["ds1"] if host == "h2" else [],
            lists=lambda t: {"ds1": {"vm-1", "vm-2", "vm-3"}},
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"]}))
        c.state["faults"] = {"h1": "partition", "h2": "partition"}
        out = self.printed(demo.heal, ["h1"])
        self.assertLess(self.clock.now, 5)
        self.assertRegex(out, r"^h1 healed \(partition undone\); waiting until the agents agree again\n"
                              r"h2, still failed \(partition\), holds the protected lists of ds1: the others' master "
                              r"takes none of them while it does; once h2 is healed, ")
        self.assertIn("master h3 (host-3), followed by 2 of 3 hosts\n", out)
        # A list that no failed host holds is still waited for.
        c.locked = lambda t, host: []
        self.assertFalse(demo.agreed(c.state))

    def test_a_partitioned_host_that_takes_the_lists_in_a_handover_is_named_at_every_look(self):
        # h3, the master, was stopped and h1 partitioned 2 s later; h3 is healed at 0 s and wins the
        # election back: h2, alone until then, holds the list until it steps down at 4 s, and h1,
        # master of itself behind its partition, takes it at 12 s, lets it go at 40 s, and h3 takes
        # it at 41 s.
        c = self.use(ScriptedCluster(
            self.clock, lambda t: {"h1": info("Master", "host-1"),
                                   "h2": info("Master", "host-2") if t < 4 else info("Slave", "host-3"),
                                   "h3": info("Master", "host-3")},
            locked=lambda t, host: ["ds1"] if (host, t < 4, 12 <= t < 40, t >= 41) in [
                ("h2", True, False, False), ("h1", False, True, False), ("h3", False, False, True)] else [],
            slaves=lambda t: {"h1": "Partitioned", "h2": "Live" if t >= 5 else "Dead"},
            lists=lambda t: {"ds1": {"vm-1", "vm-2", "vm-3"}},
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"]}))
        c.state["faults"] = {"h3": "stop", "h1": "partition"}
        holder = ("h1, still failed (partition), holds the protected lists of ds1: the others' master takes none of "
                  "them while it does; ")
        named = "\n  h1, failed (partition), holds the protected lists of ds1: h3 takes none of them while it does\n"
        out = self.printed(demo.heal, ["h3"])
        # Named once, when it takes the list, not at the heal's start, when it held none.
        self.assertEqual(out.count(holder), 1, out)
        self.assertRegex(out, r"^h3 healed \(stop undone\); waiting until the agents agree again\nh1, still failed ")
        self.assertGreaterEqual(self.clock.now, 12)
        self.assertLess(self.clock.now, 15)
        self.assertIn("master h3 (host-3), followed by 2 of 3 hosts\n", out)
        self.assertIn("\n  h3 holds no protected list of ds1: it restarts none of their VMs until it takes it" + named,
                      out)
        for at, says in [(30, True), (45, False)]:
            self.clock.now = at
            out = self.printed(demo.status, [])
            self.assertEqual(named in out, says, out)
            self.assertEqual("h3 holds no protected list" in out, says, out)
        self.assertIn("master h3 (host-3), followed by 2 of 3 hosts, holding the protected lists of ds1\n", out)

    def test_a_cut_host_whose_master_is_cut_from_it_too_runs_its_vms_twice_and_the_demo_says_so(self):
        # h2's datastores are cut at 0 s; h1, the master that holds the list, is partitioned at
        # 10 s, hears h2 neither on the network nor on the datastores, declares it dead at 25 s and
        # restarts its VMs at itself at 29.7 s, while h2 runs its own copies on.
        def answers(t):
            return {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")} \
                if t < 10 else {"h1": info("Master", "host-1"), "h2": info("Uninitialized"), "h3": info("Master", "host-3")}
        c = self.use(ScriptedCluster(
            self.clock, answers, locked=lambda t, host: ["ds1"] if host == "h1" else [],
            slaves=lambda t: {"h2": "Dead"} if t >= 25 else {},
            running=lambda t: {"h1": ["vm-1"] + (["vm-2", "vm-4"] if t >= 30 else []), "h2": ["vm-2", "vm-4"],
                               "h3": ["vm-3"]},
            power={"h1": [(29.7, "vm-2", "on"), (29.7, "vm-4", "on")]},
            protected=lambda t: ["vm-1", "vm-2", "vm-3", "vm-4"]))
        c.state["vms"]["h2"] = [["vm-2", "ds1"], ["vm-4", "ds1"]]
        loaded = c.load

        def load():
            if self.clock.now >= 10:
                c.state["faults"]["h1"] = "partition"
            return loaded()
        c.load = load
        out = self.printed(demo.fail, ["h2", "--how", "datastore"])
        self.assertRegex(out, r"\[ +29\.7 s\] vm-2 powered on at h1\n")
        self.assertRegex(out, r"every VM of h2 powered on elsewhere 29\.7 s after the failure \(.*\)\n"
                              r"h2 still runs them without their datastores: running twice until they return\n$")
        self.assertLess(self.clock.now, 40)
        # Where h2 powered one of them off, only the other runs twice.
        c.running = lambda t: {"h1": ["vm-1"] + (["vm-2", "vm-4"] if t >= 30 else []),
                               "h2": ["vm-4"] + (["vm-2"] if t < 30 else []), "h3": ["vm-3"]}
        self.clock.now = 0.0
        c.state["faults"] = {}
        out = self.printed(demo.fail, ["h2", "--how", "datastore"])
        self.assertTrue(out.endswith("h2 still runs 1 of them (vm-4) without their datastores: running twice until "
                                     "they return\n"), out)

    def test_a_partitioned_master_that_keeps_the_lists_settles_with_its_vms_running_there(self):
        # h2's datastores are cut (Uninitialized); h1, the master that holds the list, is
        # partitioned: h3 elects itself alone, and no master outnumbers h1, which sees nobody.
        def answers(t):
            return {"h1": info("Master", "host-1"), "h2": info("Uninitialized"),
                    "h3": info("Slave", "host-1") if t < 10 else info("Master", "host-3")}
        c = self.use(ScriptedCluster(
            self.clock, answers, locked=lambda t, host: ["ds1"] if host == "h1" else [],
            slaves=lambda t: {"h2": "Dead", "h3": "Partitioned" if t >= 15 else "Live"},
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"]}))
        c.state["faults"] = {"h2": "datastore"}
        out = self.printed(demo.fail, ["h1", "--how", "partition"])
        self.assertIn("h1 (host-1) runs 1 protected VMs; master is h1\n", out)
        self.assertNotRegex(out, r"master: |gave up")
        self.assertTrue(out.endswith("settled: 0 VMs restarted elsewhere; h1 still runs 1 of its VMs (vm-1)\n"), out)
        self.assertLess(self.clock.now, 120)

    def test_a_vm_unprotected_during_the_failover_is_not_waited_for(self):
        # h2 runs vm-2 and vm-4; the operator unprotects vm-4 at the master 20 s into the failover
        # (the master's list and the list on disk drop it); h3 restarts vm-2 at 30 s.
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
        shown = lambda t: ["vm-1", "vm-2", "vm-3"] + (["vm-4"] if t < 20 else [])
        c = self.use(ScriptedCluster(
            self.clock, lambda t: answers, slaves=lambda t: {"h2": "Dead"} if t >= 5 else {},
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2", "vm-4"], "h3": ["vm-3"] + (["vm-2"] if t >= 30 else [])},
            protected=shown, power={"h3": [(29.5, "vm-2", "on")]}))
        c.state["vms"]["h2"] = [["vm-2", "ds1"], ["vm-4", "ds1"]]
        out = self.printed(demo.fail, ["h2"])
        self.assertIn("h2 (host-2) runs 2 protected VMs; master is h1", out)
        self.assertEqual(len(re.findall(r"vm-4 is no longer protected: not waited for\n", out)), 1, out)
        self.assertRegex(out, r"\[ +21\.0 s\] vm-4 is no longer protected: not waited for\n")
        self.assertIn("every VM of h2 powered on elsewhere 29.5 s after the failure", out)
        self.assertNotIn("gave up", out)
        self.assertLess(self.clock.now, 35)

    def test_a_second_fail_breaks_its_host_without_waiting_on_a_stopped_one(self):
        # h1 was stopped a few seconds before: its agent and double answer nothing until their
        # time-outs. h2 is broken at once and its failover followed without h1.
        answers = {"h1": info("Slave", "host-3"), "h2": info("Slave", "host-3"), "h3": info("Master", "host-3")}
        c = self.use(ScriptedCluster(
            self.clock, lambda t: answers, slow={"h1"}, slaves=lambda t: {"h1": "Dead"} | ({"h2": "Dead"} if t >= 5 else {}),
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"], "h3": ["vm-3"] + (["vm-2"] if t >= 20 else [])},
            power={"h3": [(19.5, "vm-2", "on")]}))
        c.state["faults"] = {"h1": "stop"}
        out = self.printed(demo.fail, ["h2"])
        self.assertEqual(c.commands[:2], [("kill", "h2", "-KILL"), ("isolate", "h2")])
        self.assertEqual(c.command_times[0], 0.0)
        self.assertIn("every VM of h2 powered on elsewhere 19.5 s after the failure", out)
        self.assertEqual([h for _, h in c.asked if h == "h1"], [])
        # status asks the stopped host after every other one.
        del c.asked[:]
        out = self.printed(demo.status, [])
        infos = [h for _, h in c.asked][:3]
        self.assertEqual(infos, ["h2", "h3", "h1"])
        self.assertRegex(out, r"\n  h1 +10\.213\.0\.1 +not answering \(Dead\) +\[stop\]\n")

    def test_a_healed_killed_hosts_fail_counts_only_what_ran_there_before(self):
        # h2 is killed; nothing restarts vm-2 (the master holds no list) until h2 is healed at 100 s
        # and the cluster restarts vm-2 there at 110 s.
        answers = {"h1": info("Master", "host-1"), "h2": info("Slave", "host-1"), "h3": info("Slave", "host-1")}
        c = self.use(ScriptedCluster(
            self.clock, lambda t: answers, locked=lambda t, host: ["ds1"] if host == "h1" and t >= 105 else [],
            lists=lambda t: {"ds1": {"vm-1", "vm-2", "vm-3"}},
            slaves=lambda t: {"h2": "Dead"} if 15 <= t < 100 else {},
            running=lambda t: {"h1": ["vm-1"], "h2": ["vm-2"] if t == 0 or t >= 110 else [], "h3": ["vm-3"]},
            power={"h2": [(109.5, "vm-2", "on")]}))
        self.healed_at(c, "h2", 100)
        out = self.printed(demo.fail, ["h2"])
        self.assertRegex(out, r"\[ +100\.0 s\] h2 healed\n")
        self.assertRegex(out, r"\[ +109\.5 s\] vm-2 powered on at h2\n")
        self.assertNotIn("run there again", out)
        self.assertIn("every VM of h2 powered on again (1 of them at h2 itself, after its heal) 109.5 s after the "
                      "failure", out)

    def down_cluster(self):
        """A cluster whose up and down are recorded, and which is up once an up made it."""
        events, made, release = [], [False], threading.Event()
        c = self.use(ScriptedCluster(self.clock, lambda t: {}))
        c.dir = os.path.join(c.dir, "state")
        listed = lambda: type("P", (), {"stdout": "view 3 hosts no owner\n" if made[0] else "", "returncode": 0})

        def up(*args):
            events.append("up")
            os.makedirs(c.dir, exist_ok=True)
            made[0] = True
            release.wait(30)
            events.append("up done")

        def down():
            events.append("down")
            made[0] = False
            shutil.rmtree(c.dir, True)
        c.exists, c.up, c.down = (lambda: made[0]), up, down
        c.harness = lambda *args, check=True, capture=True: listed() if args == ("list",) else None
        return c, events, release

    @staticmethod
    def until(condition, seconds=20):
        """Whether the condition (of another thread's doing) holds within the seconds."""
        import time
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                return False
            threading.Event().wait(0.01)
        return True

    def test_down_with_nothing_up_says_so_and_fails(self):
        c, events, _ = self.down_cluster()
        with self.assertRaises(demo.DemoError) as raised:
            demo.down([])
        self.assertEqual(str(raised.exception), "no demo cluster view is up: nothing to remove")
        self.assertEqual(events, [])

    def test_a_down_waits_for_an_up_still_running_and_a_new_up_comes_after_it(self):
        c, events, release = self.down_cluster()
        out = io.StringIO()
        threads = [threading.Thread(target=demo.up, args=([],)), threading.Thread(target=demo.down, args=([],))]
        with contextlib.redirect_stdout(out):
            threads[0].start()
            self.assertTrue(self.until(lambda: "up" in events), "the first up does not start")
            threads[1].start()
            waits = self.until(lambda: "waiting for another demo command" in out.getvalue())
            self.assertEqual(events, ["up"])
            self.assertTrue(waits, "the down does not say that it waits")
            release.set()
            for t in threads:
                t.join(30)
            demo.up([])
        self.assertEqual(events, ["up", "up done", "down", "up", "up done"])
        self.assertIn("waiting for another demo command (up or down) of the cluster view to end", out.getvalue())


HARNESS = os.path.join(HERE, "..", "testing", "harness", "cluster")
# An agent that takes every question and answers none yet; it says so in its host's log.
HOLDER = """
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9089))
s.listen(8)
print("listening", flush=True)
held = []
while True:
    held.append(s.accept()[0])
    print("taken", flush=True)
"""


class PartlyReal(FileCluster):
    """A scripted cluster whose host h1 is a host of a real harness cluster, where an agent that
    answers nothing (HOLDER) takes the demo's questions from the given second of the test's clock."""

    def __init__(self, harness_cluster, since, *args, real=lambda question: True, **kwargs):
        super().__init__(*args, **kwargs)
        self.name, self.since = harness_cluster, since
        # Which of h1's questions the real host takes; the others stay scripted.
        self.real_question = real
        self.real = []  # (the test's second, how many real seconds) of each question to h1
        with open(os.path.join(self.dir, "password"), "w") as f:
            f.write("unused")

    def mgmt(self, host, *args, check=True):
        if host != "h1" or self.clock.now < self.since or not self.real_question(args):
            return super().mgmt(host, *args, check=check)
        self.asked.append((self.clock.now, host))
        begun = time.monotonic()
        try:
            return LocalCluster.mgmt(self, host, *args, check=check)
        finally:
            self.real.append((self.clock.now, time.monotonic() - begun))

    def in_host(self, host, *argv, **how):
        return LocalCluster.harness(self, "run", "--wait", host, *argv, **how)


@unittest.skipUnless(os.geteuid() == 0, "needs root: a harness host is a network and mount namespace")
class QuestionsInARealHost(OnTheTestsClock):
    """A question under way in a host that another command stops, in a real harness host."""

    def setUp(self):
        super().setUp()
        self.name = "dv%d" % os.getpid()
        self.run_harness("up", "1")
        self.addCleanup(self.run_harness, "down")
        self.addCleanup(self.run_harness, "kill", "h1", "-CONT")

    def run_harness(self, *args):
        return subprocess.run([sys.executable, HARNESS, "--cluster", self.name] + list(args), check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout

    def until_logged(self, word, count=1):
        deadline = time.monotonic() + 60
        while self.run_harness("logs", "h1").split().count(word) < count:
            self.assertLess(time.monotonic(), deadline, "h1 never logged %r" % word)
            time.sleep(0.05)

    def test_a_question_under_way_in_a_host_another_command_stops_goes_on_within_its_time_out(self):
        # fail h2 (killed); h1's agent takes the look's question at 2 s and answers nothing, and
        # another fail stops h1 meanwhile. That look counts h1 unanswered, as a stopped host's
        # question is today, and the next look does not ask h1.
        for case, answers, real, waited in [
            # h3 is the master and h1 a slave, asked for its cluster info: h3 restarts vm-2 at 9.5 s.
            ("a slave", lambda t: {"h1": info("Slave", "host-3"), "h3": info("Master", "host-3")},
             lambda question: True, None),
            # h1 is the master, asked what lists it holds: the look says that it did not answer, never
            # that it holds none. h3 is elected at 5 s with the list and restarts vm-2 at 9.5 s.
            ("the master", lambda t: {"h1": info("Master", "host-1"),
                                      "h3": info("Slave", "host-1") if t < 5 else info("Master", "host-3")},
             lambda question: question == ("properties", "lockedDatastore"),
             r"\[ +2\.0 s\] waiting: h1 did not answer: whether it holds the protected lists of ds1 is not known\n"),
        ]:
            with self.subTest(case):
                self.clock.now = 0.0
                out, c = self.fail_while_h1_is_stopped(answers, real)
                self.assertEqual([at for at, _ in c.real], [2.0], "h1 asked once, before its stop was saved")
                self.assertLess(c.real[0][1], 10, "the question to h1 went on within its time-out")
                self.assertIn("every VM of h2 powered on elsewhere 9.5 s after the failure", out)
                self.assertNotRegex(out, r"gave up|holds no protected list")
                if waited:
                    self.assertRegex(out, waited)
                    self.assertRegex(out, r"\[ +3\.0 s\] waiting: h1, the master the others still follow, is "
                                          r"stopped: ")
                    self.assertRegex(out, r"\[ +5\.0 s\] master: h3\n")
                else:
                    self.assertNotRegex(out, r"master: ")

    def fail_while_h1_is_stopped(self, answers, real):
        """fail h2, while another command stops h1 as it takes the look's question at 2 s: what the
        fail printed, and the cluster."""
        # What an earlier case left in h1 (its stopped holder, the isolation) goes first.
        self.run_harness("kill", "h1", "-KILL")
        self.run_harness("heal", "h1")
        c = self.use(PartlyReal(self.name, 2, self.clock, answers, real=real,
                                slaves=lambda t: {"h2": "Dead"} if t >= 5 else {},
                                running=lambda t: {"h1": ["vm-1"], "h3": ["vm-3"] + (["vm-2"] if t >= 10 else []),
                                                   **({"h2": ["vm-2"]} if t <= 0 else {})},
                                power={"h3": [(9.5, "vm-2", "on")]}))
        logged = self.run_harness("logs", "h1").split()
        taken = logged.count("taken")
        self.run_harness("run", "h1", sys.executable, "-c", HOLDER)
        self.until_logged("listening", logged.count("listening") + 1)
        ended, resumed = threading.Event(), threading.Event()

        def another_fail():
            self.until_logged("taken", taken + 1)
            with demo.state_lock():
                other = demo.DemoCluster("view")
                other.dir = c.dir
                other.load()["faults"]["h1"] = "stop"
                other.save()
                self.run_harness("kill", "h1", "-STOP")
                self.run_harness("isolate", "h1")
            # Resumed only if the fail still runs a minute on, so that a question that waits for the
            # resume ends, and the test with it.
            if not ended.wait(60):
                resumed.set()
                self.run_harness("kill", "h1", "-CONT")
        thread = threading.Thread(target=another_fail)
        thread.start()
        try:
            out = self.printed(demo.fail, ["h2"])
        finally:
            ended.set()
            thread.join()
        self.assertFalse(resumed.is_set(), "the fail ended only at h1's resume")
        return out, c

    def commands_in_h1(self):
        netns = os.stat(self.run_harness("hosts").split()[2])
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                ns = os.stat("/proc/%s/ns/net" % pid)
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode().strip()
            except OSError:
                continue
            if (ns.st_dev, ns.st_ino) == (netns.st_dev, netns.st_ino) and line:
                found.append(line)
        return found

    def test_a_question_past_its_limit_ends_with_what_it_ran_in_the_host(self):
        begun = time.monotonic()
        p = LocalCluster(self.name).in_host("h1", "sh", "-c", "sleep 600; true", check=False, limit=2)
        self.assertLess(time.monotonic() - begun, 2 + localCluster.HARNESS_GRACE)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("gave up after 2 s", p.stderr)
        self.assertEqual(self.commands_in_h1(), [], "what the question ran in h1 is gone")


if __name__ == "__main__":
    unittest.main()
