#!/usr/bin/env python3
"""Real agents: a VM unprotected and then protected again is protected as a first protection is.

h1 is the master, h2 and h3 its slaves, each slave running two of the four VMs, which lie on two
shared datastores. All four are protected through the master's API. Then, twice (a VM of h2, then
one of h3):

1. The VM is unprotected; the master's protected VMs and its datastore's protected-list file lose it.
2. It is protected again: within 15 s both hold it, and they still do some datastore checks later.
3. Its host is killed: each VM that ran there is powered on exactly once, on a host still alive.

Over the whole run the master logs no power change of a VM whose power did not change (only VMs
of a killed host change), and never reports a VM of another host as its own host's.
"""

import os
import re
import sys
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentCluster  # noqa: E402
from agentCluster import vm_path, wait_for  # noqa: E402

CHECK_TIME = 2  # ravik.datastoreCheckTime
SETTINGS = {"datastoreCheckTime": CHECK_TIME}
HOME = {vm: (host, ds) for host, vms in agentCluster.SLAVE_VMS.items() for vm, ds in vms}
POWER_LINE = re.compile(r"Vm (\S+) curPwrState=.* hostReporting=(\S+)")


def test(make, expect):
    c = make(3, "rp")
    for ds in ("ds1", "ds2"):
        c.add_datastore(ds, c.hosts)
    metadata, every = c.master_of_two({"h1": 1000, "h2": 1, "h3": 1}, SETTINGS, heartbeat=("ds1", "ds2"))

    def protected():
        return set(c.mgmt("h1", "properties", "protectedVm", check=False).get("protectedVm", []))

    def listed(vm):
        return vm_path(vm) in (c.protected_list(HOME[vm][1]) or [])

    wait_for(lambda: protected() == set(every) and all(listed(vm) for vm in HOME), 120, "all four VMs protected")
    mark = len(c.logs("h1"))  # every VM's first report lies before
    killed = []  # (host, log length at its death, its VMs)
    live = ["h1", "h2", "h3"]

    for vm in ("vm-1", "vm-3"):
        host = HOME[vm][0]
        c.mgmt("h1", "unprotect", metadata, vm_path(vm))
        wait_for(lambda: vm_path(vm) not in protected() and not listed(vm), 60, "%s unprotected" % vm)
        expect(protected() == set(every) - {vm_path(vm)}, "only %s is unprotected" % vm)

        asked = time.monotonic()
        c.mgmt("h1", "protect", metadata, vm_path(vm))
        wait_for(lambda: vm_path(vm) in protected() and listed(vm), 15, "%s protected again within 15 s" % vm)
        expect(True, "%s protected again after %.1f s" % (vm, time.monotonic() - asked))
        # Later checks of the datastore must not take it back.
        time.sleep(3 * CHECK_TIME)
        expect(protected() == set(every), "%s still among the master's protected VMs" % vm)
        expect(all(listed(v) for v in HOME), "the protected-list files hold every VM")

        # Its host dies; what ran there comes up once elsewhere.
        running = powered_on(c, host)
        killed_at = time.time()
        c.harness("kill", host, "-KILL")
        c.harness("isolate", host)
        live.remove(host)
        killed.append((host, len(c.logs("h1")), set(running)))
        expect(vm in running, "%s ran at %s when it died" % (vm, host))

        def restarted():
            ons = {v: [h for h in live for at, name, change in c.power_changes(h)
                       if name == v and change == "on" and at >= killed_at] for v in running}
            return ons if all(ons.values()) else None
        wait_for(restarted, 180, "the VMs of %s powered on elsewhere" % host)
        time.sleep(3 * CHECK_TIME)  # a second power-on would come within this
        ons = restarted()
        for v in running:
            expect(len(ons[v]) == 1, "%s powered on exactly once after %s died (%s)" % (v, host, ons[v]))
        expect(protected() == set(every), "the master still protects every VM")
        HOME.update({v: (ons[v][0], HOME[v][1]) for v in running if len(ons[v]) == 1})

    # The master's power-change lines: only VMs of a host killed before the line changed power,
    # and only a VM powered on at h1 is reported as its own host's.
    log = c.logs("h1")
    on_h1 = {name for at, name, change in c.power_changes("h1") if change == "on"}
    wrong = []
    for m in re.finditer(r"[^\n]*curPwrState=[^\n]*", log[mark:]):
        line, at = m.group(0), mark + m.start()
        found = POWER_LINE.search(line)
        name = found.group(1).rsplit("/", 1)[-1].rsplit(".", 1)[0] if found else None
        changed = set().union(*[vms for h, pos, vms in killed if pos <= at]) if killed else set()
        if name not in changed or (found.group(2) == "__localhost__" and name not in on_h1):
            wrong.append(line)
    expect(not wrong, "no power change logged for a VM whose power did not change, nor one of another host "
           "as the master's own (%d such lines%s)" % (len(wrong), (": " + wrong[0]) if wrong else ""))


def powered_on(c, host):
    """The VMs that the host's double runs now, by its power log."""
    on = {}
    for at, name, change in c.power_changes(host):
        if change != "reset":
            on[name] = change == "on"
    return sorted(name for name, running in on.items() if running)


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
