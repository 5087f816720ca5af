"""Failure scenarios over a cluster of real agents, checked end to end.

A scenario is one JSON file in this directory:
  hosts, vms (per host), datastores       the cluster, as LocalCluster.up makes it
  settings                                 the cluster configuration over the demo's defaults
  script: [{"at": S, "do": VERB, ...}]     what happens S seconds after the cluster is up
                                           ({"delay": S}: S seconds after the step before;
                                           a script with delays plays in its own order);
                                           with "when": "placement-request" the step waits
                                           (up to "whenLimit" seconds, default 60) until the
                                           master has asked the management server where the
                                           VMs go, and plays while that request waits;
                                           "slave-dead": until the master sees a slave dead;
                                           "said": until the host's agent has logged "text"
  restarted: [SELECTOR...]                 the VMs that must end up running on another host
                                           ("slave1": all of its VMs, "slave1/ds1": those on
                                           ds1, "slave1/vm2": its second VM)
  crashed: [SELECTOR...]                   the VMs that must be powered on again once, on any
                                           host (their own included), and run on one host
  resets: {SELECTOR: [MIN, MAX]}           how many resets each VM must see
  within: {"after": VERB, "seconds": S}    each VM in "restarted" powered on elsewhere at most
                                           S seconds after the step VERB was played
  listWritten: {"host": ROLE, "seconds": S}
                                           the host's power-on list file, on every datastore,
                                           names none of its VMs at most S seconds after the
                                           last of them was powered off there
  placementRounds: N                       the master's placements ("N Vms have been updated"
                                           in its log) after the script started
  limit                                    seconds from the first fault to give up settling
  knownFailing                             why the scenario does not pass yet (not run by CTest)

Hosts are named by role, resolved once the cluster has elected: "master", and "slave1".. in host
order. Verbs: kill (agent and double, the network silent with them), kill-agent, start-agent,
stop-agent / cont-agent (the agent's process stopped with SIGSTOP and resumed, its host's kernel
and double answering meanwhile),
start (a killed host comes back, without VMs), freeze / thaw (every process of the host, the
network silent meanwhile), isolate, partition (hosts, optionally "from" hosts), heal,
datastore-cut / datastore-restore (datastore, host), datastore-lost (datastore, host: cut, and
its service reports a permanent device loss), heartbeat-stop (VMs by selector; with "after", their
guests hang that many seconds after every start), vm-crash (VMs by selector: powered off
uncleanly by their double, as a crash does), double (one control "line" to the host's double, such
as a VM the scenario does not protect), wait (nothing: settling starts after the last step).

The checks, once the agents have settled: every protected VM powered on exactly once where it
must run (from every double's power log) and running on exactly one host (asked of every
double); the protected list equal to what was protected (from the master's API and from every
datastore's "protectedlist" file); no VM powered on at two hosts at any moment (from the power
logs); the agents' events after the script started, as "severity kind host vm" lines, holding the
golden file's lines in its order (see golden_groups for the lines that may come in any order).
"""

import base64
import datetime
import json
import os
import re
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "mgmt"))
from localCluster import ClusterError, LocalCluster, protected_paths, vm_path  # noqa: E402

# Once everything is where it must be, how long nothing may change before the run counts as settled.
QUIET = 30
# A resumed host finds at its first lease renewal (every 2 s in the double) which of its VMs' leases
# other hosts took, and stops those VMs; until then they run on as on a real host, which is no dual
# run of the files.
RESUME_CHECK = 5
PROTECTED_LIST = "/dunmar/volumes/%s/.Tolvar-HA/RAVIK-cluster-1/protectedlist"
# A host's power-on list, seen from outside the hosts: the harness keeps each datastore's files there.
POWER_ON_LIST = "/run/ravik-harness/%s/datastores/%s/.Tolvar-HA/RAVIK-cluster-1/%s-poweron"
EVENT_PREFIXES = ("com.velmor.dovc.HA.", "com.velmor.dovc.ha.")
# The expected place of a VM that may run on any one host.
ANYWHERE = "*"


class ScenarioError(Exception):
    pass


def names():
    return sorted(f[:-5] for f in os.listdir(HERE) if f.endswith(".json"))


def load(name):
    try:
        with open(os.path.join(HERE, name + ".json")) as f:
            return json.load(f)
    except FileNotFoundError:
        raise ScenarioError("no scenario %s (scenarios: %s)" % (name, " ".join(names())))


def golden_path(name):
    return os.path.join(HERE, name + ".golden")


def read_golden(name):
    try:
        with open(golden_path(name)) as f:
            return [line.strip() for line in f if line.strip() and not line.startswith("#")]
    except FileNotFoundError:
        return None


def matches(golden_line, observed_line):
    """Field by field; a golden "*" stands for any value (a host that placement chooses)."""
    want, got = golden_line.split(), observed_line.split()
    return len(want) == len(got) and all(w in ("*", g) for w, g in zip(want, got))


def golden_groups(golden):
    """The golden lines as groups whose lines may come in any order among themselves: a run of lines of
    one kind (the agents act on the VMs of one failure side by side), joined by every line that starts
    with "~ " (an event that no step of the script orders against the line before it, such as a failover
    action's completion, reported at the master's next placement pass, and a resumed host's reconnect)."""
    groups, kind = [], None  # kind: what a next line of the same kind joins; None once a line was joined
    for line in golden:
        joined = line.startswith("~ ")
        line = line[2:].strip() if joined else line
        if groups and (joined or line.split()[1] == kind):
            groups[-1].append(line)
            kind = None if joined else kind
        else:
            groups.append([line])
            kind = line.split()[1]
    return groups


def in_order(golden, observed):
    """The first golden line that observed does not hold in golden's order; None when all are there.
    Each group's lines follow every line of the group before, in any order among themselves and with
    other events between them."""
    position = 0
    for group in golden_groups(golden):
        used = set()
        last = position - 1
        # The lines that name a value first, so that a "*" does not take the one line a named value needs.
        for line in sorted(group, key=lambda g: g.split().count("*")):
            found = next((i for i in range(position, len(observed))
                          if i not in used and matches(line, observed[i])), None)
            if found is None:
                return line
            used.add(found)
            last = max(last, found)
        position = last + 1
    return None


def event_time(event):
    text = event.get("createdTime", "")
    try:
        return datetime.datetime.strptime(text.rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f").replace(
            tzinfo=datetime.timezone.utc).timestamp()
    except ValueError:
        return 0.0


class Run:
    def __init__(self, name, cluster_name, build=None, say=print, overrides=None):
        self.name = name
        self.spec = dict(load(name), **(overrides or {}))
        self.cluster = LocalCluster(cluster_name, build, poll=0.5)
        self.say = say
        self.problems = []
        self.role = {}        # host -> role
        self.host = {}        # role -> host
        self.label = {}       # VM name -> "role/vmK"
        self.home = {}        # VM name -> its host at the start
        self.killed = {}      # host -> wall times its processes died
        self.frozen = []      # (host, from, to) while its processes were stopped
        self.gone = set()     # hosts whose double does not answer now
        self.first_fault = None
        self.played = {}      # verb -> wall time its last step was played
        self.detected = None
        self.seen_states = {}
        self.result = {"scenario": name, "result": "?", "detection": None, "lastPowerOn": None, "restarted": 0}

    # --- roles and selectors ---------------------------------------------------------------

    def resolve_roles(self, master):
        c = self.cluster
        slaves = sorted((h for h in c.hosts if h != master), key=lambda h: int(h[1:]))
        self.role = {master: "master"}
        self.role.update({h: "slave%d" % i for i, h in enumerate(slaves, 1)})
        self.host = {r: h for h, r in self.role.items()}
        for h in c.hosts:
            for k, (vm, ds) in enumerate(c.state["vms"][h], 1):
                self.label[vm] = "%s/vm%d" % (self.role[h], k)
                self.home[vm] = h

    def select(self, selector):
        """VM names of "role", "role/dsN" or "role/vmK"."""
        role, _, part = selector.partition("/")
        if role not in self.host:
            raise ScenarioError("%s: no role %s" % (self.name, role))
        vms = self.cluster.state["vms"][self.host[role]]
        if not part:
            return [vm for vm, _ in vms]
        if part.startswith("vm"):
            return [vm for vm, _ in vms if self.label[vm] == selector]
        return [vm for vm, ds in vms if ds == part]

    def hosts_of(self, roles):
        return [self.host[r] for r in roles]

    # --- the script --------------------------------------------------------------------------

    def fault(self):
        if self.first_fault is None:
            self.first_fault = time.time()

    def placement_requested(self):
        """Whether the master has an open placement request to the management server."""
        master = self.host["master"]
        req = (self.cluster.mgmt(master, "properties", "vmPlacementRequest", check=False) or {}).get(
            "vmPlacementRequest") or {}
        return isinstance(req, dict) and bool(req.get("entries"))

    def slave_dead(self):
        """Whether the master sees a slave dead."""
        return "Dead" in self.cluster.slave_states(self.host["master"]).values()

    def await_condition(self, step):
        when = step.get("when")
        if when is None:
            return
        conditions = {"placement-request": self.placement_requested, "slave-dead": self.slave_dead,
                      "said": lambda: step["text"] in self.cluster.agent_log(self.host[step["host"]])}
        if when not in conditions:
            raise ScenarioError("%s: unknown condition %s" % (self.name, when))
        deadline = time.time() + step.get("whenLimit", 60)
        while not conditions[when]():
            if time.time() > deadline:
                raise ScenarioError("%s: no %s within %d s" % (self.name, when, step.get("whenLimit", 60)))
            self.note_detection()
            time.sleep(0.2)

    def play(self, step):
        c, verb = self.cluster, step["do"]
        h = self.host.get(step.get("host", ""))
        self.await_condition(step)
        self.played[verb] = time.time()
        self.say("  [%5.1f s] %s %s" % (time.time() - self.t0, verb, " ".join(
            "%s=%s" % (k, v) for k, v in sorted(step.items()) if k not in ("do", "at"))))
        if verb == "kill":
            for host in self.hosts_of(step.get("hosts", [step.get("host")])):
                c.harness("kill", host, "-KILL")
                self.killed.setdefault(host, []).append(time.time())
                self.gone.add(host)
                # A dead machine's network goes silent with it; its namespace's kernel would answer.
                c.harness("isolate", host)
            self.fault()
        elif verb == "kill-agent":
            self.signal_agent(h, signal.SIGKILL)
            self.fault()
        elif verb == "stop-agent":
            self.signal_agent(h, signal.SIGSTOP)
            self.gone.add(h)
            self.fault()
        elif verb == "cont-agent":
            self.signal_agent(h, signal.SIGCONT)
            self.gone.discard(h)
        elif verb == "start-agent":
            c.start_agent(h)
            c.save()
        elif verb == "start":
            c.start_host(h, with_vms=False)
            c.save()
            self.gone.discard(h)
        elif verb == "freeze":
            c.harness("kill", h, "-STOP")
            c.harness("isolate", h)
            self.frozen.append([h, time.time(), None])
            self.gone.add(h)
            self.fault()
        elif verb == "thaw":
            c.harness("heal")
            c.harness("kill", h, "-CONT")
            for f in self.frozen:
                if f[0] == h and f[2] is None:
                    f[2] = time.time()
            self.gone.discard(h)
        elif verb == "isolate":
            c.harness("isolate", h)
            self.fault()
        elif verb == "partition":
            args = self.hosts_of(step["hosts"])
            if step.get("from"):
                args += ["from"] + self.hosts_of(step["from"])
            c.harness("partition", *args)
            self.fault()
        elif verb == "heal":
            c.harness("heal")
        elif verb in ("datastore-cut", "datastore-restore"):
            c.harness("datastore", "cut" if verb == "datastore-cut" else "restore", step["datastore"], h)
            self.fault()
        elif verb == "datastore-lost":
            # The files go, and the host-management service reports the device as lost for good.
            c.harness("datastore", "cut", step["datastore"], h)
            if c.double(h, "datastore access %s off reason=PermanentDeviceLoss" % step["datastore"]) != "ok":
                raise ScenarioError("%s: the double refused the datastore loss" % self.name)
            self.fault()
        elif verb == "wait":
            pass
        elif verb == "double":
            answer = c.double(h, step["line"])
            if not (answer or "").startswith("ok"):
                raise ScenarioError("%s: the double answered %r to %r" % (self.name, answer, step["line"]))
        elif verb == "vm-crash":
            for vm in self.select(step["vms"]):
                if c.double(self.home[vm], "vm crash %s" % vm) != "ok":
                    raise ScenarioError("%s: the double refused to crash %s" % (self.name, vm))
            self.fault()
        elif verb == "heartbeat-stop":
            # With "after": the guest beats that many seconds after each start, then hangs again.
            after = " after=%d" % step["after"] if step.get("after") else ""
            for vm in self.select(step["vms"]):
                if c.double(self.home[vm], "vm heartbeat %s stop%s" % (vm, after)) != "ok":
                    raise ScenarioError("%s: the double refused to stop %s's heartbeat" % (self.name, vm))
            self.fault()
        else:
            raise ScenarioError("%s: unknown verb %s" % (self.name, verb))

    def signal_agent(self, host, sig):
        pid = self.cluster.state.get("agentPids", {}).get(host)
        if not pid:
            raise ScenarioError("%s: no agent started on %s" % (self.name, host))
        os.kill(pid, sig)

    # --- watching ----------------------------------------------------------------------------

    def expected_places(self):
        """VM name -> its home host when it must stay, None when it must run on another host, ANYWHERE
        when any one host will do."""
        moved, crashed = set(), set()
        for selector in self.spec.get("restarted", []):
            moved.update(self.select(selector))
        for selector in self.spec.get("crashed", []):
            crashed.update(self.select(selector))
        return {vm: (None if vm in moved else ANYWHERE if vm in crashed else home) for vm, home in self.home.items()}

    def placed(self, running, expected):
        where = {}
        for h, vms in running.items():
            for vm in vms:
                where.setdefault(vm, []).append(h)
        for vm, home in expected.items():
            hosts = where.get(vm, [])
            if home == ANYWHERE:
                if len(hosts) != 1:
                    return False
                continue
            if len(hosts) != 1 or hosts[0] != (home or hosts[0]) or (home is None and hosts[0] == self.home[vm]):
                return False
        return True

    def note_detection(self):
        """The first time the cluster's view shows the fault: a slave not live, or a new master."""
        if self.detected is not None or self.first_fault is None:
            return
        live = [h for h in self.cluster.hosts if h not in self.gone]
        master = self.host["master"]
        info = {master: self.cluster.mgmt(master, "info", check=False)} if master in live else {}
        # The master alone while it is one: asking every host takes seconds in a large cluster,
        # which would show the fault that much late.
        if self.cluster.master_of(info) != master:
            info = self.cluster.roles(live)
            master = self.cluster.master_of(info)
        if master and master != self.host["master"]:
            self.detected = time.time()
            return
        if master:
            states = self.cluster.slave_states(master)
            for h, st in states.items():
                if self.seen_states.get(h, "Live") != st:
                    self.say("  [%5.1f s] %s sees %s %s" % (time.time() - self.t0, self.role.get(master),
                                                            self.role.get(h, h), st))
                self.seen_states[h] = st
            if any(st in ("Dead", "Partitioned", "Isolated") for st in states.values()):
                self.detected = time.time()

    def settle(self):
        c = self.cluster
        expected = self.expected_places()
        limit = self.spec.get("limit", 300)
        start = self.first_fault or time.time()
        quiet_since = None
        last_changes = -1
        while time.time() - start < limit:
            self.note_detection()
            live = [h for h in c.hosts if h not in self.gone]
            running = c.running_vms(live)
            changes = sum(len(c.power_changes(h)) for h in c.hosts)
            ok = self.placed(running, expected) and len(running) == len(live) and self.agents_agree(live)
            if ok and changes == last_changes:
                quiet_since = quiet_since or time.time()
                if time.time() - quiet_since >= QUIET:
                    return True
            else:
                quiet_since = None
            last_changes = changes
            time.sleep(1)
        self.problems.append("not settled within %d s of the first fault" % limit)
        return False

    def agents_agree(self, live):
        """One master among the live agents, the rest its slaves."""
        return self.cluster.elected(live) is not None

    # --- the power-on list files ------------------------------------------------------------------

    def watch_power_on_lists(self, role, stop):
        """Until stop is set: per datastore, each time the role's power-on list file changed and the
        scenario's VMs of the host that it named then."""
        c, host = self.cluster, self.host[role]
        paths = {vm: vm_path(ds, vm) for vm, ds in c.state["vms"][host]}
        self.lists = {ds: [] for ds in c.state["datastores"]}
        while not stop.wait(0.1):
            for ds, seen in self.lists.items():
                try:
                    with open(POWER_ON_LIST % (c.name, ds, c.state["ids"][host]), "rb") as f:
                        text = f.read().decode("utf-8", "replace")
                except OSError:
                    continue
                named = sorted(vm for vm, path in paths.items() if " %s\n" % path in text)
                if not seen or seen[-1][1] != named:
                    seen.append((time.time(), named))

    def check_list_written(self):
        spec = self.spec.get("listWritten")
        if not spec:
            return
        host = self.host[spec["host"]]
        mine = {vm for vm, _ in self.cluster.state["vms"][host]}
        offs = [at for at, vm, change in self.cluster.power_changes(host)
                if vm in mine and change == "off" and at >= self.t0]
        if not offs:
            self.problems.append("%s powered none of its VMs off" % spec["host"])
            return
        last_off = max(offs)
        for ds, seen in sorted(self.lists.items()):
            cleared = [at for at, named in seen if not named and at >= last_off - 1]
            if not cleared:
                self.problems.append("%s: %s's power-on list still names %s" % (
                    ds, spec["host"], ",".join(self.label[vm] for vm in (seen[-1][1] if seen else mine))))
            else:
                self.say("  %s: %s's power-on list named none of its VMs %.1f s after the last power-off" % (
                    ds, spec["host"], cleared[0] - last_off))
            if cleared and cleared[0] - last_off > spec["seconds"]:
                self.problems.append("%s: %s's power-on list named none of its VMs %.1f s after the last power-off, "
                                     "within %d s expected" % (ds, spec["host"], cleared[0] - last_off,
                                                               spec["seconds"]))

    def check_placement_rounds(self, master):
        rounds = self.spec.get("placementRounds")
        if rounds is None:
            return
        done = re.findall(r"(\d+) Vms have been updated", self.cluster.agent_log(master))
        if len(done) != rounds:
            self.problems.append("%d placement rounds (%s VMs), %d expected" % (len(done), "+".join(done) or "no",
                                                                              rounds))

    # --- checks -------------------------------------------------------------------------------

    def check_power(self):
        c = self.cluster
        expected = self.expected_places()
        ons = {vm: [] for vm in self.home}
        resets = {vm: 0 for vm in self.home}
        intervals = {vm: [] for vm in self.home}
        last_on = None
        for h in c.hosts:
            opened = {}
            for at, vm, change in c.power_changes(h):
                if vm not in self.home:
                    continue
                if change == "on":
                    opened[vm] = at
                    if at >= self.t0:
                        ons[vm].append(h)
                        last_on = max(last_on or at, at)
                elif change == "reset":
                    resets[vm] += at >= self.t0
                elif vm in opened:
                    intervals[vm].append((opened.pop(vm), at, h))
            for vm, at in opened.items():
                # A VM dies with its host's processes.
                end = min([k for k in self.killed.get(h, []) if k > at] + [float("inf")])
                intervals[vm].append((at, end, h))
        for vm, home in expected.items():
            if home == ANYWHERE:
                if len(ons[vm]) != 1:
                    self.problems.append("%s: powered on %s after the fault, once expected" % (
                        self.label[vm], ",".join(self.role[h] for h in ons[vm]) or "nowhere"))
                continue
            if home is None and (len(ons[vm]) != 1 or ons[vm][0] == self.home[vm]):
                self.problems.append("%s: powered on %s after the fault, once elsewhere expected" % (
                    self.label[vm], ",".join(self.role[h] for h in ons[vm]) or "nowhere"))
            if home is not None and ons[vm]:
                self.problems.append("%s: powered on at %s, but it had to stay where it ran" % (
                    self.label[vm], ",".join(self.role[h] for h in ons[vm])))
        for selector, (low, high) in self.spec.get("resets", {}).items():
            for vm in self.select(selector):
                if not low <= resets[vm] <= high:
                    self.problems.append("%s: %d resets, %d to %d expected" % (self.label[vm], resets[vm], low, high))
        for vm, spans in intervals.items():
            spans = [self.unfrozen(s) for s in spans]
            spans = [s for part in spans for s in part]
            for i, (a0, a1, ah) in enumerate(spans):
                for b0, b1, bh in spans[i + 1:]:
                    if ah != bh and a0 < b1 and b0 < a1:
                        self.problems.append("%s ran at %s and at %s at once (%.1f s%s)" % (
                            self.label[vm], self.role[ah], self.role[bh], min(a1, b1, time.time()) - max(a0, b0),
                            ", and still does" if min(a1, b1) == float("inf") else ""))
        within = self.spec.get("within")
        if within:
            after = self.played.get(within["after"])
            if after is None:
                self.problems.append("no %s step was played" % within["after"])
            else:
                for vm, home in expected.items():
                    if home not in (None, ANYWHERE):
                        continue
                    late = [at for h in c.hosts for at, name, change in c.power_changes(h)
                            if name == vm and change == "on" and at >= self.t0 and at > after + within["seconds"]]
                    if late:
                        self.problems.append("%s: powered on %.0f s after the %s, within %d s expected" % (
                            self.label[vm], max(late) - after, within["after"], within["seconds"]))
        self.result["restarted"] = sum(1 for vm, hosts in ons.items() for h in hosts if h != self.home[vm])
        if last_on is not None and self.first_fault is not None and (self.spec.get("restarted") or
                                                                     self.spec.get("crashed")):
            self.result["lastPowerOn"] = last_on - self.first_fault

    def unfrozen(self, span):
        """A VM's running span less the times its host was stopped: a frozen VM runs nowhere; one
        that its resumed host stopped within RESUME_CHECK ran no more."""
        pieces = [span]
        for host, a, b in self.frozen:
            b = b if b is not None else float("inf")
            cut = []
            for s0, s1, h in pieces:
                if h != host or s1 <= a or s0 >= b:
                    cut.append((s0, s1, h))
                    continue
                if s0 < a:
                    cut.append((s0, a, h))
                if s1 > b + RESUME_CHECK:
                    cut.append((b, s1, h))
            pieces = cut
        return pieces

    def check_protection(self, master):
        c = self.cluster
        every = set(c.every_vm_path())
        listed = c.protected_on(master)
        if listed is None:
            self.problems.append("the master %s does not answer for its protected list" % self.role.get(master))
        elif set(listed) != every:
            self.problems.append("the master's protected list differs: %d missing, %d too many" % (
                len(every - set(listed)), len(set(listed) - every)))
        for ds in c.state["datastores"]:
            p = c.in_host(master, "base64", "-w0", PROTECTED_LIST % ds, check=False)
            paths = protected_paths(base64.b64decode(p.stdout or "")) if p.returncode == 0 else None
            want = {vm_path(d, vm) for h in c.hosts for vm, d in c.state["vms"][h] if d == ds}
            if paths is None:
                self.problems.append("%s: no readable protectedlist file" % ds)
            elif set(paths) != want or len(paths) != len(want):
                self.problems.append("%s: the protectedlist file holds %d VMs, %d expected" % (ds, len(paths), len(want)))

    def event_lines(self, master):
        """The master's events since the script started as "severity kind host vm" lines, oldest first."""
        events = (self.cluster.mgmt(master, "properties", "event", check=False) or {}).get("event", [])
        self.raw_events = events
        by_path = {vm_path(ds, vm): vm for h in self.cluster.hosts for vm, ds in self.cluster.state["vms"][h]}
        lines = []
        after = [event_time(e) for e in events if self.first_fault and event_time(e) >= self.first_fault]
        # A fault that no host state shows (a lost datastore, a silent guest) is seen by its first event.
        if self.detected is None and after and (self.spec.get("restarted") or self.spec.get("crashed") or
                                                self.spec.get("resets")):
            self.detected = min(after)
        for e in sorted((e for e in events if event_time(e) >= self.t0), key=event_time):
            host = (e.get("host") or {}).get("host") or e.get("changeTag", "").split(":")[0]
            vm = e.get("vm") or {}
            vm_name = (vm.get("vm") or vm.get("name")) if isinstance(vm, dict) else str(vm)
            vm_name = by_path.get(vm_name, vm_name)
            # An extended event names its kind; a typed one is its type.
            kind = e.get("eventTypeId") or e.get("_type", "?")
            for prefix in EVENT_PREFIXES:
                kind = kind[len(prefix):] if kind.startswith(prefix) else kind
            lines.append(" ".join([e.get("severity", "-"), kind,
                                   self.role.get(self.cluster.host_of_id(host), host or "-"),
                                   self.label.get(vm_name, vm_name or "-")]))
        return lines

    def check_events(self, master):
        observed = self.event_lines(master)
        self.observed = observed
        golden = read_golden(self.name)
        if golden is None:
            self.problems.append("no golden file %s" % os.path.basename(golden_path(self.name)))
            return
        missing = in_order(golden, observed)
        if missing is not None:
            self.problems.append("events: %r not found in the golden order" % missing)

    # --- the whole run -------------------------------------------------------------------------

    def run(self):
        spec, c = self.spec, self.cluster
        started = time.monotonic()
        stop_watching = threading.Event()
        self.lists = {}
        try:
            if c.exists():
                c.down()
            master = c.up(spec.get("hosts", 3), spec.get("vms", 2), spec.get("datastores", 2),
                          spec.get("settings"), say_progress=False, owner=os.getpid())
            self.resolve_roles(master)
            self.say("  up in %.0f s: master %s" % (time.monotonic() - started, master))
            self.t0 = time.time()
            if spec.get("listWritten"):
                watcher = threading.Thread(target=self.watch_power_on_lists,
                                           args=(spec["listWritten"]["host"], stop_watching), daemon=True)
                watcher.start()
            script = spec["script"]
            if not any("delay" in step for step in script):
                script = sorted(script, key=lambda s: s["at"])
            previous = self.t0
            for step in script:
                due = previous + step["delay"] if "delay" in step else self.t0 + step["at"]
                while due - time.time() > 0:
                    self.note_detection()
                    time.sleep(min(1.0, max(0.0, due - time.time())))
                self.play(step)
                previous = time.time()
            self.settle()
            stop_watching.set()
            live = [h for h in c.hosts if h not in self.gone]
            master = c.master_of(c.roles(live))
            if master is None:
                self.problems.append("no master at the end")
            self.check_power()
            self.check_list_written()
            if master:
                self.check_protection(master)
                self.check_events(master)
                self.check_placement_rounds(master)
        except (ClusterError, ScenarioError, OSError) as e:
            self.problems.append(str(e))
        finally:
            stop_watching.set()
            self.observed = getattr(self, "observed", [])
            self.keep_logs()
            c.down()
        if self.detected is not None and self.first_fault is not None:
            self.result["detection"] = self.detected - self.first_fault
        self.result["result"] = "failed" if self.problems else "passed"
        return self.result

    def keep_logs(self):
        """The agents' logs and the events seen, for a failed run, before the cluster goes."""
        out = os.environ.get("RAVIK_SCENARIO_LOGS")
        if not out or self.cluster.state is None:
            return
        d = os.path.join(out, self.name)
        os.makedirs(d, exist_ok=True)
        for h in self.cluster.hosts:
            with open(os.path.join(d, "%s-%s.log" % (h, self.role.get(h, h))), "w") as f:
                f.write(self.cluster.read_host_log(h))
                f.write(self.cluster.agent_log(h))
            try:
                with open(self.cluster.power_log(h)) as src, open(os.path.join(d, h + "-power.log"), "w") as dst:
                    dst.write(src.read())
            except FileNotFoundError:
                pass
        with open(os.path.join(d, "events"), "w") as f:
            f.write("\n".join(self.observed) + "\n")
        with open(os.path.join(d, "events.json"), "w") as f:
            json.dump(getattr(self, "raw_events", []), f, indent=1)


def cluster_name(name):
    """A harness cluster name of the scenario's and this process's own, so that scenarios run side
    by side, and so do two runs of one scenario (from two checkouts, say)."""
    return "s%s_%d" % (name.lower()[:10], os.getpid())
