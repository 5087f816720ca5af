"""Real agents in harness hosts, for tests that follow what whole agents do to each other.

Each host runs the host-management double and then the `ravik` program of the build tree named by
RAVIK_AGENTS_BUILD, with a configuration file of the test's own; the agents are configured through
their API only, as the management server does it (testing/mgmt/ravikMgmt.py inside the host).
Root is needed for the harness's namespaces; without it a test exits with SKIP.
"""

import json
import os
import secrets
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "testing", "mgmt"))
# The pieces every cluster of real agents shares with the demo's and the scenarios' bring-up.
from localCluster import (CONTROL_SOCKET, DATASTORES, HARNESS, RESULT_FILTER, USER,  # noqa: E402,F401
                          ClusterError, mgmt_in, new_identity, protected_paths, read_power_log)
from localCluster import wait_for as wait_on  # noqa: E402

HARNESS_ROOT = "/run/ravik-harness"
FAULT_DOMAIN = "fd-1"
SKIP = 77

AgentError = ClusterError

# The VMs of a master and two slaves: each slave runs one on each of two datastores, (name, datastore).
SLAVE_VMS = {"h2": [("vm-1", "ds1"), ("vm-2", "ds2")], "h3": [("vm-3", "ds1"), ("vm-4", "ds2")]}
VM_DATASTORE = {vm: ds for vms in SLAVE_VMS.values() for vm, ds in vms}
# Goodness by host, for a cluster whose master is h1 and, without it, h2.
RANKED = {"h1": 1000, "h2": 100, "h3": 1}
# An isolated host looks at the protected lists' locks 5 s into its isolation rather than 30 s.
SHORT_LEASE = {"lockLeaseTimeoutUS": 5000000}


def vm_path(vm):
    """Where a VM of SLAVE_VMS lies, as the agents name it."""
    return "%s/%s/%s/%s.vmx" % (DATASTORES, VM_DATASTORE[vm], vm, vm)


def skip_reason():
    if os.geteuid() != 0:
        return "the harness needs root for network and mount namespaces"
    build = os.environ.get("RAVIK_AGENTS_BUILD", "")
    for program in ("ravik", "hostServiceDouble"):
        if not os.access(os.path.join(build, program), os.X_OK):
            return "no %s in RAVIK_AGENTS_BUILD (%r)" % (program, build)
    return ""


def wait_for(condition, seconds, what):
    """condition's first true value; AgentError when the generous deadline passes first."""
    return wait_on(condition, seconds, what, poll=0.2)


# The agent ends itself once its mapped memory passes a limit; the address sanitizer's shadow
# alone maps terabytes, so the limits are off (0) and a run means the same on every build.
MEMORY_LIMITS_OFF = {"WarnMemInMB": 0, "StopMemInMB": 0}


def settings_xml(settings):
    """The agent's configuration file: verbose logs and the given ravik.* settings."""
    ravik = "".join("<%s>%s</%s>" % (k, v, k) for k, v in sorted(dict(MEMORY_LIMITS_OFF, **settings).items()))
    return "<config><log><level>verbose</level></log><ravik>%s</ravik></config>\n" % ravik


# What an unprivileged process of a host may write (an attacker's counts, a stranger's certificate):
# beside the harness's directories, which only root may enter.
SHARED_ROOT = "/run/ravik-agents-shared"


class AgentCluster:
    def __init__(self, hosts, prefix):
        self.name = "%s%d" % (prefix, os.getpid())
        self.hosts = ["h%d" % i for i in range(1, hosts + 1)]
        self.dir = os.path.join(HARNESS_ROOT, self.name)
        self.shared = os.path.join(SHARED_ROOT, self.name)
        self.build = os.environ["RAVIK_AGENTS_BUILD"]
        self.datastores = {}  # name -> hosts that mount it
        self.agents = {}  # host -> pid of its agent
        self.thumbprints = {}
        self.settings = {}  # host -> the ravik.* settings its agent was last configured with
        self.password = secrets.token_urlsafe(18)
        self.harness("up", str(hosts), "--owner", str(os.getpid()))

    # --- the harness -----------------------------------------------------------------------------

    def harness(self, *args, check=True):
        p = subprocess.run([sys.executable, HARNESS, "--cluster", self.name] + list(args), text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check and p.returncode != 0:
            raise AgentError("cluster %s: %s" % (" ".join(args), p.stderr.strip()))
        return p

    def down(self):
        self.harness("down", check=False)
        shutil.rmtree(self.shared, ignore_errors=True)

    def address(self, host):
        return "10.213.0.%d" % int(host[1:])

    def private(self, host, path):
        """Where a fixed path of the host lives, seen from outside the hosts."""
        return os.path.join(self.dir, "hosts", host, "fs") + path

    def backing(self, datastore):
        """The directory that holds a datastore's files, outside every host."""
        return os.path.join(self.dir, "datastores", datastore)

    def power_log(self, host):
        return os.path.join(self.dir, "hosts", host, "keys", "power.log")

    def power_changes(self, host):
        """[(wall-clock seconds, VM name, change)] of the host's double, oldest first."""
        return read_power_log(self.power_log(host))

    def protected_list(self, datastore):
        """The VM paths that the datastore's protected-list file holds; None when there is none."""
        path = os.path.join(self.backing(datastore), ".Tolvar-HA", "RAVIK-" + FAULT_DOMAIN, "protectedlist")
        try:
            with open(path, "rb") as f:
                return protected_paths(f.read())
        except OSError:
            return None

    def list_holder(self, datastore):
        """The host whose agent holds the datastore's protected-list file open (its exclusive lock);
        None when nobody does."""
        try:
            inode = os.stat(os.path.join(self.backing(datastore), ".Tolvar-HA", "RAVIK-" + FAULT_DOMAIN,
                                         "protectedlist")).st_ino
        except OSError:
            return None
        by_pid = {pid: h for h, pid in self.agents.items()}
        with open("/proc/locks") as f:
            for line in f:
                w = line.split()
                if len(w) > 5 and w[1] == "FLOCK" and int(w[5].split(":")[2]) == inode:
                    return by_pid.get(int(w[4]), "another process")
        return None

    def locked_by(self, master):
        """The datastores that the master's API shows locked by it."""
        props = self.mgmt(master, "properties", "lockedDatastore", check=False) or {}
        return {d.get("key") for d in props.get("lockedDatastore", []) if d.get("lockedByCurrentMaster") == "true"}

    def logs(self, host):
        return self.harness("logs", host, check=False).stdout or ""

    def run(self, host, *argv, check=True):
        return self.harness("run", "--wait", host, *argv, check=check)

    def add_datastore(self, name, hosts, hangable=False):
        self.harness("datastore", "add", *(["--hangable"] if hangable else []), name, *hosts)
        self.datastores[name] = list(hosts)

    # --- hosts and agents --------------------------------------------------------------------------

    def install(self, host, settings, vms=()):
        """The host's identity and configuration, its double (serving the datastores it mounts and
        the VMs, (name, datastore) pairs, powered on) and its agent."""
        keys = os.path.join(self.dir, "hosts", host, "keys")
        os.makedirs(keys, mode=0o700, exist_ok=True)
        crt, key = os.path.join(keys, "rui.crt"), os.path.join(keys, "rui.key")
        self.thumbprints[host] = new_identity(crt, key, host)
        for directory in ("/etc/velmor/ssl", "/opt/velmor/ravik/ravik", "/var/run/velmor/tickets",
                          "/etc/opt/velmor/ravik"):
            os.makedirs(self.private(host, directory), exist_ok=True)
        # The key is private from its first byte on: a reader that opened it before a later chmod
        # would keep reading.
        for source, target, mode in ((crt, "/etc/velmor/ssl/rui.crt", 0o644), (key, "/etc/velmor/ssl/rui.key", 0o600)):
            fd = os.open(self.private(host, target), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, mode)
            os.fchmod(fd, mode)
            with open(source) as f, os.fdopen(fd, "w") as out:
                out.write(f.read())
        with open(self.private(host, "/opt/velmor/ravik/ravik/zarvResultFilter.xml"), "w") as f:
            f.write(RESULT_FILTER)
        self.configure(host, settings)
        script = ["user add %s %s" % (USER, self.password)]
        script += ["vm add %s datastore=%s power=on" % (vm, ds) for vm, ds in vms]
        with open(os.path.join(keys, "double.script"), "w") as f:
            f.write("\n".join(script) + "\n")
        args = [os.path.join(self.build, "hostServiceDouble"), "--cert", crt, "--key", key, "--port", "443",
                "--direct-port", "0", "--ticket-dir", "/var/run/velmor/tickets", "--control", CONTROL_SOCKET,
                "--script", os.path.join(keys, "double.script"), "--power-log", self.power_log(host)]
        for ds, mounts in sorted(self.datastores.items()):
            if host in mounts:
                args += ["--datastore", "%s=%s/%s" % (ds, DATASTORES, ds)]
        # The host-management service is up before the agent, as on a host that boots.
        self.harness("run", host, *args)
        wait_for(lambda: "direct endpoint" in self.logs(host), 60, "%s: the host-management double" % host)
        self.start_agent(host)

    def configure(self, host, settings):
        self.settings[host] = dict(settings)
        with open(self.private(host, "/etc/opt/velmor/ravik/ravik.cfg"), "w") as f:
            f.write(settings_xml(settings))

    def start_agent(self, host):
        pid_file = self.private(host, "/var/run/velmor/velmor-ravik.PID")
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        self.harness("run", host, os.path.join(self.build, "ravik"))
        self.agents[host] = wait_for(lambda: self._pid(pid_file), 60, "%s: the agent's PID file" % host)
        wait_for(lambda: self.mgmt(host, "info", check=False) is not None, 120, "%s: the agent's API" % host)

    def move_port(self, host, port):
        """The host's agent stopped and started again with its cluster port (ravik.tcpPort) at port,
        its other settings kept, as an administrator moves a member to another port."""
        self.stop_agent(host)
        self.configure(host, dict(self.settings[host], tcpPort=port))
        self.start_agent(host)

    @staticmethod
    def _pid(pid_file):
        try:
            with open(pid_file) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def stop_agent(self, host):
        """SIGTERM to the agent, and a wait for its end."""
        pid = self.agents.pop(host)
        os.kill(pid, 15)
        wait_for(lambda: not os.path.exists("/proc/%d/exe" % pid) or self._zombie(pid), 60,
                 "%s: the agent's end" % host)

    @staticmethod
    def _zombie(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(")")[-1].split()[0] == "Z"
        except OSError:
            return True

    # --- the agents' API ---------------------------------------------------------------------------

    def mgmt(self, host, *args, check=True):
        password = os.path.join(self.dir, "hosts", host, "keys", "password")
        if not os.path.exists(password):
            with open(password, "w") as f:
                os.fchmod(f.fileno(), 0o600)
                f.write(self.password)
        return mgmt_in(self.run, host, password, *args, check=check)

    def write_json(self, name, value):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(value, f)
        return path

    def host_id(self, host):
        return "host-%d" % int(host[1:])

    def host_list(self, heartbeat=(), members=None):
        """The file of a host list of the members (every host by default)."""
        hosts = [{"hostId": self.host_id(h), "hostName": "%s.example" % h, "sslThumbprint": self.thumbprints.get(h, "00"),
                  "ipAddress": [self.address(h)], "heartbeatDatastore": ["%s/%s" % (DATASTORES, d) for d in heartbeat],
                  "calydPort": 443, "version": "7.0.0", "build": "1"} for h in members or self.hosts]
        return self.write_json("hostlist.json", {"faultDomainId": FAULT_DOMAIN, "version": 1, "hosts": hosts})

    def cluster_config(self, version, options, **fields):
        config = {"faultDomainId": FAULT_DOMAIN, "version": version, "hostMonitoring": "enabled",
                  "restartPriority": "medium", "isolationResponse": "powerOff", "options": options}
        config.update(fields)
        return self.write_json("config-%d.json" % version, config)

    def info(self, host):
        return self.mgmt(host, "info", check=False) or {}

    def states(self, hosts=None):
        """The cluster state that each of the hosts' agents reports (every host's by default)."""
        return [self.info(h).get("clusterState") for h in (hosts or self.hosts)]

    def configure_all(self, heartbeat=()):
        """Every host's host list (heartbeats on the given datastores) and cluster configuration, whose one
        isolation address is the harness's bridge: an isolated host has nothing to ping."""
        hosts = self.host_list(heartbeat=heartbeat)
        config = self.cluster_config(1, {"tesk.isolationAddress0": "10.213.0.254",
                                         "tesk.useDefaultIsolationAddress": "false"})
        for h in self.hosts:
            self.mgmt(h, "set-host-list", hosts, self.host_id(h))
            self.mgmt(h, "set-cluster-config", config)

    def protect(self, master, vms):
        """The master asked to protect the VMs (their paths); the file of the metadata it was given."""
        metadata = self.write_json("metadata.json", {"faultDomainId": FAULT_DOMAIN, "version": 1,
                                                     "hosts": [self.host_id(h) for h in self.hosts], "vms": vms,
                                                     "protected": []})
        self.mgmt(master, "protect", metadata, *vms)
        return metadata

    def master_of_two(self, goodness, settings, heartbeat):
        """h1 master of h2 and h3, which run SLAVE_VMS, every VM protected: the agents take the settings and
        each host's goodness, on the datastores added before. The metadata's file and every VM's path."""
        for h in self.hosts:
            self.install(h, dict(settings, nodeGoodness=goodness[h]), vms=SLAVE_VMS.get(h, ()))
        self.configure_all(heartbeat)
        wait_for(lambda: self.states() == ["Master", "Slave", "Slave"], 180, "h1 master, h2 and h3 its slaves")
        every = [vm_path(vm) for vm in sorted(VM_DATASTORE)]
        return self.protect("h1", every), every

    def expect_vms_moved(self, expect, host, elsewhere, wall, isolated_at):
        """The VMs of SLAVE_VMS that the isolated host runs: powered off there since wall (wall-clock
        seconds), then each powered on at one host of elsewhere; isolated_at is the isolation's
        monotonic time."""
        running = [vm for vm, _ in SLAVE_VMS[host]]

        def changes(at_host, change):
            return {name for at, name, what in self.power_changes(at_host) if what == change and at >= wall}

        wait_for(lambda: set(running) <= changes(host, "off"), 180, "%s powers its VMs off" % host)
        expect(True, "%s powered off %s %.1f s after its isolation" % (host, " ".join(running),
                                                                        time.monotonic() - isolated_at))

        def restarted():
            # One entry per power-on, so that a second one at the same host counts too.
            ons = {vm: [h for h in elsewhere for at, name, what in self.power_changes(h)
                        if name == vm and what == "on" and at >= wall] for vm in running}
            return ons if all(ons.values()) else None
        wait_for(restarted, 180, "%s's VMs powered on elsewhere" % host)
        time.sleep(5)  # a second power-on would come within this
        ons = restarted()
        expect(all(len(hs) == 1 for hs in ons.values()), "each VM of %s powered on once elsewhere (%s)" % (host, ons))

    # --- what a host's logs say --------------------------------------------------------------------

    def said(self, host, text):
        return text in self.logs(host)

    def wait_said(self, host, text, seconds=120):
        wait_for(lambda: self.said(host, text), seconds, "%s to say %r" % (host, text))


def main(test):
    """Runs test(cluster-making function) as a test program: 0 passed, 1 failed, SKIP skipped."""
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        return SKIP
    failures = []
    made = []

    def make(hosts, prefix):
        cluster = AgentCluster(hosts, prefix)
        made.append(cluster)
        return cluster

    def expect(condition, what):
        print("%s: %s" % ("ok" if condition else "FAILED", what), flush=True)
        if not condition:
            failures.append(what)

    try:
        test(make, expect)
    except AgentError as e:
        failures.append(str(e))
        print("FAILED: %s" % e)
    finally:
        keep = os.environ.get("RAVIK_AGENTS_LOGS")
        for cluster in made:
            for host in cluster.hosts:
                if keep:
                    with open(os.path.join(keep, "%s-%s.log" % (cluster.name, host)), "w") as f:
                        f.write(cluster.logs(host))
                if failures:
                    sys.stdout.write("----- %s\n%s" % (host, cluster.logs(host)[-200000:]))
            cluster.down()
    return 1 if failures else 0
