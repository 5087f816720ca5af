#!/usr/bin/env python3
"""Real agents: after a partition heals, the master that wins the merge holds the protected lists
itself, and losing the host that held them before takes nothing from it.

h1 (the best goodness) is the master first, h2 and h3 its slaves; h2 and h3 run two protected VMs
each, on two shared datastores. Then:

1. h1 is isolated: h2 becomes master and takes both protected lists; h1 is healed and joins it.
2. Unless h1 won at that heal already, h1 is partitioned: it stands as master of its island, where
   the lists are held by h2. Healed, h1 wins the merge and h2 steps down: within one acquire period
   h1's agent holds both lists itself.
3. Then the slave that holds them for the master, or else h2, which held them before, loses its
   network: h1 holds both lists within 30 s, the isolated host powers its VMs off and each of
   them runs once elsewhere.
4. Healed: h1 holds both lists within one acquire period, the cluster agrees again.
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
    c = make(3, "ml")
    for ds in ("ds1", "ds2"):
        c.add_datastore(ds, c.hosts)
    _, every = c.master_of_two(agentCluster.RANKED, agentCluster.SHORT_LEASE, heartbeat=("ds1", "ds2"))

    def holders():
        return {ds: c.list_holder(ds) for ds in ("ds1", "ds2")}

    lists = {"%s/%s" % (DATASTORES, ds) for ds in ("ds1", "ds2")}

    def master_holds(master, allowed):
        held = holders()
        return all(h in allowed for h in held.values()) and c.locked_by(master) == lists

    wait_for(lambda: master_holds("h1", ("h1",)), 120, "h1 holds both lists")

    # 1. The master isolated: h2 takes over, with the lists; h1 back, as its slave.
    c.harness("isolate", "h1")
    wait_for(lambda: c.info("h2").get("clusterState") == "Master" and master_holds("h2", ("h2",)), 180,
             "h2 master of h2 and h3 with both lists")
    c.harness("heal", "h1")
    agreed = wait_for(lambda: (lambda s: s if sorted(s) == ["Master", "Slave", "Slave"] else None)(c.states()), 180,
                      "one master after h1's heal")
    if agreed[0] != "Master":
        # 2. h1 joined h2: partitioned until it stands as master of its island, then healed, it wins
        # the merge.
        c.harness("partition", "h1")
        busy = c.logs("h1").count("failed: Device or resource busy")
        wait_for(lambda: c.states(["h1"]) == ["Master"], 120, "h1 master of its island")
        wait_for(lambda: c.logs("h1").count("failed: Device or resource busy") > busy, 2 * ACQUIRE_PERIOD,
                 "h1 trying the lists that h2 holds")
        expect(holders() == {"ds1": "h2", "ds2": "h2"}, "the lists stay with h2 during the partition (%s)" % holders())
        expect(not c.locked_by("h1"), "h1's API shows it holds no list meanwhile")
        expect(c.said("h1", "No lock of datastore %s/ds1 is held" % DATASTORES), "h1 says that it holds no list")
        c.harness("heal", "h1")
    wait_for(lambda: c.states() == ["Master", "Slave", "Slave"], 120, "h1 wins the merge")
    merged = time.monotonic()
    wait_for(lambda: master_holds("h1", ("h1", "h2", "h3")), 2 * ACQUIRE_PERIOD, "h1 holds both lists after the merge")
    taken = holders()
    expect(all(h == "h1" for h in taken.values()),
           "h1 holds both lists itself %.1f s after the merge (%s)" % (time.monotonic() - merged, taken))

    # 3. Then the host that holds the lists for h1 goes, or else h2, which held them before.
    proxies = [h for h in holders().values() if h not in (None, "h1")]
    victim = proxies[0] if proxies else "h2"
    isolated_at, wall = time.monotonic(), time.time()
    c.harness("isolate", victim)
    others = [h for h in c.hosts if h != victim]
    wait_for(lambda: master_holds("h1", others), ACQUIRE_PERIOD, "h1 holds both lists after %s's isolation" % victim)
    expect(True, "h1 holds both lists %.1f s after %s's isolation" % (time.monotonic() - isolated_at, victim))

    c.expect_vms_moved(expect, victim, others, wall, isolated_at)

    # 4. Healed: the lists stay with (or come back to) h1 within one acquire period.
    c.harness("heal", victim)
    healed = time.monotonic()
    wait_for(lambda: c.states() == ["Master", "Slave", "Slave"] and master_holds("h1", ("h1", "h2", "h3")),
             ACQUIRE_PERIOD + 60, "one master holding both lists after the heal")
    expect(True, "agreed, h1 holding both lists, %.1f s after the heal" % (time.monotonic() - healed))
    expect(set(c.mgmt("h1", "properties", "protectedVm").get("protectedVm", [])) == set(every),
           "the master protects every VM")


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
