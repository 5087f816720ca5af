#!/usr/bin/env python3
"""What the management client puts on the wire and reads back, without an agent."""

import json
import os
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ravikMgmt  # noqa: E402


def parse(fragment):
    return ET.fromstring("<r xmlns:xsi='%s'>%s</r>" % (ravikMgmt.XSI, fragment))


class WireForms(unittest.TestCase):
    def test_compat_mask_sets_one_bit_per_host_least_significant_first(self):
        import base64
        for hosts, expected in [(1, b"\x01"), (3, b"\x07"), (8, b"\xff"), (10, b"\xff\x03")]:
            with self.subTest(hosts=hosts):
                self.assertEqual(base64.b64decode(ravikMgmt.compat_mask(hosts)), expected)

    def test_vm_metadata_numbers_the_dictionary_and_protects_by_index(self):
        doc = parse(ravikMgmt.VmMetadataXml({
            "faultDomainId": "cluster-1", "version": 4, "hosts": ["host-1", "host-2"],
            "vms": ["/dunmar/volumes/ds1/vm-1/vm-1.vmx", "/dunmar/volumes/ds1/vm-2/vm-2.vmx"],
            "protected": ["/dunmar/volumes/ds1/vm-2/vm-2.vmx"]}))
        self.assertEqual([(e.findtext("index"), e.findtext("name")) for e in doc.iter("vms") if e.find("name") is not None],
                         [("0", "/dunmar/volumes/ds1/vm-1/vm-1.vmx"), ("1", "/dunmar/volumes/ds1/vm-2/vm-2.vmx")])
        self.assertEqual([e.text for e in doc.find("protectionList")], ["1"])
        self.assertEqual(len(doc.find("compatMatrix")), 2)
        # Text is escaped, never spliced into the document.
        doc = parse(ravikMgmt.VmMetadataXml({"faultDomainId": "a<b&c", "version": 1, "hosts": [], "vms": []}))
        self.assertEqual(doc.findtext("faultDomainId"), "a<b&c")

    def test_a_protected_vm_must_be_in_the_vm_list(self):
        with self.assertRaises(ravikMgmt.ApiError):
            ravikMgmt.VmMetadataXml({"faultDomainId": "c", "version": 1, "hosts": [], "vms": ["a"], "protected": ["b"]})

    def test_protect_and_unprotect_change_the_list_and_raise_the_version(self):
        m = {"faultDomainId": "c", "version": 7, "hosts": [], "vms": ["a", "b", "c"], "protected": ["a"]}
        p = ravikMgmt.change_protection(m, ["b", "a"], True)
        self.assertEqual((p["protected"], p["version"]), (["a", "b"], 8))
        u = ravikMgmt.change_protection(p, ["a"], False)
        self.assertEqual((u["protected"], u["version"]), (["b"], 9))

    def test_protect_and_unprotect_take_a_vms_name_or_path_and_refuse_one_not_listed(self):
        vm = "/dunmar/volumes/ds%d/vm-%d/vm-%d.vmx"
        m = {"faultDomainId": "c", "version": 3, "hosts": [], "vms": [vm % (1, 5, 5), vm % (2, 6, 6), vm % (1, 50, 50)],
             "protected": [vm % (1, 5, 5), vm % (2, 6, 6), vm % (1, 50, 50)]}
        for case, vms, protect, protected in [
            ("unprotect by name", ["vm-5"], False, [vm % (2, 6, 6), vm % (1, 50, 50)]),
            ("unprotect by path", [vm % (2, 6, 6)], False, [vm % (1, 5, 5), vm % (1, 50, 50)]),
            ("unprotect by name and path at once", ["vm-50", vm % (1, 5, 5)], False, [vm % (2, 6, 6)]),
        ]:
            with self.subTest(case):
                changed = ravikMgmt.change_protection(m, vms, protect)
                self.assertEqual((changed["protected"], changed["version"]), (protected, 4))
        bare = ravikMgmt.change_protection(m, ["vm-5", "vm-6"], False)
        self.assertEqual(ravikMgmt.change_protection(bare, ["vm-6", "vm-6", vm % (1, 5, 5)], True)["protected"],
                         [vm % (1, 50, 50), vm % (2, 6, 6), vm % (1, 5, 5)])
        # A name the list does not hold is refused whole (vm-5 is not vm-50, nor is a part of a
        # path a name); so is a name that two VMs on different datastores share.
        twice = dict(m, vms=m["vms"] + [vm % (2, 5, 5)])
        for case, metadata, vms, fault in [
            ("unknown name", m, ["vm-5", "vm-99"], "not in the VM list of the metadata: vm-99"),
            ("a name's prefix", m, ["vm-"], "not in the VM list of the metadata: vm-"),
            ("the directory", m, ["/dunmar/volumes/ds1/vm-5"], "not in the VM list of the metadata: "
                                                                 "/dunmar/volumes/ds1/vm-5"),
            ("a shared name", twice, ["vm-5"], "named by more than one VM of the metadata, give the path: vm-5 (%s %s)"
             % (vm % (1, 5, 5), vm % (2, 5, 5))),
        ]:
            for protect in (True, False):
                with self.subTest(case, protect=protect), self.assertRaises(ravikMgmt.ApiError) as raised:
                    ravikMgmt.change_protection(metadata, vms, protect)
                self.assertEqual(str(raised.exception), fault)

    def test_cluster_config_carries_typed_options(self):
        doc = parse(ravikMgmt.ClusterConfigXml({"faultDomainId": "c", "version": 2, "isolationResponse": "powerOff", "restartPriority": "medium",
                                                "hostMonitoring": "enabled", "options": {
            "tesk.isolationAddress0": "10.213.0.254", "tesk.useDefaultIsolationAddress": "false"}}))
        options = {o.findtext("key"): o.find("value") for o in doc.iter("option")}
        self.assertEqual(options["tesk.isolationAddress0"].text, "10.213.0.254")
        self.assertEqual(options["tesk.isolationAddress0"].get("{%s}type" % ravikMgmt.XSI), "xsd:string")
        # The schema's field order: enabled, hostMonitoring, defaultVmSettings, then the options.
        self.assertEqual([e.tag for e in doc.find("teskConfig")],
                         ["enabled", "hostMonitoring", "defaultVmSettings", "option", "option"])
        self.assertEqual([e.tag for e in doc.find("teskConfig/defaultVmSettings")], ["restartPriority", "isolationResponse"])

    def test_monitoring_and_storage_protection_settings_follow_the_schemas_order(self):
        doc = parse(ravikMgmt.ClusterConfigXml({
            "faultDomainId": "c", "version": 3, "hostMonitoring": "enabled", "vmMonitoring": "vmMonitoringOnly",
            "vmComponentProtecting": "enabled", "restartPriority": "medium",
            "vmMonitoringSettings": {"maxFailures": 2, "vmMonitoring": "vmMonitoringOnly"},
            "vmcpSettings": {"vmStorageProtectionForPDL": "restartAggressive", "enableAPDTimeoutForHosts": True}}))
        self.assertEqual([e.tag for e in doc.find("teskConfig")],
                         ["enabled", "vmMonitoring", "hostMonitoring", "vmComponentProtecting", "defaultVmSettings"])
        self.assertEqual([e.tag for e in doc.find("teskConfig/defaultVmSettings")],
                         ["restartPriority", "ventixMonitoringSettings", "vmComponentProtectionSettings"])
        self.assertEqual([(e.tag, e.text) for e in doc.find("teskConfig/defaultVmSettings/ventixMonitoringSettings")],
                         [("vmMonitoring", "vmMonitoringOnly"), ("maxFailures", "2")])
        self.assertEqual([(e.tag, e.text) for e in doc.find("teskConfig/defaultVmSettings/vmComponentProtectionSettings")],
                         [("enableAPDTimeoutForHosts", "true"), ("vmStorageProtectionForPDL", "restartAggressive")])


class FakeMaster:
    """An agent that is master, takes the metadata sent at once, and shows the protected list it
    makes of it only at the lag-th look after; until then it shows the list it had. It holds the
    protected lists of the datastores held (lockedDatastore) from the held_from-th look on, and
    shows only their VMs."""

    def __init__(self, protected, lag, state="Master", held=("/dunmar/volumes/ds1",), held_from=0):
        self.listed, self.lag, self.state = set(protected), lag, state
        self.held, self.held_from = held, held_from
        self.sent, self.pending, self.looks, self.all_looks = [], None, 0, 0

    def set_vm_metadata(self, metadata):
        self.sent.append(metadata)
        self.pending, self.looks = set(metadata["protected"]), 0

    def properties(self, names):
        self.looks += 1
        self.all_looks += 1
        if self.pending is not None and self.looks > self.lag:
            self.listed, self.pending = self.pending, None
        held = self.held if self.all_looks > self.held_from else ()
        return {"clusterState": self.state,
                "protectedVm": sorted(p for p in self.listed if any(p.startswith(ds + "/") for ds in held)),
                "lockedDatastore": [{"key": ds, "lockedByCurrentMaster": "true"} for ds in held]}


class FakeSlave:
    """An agent that is not the master: it refuses metadata as the agent does (fault is the
    refusal's text and detail), and answers with its state, its master and its host list."""

    def __init__(self, fault, kind, state="Slave", master="host-3"):
        self.fault, self.kind, self.state, self.master = fault, kind, state, master

    def set_vm_metadata(self, metadata):
        refused = ravikMgmt.ApiError(self.fault)
        refused.kind = self.kind
        raise refused

    def cluster_info(self):
        return {"clusterState": self.state, **({"masterId": self.master} if self.master else {})}

    def host_list(self):
        return [{"hostId": "host-%d" % n, "hostName": "h%d.example" % n} for n in (1, 2, 3)]


class Clock:
    """The client's time module: it moves only when the client sleeps."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class WaitForTheMastersList(unittest.TestCase):
    """protect and unprotect return once the master lists the change: the agent takes metadata at
    once and shows it in its protectedVm seconds later."""

    VMS = ["/dunmar/volumes/ds1/vm-%d/vm-%d.vmx" % (n, n) for n in (1, 2, 3)]

    def setUp(self):
        import json
        import tempfile
        self.clock, saved = Clock(), ravikMgmt.time
        ravikMgmt.time = self.clock
        self.addCleanup(setattr, ravikMgmt, "time", saved)
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.path = os.path.join(d.name, "metadata.json")
        with open(self.path, "w") as f:
            json.dump({"faultDomainId": "c", "version": 7, "hosts": ["host-1"], "vms": self.VMS,
                       "protected": self.VMS[:2]}, f)

    def test_protect_and_unprotect_return_once_the_masters_list_shows_the_change(self):
        master = FakeMaster(self.VMS[:2], lag=20)
        for verb, vm, listed in [("unprotect", "vm-2", {self.VMS[0]}), ("protect", "vm-3", {self.VMS[0], self.VMS[2]})]:
            with self.subTest(verb):
                self.assertEqual(ravikMgmt.run_verb(master, verb, [self.path, vm], wait=30), 0)
                self.assertEqual(master.listed, listed)
                self.assertGreater(master.looks, 20)
        # A change the list shows already is seen at the first look.
        self.assertEqual(ravikMgmt.run_verb(FakeMaster(self.VMS, lag=0), "protect", [self.path, "vm-1"], wait=30), 0)

    def test_a_list_that_does_not_show_the_change_fails_after_the_wait_naming_the_vms(self):
        import json
        for case, master, fault in [
            ("never shown", FakeMaster(self.VMS[:2], lag=10 ** 9),
             "the metadata was sent, but after 30 s the master's protectedVm still lists vm-2 vm-1"),
            ("no longer master", FakeMaster(self.VMS[:2], lag=10 ** 9, state="Slave"),
             "the metadata was sent, but the agent is no longer the master (Slave): only the master lists its "
             "protected VMs (protectedVm)"),
        ]:
            with self.subTest(case):
                start = self.clock.now
                with self.assertRaises(ravikMgmt.ApiError) as raised:
                    ravikMgmt.run_verb(master, "unprotect", [self.path, "vm-2", "vm-1"], wait=30)
                self.assertEqual(str(raised.exception), fault)
                self.assertLessEqual(self.clock.now - start, 30)
                # The agent holds what was sent, and the file says so.
                with open(self.path) as f:
                    self.assertEqual(json.load(f), master.sent[-1])
                with open(self.path, "w") as f:
                    json.dump(dict(master.sent[-1], protected=self.VMS[:2]), f)
        self.assertGreaterEqual(self.clock.now, 30)


    def test_a_change_at_a_master_that_holds_no_list_of_the_vms_datastore_is_not_done(self):
        # The other side of a partition holds ds1's list: this master lists none of its VMs, which
        # an unprotect would take for done at once. It keeps the change for a later take of the
        # list, and the list's holder never learns it: the caller is told to send it there.
        kept = ("the metadata was sent, but after 20 s the master still holds no protected list of "
                "/dunmar/volumes/ds1 (its lockedDatastore): the change of %s is not in that list. This master keeps "
                "it and applies it if it takes that list later, and the host that holds the list does not learn it: "
                "send the metadata again to the master that holds that list (as a management server sends its full "
                "list to each new master)")
        for case, verb, vm, held_from, status, said in [
            ("never takes it", "unprotect", "vm-2", 10 ** 9, 1, kept % "vm-2"),
            ("a protect, never takes it", "protect", "vm-3", 10 ** 9, 1, kept % "vm-3"),
            ("takes it after the heal", "unprotect", "vm-2", 30, 0, None),
        ]:
            with self.subTest(case):
                self.setUp()
                master = FakeMaster(self.VMS[:2], lag=0, held=("/dunmar/volumes/ds1",), held_from=held_from)
                import contextlib
                import io
                err = io.StringIO()
                start = self.clock.now
                try:
                    with contextlib.redirect_stderr(err):
                        got = ravikMgmt.run_verb(master, verb, [self.path, vm], wait=20)
                except ravikMgmt.ApiError as e:
                    got = 1
                    err.write("ravikMgmt: %s\n" % e)
                lines = [line.replace("ravikMgmt: ", "", 1) for line in err.getvalue().splitlines()]
                self.assertEqual(got, status)
                self.assertEqual(lines[0], "the master holds no protected list of /dunmar/volumes/ds1 (its "
                                           "lockedDatastore): it keeps the change of %s and applies it only if it "
                                           "takes that list later; the host that holds the list does not learn it; "
                                           "waiting up to 20 s" % vm)
                self.assertEqual(lines[1:], [said] if said else [])
                self.assertLessEqual(self.clock.now - start, 20)

    def test_at_an_agent_that_is_not_the_master_it_names_the_masters_host_and_keeps_the_file(self):
        import json
        with open(self.path) as f:
            before = json.load(f)
        taken = "nothing was taken"
        for case, slave, fault in [
            ("a slave", FakeSlave("InvalidStateFault: ", "InvalidStateFault"),
             "not the master: run it at h3 (host-3, h3.example, the master this Slave follows; %s)" % taken),
            ("an agent that does not declare the fault", FakeSlave("SystemErrorFault: tamsk.fault.InvalidState",
                                                                   "SystemErrorFault"),
             "not the master: run it at h3 (host-3, h3.example, the master this Slave follows; %s)" % taken),
            ("in an election", FakeSlave("InvalidStateFault: ", "InvalidStateFault", state="Candidate", master=None),
             "not the master: this agent (Candidate) follows no master now (an election); run it at the master's "
             "host once there is one (%s)" % taken),
        ]:
            for verb in ("unprotect", "protect", "set-vm-metadata"):
                with self.subTest(case, verb=verb), self.assertRaises(ravikMgmt.ApiError) as raised:
                    ravikMgmt.run_verb(slave, verb, [self.path] + (["vm-3"] if verb != "set-vm-metadata" else []))
                self.assertEqual(str(raised.exception), fault)
                with open(self.path) as f:
                    self.assertEqual(json.load(f), before)
        # Any other fault is the caller's as it came.
        with self.assertRaises(ravikMgmt.ApiError) as raised:
            ravikMgmt.run_verb(FakeSlave("InvalidArgumentFault: no", "InvalidArgumentFault"), "protect",
                               [self.path, "vm-3"])
        self.assertEqual(str(raised.exception), "InvalidArgumentFault: no")


class Usage(unittest.TestCase):
    """What a caller sees on --help and on a usage error: the verbs and how to log in, before any
    connection is tried."""

    def run_client(self, *args):
        return subprocess.run([sys.executable, ravikMgmt.__file__] + list(args), capture_output=True, text=True,
                              timeout=30)

    def assert_usage(self, text):
        for verb in ("info", "properties", "set-host-list", "set-cluster-config", "set-vm-metadata", "protect",
                     "unprotect"):
            self.assertRegex(text, r"\n    %s " % verb)
        self.assertIn("--user ravik-admin --password-file /run/ravik-demo/NAME/password", text)

    def test_help_prints_the_verbs_and_the_login(self):
        login = ["--user", "u", "--password-file", "/nonexistent/password"]
        for flag in ("--help", "-h"):
            for args in ([flag], ["--port", "1", flag], login + [flag], ["--port", "1", flag, "info"], login + ["info", flag]):
                with self.subTest(args=args):
                    p = self.run_client(*args)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assert_usage(p.stdout)

    def test_a_usage_error_names_the_word_at_fault_and_connects_to_nothing(self):
        # The password file does not exist and nothing listens on the port: only a usage error
        # answers before a login.
        login = ["--port", "1", "--user", "u", "--password-file", "/nonexistent/password"]
        for args, fault in [
            ([], "--user is missing"),
            (["--user", "u"], "--password-file is missing"),
            (login + ["--bogus", "1", "info"], "unknown option '--bogus'"),
            (login + ["--timeout"], "--timeout needs a value"),
            (["--port", "x9089"] + login[2:] + ["info"], "--port takes a number, not 'x9089'"),
            (login + ["--wait", "soon", "info"], "--wait takes a number, not 'soon'"),
            (login, "no verb"),
            (login + ["nosuchverb"], "unknown verb 'nosuchverb'"),
            (login + ["info", "extra"], "info takes no arguments, not 'extra'"),
            (login + ["protect", "only-a-file"], "protect takes FILE VM..., not 'only-a-file'"),
            (login + ["set-host-list"], "set-host-list takes FILE [HOSTID], not none"),
            # An option after the verb would be taken for a VM's name.
            (login + ["unprotect", "/nonexistent/metadata.json", "vm-5", "--wait", "0"],
             "'--wait' comes after the verb unprotect: options go before it (ravikMgmt.py [OPTIONS] unprotect ...)"),
            (login + ["info", "--timeout", "5"],
             "'--timeout' comes after the verb info: options go before it (ravikMgmt.py [OPTIONS] info ...)"),
        ]:
            with self.subTest(args=args):
                p = self.run_client(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stderr.splitlines()[0], "ravikMgmt: " + fault)
                self.assert_usage(p.stderr)

    def test_unprotect_sends_what_it_writes_and_a_vm_not_listed_is_refused_before_any_login(self):
        import json
        import tempfile
        vms = ["/dunmar/volumes/ds1/vm-%d/vm-%d.vmx" % (n, n) for n in (1, 2, 3)]
        metadata = {"faultDomainId": "c", "version": 7, "hosts": ["host-1"], "vms": vms, "protected": vms}

        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "metadata.json")
            with open(path, "w") as f:
                json.dump(metadata, f)
            client = FakeMaster(vms, lag=0)
            self.assertEqual(ravikMgmt.run_verb(client, "unprotect", [path, "vm-2"]), 0)
            with open(path) as f:
                written = json.load(f)
            self.assertEqual(client.sent, [written])
            self.assertEqual((written["protected"], written["version"]), ([vms[0], vms[2]], 8))
            # Nothing listens on port 1 and there is no password file: the refusal comes first,
            # names the VM, and leaves the file as it was.
            for verb in ("unprotect", "protect"):
                with self.subTest(verb):
                    p = self.run_client("--port", "1", "--user", "u", "--password-file", os.path.join(d, "none"),
                                        verb, path, "vm-1", "vm-9")
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertEqual(p.stderr, "ravikMgmt: not in the VM list of %s: vm-9\n" % path)
                    with open(path) as f:
                        self.assertEqual(json.load(f), written)

    def test_a_refused_connection_says_the_client_runs_inside_a_harness_host(self):
        # A bound socket that does not listen refuses every connection to its port.
        import socket
        import tempfile
        with socket.socket() as closed, tempfile.NamedTemporaryFile("w") as password:
            closed.bind(("127.0.0.1", 0))
            password.write("secret\n")
            password.flush()
            p = self.run_client("--port", str(closed.getsockname()[1]), "--user", "u", "--password-file",
                                password.name, "info")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertRegex(p.stderr, r"^ravikMgmt: nothing listens on 127\.0\.0\.1:\d+ \(.*Connection refused\): the "
                                   r"client runs inside a harness host, where the agent listens \(testing/harness/"
                                   r"cluster run --wait hN \S*ravikMgmt\.py \.\.\.\)\n$")


SOAP = ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/'
        'envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>%s</soapenv:Body>'
        '</soapenv:Envelope>')
# What a slave answers, by method: the refusal of metadata as the agent writes it.
SLAVE_ANSWERS = {
    "RavikServiceLogin": '<RavikServiceLoginResponse xmlns="urn:vask"/>',
    "RavikServiceLogout": '<RavikServiceLogoutResponse xmlns="urn:vask"/>',
    "SetVmMetadata": '<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring></faultstring><detail>'
                     '<InvalidStateFault xmlns="urn:vask" xsi:type="InvalidState"></InvalidStateFault></detail>'
                     '</soapenv:Fault>',
    "RetrieveClusterInfo": '<RetrieveClusterInfoResponse xmlns="urn:vask"><returnval><clusterState>Slave'
                           '</clusterState><masterId>host-3</masterId></returnval></RetrieveClusterInfoResponse>',
    "RetrieveHostList": '<RetrieveHostListResponse xmlns="urn:vask"><returnval><faultDomainId>c</faultDomainId>'
                        '<version>2</version>' + "".join(
                            "<host><hostId>host-%d</hostId><hostName>h%d.example</hostName></host>" % (n, n)
                            for n in (1, 2, 3)) + '</returnval></RetrieveHostListResponse>',
}


class TheAgentsPort(unittest.TestCase):
    """The client speaks only to a listener of root's, as the agent's is: another user may take the
    port while the agent is down, and would read the password."""

    def run_client(self, *args):
        return subprocess.run([sys.executable, ravikMgmt.__file__] + list(args), capture_output=True, text=True,
                              timeout=60)

    def password_file(self):
        import tempfile
        f = tempfile.NamedTemporaryFile("w")
        self.addCleanup(f.close)
        f.write("secret-of-the-agent\n")
        f.flush()
        return f.name

    def recorder(self, uid, defer=0, made_first=False, late=0):
        """A listener of the uid's on 127.0.0.1 that takes one connection and reads it until the
        client closes it: (its pid, its port, a file that gives how many bytes came). With defer,
        the system holds each connection until its first bytes come, for up to so many seconds.
        made_first: the listener is made (and so owned, in the socket table) by this test's user
        before its process becomes the uid's; late: it accepts only so many seconds after the
        connection came."""
        import socket
        ports, counts = os.pipe(), os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                s = socket.socket() if made_first else None
                if uid != os.geteuid():
                    os.setgid(uid)
                    os.setuid(uid)
                s = s or socket.socket()
                s.bind(("127.0.0.1", 0))
                if defer:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, defer)
                s.listen(4)
                os.write(ports[1], b"%d\n" % s.getsockname()[1])
                if late:
                    import select
                    select.select([s], [], [], 30)
                    time.sleep(late)
                s.settimeout(30)
                c, _ = s.accept()
                c.settimeout(20)
                got = 0
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    got += len(chunk)
                os.write(counts[1], b"%d\n" % got)
            finally:
                os._exit(0)
        os.close(ports[1])
        os.close(counts[1])
        self.addCleanup(os.waitpid, pid, 0)
        self.addCleanup(os.kill, pid, 9)
        with os.fdopen(ports[0]) as f:
            port = int(f.readline())
        return pid, port, os.fdopen(counts[0])

    def assert_refused(self, p, port, uid, pid):
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertRegex(p.stderr, r"^ravikMgmt: 127\.0\.0\.1:%d is held by a listener of uid %d \(%s\)(, pid "
                                   r"%d \(\S+\))?, not by root as the agent's is: nothing was sent \(no "
                                   r"password\)\n$" % (port, uid, ravikMgmt.user_name(uid), pid))
        # /proc tells root which process holds a socket of another user.
        if os.geteuid() == 0:
            self.assertIn(", pid %d (" % pid, p.stderr)

    def test_a_listener_that_is_not_roots_gets_nothing(self):
        # As root the listener runs as nobody; otherwise as this test's own user, which is not root.
        # One that defers its connections until their first bytes has no accepted end to ask about
        # while the client checks, and the system gives such a connection no owner (as if root's).
        uid = 65534 if os.geteuid() == 0 else os.geteuid()
        for defer in (0, 5):
            with self.subTest(defer=defer):
                pid, port, count = self.recorder(uid, defer)
                p = self.run_client("--port", str(port), "--timeout", "5", "--user", "u", "--password-file",
                                    self.password_file(), "info")
                with count:
                    self.assertEqual(count.readline(), "0\n")
                self.assert_refused(p, port, uid, pid)

    def test_a_listener_root_made_and_handed_to_another_user_gets_nothing(self):
        # The socket table names a socket's maker: root's, for a listener that root made before its
        # process became nobody's. Until nobody accepts, the waiting connection shows that owner.
        if os.geteuid() != 0:
            self.skipTest("only root can make a listener and become another user")
        for defer in (0, 5):
            with self.subTest(defer=defer):
                pid, port, count = self.recorder(65534, defer, made_first=True, late=1.5)
                p = self.run_client("--port", str(port), "--timeout", "5", "--user", "u", "--password-file",
                                    self.password_file(), "info")
                with count:
                    self.assertEqual(count.readline(), "0\n")
                self.assert_refused(p, port, 65534, pid)

    def test_the_listeners_counted_are_those_that_can_take_the_connection(self):
        import socket
        from unittest import mock
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        # Beside it on the same port, IPv6 only: it can never take an IPv4 connection.
        only6 = socket.socket(socket.AF_INET6)
        self.addCleanup(only6.close)
        only6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        only6.bind(("::", port))
        only6.listen(4)
        # The agent's own listener defers its connections until their first bytes.
        deferred = socket.socket()
        self.addCleanup(deferred.close)
        deferred.bind(("127.0.0.1", 0))
        deferred.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 5)
        deferred.listen(4)
        for accepted in (False, True, None):
            target = deferred if accepted is None else listener
            with self.subTest(accepted=accepted), socket.create_connection(target.getsockname()) as client:
                if accepted:
                    self.addCleanup(listener.accept()[0].close)
                inode = os.fstat(target.fileno()).st_ino
                self.assertEqual([r.inode for r in ravikMgmt.takers(client.getpeername())], [inode])
                self.assertEqual(ravikMgmt.holders({inode})[inode], [(os.getpid(), os.geteuid(), mock.ANY)])
                # A flood of connections leaves tens of thousands of lines in the socket table;
                # the check reads only the listeners.
                if os.geteuid() == 0:
                    opened = open
                    with mock.patch("builtins.open", side_effect=lambda name, *a, **k: (
                            self.fail("read " + name) if str(name).startswith("/proc/net/") else opened(name, *a, **k))):
                        ravikMgmt.check_listener(client)
        # The IPv6 wildcard that is not IPv6 only takes IPv4 connections too.
        both = socket.socket(socket.AF_INET6)
        self.addCleanup(both.close)
        both.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        both.bind(("::", 0))
        both.listen(4)
        with socket.create_connection(("127.0.0.1", both.getsockname()[1])) as client:
            self.assertEqual([r.inode for r in ravikMgmt.takers(client.getpeername())], [os.fstat(both.fileno()).st_ino])

    def serve(self, answers, defer=0):
        """A stand-in of the agent in this process, on 127.0.0.1, answering each method with
        answers[method] (a fault where it holds one): (its port, the passwords it was sent)."""
        import http.server
        import re
        import socket
        import threading
        passwords = []

        class Agent(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"])).decode()
                method = re.search(r"<soapenv:Body><(\w+)", body).group(1)
                passwords.extend(re.findall(r"<password>(.*?)</password>", body))
                answer = (SOAP % answers[method]).encode()
                self.send_response(500 if "Fault" in answers[method] else 200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(answer)))
                if method == "RavikServiceLogin":
                    self.send_header("Set-Cookie", ravikMgmt.SESSION_COOKIE + "=s1; Path=/")
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass
        server = http.server.HTTPServer(("127.0.0.1", 0), Agent)
        if defer:
            server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, defer)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1], passwords

    def test_roots_listener_beside_another_users_ipv6_only_one_gets_the_login(self):
        if os.geteuid() != 0:
            self.skipTest("the agent's stand-in must listen as root")
        import socket
        port, passwords = self.serve(SLAVE_ANSWERS, defer=5)
        ready = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                # It holds no copy of the stand-in's listener, which would be nobody's too.
                os.closerange(3, ready[1])
                os.closerange(ready[1] + 1, 1 << 16)
                os.setgid(65534)
                os.setuid(65534)
                s = socket.socket(socket.AF_INET6)
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind(("::", port))
                s.listen(4)
                os.write(ready[1], b"ok\n")
                time.sleep(60)
            finally:
                os._exit(0)
        os.close(ready[1])
        self.addCleanup(os.waitpid, pid, 0)
        self.addCleanup(os.kill, pid, 9)
        with os.fdopen(ready[0]) as f:
            self.assertEqual(f.readline(), "ok\n")
        p = self.run_client("--port", str(port), "--user", "u", "--password-file", self.password_file(), "info")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout), {"clusterState": "Slave", "masterId": "host-3"})
        self.assertEqual(passwords, ["secret-of-the-agent"])

    def test_a_refused_property_is_named(self):
        if os.geteuid() != 0:
            self.skipTest("the agent's stand-in must listen as root")
        answers = dict(SLAVE_ANSWERS, RetrievePropertiesEx='<soapenv:Fault><faultcode>ServerFaultCode</faultcode>'
                       '<faultstring></faultstring><detail><InvalidPropertyFault xmlns="urn:vask" xsi:type="'
                       'InvalidProperty"><name>nosuchproperty</name></InvalidPropertyFault></detail></soapenv:Fault>')
        port, _ = self.serve(answers)
        p = self.run_client("--port", str(port), "--user", "u", "--password-file", self.password_file(), "properties",
                            "nosuchproperty")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stderr, "ravikMgmt: InvalidPropertyFault: nosuchproperty\n")

    def test_at_a_slaves_host_it_names_the_masters_host(self):
        if os.geteuid() != 0:
            self.skipTest("the agent's stand-in must listen as root")
        import tempfile
        port, passwords = self.serve(SLAVE_ANSWERS)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "metadata.json")
            vms = ["/dunmar/volumes/ds1/vm-%d/vm-%d.vmx" % (n, n) for n in (1, 2)]
            with open(path, "w") as f:
                json.dump({"faultDomainId": "c", "version": 3, "hosts": ["host-1"], "vms": vms, "protected": vms}, f)
            p = self.run_client("--port", str(port), "--user", "u", "--password-file", self.password_file(),
                                "unprotect", path, "vm-2")
            with open(path) as f:
                self.assertEqual(json.load(f)["version"], 3)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stderr, "ravikMgmt: not the master: run it at h3 (host-3, h3.example, the master this Slave "
                                   "follows; nothing was taken)\n")
        # A listener of root's gets the login.
        self.assertEqual(passwords, ["secret-of-the-agent"])


if __name__ == "__main__":
    unittest.main()
