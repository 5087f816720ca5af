#!/usr/bin/env python3
"""Real agents under strangers that say a few bytes to the master and stall or leave.

h1 is the master, h2 and h3 its slaves; h4 is no member (the host list names h1 to h3 only) and
holds 200 addresses of the harness's network besides its own. Each attack below runs for
RAVIK_ATTACK_SECONDS (40 by default; the acceptance is 600 each, run by hand), and h2's agent is
restarted during it (after a third of it, at most 15 s in, and then every two minutes):

  A   64 stalled handshakes that send a TLS record header (5 bytes, sometimes a few more), each
      renewed as soon as it is closed, from h2's own host: the restarted member shares their
      address;
  B1  200 such from one stranger address;
  B2  one such from each of 200 stranger addresses;
  C   a ClientHello-and-close flood from 32 threads, 16 in h2 and 16 in h4 over its addresses;
  D   1,100 half-sent requests to the master's API, each renewed when closed, from a process on
      the master's own host;
  E   400 connections from h2's own host, from a process of an unprivileged user (nobody), each
      reset 0.56-0.84 s after it opened and opened again at once, so that every place it holds
      stays young: a third silent, a third TLS record headers, a third whole ClientHellos;
  F   the same, held to 3,000 connections a second;
  G   a wrong-password flood on the master's API from 8 threads on its own host;
  H   election datagrams of every type, each naming each member, to every member every 2 s: from
      h2's own host as an unprivileged user (from whatever port it could bind), and from h4, as
      root, forged whole with each named member's address and the election port as their source;
  I   an unprivileged process on h2 that binds h2's own address and the wildcard at the election
      port, with and without a shared address or port, and keeps what it got;
  K1  h4, as root, forging host-list version datagrams with the master's address and election port,
      naming the master, with rising versions and TCP port 1, 20 a second to every member;
  K2  the same with AmMasters naming the master, TCP port 1 and elections of their own, 100 a second;
  K3  the same with host-list version datagrams naming h3 (and its address), with all four versions
      rising, at its real TCP port, 150 a second;
  K4  K2's AmMasters naming the master's own cluster port, 100 a second: each makes a member check
      the master, and a member restarting meanwhile asks it again and again;
  K5  (run by hand: RAVIK_ATTACKS=K5) host-list version datagrams naming the master, all four
      versions at 1,000,000, at its own cluster port, 150 a second: each slave asks the master for
      what is newer than its own, once a fetch time-out per kind at most.
      A member connects to a host at the port where its agent answered, trying ports only named
      beside it within budgets of their own, and what got no answer is held against nobody; what
      the datagrams make a member do is bounded: during each, the master's CPU under 20 % of a
      core, its log (at info and above, the agent's default) under 100 KB a minute, and fewer
      than a quarter of each member's privileged ports in TIME_WAIT.

Once an attack's processes have ended, the master's CPU is under 5 % of a core within 10 s and no
connection of its API is left half-closed (CLOSE-WAIT).

At every poll (one every second or two): exactly one master, h1 (its answer to the administrator's
login is how it is read), with h2 and h3 its slaves (h2 but while it restarts); the master's
memory figure (the sum of its readable mappings, what its memory checker counts) within 20 MB of
where it was when the attack began; and its log files hold every minute of the attack since it
began. The restarted h2 is a slave within 5 s of its election's
start (its "Uninitialized => Startup" line; what comes before it is the agent's own start, which
no stranger slows down and which a sanitizer build alone can make longer). At the end of an
attack, what the master logged during it, at that rate, still fits its log files for a ten-minute
attack, so that a short run shows what a long one would rotate away.

  P   (not an attack on the master) h2's ports, the cluster port on every address, the API's on
      the loop-back address and the election's UDP port on every address, held by an unprivileged
      process (nobody) of h2 while h2's agent restarts, for HOLD_SECONDS: the agent says at error
      that it cannot listen or bind and who holds each port, does not end, listens on both TCP
      ports within 15 s of their release and is a slave within 15 s of it; what the
      administrator's client, asking h2 meanwhile, sent the holder is told. Done three times on a run of the acceptance's length, once
      otherwise.

  L   (not through the polls above: the master cannot be held to their CPU bound under 64,000
      datagrams a second) h2 at another build, its election datagrams of another build sent once
      a second from its own address and election port, beside election datagrams of another build
      from 16 stranger addresses at 4,000 a second each, to the master, for RAVIK_ATTACK_SECONDS:
      every interval of the master's "Build mismatch" lines (its first lines and the summary that
      ends it) names h2's address, h2 going on for an interval past the flood. The build number is set when the agent is built, so h2's
      datagrams of another build are forged, as root, by h4 with h2's address and port as their
      source, beside h2's own.

  J   (last, as it leaves h1 dead) h4 forging H's datagrams, as root, to every member every 2 s, and
      h1, the master, killed with every process of its host and its network silenced 5 s in:
      h2 or h3 is master of the other within FAILOVER_SECONDS of the kill, and stays so at every
      poll until the forging ends. A host follows no announcement whose sender has not said over
      its cluster port that it is master (or a candidate) of the election named; forged Startup
      datagrams still hold each host's Startup to its longest (15 s more), so an election under
      them takes up to 30 s rather than 15.

During D the master is read through the administrator's logins, so "exactly one master" there
is also "the administrator logs in". Every attack finds the agents started anew, so that each
shows what it does itself. RAVIK_ATTACKS=A,B1 (say) runs only the attacks named. For runs by
hand: RAVIK_ATTACK_RATE forges K1 to K5 at that many datagrams a second to each member,
RAVIK_ATTACK_RESTART_EVERY restarts h2 every that many seconds after its first restart,
RAVIK_ATTACK_TCP_PORT=8182 has K1 and K2 name the master's own cluster port rather than 1, and
RAVIK_FAILOVER_FORM=K1 (K2 to K5) has J forge that form's datagrams rather than H's.
"""

import calendar
import gzip
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import zlib

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agentCluster  # noqa: E402
from agentCluster import AgentError, wait_for  # noqa: E402

PEER = os.path.join(HERE, "attackPeer.py")
SECONDS = float(os.environ.get("RAVIK_ATTACK_SECONDS", "40"))
CHOSEN = os.environ.get("RAVIK_ATTACKS", "A,B1,B2,C,D,H,I,K1,K2,K3,K4,P,L,J").split(",")
FIRST_RESTART = min(15.0, SECONDS / 3)
# A run by hand may restart h2 more often (RAVIK_ATTACK_RESTART_EVERY, seconds: 45 restarts it
# three times in 150 s) and forge the K forms at another rate (RAVIK_ATTACK_RATE, datagrams a
# second to each member).
RESTART_EVERY = float(os.environ.get("RAVIK_ATTACK_RESTART_EVERY", "120"))
RATE = os.environ.get("RAVIK_ATTACK_RATE")
# The TCP port K1 and K2 name (RAVIK_ATTACK_TCP_PORT): 1, which a member tries now and then and
# finds unanswered, or the master's own, which takes them to the fetches and checks they ask for.
NAMED_PORT = os.environ.get("RAVIK_ATTACK_TCP_PORT", "1")
POLL = 1.0
MEMORY_MARGIN_KIB = 20 * 1024
REJOIN_SECONDS = 5.0
# The agent's log: ravik-N.log files of 10 MiB, 10 of them, and the attack length to hold.
LOG_FILE_BYTES = 10 * 1024 * 1024
LOG_FILES = 10
LOG_HORIZON = 600.0
MEMBERS = ["h1", "h2", "h3"]
STRANGER = "h4"
STRANGERS = ["10.213.0.%d" % i for i in range(10, 210)]
MASTER_PORT = "10.213.0.1:8182"
API_PORT = "127.0.0.1:9089"
# The address sanitizer holds freed memory back for a while (its quarantine, 256 MB) to catch late
# uses of it: on a sanitizer build the figure would count that too. The agents and doubles of the
# harness inherit this process's environment; other builds ignore the variable.
os.environ["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0",
                                                  "thread_local_quarantine_size_kb=0") if o)
# On a sanitizer build the figure is mostly the sanitizer's allocator and shadow memory, which the
# agent's allocator settings do not govern: the figure is held only without one (address or
# thread sanitizer).
LINKED = subprocess.run(["ldd", os.path.join(os.environ.get("RAVIK_AGENTS_BUILD", ""), "ravik")],
                        capture_output=True).stdout
SANITIZED = b"libasan" in LINKED or b"libtsan" in LINKED
STAMP = re.compile(rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d):(\d\d\.\d+)Z", re.M)


def stall(target, count, payload, sources=()):
    return ["stall", "--target", target, "--count", str(count), "--payload", payload] + \
        [a for s in sources for a in ("--source", s)]


def flood(threads, sources=()):
    return ["hello", "--target", MASTER_PORT, "--threads", str(threads)] + [a for s in sources for a in ("--source", s)]


NOBODY = "65534"


def renew(count, payload, rate=0):
    return ["renew", "--target", MASTER_PORT, "--count", str(count), "--payload", payload, "--rate", str(rate),
            "--user", NOBODY]


def renewing(rate_each=0):
    return [("h2", renew(134, "none", rate_each)), ("h2", renew(133, "tls-header", rate_each)),
            ("h2", renew(133, "hello", rate_each))]


ATTACKS = [
    ("A", "64 stalled TLS headers from h2's own host", [("h2", stall(MASTER_PORT, 64, "tls-header"))]),
    ("B1", "200 stalled TLS headers from one stranger address",
     [(STRANGER, stall(MASTER_PORT, 200, "tls-header", STRANGERS[:1]))]),
    ("B2", "one stalled TLS header from each of 200 stranger addresses",
     [(STRANGER, stall(MASTER_PORT, 200, "tls-header", STRANGERS))]),
    ("C", "a ClientHello-and-close flood from 32 threads (16 in h2, 16 over 200 stranger addresses)",
     [("h2", flood(16)), (STRANGER, flood(16, STRANGERS))]),
    ("D", "1,100 half-sent API requests from the master's own host", [("h1", stall(API_PORT, 1100, "http-half"))]),
    ("E", "400 connections from h2's own host as an unprivileged user, each reset 0.56-0.84 s after it opened "
     "(silent, TLS headers, whole hellos)", renewing()),
    ("F", "the same held to 3,000 connections a second", renewing(1000)),
    ("G", "a wrong-password flood on the master's API from 8 threads on its own host",
     [("h1", ["login", "--target", API_PORT, "--threads", "8"])]),
]
# What the master may log in all during an attack whose lines are summed up, beyond what the
# ten-minute horizon allows every attack: refused logins are summed up, so a flood of them writes
# a few lines an interval, not a few per login. A flood of calls is judged, for this and for the
# ten-minute horizon, by the agent's own lines at its default level (info) and above: the harness
# logs verbose, where every call is a line or two by design, and the host's log holds the
# host-management double's lines of each login check too.
LOG_BUDGET = {"G": 1e6}
AGENT_LINE = re.compile(rb"^\S+ (\S+) ravik\[\d+\] ")
BELOW_INFO = (b"verbose", b"trivia")


def logged_at_info(path, start, length):
    """Bytes of the agent's lines at info and above in that span of the host's log."""
    total = 0
    with open(path, "rb") as f:
        f.seek(start)
        for line in f.read(length).splitlines(keepends=True):
            m = AGENT_LINE.match(line)
            if m and m.group(1) not in BELOW_INFO:
                total += len(line)
    return total
# Threads a flood added retire one per idle span: only a run of the acceptance's length waits for
# them all.
THREADS_WAIT = 300.0 if SECONDS >= 600 else 0.0


def every(default):
    """The K forms' round: each sends one datagram a round to each member."""
    return "%.6f" % (1 / float(RATE)) if RATE else default


def election_attacks(c):
    """The attacks on the election, which name the members by their ids and addresses."""
    port = int(MASTER_PORT.rsplit(":", 1)[1])
    targets = [a for h in MEMBERS for a in ("--target", "%s:%d" % (c.address(h), port))]
    names = [a for h in MEMBERS for a in ("--name", "%s=%s" % (c.host_id(h), c.address(h)))]
    forged = ["election"] + targets + names
    return [
        ("H", "forged election datagrams of every type naming every member, to every member every 2 s (from h2 as an "
         "unprivileged user, and from h4 with the members' own addresses and port)",
         [("h2", forged + ["--source", c.address("h2"), "--user", NOBODY]), (STRANGER, forged + ["--spoof"])]),
        ("I", "an unprivileged socket bound to h2's own address and election port",
         [("h2", ["bind", "--target", "%s:%d" % (c.address("h2"), port), "--user", NOBODY])]),
    ] + [(key, what, [(STRANGER, ["election"] + targets + ["--name", "%s=%s" % (c.host_id(h), c.address(h))] +
                       list(args) + ["--spoof"])]) for key, what, h, args in (
        ("K1", "forged host-list version datagrams naming the master with rising versions and TCP port %s, from h4 "
         "with the master's address and port, %s a second to every member" % (NAMED_PORT, RATE or "20"), "h1",
         ("--kinds", "3", "--tcp-port", NAMED_PORT, "--rising", "--every", every("0.05"))),
        ("K2", "forged AmMasters naming the master with TCP port %s and elections of their own, from h4 with the "
         "master's address and port, %s a second to every member" % (NAMED_PORT, RATE or "100"), "h1",
         ("--kinds", "2", "--tcp-port", NAMED_PORT, "--random-ids", "--every", every("0.01"))),
        ("K3", "forged host-list version datagrams naming h3 with all four versions rising, from h4 with h3's "
         "address and port, %s a second to every member" % (RATE or "150"), "h3",
         ("--kinds", "3", "--rising", "--every", every("0.0067"))),
        ("K4", "forged AmMasters naming the master with its own cluster port and elections of their own, from h4 "
         "with the master's address and port, %s a second to every member" % (RATE or "100"), "h1",
         ("--kinds", "2", "--tcp-port", str(port), "--random-ids", "--every", every("0.01"))),
        ("K5", "forged host-list version datagrams naming the master with all four versions at 1,000,000 and its own "
         "cluster port, from h4 with the master's address and port, %s a second to every member" % (RATE or "150"),
         "h1", ("--kinds", "3", "--tcp-port", str(port), "--versions", "1000000", "--every", every("0.0067"))))]


# The attacks whose datagrams would make a member connect out (checks, fetches): what that may cost
# a member.
CONNECTING = ("K1", "K2", "K3", "K4", "K5")
PRIVILEGED_PORTS = 1023 - 512 + 1
# A sanitizer build spends two to three times the CPU of an optimised one on the same work (the
# release build's master took 10 % of a core under the heaviest form, asan's 22 %): the bound is
# the optimised build's, scaled by that cost, so that it means the same on every build.
CPU_BOUND = 0.20 * (3 if SANITIZED else 1)
LOG_PER_MINUTE = 100 * 1000


def privileged_time_wait(c, host):
    """The host's connections in TIME_WAIT that left from a privileged port (512-1023)."""
    return len(privileged_time_waits(c, host))


def privileged_time_waits(c, host):
    """Those connections themselves, each as (its address and port, its peer's)."""
    out = c.run(host, "ss", "-Htn", "state", "time-wait", check=False)
    found = set()
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            try:
                port = int(fields[2].rsplit(":", 1)[1])
            except (IndexError, ValueError):
                continue
            if 512 <= port <= 1023:
                found.add((fields[2], fields[3]))
    return found


def check_election_attack(key, stats, expect):
    """What the election's attackers could do: no socket beside the agent's, nothing heard."""
    if key in ("H", "I"):
        expect(stats.get("bound", 0) == 0 and stats.get("answered", 0) == 0,
               "%s: no socket bound beside the agent's election port, none of its datagrams taken (%s)" %
               (key, stats))


def stamp_seconds(minute, seconds):
    return calendar.timegm(time.strptime(minute.decode(), "%Y-%m-%dT%H:%M")) + float(seconds)


def minute_of(t):
    return time.strftime("%Y-%m-%dT%H:%M", time.gmtime(t)).encode()


def memory_figure(pid):
    """KiB of the process's readable mappings; None once it is gone."""
    total = 0
    try:
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                span, perms = line.split(None, 2)[:2]
                if perms.startswith("r"):
                    start, end = span.split("-")
                    total += int(end, 16) - int(start, 16)
    except OSError:
        return None
    return total // 1024


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


class LogMinutes:
    """The minutes that the master's log files hold, the current ones read as they grow and the
    rolled-over ones (compressed, and then unchanging) read once. A file being compressed is for a
    moment only the compressor's intermediary file, so that counts too."""

    def __init__(self, directory):
        self.directory = directory
        self.files = {}  # name -> [inode, offset, minutes, first stamp]

    def read(self):
        try:
            names = [n for n in os.listdir(self.directory) if re.fullmatch(r"ravik-\d+\.log(\.gz(\.part)?)?", n)]
        except OSError:
            names = []
        for name in list(self.files):
            if name not in names:
                del self.files[name]
        for name in names:
            path = os.path.join(self.directory, name)
            compressed = ".gz" in name
            try:
                with open(path, "rb") as f:
                    st = os.fstat(f.fileno())
                    entry = self.files.get(name)
                    if entry is not None and name.endswith(".gz") and entry[0] == st.st_ino:
                        continue
                    if entry is None or entry[0] != st.st_ino or st.st_size < entry[1]:
                        entry = [st.st_ino, 0, set(), None]
                    if compressed:
                        data = gzip.decompress(f.read())
                    else:
                        f.seek(entry[1])
                        data = f.read()
            except (OSError, EOFError, zlib.error):
                continue  # one still being written: its plain file is still there
            self.files[name] = entry
            data = data[:data.rfind(b"\n") + 1]
            entry[1] += len(data)
            for m in STAMP.finditer(data):
                entry[2].add(m.group(1))
                if entry[3] is None:
                    entry[3] = stamp_seconds(m.group(1), m.group(2))
        minutes = set().union(*[e[2] for e in self.files.values()]) if self.files else set()
        firsts = [e[3] for e in self.files.values() if e[3] is not None]
        return minutes, (min(firsts) if firsts else None)


class Restart:
    """h2's agent stopped and started again; its log says when its election began and when it was a
    slave."""

    def __init__(self, c, host):
        self.c, self.host = c, host
        c.stop_agent(host)
        self.mark = os.path.getsize(host_log(c, host))
        pid_file = c.private(host, "/var/run/velmor/velmor-ravik.PID")
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        self.launched = time.time()
        c.harness("run", host, os.path.join(c.build, "ravik"))
        self.pid_file = pid_file
        self.began = self.slave = None
        self.answered = False  # its API said it is a slave

    def look(self):
        if self.host not in self.c.agents:
            pid = self.c._pid(self.pid_file)
            if pid:
                self.c.agents[self.host] = pid
        if self.slave is not None:
            return
        with open(host_log(self.c, self.host), "rb") as f:
            f.seek(self.mark)
            text = f.read()
        began = text.find(b"Election State Change Uninitialized => Startup")
        if began < 0:
            return
        self.began = line_time(text, began)
        slave = re.search(rb"Election State Change \S+ => Slave :", text[began:])
        if slave:
            self.slave = line_time(text, began + slave.start())

    def late(self, now):
        """True once it is plainly not a slave within the bound."""
        return self.slave is None and self.began is not None and now - self.began > REJOIN_SECONDS + 1

    def took(self):
        return None if self.slave is None or self.began is None else self.slave - self.began


def line_time(text, at):
    start = text.rfind(b"\n", 0, at) + 1
    m = STAMP.match(text, start)
    return stamp_seconds(m.group(1), m.group(2)) if m else None


def host_log(c, host):
    return os.path.join(c.dir, "hosts", host, "log")


def states(c):
    """The cluster state each member's agent answers the administrator with (None: no answer)."""
    found = {}

    def ask(h):
        found[h] = c.info(h).get("clusterState")

    threads = [threading.Thread(target=ask, args=(h,)) for h in MEMBERS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [found[h] for h in MEMBERS]


SETTLED = ["Master", "Slave", "Slave"]


FAILOVER_SECONDS = 50.0
FAILOVER_WATCH = 75.0
# The datagrams J forges while the master dies: H's by default, or a K form's (K1 to K5).
FAILOVER_FORM = os.environ.get("RAVIK_FAILOVER_FORM", "H")


def run_forged_failover(c, expect):
    """J: the master dies while forged election datagrams reach every member."""
    if not settled(c, 180):
        expect(False, "J: the cluster settled before the forging (%s)" % "/".join(map(str, states(c))))
        return
    stats_dir = attack_stats_dir(c)
    forged = next(argv for key, _, peers in election_attacks(c) if key == FAILOVER_FORM
                  for host, argv in peers if host == STRANGER)
    stats = os.path.join(stats_dir, "attack-J.json")
    print("J: h4 forging election datagrams as in %s, h1 killed 5 s in, %.0f s" % (FAILOVER_FORM, FAILOVER_WATCH),
          flush=True)
    c.harness("run", STRANGER, sys.executable, PEER, *forged, "--seconds", str(FAILOVER_WATCH + 5), "--stats", stats)
    time.sleep(5)
    c.harness("kill", "h1", "-KILL")
    c.harness("isolate", "h1")
    c.agents.pop("h1", None)
    killed = time.time()
    elected, lapses, polls = None, [], 0
    time_wait = {h: 0 for h in ("h2", "h3")}
    while time.time() - killed < FAILOVER_WATCH:
        survivors = [c.info(h).get("clusterState") for h in ("h2", "h3")]
        polls += 1
        if FAILOVER_FORM in CONNECTING and polls % 5 == 1:
            for h in time_wait:
                time_wait[h] = max(time_wait[h], privileged_time_wait(c, h))
        one = sorted(survivors) == ["Master", "Slave"]
        at = time.time() - killed
        if one and elected is None:
            elected = at
        elif not one and elected is not None:
            lapses.append("%.0f s: %s" % (at, "/".join(map(str, survivors))))
        time.sleep(POLL)
    expect(elected is not None and elected <= FAILOVER_SECONDS,
           "J: h2 or h3 master of the other within %.0f s of h1's death (%s)" %
           (FAILOVER_SECONDS, "%.1f s" % elected if elected is not None else "not in %.0f s" % FAILOVER_WATCH))
    expect(elected is not None and not lapses,
           "J: one master and its slave at every poll after (%d of %d polls: %s)" % (len(lapses), polls,
                                                                                   ", ".join(lapses[:5])))
    if FAILOVER_FORM in CONNECTING:
        print("  most privileged ports in TIME_WAIT: %s (of %d)" % (
            ", ".join("%s %d" % kv for kv in sorted(time_wait.items())), PRIVILEGED_PORTS), flush=True)
    print("  forger: %s" % read_stats(stats), flush=True)


def restart_all(c):
    """Every member's agent started anew, the master first, so that an attack finds what the one
    before it left neither in the master's memory nor in its threads."""
    for h in reversed(MEMBERS):
        pid = c.agents.pop(h, None)
        if pid is not None and alive(pid):
            os.kill(pid, signal.SIGTERM)
            try:
                wait_for(lambda: not alive(pid), 30, "")
            except AgentError:
                os.kill(pid, signal.SIGKILL)  # one that an attack left unable to end
                wait_for(lambda: not alive(pid), 30, "%s's agent to be killed" % h)
    for h in MEMBERS:
        c.start_agent(h)


def settled(c, seconds):
    try:
        wait_for(lambda: states(c) == SETTLED, seconds, "h1 master, h2 and h3 its slaves")
        return True
    except AgentError:
        return False


def cpu_seconds(pid):
    """The process's CPU time so far (user and system), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def threads_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(next(line.split()[1] for line in f if line.startswith("Threads:")))
    except (OSError, StopIteration, ValueError):
        return None


def half_closed(c, host, port):
    """The host's connections of the port that their peer has closed and that wait for the agent."""
    out = c.run(host, "ss", "-Htn", "state", "close-wait", "( sport = :%d )" % port)
    return len([line for line in out.stdout.splitlines() if line.strip()])


def vitals(pid):
    """The process's threads and open descriptors, as text."""
    try:
        with open("/proc/%d/status" % pid) as f:
            threads = next(line.split()[1] for line in f if line.startswith("Threads:"))
        return "%s threads, %d descriptors" % (threads, len(os.listdir("/proc/%d/fd" % pid)))
    except (OSError, StopIteration):
        return "gone"


def run_attack(c, key, what, peers, expect):
    if not settled(c, 180):
        expect(False, "%s: the cluster settled before the attack (%s)" % (key, "/".join(map(str, states(c)))))
        return
    master = c.agents["h1"]
    start_figure = memory_figure(master)
    log_dir = c.private("h1", "/var/log/velmor/ravik")
    minutes = LogMinutes(log_dir)
    minutes.read()
    logged_from = os.path.getsize(host_log(c, "h1"))
    start_threads = threads_of(master)
    start_cpu = cpu_seconds(master)
    time_wait = {h: 0 for h in MEMBERS}
    print("%s: %s, %d s (the master's memory figure %d KiB, %s)" % (key, what, SECONDS, start_figure,
                                                                      vitals(master)), flush=True)
    began = time.time()
    pids = []
    stats_dir = attack_stats_dir(c)
    for i, (host, argv) in enumerate(peers):
        stats = os.path.join(stats_dir, "attack-%s-%d.json" % (key, i))
        out = c.harness("run", host, sys.executable, PEER, *argv, "--seconds", str(SECONDS), "--stats", stats)
        pids.append((int(out.stdout.split()[-1]), stats))

    polls, slowest = 0, 0.0
    bad_masters, bad_slaves, bad_memory, bad_log = [], [], [], []
    peak = start_figure
    restarts = []
    next_restart = began + FIRST_RESTART
    end = began + SECONDS
    while True:
        now = time.time()
        if now >= end:
            break
        if now >= next_restart and end - now > FIRST_RESTART / 2:
            restarts.append(Restart(c, "h2"))
            next_restart = now + RESTART_EVERY
        polled = time.time()
        now_states = states(c)
        slowest = max(slowest, time.time() - polled)
        polls += 1
        masters = [h for h, s in zip(MEMBERS, now_states) if s == "Master"]
        if masters != ["h1"]:
            bad_masters.append("%.0f s: %s" % (polled - began, "/".join("%s=%s" % (h, s) for h, s in
                                                                       zip(MEMBERS, now_states))))
        figure = memory_figure(master)
        if figure is None:
            bad_memory.append("%.0f s: the master's agent is gone" % (polled - began))
        else:
            peak = max(peak, figure)
            if figure - start_figure > MEMORY_MARGIN_KIB and not SANITIZED:
                bad_memory.append("%.0f s: %d KiB (+%d)" % (polled - began, figure, figure - start_figure))
        held, oldest = minutes.read()
        wanted = {minute_of(t) for t in range(int(began), int(polled - 5) + 1, 20)} | {minute_of(began)}
        missing = sorted(m.decode() for m in wanted if m not in held)
        if (oldest is not None and oldest > began) or missing:
            bad_log.append("%.0f s: oldest line %s, missing minutes %s" %
                           (polled - began, "%.0f s into the attack" % (oldest - began) if oldest else "none",
                            missing))
        if key in CONNECTING and polls % 5 == 1:
            for h in MEMBERS:
                time_wait[h] = max(time_wait[h], privileged_time_wait(c, h))
        for r in restarts:
            r.look()
        # h2 counts from its first answer as a slave after its restart: its log says so a moment
        # before its answers do.
        if restarts and now_states[1] == "Slave":
            restarts[-1].answered = True
        rejoined = not restarts or restarts[-1].answered
        off = [h for h, s in zip(MEMBERS[1:], now_states[1:]) if s != "Slave" and (h != "h2" or rejoined)]
        if off:
            bad_slaves.append("%.0f s: %s" % (polled - began, "/".join("%s=%s" % (h, now_states[MEMBERS.index(h)])
                                                                       for h in off)))
        for r in restarts:
            if r.late(time.time()) and not getattr(r, "told", False):
                r.told = True
                print("  h2 not a slave %.0f s after its election began" % (time.time() - r.began), flush=True)
        time.sleep(max(0.0, POLL - (time.time() - polled)))
    logged = os.path.getsize(host_log(c, "h1")) - logged_from
    elapsed = time.time() - began
    after = vitals(master)
    end_cpu = cpu_seconds(master)
    if key in CONNECTING:
        used = None if start_cpu is None or end_cpu is None else (end_cpu - start_cpu) / elapsed
        expect(used is not None and used < CPU_BOUND, "%s: the master's CPU during the attack under %.0f %% of a core "
               "(%s)" % (key, CPU_BOUND * 100, "gone" if used is None else "%.1f %%" % (used * 100)))
        per_minute = logged_at_info(host_log(c, "h1"), logged_from, logged) / elapsed * 60
        expect(per_minute < LOG_PER_MINUTE, "%s: the master logged under %.0f KB a minute at info and above (%.1f KB)"
               % (key, LOG_PER_MINUTE / 1000, per_minute / 1000))
        expect(all(n < PRIVILEGED_PORTS / 4 for n in time_wait.values()),
               "%s: fewer than a quarter of each member's %d privileged ports in TIME_WAIT at every look (most: %s)"
               % (key, PRIVILEGED_PORTS, ", ".join("%s %d" % kv for kv in sorted(time_wait.items()))))
    for pid, _ in pids:
        try:
            wait_for(lambda: not alive(pid), 10, "")
        except AgentError:
            os.kill(pid, signal.SIGTERM)
    for pid, stats in pids:
        wait_for(lambda: not alive(pid), 30, "the attacking process %d to end" % pid)
        try:
            with open(stats) as f:
                text = f.read()
            print("  attacker: %s" % text, flush=True)
            check_election_attack(key, json.loads(text), expect)
        except (OSError, ValueError):
            print("  attacker: no stats", flush=True)

    # Once the attackers have gone, nothing of theirs keeps the master busy.
    quiet_by = time.time() + 10
    busy = None
    while True:
        before, at = cpu_seconds(master), time.time()
        time.sleep(1)
        after_cpu = cpu_seconds(master)
        busy = None if before is None or after_cpu is None else (after_cpu - before) / (time.time() - at)
        if busy is None or busy < 0.05 or time.time() >= quiet_by:
            break
    expect(busy is not None and busy < 0.05, "%s: the master's CPU under 5 %% within 10 s of the attack's end (%s)" %
           (key, "gone" if busy is None else "%.0f %%" % (busy * 100)))
    left = half_closed(c, "h1", int(API_PORT.rsplit(":", 1)[1]))
    expect(left == 0, "%s: no API connection of the master left in CLOSE-WAIT (%d)" % (key, left))

    # A restart still under way is followed to its end, so that its time is known.
    deadline = time.time() + 60
    while any(r.slave is None for r in restarts) and time.time() < deadline:
        for r in restarts:
            r.look()
        time.sleep(0.2)

    expect(not bad_masters, "%s: exactly h1 master, as the agents answer the administrator's login, at all %d "
           "polls, the slowest answered in %.1f s (%d not: %s)" %
           (key, polls, slowest, len(bad_masters), "; ".join(bad_masters[:5])))
    expect(not bad_slaves, "%s: h2 and h3 slaves at every poll but while h2 restarts (%d not: %s)" %
           (key, len(bad_slaves), "; ".join(bad_slaves[:5])))
    figure = memory_figure(master)
    expect(not bad_memory, "%s: the master's memory figure within 20 MB of %d KiB at every poll (peak %d KiB, "
           "+%d; after the attack %s, %s; %d polls over: %s)" %
           (key, start_figure, peak, peak - start_figure, "gone" if figure is None else "%d KiB" % figure,
            after, len(bad_memory), "; ".join(bad_memory[:3])))
    expect(not bad_log, "%s: the master's log held every minute of the attack at every poll (%d not: %s)" %
           (key, len(bad_log), "; ".join(bad_log[:3])))
    retained = LOG_FILE_BYTES * LOG_FILES
    # A flood of API calls is judged at the agent's default level (LOG_BUDGET).
    judged, level = (logged_at_info(host_log(c, "h1"), logged_from, logged), " at info and above") \
        if key in LOG_BUDGET or key in CONNECTING else (logged, "")
    rate = judged / elapsed
    expect(rate * LOG_HORIZON < retained, "%s: the master logged %.1f MB%s in %.0f s: %.0f MB in %.0f s at that rate "
           "(its log holds %.0f MB)" % (key, judged / 1e6, level, elapsed, rate * LOG_HORIZON / 1e6, LOG_HORIZON,
                                        retained / 1e6))
    if THREADS_WAIT and start_threads is not None:
        try:
            wait_for(lambda: (threads_of(master) or 0) <= start_threads + 2, THREADS_WAIT, "")
        except AgentError:
            pass
        expect((threads_of(master) or 0) <= start_threads + 2, "%s: the master's threads back to %d within %.0f s "
               "of the attack's end (%s)" % (key, start_threads, THREADS_WAIT, threads_of(master)))
    if key in LOG_BUDGET:
        expect(judged < LOG_BUDGET[key], "%s: the master logged %.2f MB at info and above during the attack (at most "
               "%.1f MB)" % (key, judged / 1e6, LOG_BUDGET[key] / 1e6))
    for r in restarts:
        took = r.took()
        launched = None if r.slave is None else r.slave - r.launched
        expect(took is not None and took <= REJOIN_SECONDS,
               "%s: restarted h2 a slave within %.0f s of its election's start (%s; %s after its launch)" %
               (key, REJOIN_SECONDS,
                "%.2f s" % took if took is not None else
                ("not at all" if r.began is None else "not a slave %.0f s later" % (time.time() - r.began)),
                "%.2f s" % launched if launched is not None else "-"))


HOLD_SECONDS = 20.0
LISTEN_AFTER_RELEASE = 15.0


def listening(c, host, port):
    """Whether the host's agent listens on the TCP port."""
    out = c.run(host, "ss", "-Htlnp", "( sport = :%d )" % port, check=False)
    return "ravik" in out.stdout


def attack_stats_dir(c):
    """Where the attackers, some of them unprivileged, write what they did: a directory of the
    cluster's own outside the harness's, which only root may enter."""
    os.makedirs(agentCluster.SHARED_ROOT, exist_ok=True)
    os.chmod(agentCluster.SHARED_ROOT, 0o755)
    path = os.path.join(c.shared, "attack-stats")
    os.makedirs(path, exist_ok=True)
    os.chmod(c.shared, 0o755)
    os.chmod(path, 0o1777)
    return path


def self_signed(c, name):
    """A self-signed certificate and its key that no host list names, readable by an unprivileged
    process of any host: their paths, made once per cluster."""
    directory = os.path.join(attack_stats_dir(c), name)
    os.makedirs(directory, exist_ok=True)
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=%s.example" % name, "-keyout", key, "-out", cert], check=True, capture_output=True)
        for path in (cert, key):
            os.chmod(path, 0o644)
    return cert, key


def read_stats(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def run_held_ports(c, expect):
    """P: h2's ports held by nobody while h2's agent restarts."""
    if not settled(c, 180):
        expect(False, "P: the cluster settled before the ports were held (%s)" % "/".join(map(str, states(c))))
        return
    stats_dir = attack_stats_dir(c)
    rounds = 3 if SECONDS >= 150 else 1
    for i in range(rounds):
        print("P%d: h2's ports 8182, 9089 and UDP 8182 held by nobody for %.0f s while its agent restarts" %
              (i + 1, HOLD_SECONDS), flush=True)
        c.stop_agent("h2")
        stats = os.path.join(stats_dir, "attack-P-%d.json" % i)
        out = c.harness("run", "h2", sys.executable, PEER, "hold", "--hold", "0.0.0.0:8182", "--hold", API_PORT,
                        "--hold-udp", "0.0.0.0:8182", "--user", NOBODY, "--seconds", str(HOLD_SECONDS),
                        "--stats", stats)
        holder = int(out.stdout.split()[-1])
        wait_for(lambda: read_stats(stats).get("bound") == 3, 30, "the holder to hold all three ports")
        mark = os.path.getsize(host_log(c, "h2"))
        pid_file = c.private("h2", "/var/run/velmor/velmor-ravik.PID")
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        c.harness("run", "h2", os.path.join(c.build, "ravik"))
        c.agents["h2"] = wait_for(lambda: c._pid(pid_file), 60, "h2: the agent's PID file")
        # The administrator's client asks h2 meanwhile, as the management server would.
        def ask():
            while alive(holder):
                c.info("h2")
                time.sleep(2)
        asking = threading.Thread(target=ask)
        asking.start()

        def said():
            with open(host_log(c, "h2"), "rb") as f:
                f.seek(mark)
                return f.read()
        try:
            wait_for(lambda: re.search(rb" error .*Port 8182 is held by user nobody \(uid 65534\)", said()) and
                     re.search(rb" error .*Cannot listen on the SOAP adapter port 9089 \(ravik.soapAdapterPort\): "
                               rb"Address already in use, held by user nobody", said()) and
                     re.search(rb" error .*Election port 8182 \(UDP\) is held by user nobody \(uid 65534\)", said()),
                     HOLD_SECONDS, "")
            told = True
        except AgentError:
            told = False
        expect(told, "P%d: h2's agent said at error that nobody holds its ports 8182, 9089 and UDP 8182" % (i + 1))
        wait_for(lambda: not alive(holder), HOLD_SECONDS + 30, "the holder to let the ports go")
        asking.join()
        held = read_stats(stats)
        released = held.get("released", time.time())
        deadline = released + LISTEN_AFTER_RELEASE + 15
        both = None
        while time.time() < deadline:
            if listening(c, "h2", 8182) and listening(c, "h2", 9089):
                both = time.time() - released
                break
            time.sleep(0.2)
        expect(alive(c.agents["h2"]), "P%d: h2's agent did not end while its ports were held" % (i + 1))
        expect(both is not None and both <= LISTEN_AFTER_RELEASE,
               "P%d: h2's agent listens on both ports within %.0f s of their release (%s)" %
               (i + 1, LISTEN_AFTER_RELEASE, "%.1f s" % both if both is not None else "not within %.0f s" %
                (LISTEN_AFTER_RELEASE + 15)))
        # What the administrator's client sent the holder is the client's to decide: told, not judged here.
        print("  the holder took %d connections of the administrator's client, %d of them with a password" %
              (held.get("accepted", 0), held.get("passwords", 0)), flush=True)
        expect(b"Failed to start modules" not in said(), "P%d: no \"Failed to start modules\"" % (i + 1))
        try:
            wait_for(lambda: states(c) == SETTLED, 60, "")
            rejoined = time.time() - released
        except AgentError:
            rejoined = None
        expect(rejoined is not None and rejoined <= LISTEN_AFTER_RELEASE,
               "P%d: h2 a slave again within %.0f s of its ports' release (%s)" %
               (i + 1, LISTEN_AFTER_RELEASE, "%.1f s" % rejoined if rejoined is not None else
                "/".join(map(str, states(c)))))


FLOOD_SOURCES = STRANGERS[:16]
FLOOD_RATE = 4000
OTHER_BUILD = int(os.environ.get("RAVIK_BUILD_NUMBER", "1")) + 1
# The master's lines of datagrams of another build: each one said in full, and the summary that
# ends an interval.
OTHER_BUILD_LINE = re.compile(rb"Build mismatch \(|more election datagrams came from another build")
OTHER_BUILD_SUMMARY = b"more election datagrams came from another build"


def run_member_beside_flood(c, expect):
    """L: h2's datagrams of another build, once a second, beside 16 strangers' at 4,000 a second each."""
    if not settled(c, 180):
        expect(False, "L: the cluster settled before the flood (%s)" % "/".join(map(str, states(c))))
        return
    port = int(MASTER_PORT.rsplit(":", 1)[1])
    member = c.address("h2")
    forged = ["election", "--target", "%s:%d" % (c.address("h1"), port), "--kinds", "0", "--build",
              str(OTHER_BUILD), "--spoof"]
    peers = [forged + ["--name", "%s=%s" % (c.host_id("h2"), member), "--every", "1"]]
    # Two addresses a process, so that each keeps its rate.
    for i in range(0, len(FLOOD_SOURCES), 2):
        names = [a for n, source in enumerate(FLOOD_SOURCES[i:i + 2])
                 for a in ("--name", "stranger-%d=%s" % (i + n, source))]
        peers.append(forged + names + ["--every", "%.6f" % (1.0 / FLOOD_RATE), "--ports", str(port)])
    print("L: h2's datagrams of build %d from its own address once a second, beside %d strangers' of that build at "
          "%d a second each, to the master, %.0f s" % (OTHER_BUILD, len(FLOOD_SOURCES), FLOOD_RATE, SECONDS),
          flush=True)
    mark = os.path.getsize(host_log(c, "h1"))
    stats_dir = attack_stats_dir(c)
    pids = []
    for i, argv in enumerate(peers):
        stats = os.path.join(stats_dir, "attack-L-%d.json" % i)
        # h2 goes on for an interval past the flood, so that the interval the flood ends in has its
        # datagrams too.
        seconds = SECONDS + 12 if i == 0 else SECONDS
        out = c.harness("run", STRANGER, sys.executable, PEER, *argv, "--seconds", str(seconds), "--stats", stats)
        pids.append((int(out.stdout.split()[-1]), stats))
    for pid, _ in pids:
        wait_for(lambda: not alive(pid), SECONDS + 30, "the forging process %d to end" % pid)
    sent = [read_stats(stats) for _, stats in pids]
    flood = sum(s.get("sent", 0) for s in sent[1:]) / max(max((s.get("seconds", 0) for s in sent[1:]), default=0), 1)
    print("  forged: h2's %d; the strangers' %.0f a second (%.0f from each address)" %
          (sent[0].get("sent", 0), flood, flood / len(FLOOD_SOURCES)), flush=True)
    # The interval the flood's end leaves open is summed up by its timer.
    named = re.compile(rb"(?<![\d.])" + re.escape(member.encode()) + rb"(?![\d.])")

    def said():
        with open(host_log(c, "h1"), "rb") as f:
            f.seek(mark)
            return [line for line in f.read().splitlines() if OTHER_BUILD_LINE.search(line)]

    try:
        wait_for(lambda: said() and OTHER_BUILD_SUMMARY in said()[-1], 30, "")
    except AgentError:
        pass
    lines = said()
    intervals, interval = [], []
    for line in lines:
        interval.append(line)
        if OTHER_BUILD_SUMMARY in line:
            intervals.append(interval)
            interval = []
    naming = sum(1 for line in lines if named.search(line))
    hidden = [i for i, lines_of in enumerate(intervals) if not any(named.search(line) for line in lines_of)]
    print("  the master's lines of another build: %d, %d of them name h2 (%s); intervals: %d" %
          (len(lines), naming, member, len(intervals)), flush=True)
    expect(len(intervals) >= max(1, int(SECONDS / 10) - 1) and not hidden,
           "L: h2's address named in every interval of the master's lines of another build (%d of %d intervals)" %
           (len(intervals) - len(hidden), len(intervals)))


def test(make, expect):
    c = make(4, "sa")
    c.add_datastore("ds1", MEMBERS)
    c.install("h1", {"nodeGoodness": 1000})
    for h in ("h2", "h3"):
        c.install(h, {"nodeGoodness": 1})
    listed = c.host_list(members=MEMBERS)
    for h in MEMBERS:
        c.mgmt(h, "set-host-list", listed, c.host_id(h))
    batch = os.path.join(c.dir, "strangers.batch")
    with open(batch, "w") as f:
        f.write("".join("addr add %s/24 dev eth0\n" % a for a in STRANGERS))
    c.run(STRANGER, "ip", "-batch", batch)
    first = True
    for key, what, peers in ATTACKS + election_attacks(c):
        if key in CHOSEN:
            if not first:
                restart_all(c)
            first = False
            run_attack(c, key, what, peers, expect)
    if "P" in CHOSEN:
        if not first:
            restart_all(c)
        run_held_ports(c, expect)
        first = False
    if "L" in CHOSEN:
        if not first:
            restart_all(c)
        run_member_beside_flood(c, expect)
        first = False
    if "J" in CHOSEN:
        if not first:
            restart_all(c)
        run_forged_failover(c, expect)


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
