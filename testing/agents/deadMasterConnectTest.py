#!/usr/bin/env python3
"""Real agents: a slave that is connecting to its master when the master dies follows the new
master within 5 s of its election, instead of waiting out its connect time-out.

h1 (the best host) is master of h1, h2 and h3. h3's agent is restarted while h3's host lets through
only the first connection it opens to h1's cluster port: h3 hears h1's announcements, asks h1 over
that connection whether it is master (a host follows no announcement before its sender says so) and
takes it as its master, and its connect is answered by nothing, as a connect to a master that died
just after it answered (the agent started a moment before the master was killed). Then h1 dies (every process killed, its
network silent). h2 is elected master about 15 s later; h3, whose connect would wait 90 s
(ravik.masterConnectTimeout), follows h2 within 5 s of h2's election.
"""

import os
import sys
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentCluster  # noqa: E402
from agentCluster import wait_for  # noqa: E402

FOLLOW = 5.0


def test(make, expect):
    c = make(3, "dm")
    # A host without an accessible datastore takes no part in elections.
    c.add_datastore("ds1", c.hosts)
    for host, goodness in (("h1", 1000), ("h2", 500), ("h3", 1)):
        c.install(host, {"nodeGoodness": goodness})
    hosts = c.host_list()
    for host in c.hosts:
        c.mgmt(host, "set-host-list", hosts, c.host_id(host))
    state = lambda h: c.info(h).get("clusterState")  # noqa: E731
    wait_for(lambda: state("h1") == "Master" and state("h2") == "Slave" and state("h3") == "Slave", 180,
             "h1 master of h2 and h3")

    connecting = "Connecting to master host-1 @"
    before = c.logs("h3").count(connecting)
    c.stop_agent("h3")
    # A SYN is 60 bytes here: the quota passes the first and drops every later one.
    rule = "ip daddr %s tcp dport 8182 tcp flags & (syn | ack) == syn quota over 100 bytes drop" % c.address("h1")
    c.run("h3", "nft", "add table ip cut; add chain ip cut out { type filter hook output priority 0; }; "
          "add rule ip cut out " + rule)
    c.start_agent("h3")
    wait_for(lambda: c.logs("h3").count(connecting) > before, 120, "h3 to connect to h1 again")
    time.sleep(1)
    expect(state("h3") != "Slave", "h3's connect to h1 is answered by nothing")

    c.harness("kill", "h1", "-KILL")
    c.harness("isolate", "h1")
    killed = time.monotonic()
    seen = {}

    def settled():
        now = time.monotonic()
        if "h2" not in seen and state("h2") == "Master":
            seen["h2"] = now
        if "h3" not in seen and state("h3") == "Slave":
            seen["h3"] = now
        return "h2" in seen and "h3" in seen

    # Long enough for a connect that waits out its whole time-out to show as the fault.
    wait_for(settled, 240, "h2 master and h3 a slave again")
    elected, followed = seen["h2"] - killed, seen["h3"] - killed
    print("h2 master %.1f s after h1's death, h3 a slave at %.1f s" % (elected, followed))
    expect(followed - elected <= FOLLOW, "h3 follows h2 %.1f s after its election" % (followed - elected))
    expect("Connected to master @ host-2" in c.logs("h3"), "h3's master is h2")


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
