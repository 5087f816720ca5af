#!/usr/bin/env python3
"""A small management client of the agent's SOAP API, as the management server uses it.

It runs where the agent listens (inside a harness host: `cluster run --wait hN ...`) and talks plain
HTTP to 127.0.0.1:9089. Every invocation logs in first; the password is read from a file so that it
never shows on a command line.

Usage: ravikMgmt.py [--port P] [--calyd-port P] [--timeout SECONDS] [--wait SECONDS] --user U --password-file F
                   VERB [ARGS]
    info                         retrieveClusterInfo, as JSON
    properties [NAME...]         the service object's properties (all when none are named), as JSON
    set-host-list FILE [HOSTID]  setHostList with the host list in FILE (JSON)
    set-cluster-config FILE      setClusterConfig with the configuration in FILE (JSON)
    set-vm-metadata FILE         setVmMetadata with the metadata in FILE (JSON)
    protect FILE VM...           adds the VMs (each a path or a name, vm-5) to FILE's protected
                                 list, sends it to the master and writes it to FILE, then returns
                                 once the master's protectedVm lists every one of them
    unprotect FILE VM...         takes the VMs (paths or names) off FILE's protected list, sends
                                 and writes it, then returns once the master's protectedVm lists
                                 none of them; a VM that FILE does not list is refused, and nothing
                                 sent
  Options go before the verb. --timeout is each call's limit (60 s); --wait how long protect and
  unprotect wait for the master's list to show the change (60 s; 0: not at all), after which they
  fail (status 1) and name the VMs it does not show changed. A master that holds no protected
  list of a VM's datastore (its lockedDatastore; the other side of a partition may hold it) has
  not changed that list: it keeps the change and applies it only if it takes that list later,
  and the host that holds the list does not learn it. They say so at once, and fail after the
  wait unless the master takes the list meanwhile; then send the change again to the master that
  holds the list (a management server sends its full list to each new master). At an agent that is not the master, set-vm-metadata, protect and unprotect fail
  (status 1) naming the master's host. Nothing is sent to a port unless every process that holds
  a listener that can take the connection is root's, as the agent is.

Logging in: the agent asks its host's management service (on --calyd-port, 443) whether the user and
password are good. In a host of scripts/demo that is the user ravik-admin with the password file
/run/ravik-demo/NAME/password that `demo up` writes (NAME: RAVIK_DEMO_CLUSTER, "demo" by default):
  sudo testing/harness/cluster --cluster NAME run --wait h1 testing/mgmt/ravikMgmt.py \\
      --user ravik-admin --password-file /run/ravik-demo/NAME/password info

The JSON forms (see HostListXml, ClusterConfigXml and VmMetadataXml) are the demo's own, small
ones; what goes on the wire follows the agent's schema.
"""

import base64
import collections
import http.client
import json
import os
import socket
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

NS = "urn:vask"
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
SOAP_ACTION = '"urn:vask/1.0"'
SESSION_COOKIE = "velmor_soap_session"
SERVICE = '<_this type="VaskRavikService">ravikService</_this>'
# Every property of the service object that tells about the cluster.
CLUSTER_PROPERTIES = ["clusterState", "slave", "protectedVm", "lockedDatastore", "vmPlacementRequest"]
# The service object's array properties: an unset one is an empty list.
ARRAY_PROPERTIES = {"slave", "protectedVm", "vmUnprotectRequest", "lockedDatastore", "event"}


class ApiError(Exception):
    """A SOAP fault or a refused exchange; the text names the fault, kind its detail's element
    (InvalidStateFault), when it is a fault."""

    def __init__(self, text, kind=None):
        super().__init__(text)
        self.kind = kind


def text(value):
    return escape(str(value))


def element(name, value):
    if isinstance(value, bool):
        value = "true" if value else "false"
    return "<%s>%s</%s>" % (name, text(value), name)


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<soapenv:Envelope xmlns:soapenv="%s" '
            'xmlns:xsi="%s" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soapenv:Body>%s'
            '</soapenv:Body></soapenv:Envelope>' % (SOAP_ENV, XSI, body))


def service_call(method, arguments=""):
    return '<%s xmlns="%s">%s%s</%s>' % (method, NS, SERVICE, arguments, method)


def HostListXml(hosts):
    """{"faultDomainId", "version", "hosts": [{"hostId", "hostName", "sslThumbprint", "ipAddress": [..],
    "heartbeatDatastore": [..], "calydPort", "version", "build"}]}"""
    parts = [element("faultDomainId", hosts["faultDomainId"]), element("version", hosts["version"])]
    for h in hosts["hosts"]:
        fields = [element("hostId", h["hostId"]), element("hostName", h["hostName"]),
                  element("sslThumbprint", h["sslThumbprint"])]
        fields += [element("ipAddress", a) for a in h["ipAddress"]]
        fields += [element("heartbeatDatastore", d) for d in h.get("heartbeatDatastore", [])]
        fields += [element("calydPort", h.get("calydPort", 443)), element("version", h.get("version", "")),
                   element("build", h.get("build", ""))]
        parts.append("<host>%s</host>" % "".join(fields))
    return "".join(parts)


def option_xml(key, value):
    kind = "xsd:boolean" if isinstance(value, bool) else "xsd:int" if isinstance(value, int) else "xsd:string"
    return '<option><key>%s</key><value xsi:type="%s">%s</value></option>' % (
        text(key), kind, text(str(value).lower() if isinstance(value, bool) else value))


# The schema's field order of the VM monitoring and the component-protection settings.
VM_MONITORING_FIELDS = ("vmMonitoring", "clusterSettings", "failureInterval", "minUpTime", "maxFailures",
                        "maxFailureWindow")
VMCP_FIELDS = ("vmStorageProtectionForAPD", "enableAPDTimeoutForHosts", "vmTerminateDelayForAPDSec",
               "vmReactionOnAPDCleared", "vmStorageProtectionForPDL")


def settings_xml(name, fields, given):
    return "<%s>%s</%s>" % (name, "".join(element(k, given[k]) for k in fields if k in given), name)


def ClusterConfigXml(config):
    """{"faultDomainId", "version", "vmMonitoring", "hostMonitoring", "vmComponentProtecting",
    "restartPriority", "isolationResponse", "vmMonitoringSettings": {..}, "vmcpSettings": {..},
    "options": {key: value}}:
    high availability on, with what is given (the other keys are optional); everything else at its
    default. The two settings maps are the cluster's default VM monitoring and component-protection
    settings, by the schema's field names."""
    tesk = element("enabled", True)
    for key in ("vmMonitoring", "hostMonitoring", "vmComponentProtecting"):
        if key in config:
            tesk += element(key, config[key])
    # The cluster's default VM settings, in the schema's order. A default without a restart
    # priority disables the restart of every VM that has no priority of its own.
    defaults = "".join(element(k, config[k]) for k in ("restartPriority", "isolationResponse") if k in config)
    if "vmMonitoringSettings" in config:
        defaults += settings_xml("ventixMonitoringSettings", VM_MONITORING_FIELDS, config["vmMonitoringSettings"])
    if "vmcpSettings" in config:
        defaults += settings_xml("vmComponentProtectionSettings", VMCP_FIELDS, config["vmcpSettings"])
    if defaults:
        tesk += "<defaultVmSettings>%s</defaultVmSettings>" % defaults
    tesk += "".join(option_xml(k, v) for k, v in sorted(config.get("options", {}).items()))
    return ("<teskConfig>%s</teskConfig>" % tesk + element("faultDomainId", config["faultDomainId"]) +
            element("version", config["version"]) + element("lodunFlattenSharesEnabled", False))


def compat_mask(host_count):
    """Every host of the dictionary: host index i is bit i % 8 of byte i // 8."""
    mask = bytearray((host_count + 7) // 8)
    for i in range(host_count):
        mask[i // 8] |= 1 << (i % 8)
    return base64.b64encode(bytes(mask)).decode()


def VmMetadataXml(metadata):
    """{"faultDomainId", "version", "hosts": [host ids], "vms": [VM paths], "protected": [VM paths]}:
    the dictionary numbers hosts and VMs; every VM may restart on every host."""
    hosts, vms = metadata["hosts"], metadata["vms"]
    index = {vm: i for i, vm in enumerate(vms)}
    unknown = [vm for vm in metadata.get("protected", []) if vm not in index]
    if unknown:
        raise ApiError("not in the VM list: " + " ".join(unknown))
    dictionary = "".join("<hosts>%s%s</hosts>" % (element("index", i), element("name", h)) for i, h in enumerate(hosts))
    dictionary += "".join("<vms>%s%s</vms>" % (element("index", i), element("name", v)) for i, v in enumerate(vms))
    mask = compat_mask(len(hosts))
    compat = "".join("<restartCompat>%s%s</restartCompat>" % (element("index", i), element("compatMask", mask))
                     for i in range(len(vms)))
    protected = "".join(element("vms", index[vm]) for vm in metadata.get("protected", []))
    return (element("faultDomainId", metadata["faultDomainId"]) + element("version", metadata["version"]) +
            "<dictionary>%s</dictionary><compatMatrix>%s</compatMatrix><protectionList>%s</protectionList>" %
            (dictionary, compat, protected))


def local(tag):
    return tag.rsplit("}", 1)[-1]


def to_value(node):
    """An XML answer as plain data: leaves become text, repeated children lists."""
    children = list(node)
    if not children:
        return node.text or ""
    out = {}
    for child in children:
        name, value = local(child.tag), to_value(child)
        if name in out:
            if not isinstance(out[name], list):
                out[name] = [out[name]]
            out[name].append(value)
        else:
            out[name] = value
    return out


def typed(node):
    """An array element as plain data, with its schema type as "_type" when the element names one
    (a typed event says what it is only there)."""
    value = to_value(node)
    kind = node.get("{%s}type" % XSI)
    if isinstance(value, dict) and kind:
        value["_type"] = kind.split(":")[-1]
    return value


def user_name(uid):
    import pwd
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return "no user"


# The kernel's socket diagnostics (netlink): one socket's record looked up by its addresses, or
# the records of every socket in some states.
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 1
NLM_F_DUMP = 0x300
NLMSG_ERROR = 2
NLMSG_DONE = 3
INET_DIAG_NOCOOKIE = 0xFFFFFFFF
# The attribute of an IPv6 listener's record that says whether it is IPv6 only.
INET_DIAG_SKV6ONLY = 11
# The states of a TCP socket that the diagnostics say.
TCP_LISTEN_STATE = 10

# A socket's record: its state, its own end (address, port), the uid that made it, its inode (0
# for a connection no process has accepted yet), its family and, for an IPv6 listener, whether it
# is IPv6 only (None where the kernel does not say).
Record = collections.namedtuple("Record", "state address uid inode family v6only")


def record_attributes(answer, at, end):
    """type -> payload of the attributes that follow a record's fixed part."""
    import struct
    found = {}
    while at + 4 <= end:
        length, kind = struct.unpack_from("=HH", answer, at)
        if length < 4:
            break
        found[kind] = answer[at + 4:at + length]
        at += (length + 3) & ~3
    return found


def diag_records(family, states, local=None, remote=None):
    """[Record] of the TCP sockets asked for: the one whose own end is local and other end remote
    (each (address, port)), or, without them, every socket of the family in the states (a mask of
    1 << state). None where the kernel cannot be asked."""
    import ipaddress
    import struct
    size = 4 if family == socket.AF_INET else 16
    if local is None:
        sockid = struct.pack("!HH16s16s", 0, 0, bytes(16), bytes(16))
        flags = NLM_F_REQUEST | NLM_F_DUMP
    else:
        ours, theirs = ipaddress.ip_address(local[0]).packed, ipaddress.ip_address(remote[0]).packed
        if len(ours) != size or len(theirs) != size:
            return None
        pad = bytes(16 - size)
        sockid = struct.pack("!HH16s16s", local[1], remote[1], ours + pad, theirs + pad)
        flags = NLM_F_REQUEST
    sockid += struct.pack("=III", 0, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE)
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, states) + sockid
    header = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, flags, 1, 0)
    found = []
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as nl:
            nl.settimeout(5)
            nl.sendall(header + request)
            while True:
                answer = nl.recv(1 << 16)
                at, done = 0, local is not None
                while at + 16 <= len(answer):
                    length, kind = struct.unpack_from("=IH", answer, at)
                    if length < 16:
                        return None
                    if kind == NLMSG_DONE or kind == NLMSG_ERROR:
                        done = True
                        break
                    if kind == SOCK_DIAG_BY_FAMILY and length >= 16 + 72:
                        # inet_diag_msg: family, state, timer, retrans, the socket's id (48 bytes),
                        # expires, rqueue, wqueue, uid, inode; then its attributes.
                        state = answer[at + 17]
                        port = struct.unpack_from("!H", answer, at + 20)[0]
                        address = ipaddress.ip_address(answer[at + 24:at + 24 + size])
                        uid, inode = struct.unpack_from("=II", answer, at + 16 + 4 + 48 + 12)
                        if address.version == 6 and address.ipv4_mapped:
                            address = address.ipv4_mapped
                        only = record_attributes(answer, at + 16 + 72, at + length).get(INET_DIAG_SKV6ONLY)
                        found.append(Record(state, (str(address), port), uid, inode, family,
                                            bool(only[0]) if only else None))
                    at += (length + 3) & ~3
                if done or not answer:
                    return found
    except (OSError, ValueError):
        return None


WILDCARDS = ("0.0.0.0", "::")


def takers(peer):
    """[Record] of the listeners that can take a connection to peer ((address, port)), the one the
    system gives it first first: on its address before the wildcard, IPv4 before IPv6. For an IPv4
    address an IPv6 listener counts only on its address (mapped) or as a wildcard that is not IPv6
    only: an IPv6-only one, which anyone may bind beside the agent's, never takes it. None where
    the kernel cannot be asked."""
    import ipaddress
    try:
        version = ipaddress.ip_address(peer[0]).version
    except ValueError:
        return None
    found = []
    for family in (socket.AF_INET, socket.AF_INET6) if version == 4 else (socket.AF_INET6,):
        records = diag_records(family, 1 << TCP_LISTEN_STATE)
        if records is None:
            return None
        for r in records:
            address, port = r.address
            if port != peer[1] or address not in (peer[0],) + WILDCARDS:
                continue
            if version == 4 and family == socket.AF_INET6 and address == "::" and r.v6only is not False:
                continue
            if version == 6 and address == "0.0.0.0":
                continue
            found.append(r)
    return sorted(found, key=lambda r: (r.address[0] in WILDCARDS, r.family != socket.AF_INET))


def process_uids(pid):
    """The real, effective, saved and file-system uids of the process; None once it is gone."""
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("Uid:"):
                    return [int(u) for u in line.split()[1:5]]
    except (OSError, ValueError):
        pass
    return None


def holders(inodes):
    """inode -> [(pid, uid, name)] of the processes whose descriptors hold each socket, from /proc:
    the uid is the first of the process's uids that is not root's, or 0 when all are. A process
    this client may not look into is not seen."""
    links = {"socket:[%d]" % i: i for i in inodes if i}
    found = {i: [] for i in links.values()}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        held = set()
        for fd in fds:
            try:
                inode = links.get(os.readlink("/proc/%s/fd/%s" % (pid, fd)))
            except OSError:
                continue
            if inode is not None:
                held.add(inode)
        if not held:
            continue
        uids = process_uids(pid)
        if uids is None:
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            name = "?"
        for inode in held:
            found[inode].append((int(pid), next((u for u in uids if u != 0), 0), name))
    return found


def check_listener(sock):
    """Refuses a connection that a process of another user than root may read: the agent listens
    as root, and a port above 1024 is anyone's to take while the agent is down. The uid in the
    kernel's record of a socket is its maker's, and a listener that root made may be held by any
    process it was handed to, which takes the connection whenever it accepts it: what counts is
    every process that holds a listener that can take the connection (and, once accepted, the
    connection itself). ApiError, before anything is sent, naming the listener at fault, the one
    the system gives the connection first where several are."""
    mine, peer = sock.getsockname()[:2], sock.getpeername()[:2]
    where = "%s:%d" % peer
    listeners = takers(peer)
    if not listeners:
        raise ApiError("%s: the socket table does not show who listens there, so nothing was sent (no password)" %
                       where)
    import ipaddress
    own = diag_records(socket.AF_INET if ipaddress.ip_address(peer[0]).version == 4 else socket.AF_INET6,
                       0xFFFFFFFF, peer, mine) or []
    accepted = [r for r in own if r.inode]
    held = holders({r.inode for r in listeners + accepted})
    for r in listeners + accepted:
        at = "" if r.address[0] == peer[0] else " (its listener on %s)" % (
            "[%s]:%d" % r.address if r.family == socket.AF_INET6 and ":" in r.address[0] else "%s:%d" % r.address)
        if not held[r.inode]:
            raise ApiError("%s%s: no process that this client can see holds the %s of uid %d, so nothing was sent "
                           "(no password)" % (where, at, "listener" if r.state == TCP_LISTEN_STATE else "connection",
                                              r.uid))
        others = [h for h in held[r.inode] if h[1] != 0]
        if others:
            pid, uid, name = others[0]
            raise ApiError("%s%s is held by a listener of uid %d (%s), pid %d (%s), not by root as the agent's is: "
                           "nothing was sent (no password)" % (where, at, uid, user_name(uid), pid, name))


def fault_text(fault):
    """A fault's words: its faultstring, or where that is empty what its detail holds (the name of
    the property an InvalidProperty refused), so that the caller sees what was refused."""
    said = (fault.findtext("faultstring") or "").strip()
    if said:
        return said
    detail = fault.find("detail")
    if detail is None or not len(detail):
        return ""
    return ", ".join(t.strip() for t in list(detail)[0].itertext() if t.strip())


class Client:
    def __init__(self, port=9089, host="127.0.0.1", timeout=60):
        self.port, self.host, self.timeout = port, host, timeout
        self.cookie = None

    def post(self, body):
        """The answer's body element; a fault raises ApiError with its type and text."""
        document = envelope(body).encode()
        connection = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            # Each request carries the password or the session's cookie: only the agent may read it.
            connection.connect()
            check_listener(connection.sock)
            headers = {"Content-Type": "text/xml", "SOAPAction": SOAP_ACTION}
            if self.cookie:
                headers["Cookie"] = self.cookie
            connection.request("POST", "/ravik", document, headers)
            reply = connection.getresponse()
            payload = reply.read()
            for name, value in reply.getheaders():
                if name.lower() == "set-cookie" and value.startswith(SESSION_COOKIE + "="):
                    self.cookie = value.split(";", 1)[0]
        finally:
            connection.close()
        try:
            root = ET.fromstring(payload)
        except ET.ParseError:
            raise ApiError("HTTP %d with no SOAP answer" % reply.status)
        body_node = root.find("{%s}Body" % SOAP_ENV)
        answer = list(body_node)[0] if body_node is not None and len(body_node) else None
        if answer is None:
            raise ApiError("HTTP %d with an empty answer" % reply.status)
        if local(answer.tag) == "Fault":
            detail = answer.find("detail")
            kind = local(list(detail)[0].tag) if detail is not None and len(detail) else "fault"
            raise ApiError("%s: %s" % (kind, fault_text(answer)), kind)
        return answer

    def login(self, user, password, calyd_port=443):
        self.post(service_call("RavikServiceLogin", element("username", user) + element("password", password) +
                               element("calydPort", calyd_port)))
        if not self.cookie:
            raise ApiError("login gave no session")

    def logout(self):
        """Ends the session; a failure here is not the caller's answer, so it is only dropped."""
        if self.cookie:
            try:
                self.post(service_call("RavikServiceLogout"))
            except (ApiError, OSError):
                pass
            self.cookie = None

    def call(self, method, arguments=""):
        return to_value(self.post(service_call(method, arguments)))

    def set_host_list(self, hosts, host_id=None):
        arguments = "<hostList>%s</hostList>" % HostListXml(hosts)
        if host_id:
            arguments += element("hostId", host_id)
        self.call("SetHostList", arguments)

    def set_cluster_config(self, config):
        self.call("SetClusterConfig", "<config>%s</config>" % ClusterConfigXml(config))

    def set_vm_metadata(self, metadata):
        self.call("SetVmMetadata", "<vmMetadata>%s</vmMetadata>" % VmMetadataXml(metadata))

    def cluster_info(self):
        answer = self.call("RetrieveClusterInfo")
        return answer.get("returnval", {}) if isinstance(answer, dict) else {}

    def host_list(self):
        """[{"hostId", "hostName", ...}] of the agent's host list."""
        answer = self.call("RetrieveHostList")
        found = answer.get("returnval", {}) if isinstance(answer, dict) else {}
        hosts = found.get("host", []) if isinstance(found, dict) else []
        return [h for h in (hosts if isinstance(hosts, list) else [hosts]) if isinstance(h, dict)]

    def properties(self, names=None):
        """The named properties of the service object; a property without a value is absent."""
        names = names or CLUSTER_PROPERTIES
        spec = ("<specSet><propSet><type>VaskRavikService</type>%s</propSet><objectSet>"
                '<obj type="VaskRavikService">ravikService</obj></objectSet></specSet><options/>' %
                "".join(element("pathSet", n) for n in names))
        answer = self.post('<RetrievePropertiesEx xmlns="%s"><_this type="PropertyCollector">propertyCollector'
                           '</_this>%s</RetrievePropertiesEx>' % (NS, spec))
        found = {}
        for prop in answer.iter("{%s}propSet" % NS):
            name, val = prop.find("{%s}name" % NS), prop.find("{%s}val" % NS)
            if name is None or val is None:
                continue
            if name.text in ARRAY_PROPERTIES:
                found[name.text] = [typed(item) for item in val]
            else:
                found[name.text] = to_value(val)
        for name in names:
            if name in ARRAY_PROPERTIES:
                found.setdefault(name, [])
        return found


def vm_name(path):
    """A VM's name: its configuration file's name without the extension (vm-5 of .../vm-5/vm-5.vmx)."""
    return os.path.splitext(os.path.basename(path))[0]


def listed_paths(metadata, vms, source="the metadata"):
    """The metadata's VM paths of the VMs given by path or by name; ApiError naming every one that
    the metadata does not list, or whose name is shared by several of its VMs."""
    listed = metadata.get("vms", [])
    by_name = {}
    for path in listed:
        by_name.setdefault(vm_name(path), []).append(path)
    paths, unknown, shared = [], [], []
    for vm in vms:
        if vm in listed:
            paths.append(vm)
        elif len(by_name.get(vm, [])) == 1:
            paths.append(by_name[vm][0])
        elif vm in by_name:
            shared.append("%s (%s)" % (vm, " ".join(by_name[vm])))
        else:
            unknown.append(vm)
    faults = (["not in the VM list of %s: %s" % (source, " ".join(unknown))] if unknown else []) + \
        (["named by more than one VM of %s, give the path: %s" % (source, "; ".join(shared))] if shared else [])
    if faults:
        raise ApiError("; ".join(faults))
    return paths


def change_protection(metadata, vms, protect, source="the metadata"):
    """The metadata with the VMs (paths or names) added to (or taken off) its protected list and a
    newer version; ApiError, before anything changes, for a VM the metadata does not list."""
    paths = listed_paths(metadata, vms, source)
    current = metadata.get("protected", [])
    if protect:
        protected = current + [vm for vm in dict.fromkeys(paths) if vm not in current]
    else:
        protected = [vm for vm in current if vm not in paths]
    return dict(metadata, protected=protected, version=int(metadata["version"]) + 1)


# How often protect and unprotect look at the master's list while they wait for their change.
PROTECTION_POLL = 0.25


def protection_shown(listed, paths, protect):
    """The paths among the given ones that the list does not show as the change made them: not yet
    listed after a protect, still listed after an unprotect."""
    return [p for p in paths if (p in listed) != protect]


def held_datastores(locked):
    """The datastores (paths) whose protected lists the master holds itself, from its lockedDatastore."""
    return {str(d.get("key", "")).rstrip("/") for d in locked
            if isinstance(d, dict) and str(d.get("lockedByCurrentMaster")).lower() == "true"}


def unheld(paths, held):
    """The VM paths on no datastore whose list the master holds."""
    return [p for p in paths if not any(p.startswith(ds + "/") for ds in held if ds)]


def wait_for_protection(client, paths, protect, seconds, say=None):
    """Returns once the agent, still the master, lists every one of the paths (protect) or none of
    them (unprotect) among its protectedVm, and holds the protected list of each one's datastore.
    The agent takes a change of the metadata at once but shows it in its list only some seconds
    later: a caller that went on at once would see the old list. A master that holds no list of a
    datastore (its lockedDatastore: another side of a partition holds it, or a stopped agent's host)
    shows none of its VMs and has not changed that list: it keeps the change and applies it if it
    takes the list later, however late, while the host that holds the list never learns it, since
    the metadata carries no protected list to it. That is said at once (say, a function of a line)
    and the list is waited for too; the caller must send the change again to the master that holds
    the list, as a management server sends its full list to each new master. ApiError when the agent is no longer the master
    (its list is empty then) or when the list does not show the change within seconds."""
    say = say or (lambda line: sys.stderr.write("ravikMgmt: %s\n" % line))
    deadline, told = time.monotonic() + seconds, False
    while True:
        found = client.properties(["clusterState", "protectedVm", "lockedDatastore"])
        state = found.get("clusterState")
        missing = protection_shown(set(found.get("protectedVm", [])), paths, protect)
        lacking = unheld(paths, held_datastores(found.get("lockedDatastore", [])))
        stores = " ".join(sorted({os.path.dirname(os.path.dirname(p)) for p in lacking}))
        if state != "Master":
            raise ApiError("the metadata was sent, but the agent is no longer the master (%s): only the master lists "
                           "its protected VMs (protectedVm)" % (state or "no state"))
        if not missing and not lacking:
            return
        names = " ".join(vm_name(p) for p in lacking)
        if lacking and not told:
            say("the master holds no protected list of %s (its lockedDatastore): it keeps the change of %s and applies "
                "it only if it takes that list later; the host that holds the list does not learn it; waiting up to "
                "%g s" % (stores, names, seconds))
            told = True
        if time.monotonic() >= deadline:
            if lacking:
                raise ApiError("the metadata was sent, but after %g s the master still holds no protected list of %s "
                               "(its lockedDatastore): the change of %s is not in that list. This master keeps it and "
                               "applies it if it takes that list later, and the host that holds the list does not "
                               "learn it: send the metadata again to the master that holds that list (as a "
                               "management server sends its full list to each new master)" % (seconds, stores, names))
            raise ApiError("the metadata was sent, but after %g s the master's protectedVm %s %s" % (
                seconds, "does not list" if protect else "still lists", " ".join(vm_name(p) for p in missing)))
        time.sleep(max(0.0, min(PROTECTION_POLL, deadline - time.monotonic())))


# The usage line with the verbs, and how to log in.
USAGE = "\n\n".join(p for p in __doc__.split("\n\n") if p.startswith(("Usage:", "Logging in:")))


def usage_error(fault):
    """The word at fault first, then the usage: a caller sees what to change, not only what is right."""
    sys.stderr.write("ravikMgmt: %s\n\n%s\n" % (fault, USAGE))
    return 2


# Each verb's arguments, as the usage names them, and the counts it takes.
VERB_ARGUMENTS = {"info": ("no arguments", lambda n: n == 0), "properties": ("[NAME...]", lambda n: True),
                  "set-host-list": ("FILE [HOSTID]", lambda n: n in (1, 2)),
                  "set-cluster-config": ("FILE", lambda n: n == 1), "set-vm-metadata": ("FILE", lambda n: n == 1),
                  "protect": ("FILE VM...", lambda n: n >= 2), "unprotect": ("FILE VM...", lambda n: n >= 2)}
NUMBER_OPTIONS = ("--port", "--calyd-port", "--timeout", "--wait")


def verb_fault(verb, args):
    """What is wrong with the verb and its arguments, or None when they fit."""
    if verb not in VERB_ARGUMENTS:
        return "unknown verb %r" % verb
    wanted, fits = VERB_ARGUMENTS[verb]
    if fits(len(args)):
        return None
    return "%s takes %s, not %s" % (verb, wanted, " ".join(repr(a) for a in args) if args else "none")


def late_option_fault(verb, args):
    """An option after the verb would be taken for an argument (a VM's name): it is refused."""
    late = next((a for a in args if a.startswith("--")), None)
    if late is None:
        return None
    return "%r comes after the verb %s: options go before it (ravikMgmt.py [OPTIONS] %s ...)" % (late, verb, verb)


def option_fault(options):
    for name in NUMBER_OPTIONS:
        try:
            float(options[name]) if name in ("--timeout", "--wait") else int(options[name])
        except ValueError:
            return "%s takes a number, not %r" % (name, options[name])
    return None


def refused_text(host, port, error):
    return ("nothing listens on %s:%d (%s): the client runs inside a harness host, where the agent listens "
            "(testing/harness/cluster run --wait hN %s ...)" % (host, port, error, sys.argv[0] or "ravikMgmt.py"))


HELP = ("-h", "--help")


def main(argv):
    options = {"--port": "9089", "--calyd-port": "443", "--timeout": "60", "--wait": "60", "--user": None,
               "--password-file": None}
    # Help is asked for among the options, wherever it stands, or right after the verb.
    while argv and argv[0].startswith("--") and argv[0] not in HELP:
        if argv[0] not in options:
            return usage_error("unknown option %r" % argv[0])
        if len(argv) < 2:
            return usage_error("%s needs a value" % argv[0])
        options[argv[0]], argv = argv[1], argv[2:]
    if argv[:1] and argv[0] in HELP or argv[1:2] and argv[1] in HELP:
        sys.stdout.write(USAGE + "\n")
        return 0
    for name in ("--user", "--password-file"):
        if options[name] is None:
            return usage_error("%s is missing" % name)
    if not argv:
        return usage_error("no verb")
    verb, args = argv[0], argv[1:]
    # A usage error is told before any login, which it would only waste.
    fault = option_fault(options) or late_option_fault(verb, args) or verb_fault(verb, args)
    if fault:
        return usage_error(fault)
    # A VM the metadata does not list is refused before any login, and the file stays as it is.
    changed = change_protection(load_json(args[0]), args[1:], verb == "protect", args[0]) \
        if verb in ("protect", "unprotect") else None
    with open(options["--password-file"]) as f:
        password = f.read().strip()
    client = Client(int(options["--port"]), timeout=float(options["--timeout"]))
    try:
        client.login(options["--user"], password, int(options["--calyd-port"]))
    except ConnectionRefusedError as e:
        raise ApiError(refused_text(client.host, client.port, e))
    # The agent holds a bounded number of sessions: one left open per call would use them all up.
    try:
        return run_verb(client, verb, args, changed, float(options["--wait"]))
    finally:
        client.logout()


def load_json(path):
    with open(path) as f:
        return json.load(f)


def send_vm_metadata(client, metadata):
    """Sends the metadata; at an agent that is not the master, ApiError naming the master's host
    from the agent's own answer (its master and host list)."""
    try:
        client.set_vm_metadata(metadata)
    except ApiError as e:
        # An agent that is not the master refuses it with InvalidState (an older one, which does
        # not declare it, with a system error that names it).
        if e.kind != "InvalidStateFault" and "tamsk.fault.InvalidState" not in str(e):
            raise
        raise ApiError(not_master_text(client))


def not_master_text(client):
    info = client.cluster_info()
    state, master = info.get("clusterState") or "no state", info.get("masterId")
    if state == "Master":
        return "not the master when it took the metadata, but it is now (nothing was taken): run it again"
    if not master:
        return ("not the master: this agent (%s) follows no master now (an election); run it at the master's host "
                "once there is one (nothing was taken)" % state)
    host = next((h for h in client.host_list() if h.get("hostId") == master), {})
    name = host.get("hostName") or ""
    # The host's short name, as one runs a command there (hN of hN.example).
    return "not the master: run it at %s (%s%s, the master this %s follows; nothing was taken)" % (
        name.split(".")[0] or master, master, ", " + name if name else "", state)


def run_verb(client, verb, args, changed=None, wait=60.0):
    """Runs the verb; changed is the metadata that protect or unprotect sends, when worked out
    already (main does, before its login), and wait how long they wait for the master's list."""
    if verb == "info" and not args:
        print(json.dumps(client.cluster_info(), sort_keys=True))
    elif verb == "properties":
        print(json.dumps(client.properties(args or None), sort_keys=True))
    elif verb == "set-host-list" and len(args) in (1, 2):
        client.set_host_list(load_json(args[0]), args[1] if len(args) == 2 else None)
    elif verb == "set-cluster-config" and len(args) == 1:
        client.set_cluster_config(load_json(args[0]))
    elif verb == "set-vm-metadata" and len(args) == 1:
        send_vm_metadata(client, load_json(args[0]))
    elif verb in ("protect", "unprotect") and len(args) >= 2:
        metadata = changed or change_protection(load_json(args[0]), args[1:], verb == "protect", args[0])
        send_vm_metadata(client, metadata)
        # The agent holds the metadata now, whatever its list shows: FILE says what it holds.
        with open(args[0], "w") as f:
            json.dump(metadata, f)
        if wait > 0:
            wait_for_protection(client, listed_paths(metadata, args[1:], args[0]), verb == "protect", wait)
    else:
        return usage_error(verb_fault(verb, args) or "unknown verb %r" % verb)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (ApiError, OSError, ValueError, KeyError) as e:
        sys.stderr.write("ravikMgmt: %s\n" % e)
        sys.exit(1)
