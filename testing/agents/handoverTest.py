#!/usr/bin/env python3
"""Real agents: a master stopped past its lease, a slave cut off 2 s later, and the master resumed
once the others' master holds the protected lists: the lists pass to the master that the larger side
follows with no gap that the cut-off host's periodic try can use.

h1 (the best goodness) is master of h2 and h3, which run two protected VMs each, on two shared
datastores. Each round:

1. h1 is stopped (every process of its host, its network silent), h3 partitioned 2 s later: h2 and
   h3 each stand as master of itself, and whichever tries first once h1's lease lapsed takes both
   lists. A round where h3 took one is healed and made again: the test is of the handover after.
2. With h2 holding both, h1 is resumed (its partition stays): its first I/O on the lists fails, it
   wins the election back, and h2 steps down. Within 10 s of the resume h1 holds both lists itself
   and h3 none, and so it stays for two acquire periods of h3's partition, looked at every 0.2 s.
3. Everything healed, the cluster agrees again with h1 holding both lists.

Two rounds are made.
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
ROUNDS = 2
TRIES = 6  # rounds made at most, of which h3 may take the lists in some


def test(make, expect):
    c = make(3, "ho")
    for ds in ("ds1", "ds2"):
        c.add_datastore(ds, c.hosts)
    c.master_of_two(agentCluster.RANKED, {}, heartbeat=("ds1", "ds2"))
    lists = {"%s/%s" % (DATASTORES, ds) for ds in ("ds1", "ds2")}

    def holders():
        return {ds: c.list_holder(ds) for ds in ("ds1", "ds2")}

    def master_holds(master):
        return all(h == master for h in holders().values()) and c.locked_by(master) == lists

    def agreed():
        return c.states() == ["Master", "Slave", "Slave"] and master_holds("h1")

    wait_for(agreed, 180, "h1 master of h2 and h3, holding both lists")
    done = 0
    for attempt in range(TRIES):
        if done == ROUNDS:
            break
        # 1. The master stopped, a slave cut off 2 s later.
        c.harness("kill", "h1", "-STOP")
        c.harness("isolate", "h1")
        time.sleep(2)
        c.harness("partition", "h3")
        # The stopped h1 keeps its locks until another host breaks them: a list is taken once a
        # live host holds it.
        taken = wait_for(lambda: (lambda held: held if all(h in ("h2", "h3") for h in held.values()) else None)(
            holders()), 3 * ACQUIRE_PERIOD, "the lists taken during h1's stop")
        if any(h != "h2" for h in taken.values()):
            print("round %d: h3 took a list during the stop (%s) - made again" % (attempt + 1, taken), flush=True)
            c.harness("heal")
            c.harness("kill", "h1", "-CONT")
            wait_for(agreed, 4 * ACQUIRE_PERIOD + 60, "one master holding both lists after the heal")
            continue
        wait_for(lambda: c.locked_by("h2") == lists, 60, "h2's API shows both lists")

        # 2. The master resumed, the partition kept.
        c.harness("heal", "h1")
        c.harness("kill", "h1", "-CONT")
        resumed = time.monotonic()
        # Whatever held the lists: a list that h3 takes, even for a moment, stays h3's until the heal.
        first = None
        stray = []
        while time.monotonic() - resumed < 2 * ACQUIRE_PERIOD + 10:
            held = holders()
            at = time.monotonic() - resumed
            if "h3" in held.values():
                stray.append((round(at, 1), held))
            if first is None and all(h == "h1" for h in held.values()) and c.locked_by("h1") == lists:
                first = at
            if at > 10 and first is not None and not all(h == "h1" for h in held.values()):
                stray.append((round(at, 1), held))
            time.sleep(0.2)
        expect(first is not None and first <= 10,
               "round %d: h1 holds both lists %s after its resume" %
               (done + 1, "never" if first is None else "%.1f s" % first))
        expect(not stray, "round %d: h3 holds none and h1 keeps both for two acquire periods (%s)" %
               (done + 1, stray[:3]))
        expect(c.states(["h1", "h2"]) == ["Master", "Slave"], "round %d: h2 follows h1" % (done + 1))

        # 3. Healed.
        c.harness("heal")
        wait_for(agreed, ACQUIRE_PERIOD + 120, "one master holding both lists after the heal")
        done += 1
    expect(done == ROUNDS, "%d rounds where h2 held the lists at h1's resume (of %d made)" % (done, attempt + 1))


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
