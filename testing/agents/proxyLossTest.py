#!/usr/bin/env python3
"""Real agents: the master takes a protected list that a slave held for it through another slave
once the first one is isolated.

h1 is the master; ds1 is mounted by every host, ds2 by h2 and h3 only, so that one of them holds
ds2's protected list for the master. h2 and h3 run two protected VMs each, one on each datastore.

1. The slave that holds ds2's list for the master is isolated: within one acquire period the other
   slave holds it for the master, whose API shows ds2 locked by it.
2. The isolated slave powers its VMs off and each of them runs once on another host.
3. Healed, the cluster agrees again with both lists held.
"""

import os
import sys
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentCluster  # noqa: E402
from agentCluster import DATASTORES, wait_for  # noqa: E402

ACQUIRE_PERIOD = 30  # ravik.datastoreAcquireRetryTime
VMS = {"h2": [("vm-1", "ds1"), ("vm-2", "ds2")], "h3": [("vm-3", "ds1"), ("vm-4", "ds2")]}
HOME = {vm: ds for vms in VMS.values() for vm, ds in vms}


def path(vm):
    return "%s/%s/%s/%s.vmx" % (DATASTORES, HOME[vm], vm, vm)


def test(make, expect):
    c = make(3, "pl")
    c.add_datastore("ds1", c.hosts)
    c.add_datastore("ds2", ["h2", "h3"])
    goodness = {"h1": 1000, "h2": 100, "h3": 1}
    for h in c.hosts:
        # An isolated host looks at the lists' locks 5 s into its isolation rather than 30 s.
        c.install(h, {"nodeGoodness": goodness[h], "lockLeaseTimeoutUS": 5000000}, vms=VMS.get(h, ()))
    hosts = c.host_list(heartbeat=("ds1",))
    config = c.cluster_config(1, {"tesk.isolationAddress0": "10.213.0.254",
                                  "tesk.useDefaultIsolationAddress": "false"})
    for h in c.hosts:
        c.mgmt(h, "set-host-list", hosts, c.host_id(h))
        c.mgmt(h, "set-cluster-config", config)

    def states():
        return [c.info(h).get("clusterState") for h in c.hosts]

    wait_for(lambda: states() == ["Master", "Slave", "Slave"], 180, "h1 master, h2 and h3 its slaves")
    every = [path(vm) for vm in sorted(HOME)]
    metadata = c.write_json("metadata.json", {"faultDomainId": agentCluster.FAULT_DOMAIN, "version": 1,
                                              "hosts": [c.host_id(h) for h in c.hosts], "vms": every,
                                              "protected": []})
    c.mgmt("h1", "protect", metadata, *every)

    both = {"%s/ds1" % DATASTORES, "%s/ds2" % DATASTORES}
    proxy = wait_for(lambda: c.list_holder("ds1") == "h1" and c.locked_by("h1") == both
                     and c.list_holder("ds2") in ("h2", "h3") and c.list_holder("ds2"), 120,
                     "h1 holding ds1, and ds2 through a slave")
    other = "h3" if proxy == "h2" else "h2"

    # 1. The proxy is isolated: the other slave takes ds2's list for the master.
    running = [vm for vm, _ in VMS[proxy]]
    isolated_at, wall = time.monotonic(), time.time()
    c.harness("isolate", proxy)
    wait_for(lambda: c.list_holder("ds2") == other and c.locked_by("h1") == both, ACQUIRE_PERIOD,
             "%s holding ds2 for the master after %s's isolation" % (other, proxy))
    expect(True, "%s holds ds2 for the master %.1f s after %s's isolation" % (other, time.monotonic() - isolated_at,
                                                                             proxy))

    # 2. The isolated slave's VMs: off there, on once elsewhere.
    def changes(host, change):
        return {name for at, name, what in c.power_changes(host) if what == change and at >= wall}

    wait_for(lambda: set(running) <= changes(proxy, "off"), 180, "%s powers its VMs off" % proxy)
    expect(True, "%s powered off %s %.1f s after its isolation" % (proxy, " ".join(running),
                                                                    time.monotonic() - isolated_at))
    live = ["h1", other]

    def restarted():
        ons = {vm: [h for h in live if vm in changes(h, "on")] for vm in running}
        return ons if all(ons.values()) else None
    wait_for(restarted, 180, "%s's VMs powered on elsewhere" % proxy)
    time.sleep(5)  # a second power-on would come within this
    ons = restarted()
    expect(all(len(hs) == 1 for hs in ons.values()), "each VM of %s powered on once elsewhere (%s)" % (proxy, ons))

    # 3. Healed: one master again, both lists held.
    c.harness("heal", proxy)
    wait_for(lambda: states() == ["Master", "Slave", "Slave"] and c.locked_by("h1") == both
             and c.list_holder("ds1") == "h1" and c.list_holder("ds2") in ("h2", "h3"), ACQUIRE_PERIOD + 60,
             "one master holding both lists after the heal")
    expect(set(c.mgmt("h1", "properties", "protectedVm").get("protectedVm", [])) == set(every),
           "the master protects every VM")


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
