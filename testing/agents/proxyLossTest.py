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


def test(make, expect):
    c = make(3, "pl")
    c.add_datastore("ds1", c.hosts)
    c.add_datastore("ds2", ["h2", "h3"])
    _, every = c.master_of_two(agentCluster.RANKED, agentCluster.SHORT_LEASE, heartbeat=("ds1",))

    both = {"%s/ds1" % DATASTORES, "%s/ds2" % DATASTORES}
    proxy = wait_for(lambda: c.list_holder("ds1") == "h1" and c.locked_by("h1") == both
                     and c.list_holder("ds2") in ("h2", "h3") and c.list_holder("ds2"), 120,
                     "h1 holding ds1, and ds2 through a slave")
    other = "h3" if proxy == "h2" else "h2"

    # 1. The proxy is isolated: the other slave takes ds2's list for the master.
    isolated_at, wall = time.monotonic(), time.time()
    c.harness("isolate", proxy)
    wait_for(lambda: c.list_holder("ds2") == other and c.locked_by("h1") == both, ACQUIRE_PERIOD,
             "%s holding ds2 for the master after %s's isolation" % (other, proxy))
    expect(True, "%s holds ds2 for the master %.1f s after %s's isolation" % (other, time.monotonic() - isolated_at,
                                                                             proxy))

    # 2. The isolated slave's VMs: off there, on once elsewhere.
    c.expect_vms_moved(expect, proxy, ["h1", other], wall, isolated_at)

    # 3. Healed: one master again, both lists held.
    c.harness("heal", proxy)
    wait_for(lambda: c.states() == ["Master", "Slave", "Slave"] and c.locked_by("h1") == both
             and c.list_holder("ds1") == "h1" and c.list_holder("ds2") in ("h2", "h3"), ACQUIRE_PERIOD + 60,
             "one master holding both lists after the heal")
    expect(set(c.mgmt("h1", "properties", "protectedVm").get("protectedVm", [])) == set(every),
           "the master protects every VM")


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
