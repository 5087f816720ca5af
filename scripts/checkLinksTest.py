#!/usr/bin/env python3
"""The link check over small archives of its own: a library that links a room above it, and one
that needs a body that only a library it does not link holds."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'checkLinks')

TABLE = """\
room low lib/
room mid zarv/mid/
room high zarv/high/
mid -> low
high -> mid
high -> low
"""

# name -> (directory, C source)
SOURCES = {
    'low': ('lib', 'int Low(void) { return 1; }\n'),
    # Mid's record is declared below the high room but its body lies in it.
    'mid': ('zarv/mid', 'int High(void);\nint Mid(void) { return High(); }\n'),
    'high': ('zarv/high', 'int Low(void);\nint High(void) { return Low(); }\n'),
    'midOwn': ('zarv/mid', '#include <stdio.h>\nint Low(void);\nint MidOwn(void) { puts("x"); return Low(); }\n'),
}


class LinkCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which('cc') is None or shutil.which('ar') is None or shutil.which('nm') is None:
            raise unittest.SkipTest('needs cc, ar and nm')
        cls.dir = tempfile.mkdtemp(prefix='checkLinks')
        with open(os.path.join(cls.dir, 'rooms.txt'), 'w') as f:
            f.write(TABLE)
        for name, (_, text) in SOURCES.items():
            source = os.path.join(cls.dir, name + '.c')
            with open(source, 'w') as f:
                f.write(text)
            subprocess.run(['cc', '-c', source, '-o', source + '.o'], check=True)
            subprocess.run(['ar', 'rcs', os.path.join(cls.dir, 'lib%s.a' % name), source + '.o'], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def Run(self, links):
        """links: name -> the libraries it links; the check's result."""
        manifest = os.path.join(self.dir, 'manifest.txt')
        with open(manifest, 'w') as f:
            for name, linked in links.items():
                f.write('%s %s %s %s\n' % (name, os.path.join(self.dir, 'lib%s.a' % name), SOURCES[name][0],
                                           ','.join(linked) or '-'))
        return subprocess.run([sys.executable, CHECK, manifest, '--root', self.dir], capture_output=True, text=True)

    def testLibrariesThatLinkWhatTheyUseAndFindItTherePass(self):
        # A symbol no library of ours defines (the C library's) is not ours to find.
        result = self.Run({'low': [], 'high': ['low'], 'midOwn': ['low']})
        self.assertEqual(result.returncode, 0, result.stdout)

    def testALibraryThatLinksARoomItMayNotUseFails(self):
        result = self.Run({'low': ['high'], 'high': ['low']})
        self.assertEqual(result.returncode, 1)
        self.assertIn('low (room low) links high (room high), which it may not use', result.stdout)

    def testABodyFoundOnlyInALibraryNotLinkedFails(self):
        # Through a library it links (high links low), a symbol is found; mid lacks high.
        result = self.Run({'low': [], 'mid': ['low'], 'high': ['low']})
        self.assertEqual(result.returncode, 1)
        self.assertIn('mid needs 1 symbol(s) that only high, which it does not link, defines: High', result.stdout)
        self.assertNotIn('high needs', result.stdout)

    def testAMissingArchiveFails(self):
        os.rename(os.path.join(self.dir, 'liblow.a'), os.path.join(self.dir, 'liblow.a.away'))
        try:
            result = self.Run({'low': [], 'high': ['low']})
        finally:
            os.rename(os.path.join(self.dir, 'liblow.a.away'), os.path.join(self.dir, 'liblow.a'))
        self.assertEqual(result.returncode, 1)
        self.assertIn('low: no archive', result.stdout)


if __name__ == '__main__':
    unittest.main()
