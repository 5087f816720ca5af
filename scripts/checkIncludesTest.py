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
room testing testing/
room platform platform/
room bench bench/
runtime -> lib
cluster -> runtime
testing -> runtime
bench -> testing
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

    def testAnIncludeIsCheckedAsTheCompilerFindsIt(self):
        # Quoted names beside the including file come first; bracketed ones from the root too.
        files = {'lib/misc/a.h': '', 'tamsk/lib/brask/main/c.h': '', 'zarv/vask/ravik/cluster/g.h': ''}
        for source, line, named in [
            ('lib/misc/b.c', '#include "../../tamsk/lib/brask/main/c.h"',
             '../../tamsk/lib/brask/main/c.h (tamsk/lib/brask/main/c.h) (room runtime)'),
            ('zarv/vask/ravik/f.cpp', '#include "cluster/g.h"', 'cluster/g.h (zarv/vask/ravik/cluster/g.h) (room cluster)'),
            ('lib/misc/b.c', '#include <tamsk/lib/brask/main/c.h>', 'tamsk/lib/brask/main/c.h (room runtime)'),
            ('lib/misc/b.c', '#include<tamsk/lib/brask/main/c.h>', 'tamsk/lib/brask/main/c.h (room runtime)'),
        ]:
            with self.subTest(line=line):
                result = self.Run(self.Tree(dict(files, **{source: line + '\n'})))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn('%s:1: room ' % source, result.stdout)
                self.assertIn(named, result.stdout)
        # Within a room, a name beside the file is fine, and a system header is no file of the tree.
        result = self.Run(self.Tree(dict(files, **{'lib/misc/b.c': '#include "a.h"\n#include <stdio.h>\n'})))
        self.assertEqual(result.returncode, 0, result.stdout)

    def testOnlyTestTestSupportAndFuzzFilesIncludeTestingHeaders(self):
        # The testing room's libraries are linked by the test programs only.
        for source, passes in [
            ('tamsk/lib/brask/main/c.cpp', False),
            ('tamsk/lib/brask/main/c.h', False),
            ('tamsk/lib/brask/main/testSupport.cpp', False),
            ('tamsk/lib/brask/main/cTest.cpp', True),
            ('tamsk/lib/brask/main/cTestSupport.cpp', True),
            ('tamsk/lib/brask/main/cTestSupport.h', True),
            ('tamsk/lib/brask/main/cFuzz.cpp', True),
            # A room the table lets use testing, which is no part of the agent.
            ('bench/cBench.cpp', True),
        ]:
            with self.subTest(source=source):
                root = self.Tree({'testing/mocks/m.h': '', source: '#include "testing/mocks/m.h"\n'})
                result = self.Run(root)
                self.assertEqual(result.returncode, 0 if passes else 1, result.stdout)
                if not passes:
                    self.assertIn('%s:1: testing/mocks/m.h is a testing header' % source, result.stdout)

    def testTheFilesOfTestingPlatformAndBenchAreChecked(self):
        for source, header, passes in [
            ('testing/harness/h.cpp', 'tamsk/lib/brask/main/c.h', True),
            ('testing/harness/h.cpp', 'zarv/vask/ravik/cluster/g.h', False),
            ('platform/kelmark/k.cpp', 'lib/misc/a.h', False),
            ('bench/bBench.cpp', 'lib/misc/a.h', False),
            # Includes of theirs from the agent's files are checked too.
            ('lib/misc/b.c', 'bench/benchSupport.h', False),
            ('lib/misc/b.c', 'platform/kelmark/k.h', False),
        ]:
            with self.subTest(source=source, header=header):
                root = self.Tree({header: '', source: '#include "%s"\n' % header})
                result = self.Run(root)
                self.assertEqual(result.returncode, 0 if passes else 1, result.stdout)
                if not passes:
                    self.assertIn('%s:1: room ' % source, result.stdout)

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
            ('zarv/vask/ravik/core/a.cpp', 'testing/mocks/cluster/mockClusterManager.h'),
            ('tamsk/lib/pektra/a.cpp', 'testing/harness/testCluster.h'),
            ('testing/harness/a.cpp', 'zarv/vask/ravik/program/ravikModules.h'),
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
                self.assertIn(source + ':1: ', result.stdout)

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
