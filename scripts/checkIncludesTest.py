#!/usr/bin/env python3
"""The include check over small trees of its own: what it lets through and what it stops."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'checkIncludes')
REPOSITORY_TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'rooms.txt')

TABLE = """\
room lib lib/
room runtime tamsk/lib/brask/
room cluster zarv/vask/ravik/cluster/
room agent zarv/vask/ravik/
runtime -> lib
cluster -> runtime
"""


class IncludeCheckTest(unittest.TestCase):
    def Tree(self, files, table=TABLE):
        root = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ['rm', '-rf', root])
        with open(os.path.join(root, 'rooms.txt'), 'w') as out:
            out.write(table)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as out:
                out.write(text)
        return root

    def Run(self, root):
        return subprocess.run([sys.executable, CHECK, '--root', root], capture_output=True, text=True)

    def testDownwardIncludesAndOnesWithinARoomPass(self):
        root = self.Tree({
            'lib/misc/a.h': '',
            'lib/misc/b.c': '#include "lib/misc/a.h"\n',
            'tamsk/lib/brask/main/c.h': '#include "lib/misc/a.h"\n',
            'zarv/vask/ravik/cluster/d.cpp': '#include "tamsk/lib/brask/main/c.h"\n#include <vector>\n',
        })
        result = self.Run(root)
        self.assertEqual(result.returncode, 0, result.stdout)

    def testAPlantedUpwardIncludeFailsNamingTheLineAndBothRooms(self):
        root = self.Tree({
            'lib/misc/a.h': '',
            'tamsk/lib/brask/main/c.h': '',
            'lib/misc/b.c': '\n#include "lib/misc/a.h"\n  #  include "tamsk/lib/brask/main/c.h"\n',
        })
        result = self.Run(root)
        self.assertEqual(result.returncode, 1)
        self.assertIn('lib/misc/b.c:3: room lib may not include tamsk/lib/brask/main/c.h (room runtime)',
                      result.stdout)

    def testTheLongestDirectoryDecidesTheRoom(self):
        # cluster/ lies inside the agent's directory: its include of the agent is not its own.
        root = self.Tree({
            'zarv/vask/ravik/e.h': '',
            'zarv/vask/ravik/cluster/f.cpp': '#include "zarv/vask/ravik/e.h"\n',
        })
        result = self.Run(root)
        self.assertEqual(result.returncode, 1)
        self.assertIn('room cluster may not include zarv/vask/ravik/e.h (room agent)', result.stdout)

    def testHeadersThatAreNotInTheTreeAreNotChecked(self):
        # Generated headers live in the build tree.
        root = self.Tree({'lib/misc/b.c': '#include "tamsk/tamskTypes.h"\n'})
        self.assertEqual(self.Run(root).returncode, 0)

    def testATableLineNamingAnUnknownRoomIsRefused(self):
        root = self.Tree({}, TABLE + 'lib -> nowhere\n')
        result = self.Run(root)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('names no room "nowhere"', result.stderr)

    def testTheRepositorysTableRefusesTheAgentsIncludesUpward(self):
        with open(REPOSITORY_TABLE) as table:
            rooms = table.read()
        for source, header in [
            ('zarv/common/a.cpp', 'zarv/vask/ravik/core/eventManager.h'),
            ('zarv/common/a.cpp', 'zarv/vask/ravik/ravikService.h'),
            ('zarv/vask/ravik/msg/a.cpp', 'zarv/vask/ravik/cluster/clusterSlave.h'),
            ('zarv/vask/ravik/interfaces/a.h', 'zarv/vask/ravik/core/eventManager.h'),
            ('zarv/vask/ravik/core/a.cpp', 'zarv/vask/ravik/cluster/clusterSlave.h'),
            ('zarv/vask/ravik/policies/a.cpp', 'zarv/vask/ravik/placement/placementManager.h'),
            ('zarv/vask/ravik/vmcp/a.cpp', 'zarv/vask/ravik/placement/placementManager.h'),
            ('zarv/vask/ravik/execution/a.cpp', 'zarv/vask/ravik/placement/placementManager.h'),
            ('zarv/vask/ravik/cluster/a.cpp', 'zarv/vask/ravik/program/ravikModules.h'),
            # The pairs that once included each other: only the upper room may include the lower.
            ('zarv/vask/ravik/inventory/a.cpp', 'zarv/vask/ravik/cluster/clusterSlave.h'),
            ('zarv/vask/ravik/inventory/hal/a.cpp', 'zarv/vask/ravik/ravikPektra.h'),
            ('zarv/vask/ravik/placement/a.cpp', 'zarv/vask/ravik/ravikService.h'),
            ('zarv/vask/ravik/placement/a.cpp', 'zarv/vask/ravik/cluster/clusterManagerImpl.h'),
        ]:
            with self.subTest(source=source, header=header):
                root = self.Tree({header: '', source: '#include "%s"\n' % header}, rooms)
                result = self.Run(root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(source + ':1: room', result.stdout)

    def testTheRepositorysTableAllowsNoPairBothWays(self):
        # Each room builds a library that links those it may include: a pair both ways is a cycle.
        allowed = set()
        with open(REPOSITORY_TABLE) as table:
            for line in table:
                words = line.split('#', 1)[0].split()
                if len(words) == 3 and words[1] == '->':
                    allowed.add((words[0], words[2]))
        both = {pair for pair in allowed if (pair[1], pair[0]) in allowed}
        self.assertEqual(both, set())

if __name__ == '__main__':
    unittest.main()
