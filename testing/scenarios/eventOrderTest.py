#!/usr/bin/env python3
"""The scenarios' check of the agents' events against a golden order: what the agents may reorder
(VMs of one failure restarted side by side, events that no step orders) passes, a real reordering
or a missing event does not."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenarioRunner import in_order  # noqa: E402

FROZEN = [
    "info ClusterFailoverActionInitiatedEvent master -",
    "warning VmRestartedByHAEvent master slave1/vm1",
    "warning VmRestartedByHAEvent master slave1/vm2",
    "warning VmRestartedByHAEvent slave2 slave1/vm3",
    "info ClusterFailoverActionCompletedEvent master -",
    "~ info ConnectedToMaster slave1 -",
]
INITIATED, VM1, VM2, VM3, COMPLETED = FROZEN[:5]
CONNECTED = FROZEN[5][2:]
PROGRESS = "info ClusterFailoverInProgressEvent master -"


class InOrderTest(unittest.TestCase):
    def test_orders_the_agents_may_give_pass_and_others_name_the_first_line_out_of_place(self):
        cases = [
            ("as written", FROZEN, [INITIATED, VM1, VM2, VM3, COMPLETED, CONNECTED], None),
            ("restarts of two hosts in any order, with a progress event between them",
             FROZEN, [INITIATED, VM3, PROGRESS, VM1, VM2, COMPLETED, CONNECTED], None),
            ("a busy master's completion after the resumed host's reconnect",
             FROZEN, [INITIATED, VM1, VM3, VM2, CONNECTED, PROGRESS, COMPLETED], None),
            ("a restart missing", FROZEN, [INITIATED, VM1, VM3, COMPLETED, CONNECTED], VM2),
            ("a restart before the failover began", FROZEN, [VM1, INITIATED, VM2, VM3, COMPLETED, CONNECTED], VM1),
            ("the completion before the last restart", FROZEN, [INITIATED, VM1, VM2, COMPLETED, VM3, CONNECTED],
             COMPLETED),
            ("a line of one kind is not joined to the group of another without its mark",
             [INITIATED, VM1, COMPLETED, CONNECTED], [INITIATED, VM1, CONNECTED, COMPLETED], CONNECTED),
            ("a named host is not taken by a wildcard before it",
             ["warning VmRestartedByHAEvent * *", VM1], [VM1, VM2], None),
            ("the same line twice needs two events", [CONNECTED, CONNECTED], [CONNECTED, PROGRESS], CONNECTED),
        ]
        for about, golden, observed, missing in cases:
            with self.subTest(about):
                self.assertEqual(in_order(golden, observed), missing)


if __name__ == "__main__":
    unittest.main()
