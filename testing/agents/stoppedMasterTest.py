#!/usr/bin/env python3
"""Real agents: a master whose process is stopped (SIGSTOP) for a few seconds again and again still
declares a dead slave Dead, within a bound that counts only the time it ran, and no live slave.

h1 (the best host) is master of h2..h4, every host heartbeating on ds1. While h1's agent is stopped
for STOP s of every PERIOD s, one slave after another dies (every process of its host killed, its
network silent), each at another point of the cycle: each is Dead within the bound of its kill; no
slave still alive is ever declared Dead. Runs the cycles given on the command line as STOP/PERIOD/
BOUND triples (default: 3/10/30 and 7/14/45), each over three kills.
"""

import os
import signal
import sys
import threading
import time

# A test run leaves no compiled files in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentCluster  # noqa: E402
from agentCluster import wait_for  # noqa: E402

VICTIMS = ("h2", "h3", "h4")


class Stopper:
    """Stops pid for stop s at the start of every period s, until ended; the process runs at the end."""

    def __init__(self, pid, stop, period):
        self.pid, self.stop, self.period = pid, stop, period
        self.ended = threading.Event()
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        cycle = 0
        try:
            while not self.ended.is_set():
                at = self.start + cycle * self.period
                self.ended.wait(max(0.0, at - time.monotonic()))
                if self.ended.is_set():
                    break
                os.kill(self.pid, signal.SIGSTOP)
                self.ended.wait(max(0.0, at + self.stop - time.monotonic()))
                os.kill(self.pid, signal.SIGCONT)
                cycle += 1
        finally:
            os.kill(self.pid, signal.SIGCONT)

    def wait_phase(self, offset):
        """Until offset s into a cycle that is yet to come."""
        now = time.monotonic()
        cycle = int((now - self.start) // self.period) + 1
        time.sleep(self.start + cycle * self.period + offset - now)

    def end(self):
        self.ended.set()
        self.thread.join()


def dead_line(c, host):
    return "for disk heartbeat for host %s - declaring dead" % c.host_id(host)


def test(make, expect):
    cycles = [tuple(int(x) for x in arg.split("/")) for arg in sys.argv[1:]] or [(3, 10, 30), (7, 14, 45)]
    for number, (stop, period, bound) in enumerate(cycles):
        # A cluster of its own for each cycle: the slaves killed in one do not come back.
        c = make(4, "stall%s" % chr(ord("a") + number))
        c.add_datastore("ds1", c.hosts)
        c.install("h1", {"nodeGoodness": 1000})
        for host in VICTIMS:
            c.install(host, {"nodeGoodness": 1})
        hosts = c.host_list(heartbeat=["ds1"])
        for host in c.hosts:
            c.mgmt(host, "set-host-list", hosts, c.host_id(host))
        state = lambda h: c.info(h).get("clusterState")  # noqa: E731
        wait_for(lambda: state("h1") == "Master" and all(state(h) == "Slave" for h in VICTIMS), 240,
                 "h1 master of every other host")
        time.sleep(10)  # every slave has written its heartbeat file on ds1
        declared = lambda h: dead_line(c, h) in c.logs("h1")  # noqa: E731
        stopper = Stopper(c.agents["h1"], stop, period)
        alive = set(VICTIMS)
        try:
            for victim, offset in zip(VICTIMS, (0.5, stop / 2.0, stop + 0.5)):
                stopper.wait_phase(offset)
                c.harness("kill", victim, "-KILL")
                c.harness("isolate", victim)
                killed = time.monotonic()
                alive.discard(victim)
                try:
                    wait_for(lambda: declared(victim), bound + 60, "%s declared dead" % victim)
                    took = time.monotonic() - killed
                except agentCluster.AgentError:
                    took = float("inf")
                print("stopped %d s of %d: %s killed %.1f s into a cycle, Dead after %.1f s" %
                      (stop, period, victim, offset, took), flush=True)
                expect(took <= bound, "%s Dead within %d s of its kill (%.1f s)" % (victim, bound, took))
                for other in sorted(alive):
                    expect(not declared(other), "live %s not declared dead" % other)
        finally:
            stopper.end()
        expect(state("h1") == "Master", "h1 still master after the stops")


if __name__ == "__main__":
    sys.exit(agentCluster.main(test))
