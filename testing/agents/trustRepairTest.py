#!/usr/bin/env python3
"""Real agents: a host that took a host list with a wrong thumbprint for the master, and then the
right list, follows the master at once.

h1 (the better host) and h2 each run the host-management double and an agent. h1 is given the
right host list; h2 one in which h1's thumbprint names another certificate, so h2 must not trust h1
and is a master of its own. h2 keeps h1's address out only briefly, so that it also checks h1 as a
better master under the wrong list and holds it invalid. Then both are given the right list as its
next version, h2 some seconds after h1 (as a management server reaches one host after another): in
between, h1 announces the newer version and h2's fetches of it fail on h1's certificate. Within 10 s
of its list h2 is h1's slave, and it marks h1 invalid for no check made under the old list once the
right one is taken.
"""

import os
import sys
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentCluster  # noqa: E402
from agentCluster import wait_for  # noqa: E402

WRONG = "AB:" * 19 + "AB"
BLACKLIST_TIME = 5  # ravik.hostBlacklistTime
# How long after h1 h2 takes the right list.
LAG = 4


def list_with(c, version, h1_thumbprint):
    hosts = [{"hostId": c.host_id(h), "hostName": "%s.example" % h,
              "sslThumbprint": h1_thumbprint if h == "h1" else c.thumbprints[h],
              "ipAddress": [c.address(h)], "heartbeatDatastore": [], "calydPort": 443, "version": "7.0.0",
              "build": "1"} for h in c.hosts]
    return c.write_json("hostlist-%d-%s.json" % (version, h1_thumbprint[:2]),
                        {"faultDomainId": agentCluster.FAULT_DOMAIN, "version": version, "hosts": hosts})


def test(make, expect):
    c = make(2, "tr")
    # A host without an accessible datastore takes no part in elections.
    c.add_datastore("ds1", c.hosts)
    c.install("h1", {"nodeGoodness": 1000})
    c.install("h2", {"nodeGoodness": 1, "hostBlacklistTime": BLACKLIST_TIME})
    c.mgmt("h1", "set-host-list", list_with(c, 1, c.thumbprints["h1"]), c.host_id("h1"))
    c.mgmt("h2", "set-host-list", list_with(c, 1, WRONG), c.host_id("h2"))
    state = lambda h: c.info(h).get("clusterState")  # noqa: E731
    wait_for(lambda: state("h1") == "Master" and state("h2") == "Master", 180,
             "h1 master, and h2 a master of its own behind the wrong thumbprint")
    # As master, h2 has tried h1's claim under the wrong thumbprint, which it cannot take for h1's
    # answer: the port waits longer after each try, until the right list makes it untried again.
    c.wait_said("h2", "Host host-1 cannot be reached at cluster port ", 60 + 2 * BLACKLIST_TIME)
    time.sleep(40)

    right = list_with(c, 2, c.thumbprints["h1"])
    c.mgmt("h1", "set-host-list", right, c.host_id("h1"))
    time.sleep(LAG)
    given = time.monotonic()
    c.mgmt("h2", "set-host-list", right, c.host_id("h2"))
    mark = len(c.logs("h2"))
    wait_for(lambda: state("h2") == "Slave", 90, "h2 h1's slave")
    took = time.monotonic() - given
    expect(took <= 10, "h2 is h1's slave %.1f s after the right list" % took)
    expect("Added invalid master host-1" not in c.logs("h2")[mark:], "h1 is not marked invalid once the list is taken")


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
