#!/usr/bin/env python3
"""Which addresses a real agent pings to tell whether it is isolated, from its start on.

h1 runs the host-management double and then the agent, in that order, as a booting host does;
h2 and h3 run no agent, only a watcher of the ICMP echo requests that reach them. The host list
names all three, so the master h1 has no reachable slave and checks its isolation on every pass.
h1's default route goes through h3, so h3 is the gateway that the double reports.

1. The agent is restarted while h1 is cut off from everything: the stored cluster configuration,
   applied after the host-agent connection is up, still makes it ping its isolation address at
   once, and it declares itself isolated during its start, before it acts as master.
2. A new configuration naming h2 moves the pings there without a new host-agent connection.
3. A configuration that leaves the default-gateway option at its default adds h3, the gateway.
"""

import os
import re
import sys
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentCluster  # noqa: E402
from agentCluster import wait_for  # noqa: E402

PING_TIMEOUT = 2  # ravik.icmpPingTimeout
BRIDGE = "10.213.0.254"
WATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icmpWatch.py")
ISOLATED = "Waited %d seconds for isolation icmp ping reply. Isolated" % PING_TIMEOUT


def stamp(line):
    """The time of day of a log line, in seconds."""
    m = re.match(r"\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d\.\d+)Z", line)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)) if m else None


def first(text, needle):
    for line in text.splitlines():
        if needle in line:
            return line
    return None


def test(make, expect):
    c = make(3, "ia")
    c.run("h1", "ip", "route", "add", "default", "via", c.address("h3"))
    for watcher in ("h2", "h3"):
        c.harness("run", watcher, sys.executable, WATCH)
        c.wait_said(watcher, "watching", 30)
    # A host without an accessible datastore takes no part in elections.
    c.add_datastore("ds1", ["h1"])
    c.install("h1", {"icmpPingTimeout": PING_TIMEOUT})
    hosts = c.host_list()
    c.mgmt("h1", "set-host-list", hosts, c.host_id("h1"))
    c.mgmt("h1", "set-cluster-config", c.cluster_config(1, {"tesk.isolationAddress0": BRIDGE,
                                                            "tesk.useDefaultIsolationAddress": "false"}))
    wait_for(lambda: c.info("h1").get("clusterState") == "Master", 120, "h1 master")
    c.wait_said("h1", "Adding isolation address " + BRIDGE)

    # 1. A restart that finds the configuration stored, with no network at all.
    c.stop_agent("h1")
    c.harness("isolate", "h1")
    mark = len(c.logs("h1"))
    c.start_agent("h1")
    run = lambda: c.logs("h1")[mark:]  # noqa: E731
    wait_for(lambda: ISOLATED in run(), 120, "h1 to declare itself isolated")
    text = run()
    connected, added = first(text, "Connected to Calyd"), first(text, "Adding isolation address " + BRIDGE)
    isolated, master = first(text, ISOLATED), first(text, "Am now master")
    started, ended = first(text, "Election State Change Uninitialized => Startup"), first(text, "Startup => ")
    expect(connected is not None and added is not None and text.index(connected) < text.index(added),
           "the stored configuration's address is taken after the host-agent connection is up")
    expect(ended is None or text.index(isolated) < text.index(ended),
           "isolated within the start-up state, %.1f s after it began (ping time-out %d s)"
           % (stamp(isolated) - stamp(started), PING_TIMEOUT))
    expect(master is None or text.index(isolated) < text.index(master), "isolated before acting as master")
    c.harness("heal")
    wait_for(lambda: "Host isolated is false" in run(), 60, "the isolation to end")

    # 2. New isolation addresses, the host-agent connection left as it is.
    pings = lambda host: c.logs(host).count("isolation ping from " + c.address("h1"))  # noqa: E731
    seen, at_h3 = pings("h2"), pings("h3")
    c.mgmt("h1", "set-cluster-config", c.cluster_config(2, {"tesk.isolationAddress0": c.address("h2"),
                                                            "tesk.useDefaultIsolationAddress": "false"}))
    c.wait_said("h1", "Adding isolation address " + c.address("h2"))
    wait_for(lambda: pings("h2") >= seen + 3, 60, "isolation pings at h2")
    expect(seen == 0, "h2 had no isolation ping before it was named")
    expect(pings("h3") == at_h3, "the gateway h3 is not pinged while the option is false")
    expect(run().count("Connected to Calyd") == 1, "no second host-agent connection")

    # 3. The default-gateway option left out: the double's gateway, h3, is pinged as well.
    gateway = "Adding isolation address " + c.address("h3")
    before = run().count(gateway)
    c.mgmt("h1", "set-cluster-config", c.cluster_config(3, {"tesk.isolationAddress0": c.address("h2")}))
    wait_for(lambda: run().count(gateway) > before, 60, "the gateway in the set")
    at_h2 = pings("h2")
    wait_for(lambda: pings("h3") >= at_h3 + 3, 60, "isolation pings at the gateway h3")
    expect(pings("h2") > at_h2, "h2 is still pinged beside the gateway")
    expect(run().count("Connected to Calyd") == 1, "still no second host-agent connection")


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
