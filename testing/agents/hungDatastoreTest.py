#!/usr/bin/env python3
"""Real agents whose datastore hangs on one host only.

h1 is the master and h2 its slave. dsy is mounted by h2 alone, so h2 holds its lock for the
master; dsx is mounted by both, and the master holds it itself. Both are served through the
harness's file-system server, so that their I/O can hang in h2 while it goes on elsewhere.

1. h2 proves the lock it holds for the master once per datastore check period, not more often.
2. dsy hangs in h2: past the I/O time-out h2 releases the datastore and tells the master; when
   the hung verification then fails (the datastore is cut there), its lost-lock message reaches
   the master.
3. h2 is isolated and applies its isolation response: dsx hangs in h2 before the power-off file
   of dsx's VM is written, so the creation times out on the non-master's datastore pass and the
   VM is terminated without its file.
"""

import os
import sys
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentCluster  # noqa: E402
from agentCluster import DATASTORES, wait_for  # noqa: E402

CHECK_TIME = 2  # ravik.datastoreCheckTime
IO_TIMEOUT = 4  # ravik.datastoreLockIOTimeout
SETTINGS = {
    "datastoreCheckTime": CHECK_TIME,
    "datastoreLockVerifyTime": 1,
    "datastoreLockIOTimeout": IO_TIMEOUT,
    "powerOffFileCreateTimeout": 3,
    "icmpPingTimeout": 2,
    "lockLeaseTimeoutUS": 1000000,
}
DSY = DATASTORES + "/dsy"
DSX = DATASTORES + "/dsx"
VM1 = DSY + "/vm-1/vm-1.vmx"
VM2 = DSX + "/vm-2/vm-2.vmx"


def find_file(directory, name):
    for root, _, files in os.walk(directory):
        if name in files:
            return os.path.join(root, name)
    return None


def locked_by_master(c):
    """The datastores that the master reports locked for it."""
    found = c.mgmt("h1", "properties", "lockedDatastore").get("lockedDatastore", [])
    return {d.get("key") for d in found if isinstance(d, dict) and d.get("lockedByCurrentMaster") == "true"}


def test(make, expect):
    c = make(2, "hd")
    c.add_datastore("dsy", ["h2"], hangable=True)
    c.add_datastore("dsx", ["h1", "h2"], hangable=True)
    c.install("h1", dict(SETTINGS, nodeGoodness=1000))
    c.install("h2", dict(SETTINGS, nodeGoodness=1), vms=[("vm-1", "dsy"), ("vm-2", "dsx")])
    c.configure_all()
    wait_for(lambda: c.info("h1").get("clusterState") == "Master" and c.info("h2").get("clusterState") == "Slave",
             180, "h1 master and h2 its slave")
    c.protect("h1", [VM1, VM2])
    c.wait_said("h2", "Acquired datastore " + DSY + "/")
    c.wait_said("h1", "Acquired datastore " + DSX + "/")

    # 1. Every proof of the lock rewrites the list file's first byte, so the file's time of change
    # on the storage (outside every host) shows when h2 proved it.
    listed = wait_for(lambda: find_file(c.backing("dsy"), "protectedlist"), 60, "dsy's protected list")
    times = []
    deadline = time.monotonic() + 8 * CHECK_TIME + 30
    while len(times) < 5 and time.monotonic() < deadline:
        t = os.stat(listed).st_mtime_ns
        if not times or t != times[-1]:
            times.append(t)
        time.sleep(0.05)
    expect(len(times) >= 5, "h2 proves dsy's lock again and again (%d changes seen)" % len(times))
    gaps = [(b - a) / 1e9 for a, b in zip(times[1:], times[2:])]
    expect(all(g >= CHECK_TIME - 0.25 for g in gaps),
           "no two proofs closer than the check period of %d s (gaps %s)" % (CHECK_TIME, gaps))

    # 2. The verification hangs; the next passes find it pending past the time-out.
    expect(DSY in locked_by_master(c), "the master counts dsy as locked while h2 holds it")
    c.harness("datastore", "hang", "dsy", "h2")
    pending = "io to datastore %s still pending after " % DSY
    c.wait_said("h2", pending, 60)
    line = next(l for l in c.logs("h2").splitlines() if pending in l)
    waited = int(line.split(pending)[1].split()[0])
    expect(waited >= IO_TIMEOUT, "h2 releases dsy only past the I/O time-out (after %d s)" % waited)
    c.wait_said("h1", "Datastore %s was released by slave" % DSY, 30)
    wait_for(lambda: DSY not in locked_by_master(c), 30, "the master to drop dsy from its locked datastores")
    # Cut there, the hung verification fails: its lost-lock message goes to the master.
    c.harness("datastore", "cut", "dsy", "h2")
    c.wait_said("h2", "Couldn't verify lock for " + DSY, 60)
    c.wait_said("h1", "Datastore %s ioError " % DSY, 30)

    # 3. The isolated h2 asks whether dsx is locked by another host (it is: the master holds it),
    # and writes the power-off file of vm-2 there on its policy's next pass, seconds later. dsx
    # hangs in between, so the creation starts on a datastore that no longer answers.
    c.harness("isolate", "h2")
    c.wait_said("h2", "Check of %s returned 2" % DSX, 180)
    c.harness("datastore", "hang", "dsx", "h2")
    creating = "Creating power off file for " + VM2
    expect(not c.said("h2", creating), "dsx hung before the power-off file of vm-2 was begun")
    c.wait_said("h2", creating, 60)
    c.wait_said("h2", "Power-off file creation timeout for " + VM2, 60)
    c.wait_said("h2", "Timeout of power-off file creation for " + VM2, 30)
    c.wait_said("h2", "Terminate for %s succeeded" % VM2, 30)
    logs = c.logs("h2")
    expect(logs.index("Timeout of power-off file creation for " + VM2) < logs.index("Terminating " + VM2),
           "the timed-out creation has vm-2 terminated, as a failed one does")
    # Answering again, the worker finishes the file it had in hand; its result goes nowhere.
    c.harness("datastore", "restore", "dsx", "h2")
    c.wait_said("h2", "Don't remove vm %s from _createPowerOffFileList" % VM2, 60)
    logs = c.logs("h2")
    expect(logs.count("Terminating " + VM2) == 1 and "Powering off " + VM2 not in logs,
           "the late file answers no second time")


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
