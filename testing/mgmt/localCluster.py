"""A cluster of real agents on this machine: harness hosts, each with the host-management double and
a `ravik` agent configured only through the agent's API, as the management server would.

Shared by the demo (scripts/demo) and the failure scenarios (testing/scenarios/). The state of a
cluster (its hosts, VMs, identities) lives in /run/ravik-demo/<name>/demo.json, so that separate
invocations of the demo find it again. Root is needed for the namespaces.
"""

import json
import os
import re
import secrets
import shutil
import struct
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HARNESS = os.path.join(REPO, "testing", "harness", "cluster")
MGMT = os.path.join(REPO, "testing", "mgmt", "ravikMgmt.py")
STATE_ROOT = "/run/ravik-demo"
# A stopped host's agent and double take connections and answer none: they are asked with this
# limit (seconds), and after the others.
STOPPED_TIMEOUT = 2
# What a question in a host may take beyond its own time-out (seconds): the start of the harness and
# of the asking program, the way into the host.
QUESTION_MARGIN = 5
# The most calls one run of the management client makes (its login, the verb's, its logout), each
# within its time-out; protect and unprotect then wait for the master's list, up to the client's
# own wait (seconds).
MGMT_CALLS = 5
MGMT_WAIT = 60
# How long the harness has to end what it ran in a host once asked to (seconds).
HARNESS_GRACE = 10
# The harness's status for a command that its host's stop froze, which it gave up on.
HARNESS_STOPPED = 75
# Where the harness keeps its clusters, their datastores' files among them.
HARNESS_ROOT = "/run/ravik-harness"
DATASTORES = "/dunmar/volumes"
ISOLATION_ADDRESS = "10.213.0.254"
FAULT_DOMAIN = "cluster-1"
USER = "ravik-admin"
CONTROL_SOCKET = "/var/run/velmor/hostServiceDouble.control"
# The result filter's table as the installation ships it.
RESULT_FILTER = ('<obj xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-'
                 'instance" xmlns="urn:tamsk25" versionId="7.0" xsi:type="ArrayOfKeyAnyValue"><KeyAnyValue><key>'
                 'pektl.query.PropertyCollector.TraversalSpec/type</key><value xsi:type="xsd:string">Folder</value>'
                 '</KeyAnyValue></obj>')
# An isolated host powers its VMs off, so that the rest of the cluster can restart them.
DEFAULT_CONFIG = {"hostMonitoring": "enabled", "restartPriority": "medium", "isolationResponse": "powerOff",
                  "options": {"tesk.isolationAddress0": ISOLATION_ADDRESS, "tesk.useDefaultIsolationAddress": "false"}}

# One line to the double's control socket and its answer, from inside the host.
CONTROL_CLIENT = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(3)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\\n")
answer = b""
while not answer.endswith(b"\\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    answer += chunk
sys.stdout.write(answer.decode())
"""


class ClusterError(Exception):
    pass


def say(line):
    print(line, flush=True)


def vm_path(datastore, vm):
    return "%s/%s/%s/%s.vmx" % (DATASTORES, datastore, vm, vm)


def vm_number(name):
    return int(name.split("-")[-1]) if name.split("-")[-1].isdigit() else 0


def thumbprint(certificate):
    # An agent that accepts a connection computes its peer's thumbprint with SHA-1.
    out = subprocess.run(["openssl", "x509", "-in", certificate, "-noout", "-fingerprint", "-sha1"],
                         check=True, text=True, stdout=subprocess.PIPE).stdout
    return out.strip().split("=", 1)[1].upper()


def new_identity(crt, key, host):
    """A self-signed certificate and key for the host; the certificate's thumbprint."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                    "/CN=%s.example" % host, "-keyout", key, "-out", crt],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return thumbprint(crt)


def mgmt_in(run, host, password_file, *args, check=True, said=None, timeout=10):
    """The management client in the host (run(host, *argv, check=False) runs a command there),
    logged in to its agent; its JSON answer when it gives one, None when it fails and check is off.
    said (a dict), when given, keeps what the client said of each host at its last failure."""
    p = run(host, sys.executable, MGMT, "--timeout", "%g" % timeout, "--user", USER, "--password-file",
            password_file, *args, check=False)
    if p.returncode != 0:
        if said is not None:
            said[host] = (p.stderr or p.stdout or "").strip()
        if check:
            raise ClusterError("%s: %s" % (host, (p.stderr or p.stdout).strip()))
        return None
    out = p.stdout.strip()
    return json.loads(out) if out else {}


LIST_MAGIC = 0xBAFD1949


def protected_paths(raw):
    """The VM paths of a protectedlist file's valid slots; None for a file that is not one."""
    if len(raw) < 1024 or struct.unpack_from("<I", raw, 0)[0] != LIST_MAGIC:
        return None
    count = struct.unpack_from("<I", raw, 20)[0]
    paths = []
    for i in range(count):
        slot = (i + 1) * 1024
        if slot + 1024 > len(raw):
            return None
        magic, _, valid = struct.unpack_from("<IIB", raw, slot)
        if magic != LIST_MAGIC or not valid:
            continue
        length = struct.unpack_from("<I", raw, slot + 16 + 48)[0]
        paths.append(raw[slot + 16 + 52:slot + 16 + 52 + min(length, 512)].decode())
    return paths


def read_power_log(path):
    """[(wall-clock seconds, VM name, change)] from a double's power log, oldest first."""
    changes = []
    try:
        with open(path) as f:
            for line in f:
                words = line.split()
                if len(words) == 3 and words[0].isdigit():
                    changes.append((int(words[0]) / 1e6, words[1], words[2]))
    except FileNotFoundError:
        pass
    return changes


PROGRESS = re.compile(r"^\[(\d+)/(\d+)\]")


def run_with_progress(cmd, cwd, preexec_fn=None, every=60.0, out=None):
    """Runs a build command; shows its first [n/N] line and then one a minute (every), and the
    end of its output when it fails. Its exit status."""
    out = out or sys.stdout
    p = subprocess.Popen(cmd, cwd=cwd, preexec_fn=preexec_fn, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, errors="replace")
    tail, shown = [], None
    for line in p.stdout:
        line = line.rstrip("\n")
        tail = (tail + [line])[-40:]
        if PROGRESS.match(line) and (shown is None or time.monotonic() - shown >= every):
            shown = time.monotonic()
            out.write("  %s\n" % line[:110])
            out.flush()
    status = p.wait()
    if status != 0:
        out.write("".join("  | %s\n" % line for line in tail))
        out.flush()
    return status


def ended(p):
    """What a harness command said once it was asked to end (it ends what it runs in a host first), or
    killed when it has not ended by the grace's end; then its output is not waited for."""
    p.terminate()
    try:
        return p.communicate(timeout=HARNESS_GRACE)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None, None


def wait_for(condition, seconds, what, poll=1.0):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise ClusterError("gave up waiting for " + what)
        time.sleep(poll)


class LocalCluster:
    """One named cluster; its state is loaded from (and saved to) its state directory."""

    def __init__(self, name, build=None, poll=1.0):
        # The name becomes part of paths and of the harness's namespace names.
        if not re.match(r"^[a-z0-9_]{1,20}$", name):
            raise ClusterError("a cluster name is 1 to 20 of a-z, 0-9 and _")
        self.name = name
        self.build = build or os.path.join(REPO, "build", "release")
        self.agent = os.path.join(self.build, "ravik")
        self.double_program = os.path.join(self.build, "hostServiceDouble")
        self.dir = os.path.join(STATE_ROOT, name)
        # Held by the commands that make or remove the cluster; it outlives the state directory.
        self.lock_path = os.path.join(STATE_ROOT, ".%s.lock" % name)
        self.poll = poll
        self.state = None
        # host -> what the management client said at its last failure there.
        self.said = {}

    # --- state ---------------------------------------------------------------------------------

    def exists(self):
        return os.path.exists(os.path.join(self.dir, "demo.json"))

    def load(self):
        try:
            with open(os.path.join(self.dir, "demo.json")) as f:
                self.state = json.load(f)
        except FileNotFoundError:
            raise ClusterError("no cluster %s is up" % self.name)
        return self.state

    def save(self):
        with open(os.path.join(self.dir, "demo.json"), "w") as f:
            json.dump(self.state, f, indent=1)

    def write_json(self, name, value):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(value, f, indent=1)
        return path

    @property
    def hosts(self):
        return self.state["hosts"]

    def host_dir(self, host):
        return os.path.join(self.dir, host)

    def power_log(self, host):
        return os.path.join(self.host_dir(host), "power.log")

    def host_of_id(self, host_id):
        return {i: h for h, i in self.state["ids"].items()}.get(host_id, host_id)

    # --- processes in the hosts ----------------------------------------------------------------

    def harness(self, *args, check=True, capture=True, limit=None):
        """A harness command. With a limit (seconds), one still running then is ended, with what it runs in
        a host (the harness ends that when signalled), and fails."""
        pipe = subprocess.PIPE if capture else None
        with subprocess.Popen([sys.executable, HARNESS, "--cluster", self.name] + list(args), text=True,
                              stdout=pipe, stderr=pipe) as p:
            try:
                out, err = p.communicate(timeout=limit)
            except subprocess.TimeoutExpired:
                out, err = ended(p)
                err = (err or "") + "gave up after %g s\n" % limit
            except BaseException:
                p.kill()
                raise
        p = subprocess.CompletedProcess(p.args, p.returncode, out, err)
        if check and p.returncode != 0:
            raise ClusterError("cluster %s: %s" % (" ".join(args), (p.stderr or "").strip()))
        return p

    def in_host(self, host, *argv, check=True, limit=None):
        return self.harness("run", "--wait", host, *argv, check=check, limit=limit)

    def stopped(self):
        """The hosts stopped on purpose (SIGSTOP), as the state says: they answer nothing."""
        return {h for h, how in ((self.state or {}).get("faults") or {}).items() if how == "stop"}

    def in_order(self, hosts):
        """The hosts to ask, the stopped ones last: they answer nothing, and the others' answers
        should not wait for them."""
        stopped = self.stopped()
        return [h for h in hosts if h not in stopped] + [h for h in hosts if h in stopped]

    def mgmt(self, host, *args, check=True):
        """The management client in the host, logged in to its agent; its JSON answer when it gives one."""
        timeout = STOPPED_TIMEOUT if host in self.stopped() else 10
        limit = MGMT_CALLS * timeout + (MGMT_WAIT if args[:1] in (("protect",), ("unprotect",)) else 0)

        def run(host, *argv, check):
            return self.in_host(host, *argv, check=check, limit=limit + QUESTION_MARGIN)
        return mgmt_in(run, host, os.path.join(self.dir, "password"), *args, check=check, said=self.said,
                       timeout=timeout)

    def double(self, host, line):
        """One control line to the host's double; its answer, or None when it does not answer."""
        limit = STOPPED_TIMEOUT if host in self.stopped() else 5
        p = self.in_host(host, "timeout", str(limit), sys.executable, "-c", CONTROL_CLIENT, CONTROL_SOCKET, line,
                         check=False, limit=limit + QUESTION_MARGIN)
        return p.stdout.strip() if p.returncode == 0 else None

    def read_host_log(self, host):
        return self.harness("logs", host, check=False).stdout or ""

    def agent_log(self, host):
        read = ("sh", "-c", "cat /var/log/velmor/ravik/ravik.log")
        p = self.in_host(host, *read, check=False)
        if p.returncode == HARNESS_STOPPED:
            # Stopped while it read, a host's files still answer a reader that comes after the stop,
            # as they do for a host stopped before.
            p = self.in_host(host, *read, check=False)
        return "" if p.returncode == HARNESS_STOPPED else p.stdout or ""

    def build_if_missing(self):
        missing = [os.path.basename(p) for p in (self.agent, self.double_program) if not os.access(p, os.X_OK)]
        if not missing:
            return
        say("building %s (release preset) ..." % " and ".join(missing))
        # The build runs as the user who owns the checkout, not as root.
        owner = os.stat(REPO).st_uid

        def drop():
            if os.geteuid() == 0 and owner != 0:
                os.setgid(os.stat(REPO).st_gid)
                os.setuid(owner)
        started = time.monotonic()
        for cmd in (["cmake", "--preset", "release"],
                    ["cmake", "--build", self.build, "-j3", "--target", "ravik", "hostServiceDouble"]):
            if run_with_progress(cmd, REPO, drop) != 0:
                raise ClusterError("build failed: " + " ".join(cmd))
        say("built in %.0f s" % (time.monotonic() - started))

    # --- bring-up ------------------------------------------------------------------------------

    def install_host(self, host):
        """The host's identity, configuration and double, then its agent."""
        d = self.host_dir(host)
        os.makedirs(d, mode=0o700, exist_ok=True)
        crt, key = os.path.join(d, "rui.crt"), os.path.join(d, "rui.key")
        self.state["thumbprints"][host] = new_identity(crt, key, host)
        with open(os.path.join(d, "zarvResultFilter.xml"), "w") as f:
            f.write(RESULT_FILTER)
        with open(os.path.join(d, "ravik.cfg"), "w") as f:
            f.write("<config></config>\n")
        setup = ("set -e; mkdir -p /etc/velmor/ssl /opt/velmor/ravik/ravik /var/run/velmor/tickets; "
                 "cp {d}/rui.crt {d}/rui.key /etc/velmor/ssl/; chmod 600 /etc/velmor/ssl/rui.key; "
                 "cp {d}/zarvResultFilter.xml /opt/velmor/ravik/ravik/; cp {d}/ravik.cfg /etc/opt/velmor/ravik/")
        self.in_host(host, "sh", "-c", setup.format(d=d))
        self.start_host(host, with_vms=True)

    def start_host(self, host, with_vms):
        """The host's double (with its VMs powered on, or none), then its agent."""
        self.start_double(host, with_vms)
        self.start_agent(host)

    def start_double(self, host, with_vms):
        d = self.host_dir(host)
        with open(os.path.join(self.dir, "password")) as f:
            script = ["user add %s %s" % (USER, f.read())]
        if with_vms:
            script += ["vm add %s datastore=%s power=on" % (vm, ds) for vm, ds in self.state["vms"][host]]
        with open(os.path.join(d, "double.script"), "w") as f:
            os.fchmod(f.fileno(), 0o600)
            f.write("\n".join(script) + "\n")
        crt, key = os.path.join(d, "rui.crt"), os.path.join(d, "rui.key")
        args = [self.double_program, "--cert", crt, "--key", key, "--port", "443", "--direct-port", "0",
                "--ticket-dir", "/var/run/velmor/tickets", "--control", CONTROL_SOCKET, "--script",
                os.path.join(d, "double.script"), "--power-log", self.power_log(host)]
        for ds in self.state["datastores"]:
            args += ["--datastore", "%s=%s/%s" % (ds, DATASTORES, ds)]
        started = self.read_host_log(host).count("direct endpoint")
        pid = self.harness("run", host, *args).stdout.strip()
        self.state.setdefault("doublePids", {})[host] = int(pid) if pid.isdigit() else None
        wait_for(lambda: self.read_host_log(host).count("direct endpoint") > started, 60,
                 "%s: the host-management double" % host, self.poll)

    def start_agent(self, host):
        # Kept so that one process of the host can be signalled, never another cluster's.
        pid = self.harness("run", host, self.agent).stdout.strip()
        self.state.setdefault("agentPids", {})[host] = int(pid) if pid.isdigit() else None

    def host_list(self):
        s = self.state
        hosts = []
        for h in s["hosts"]:
            hosts.append({"hostId": s["ids"][h], "hostName": "%s.example" % h,
                          "sslThumbprint": s["thumbprints"][h], "ipAddress": [s["addresses"][h]],
                          "heartbeatDatastore": ["%s/%s" % (DATASTORES, ds) for ds in s["datastores"]],
                          "calydPort": 443, "version": "7.0.0", "build": "1"})
        return {"faultDomainId": FAULT_DOMAIN, "version": s["hostListVersion"], "hosts": hosts}

    def config(self, settings=None):
        """The cluster configuration: the demo's defaults with the given settings over them (options merged)."""
        config = dict(DEFAULT_CONFIG, options=dict(DEFAULT_CONFIG["options"]))
        for key, value in (settings or {}).items():
            if key == "options":
                config["options"].update(value)
            else:
                config[key] = value
        config.update({"faultDomainId": FAULT_DOMAIN, "version": self.state["configVersion"]})
        return config

    def every_vm_path(self):
        return [vm_path(ds, vm) for h in self.hosts for vm, ds in self.state["vms"][h]]

    def up(self, hosts=3, vms=10, datastores=2, settings=None, hangable=False, say_progress=True, owner=None):
        """Brings the cluster up to one master, N-1 slaves and every VM protected; returns the master.
        With an owner (a PID), the harness takes the cluster down when that process dies."""
        if self.exists():
            raise ClusterError("a cluster %s is up already" % self.name)
        self.build_if_missing()
        # It holds the agents' password and the hosts' private keys: root's alone, however it was made.
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        os.chmod(self.dir, 0o700)
        names = ["h%d" % i for i in range(1, hosts + 1)]
        stores = ["ds%d" % i for i in range(1, datastores + 1)]
        self.state = {"hosts": names, "datastores": stores,
                      "ids": {h: "host-%d" % i for i, h in enumerate(names, 1)},
                      "addresses": {h: "10.213.0.%d" % i for i, h in enumerate(names, 1)},
                      "vms": {}, "thumbprints": {}, "hostListVersion": 1, "configVersion": 1, "faults": {}}
        number = 0
        for h in names:
            self.state["vms"][h] = []
            for _ in range(vms):
                number += 1
                self.state["vms"][h].append(("vm-%d" % number, stores[(number - 1) % len(stores)]))
        # The agents' login to their host-management service; made here, never built in.
        with open(os.path.join(self.dir, "password"), "w") as f:
            os.fchmod(f.fileno(), 0o600)
            f.write(secrets.token_urlsafe(18))
        self.save()
        self.harness("up", str(hosts), *(["--owner", str(owner)] if owner else []))
        for ds in stores:
            self.harness("datastore", "add", *(["--hangable"] if hangable else []), ds)
        if say_progress:
            say("%d hosts, %d datastores, %d VMs: starting the agents" % (hosts, datastores, hosts * vms))
        for h in names:
            self.install_host(h)
        self.save()
        for h in names:
            wait_for(lambda: self.mgmt(h, "info", check=False) is not None, 90, "%s: the agent's API" % h, self.poll)
        hl = self.write_json("hostlist.json", self.host_list())
        config = self.write_json("config.json", self.config(settings))
        for h in names:
            self.mgmt(h, "set-host-list", hl, self.state["ids"][h])
            self.mgmt(h, "set-cluster-config", config)
        if say_progress:
            say("host list and configuration sent; waiting for the election")
        info = wait_for(lambda: self.elected(), 300, "one master and %d slaves" % (hosts - 1), self.poll)
        master = self.master_of(info)
        every = self.every_vm_path()
        metadata = self.write_json("metadata.json", {"faultDomainId": FAULT_DOMAIN, "version": 1,
                                                     "hosts": [self.state["ids"][h] for h in names], "vms": every,
                                                     "protected": []})
        self.mgmt(master, "protect", metadata, *every)
        wait_for(lambda: len(self.protected_on(master) or []) == len(every), 120, "every VM protected", self.poll)
        return master

    def down(self):
        state = {}
        try:
            state = self.load()
        except ClusterError:
            pass
        # A stopped host would keep its processes in the namespaces the harness removes.
        for h in state.get("hosts", []):
            self.harness("kill", h, "-CONT", check=False)
        self.harness("down", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
        try:
            os.rmdir(STATE_ROOT)  # only when no other cluster is left there
        except OSError:
            pass

    # --- what the agents and the doubles report ------------------------------------------------

    def roles(self, hosts=None):
        """host -> the agent's cluster info (None when it does not answer)."""
        hosts = list(hosts or self.hosts)
        asked = {h: self.mgmt(h, "info", check=False) for h in self.in_order(hosts)}
        return {h: asked[h] for h in hosts}

    def elected(self, hosts=None):
        info = self.roles(hosts)
        states = [i and i.get("clusterState") for i in info.values()]
        if states.count("Master") == 1 and states.count("Slave") == len(states) - 1:
            return info
        return None

    def followers(self, info):
        """master host -> the hosts that report it as their master (itself among them), from the
        agents' cluster info. A host that answers and does not call itself master is nobody's
        master, whatever others still report; one that was not asked keeps the word of the others."""
        by_id = {i: h for h, i in self.state["ids"].items()}
        found = {}
        for h, i in info.items():
            if i and i.get("clusterState") in ("Master", "Slave") and i.get("masterId") in by_id:
                found.setdefault(by_id[i["masterId"]], []).append(h)
        return {m: hs for m, hs in found.items()
                if m not in info or (info[m] or {}).get("clusterState") == "Master"}

    def master_of(self, info=None):
        return self.judge(info)[0]

    def judge(self, info=None):
        """(the master, why there is none) as the agents judge it: the master is the one that the
        most hosts follow. Hosts that answer and follow nobody are in an election: those that can
        reach each other are one side, and each host cut off from the others (partitioned,
        isolated) is a side of its own, since its election is one of itself alone; an Uninitialized
        host runs no election and is no side. On a tie the master is the one that holds the
        protected lists (lockedDatastore), the one that restarts VMs; none when none or several of
        the tied hold lists, or when an election side has the most hosts. The reason is None when
        there is a master."""
        info = info or self.roles()
        found = self.followers(info)
        electing = [h for h, i in info.items() if i and i.get("clusterState") != "Uninitialized" and
                    not any(h in hs for hs in found.values())]
        if not found:
            return None, "an election" if electing else (
                "no host answers" if not any(info.values()) else "no host runs an election (Uninitialized)")
        cut = self.cut_off()
        together = [h for h in electing if h not in cut]
        election = max([len(together)] + [1 for h in electing if h in cut])
        most = max(len(hs) for hs in found.values())
        tied = [m for m in self.hosts if m in found and len(found[m]) == most]
        if election > most:
            return None, "an election"
        if len(tied) == 1 and election < most:
            return tied[0], None
        # A host that was not asked (a failed one, which may not answer for seconds) is not asked now.
        holders = [m for m in tied if info.get(m) and self.held_lists(m)]
        if len(holders) == 1:
            return holders[0], None
        sides = ["%s followed by %d" % (" ".join(tied), most)] + (
            ["%d %s in an election" % (election, "host" if election == 1 else "hosts")] if election == most else [])
        return None, "a tie (%s), and %s the protected lists" % (
            "; ".join(sides), "none of them holds" if not holders else "%s each hold some of" % " ".join(holders))

    def cut_off(self):
        """The hosts the demo cut off from the others' network (partitioned, isolated, killed or
        stopped, as the state says): each one elects alone."""
        return {h for h, how in ((self.state or {}).get("faults") or {}).items()
                if how in ("partition", "isolate", "kill", "stop")}

    def silent(self):
        """The hosts whose agent answers nothing (killed or stopped, as the state says): they are
        not asked while a failover is followed, and the others' word about them stands."""
        return {h for h, how in ((self.state or {}).get("faults") or {}).items() if how in ("kill", "stop")}

    def held_lists(self, host):
        """The datastores (names) whose protected lists the host holds itself, from its
        lockedDatastore; None when it does not answer. A datastore it lists as not locked by it is
        one another host holds."""
        props = self.mgmt(host, "properties", "lockedDatastore", check=False)
        if props is None:
            return None
        return {os.path.basename(str(d.get("key", "")).rstrip("/")) for d in props.get("lockedDatastore", [])
                if isinstance(d, dict) and str(d.get("lockedByCurrentMaster")).lower() == "true"}

    def listed_protected(self):
        """datastore -> the VMs (names) that its protected-list file names, as the agents keep it on
        the datastore; a datastore whose file cannot be read is left out."""
        by_path = {vm_path(ds, vm): vm for h in self.hosts for vm, ds in self.state["vms"][h]}
        found = {}
        for ds in self.state["datastores"]:
            path = os.path.join(HARNESS_ROOT, self.name, "datastores", ds, ".Tolvar-HA", "RAVIK-" + FAULT_DOMAIN,
                                "protectedlist")
            try:
                with open(path, "rb") as f:
                    paths = protected_paths(f.read())
            except OSError:
                continue
            if paths is not None:
                found[ds] = {by_path.get(p, os.path.splitext(os.path.basename(p))[0]) for p in paths}
        return found

    def protected_on(self, host):
        """The protected VM paths as the agent reports them; None when it does not answer."""
        props = self.mgmt(host, "properties", "protectedVm", check=False)
        if props is None:
            return None
        return props.get("protectedVm", [])

    def protected_names(self, host):
        """The VMs the agent holds as protected, by name (the demo's name of a path it made, else the
        file's); None when it does not answer."""
        paths = self.protected_on(host)
        if paths is None:
            return None
        by_path = {vm_path(ds, vm): vm for h in self.hosts for vm, ds in self.state["vms"][h]}
        return {by_path.get(p, os.path.splitext(os.path.basename(p))[0]) for p in paths if isinstance(p, str)}

    def running_vms(self, hosts=None):
        """host -> the VMs powered on there (VM names), as its host-management service reports them; a
        host whose service does not answer is left out."""
        found = {}
        for h in self.in_order(hosts or self.hosts):
            dump = self.double(h, "dump")
            if dump is None or not dump.startswith("ok"):
                continue
            found[h] = [w[2] for w in (item.split() for item in dump[2:].split(";"))
                        if len(w) == 4 and w[0] == "vm" and w[3] == "poweredOn"]
        return found

    def slave_states(self, master):
        """host -> its state as the master sees it."""
        if not master:
            return {}
        props = self.mgmt(master, "properties", "slave", check=False) or {}
        by_id = {i: h for h, i in self.state["ids"].items()}
        return {by_id[s["key"]]: s["state"] for s in props.get("slave", []) if s.get("key") in by_id}

    def power_changes(self, host):
        """[(wall-clock seconds, VM name, change)] from the host's power log, oldest first."""
        return read_power_log(self.power_log(host))
