#!/usr/bin/env python3
"""Cases of scripts/checkFormat on a small tree of its own with the project's .clang-format."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHECK = os.path.join(HERE, 'checkFormat')


class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        if shutil.which('clang-format-14') is None and shutil.which('clang-format') is None:
            self.skipTest('clang-format is not installed')
        self.dir = tempfile.mkdtemp(prefix='checkFormat')
        shutil.copy(os.path.join(ROOT, '.clang-format'), self.dir)
        subprocess.run(['git', 'init', '-q', self.dir], check=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)
        subprocess.run(['git', '-C', self.dir, 'add', name], check=True)

    def check(self, *extra):
        return subprocess.run([sys.executable, CHECK, '--root', self.dir, *extra], capture_output=True, text=True)

    def test_a_formatted_tree_passes_and_a_misformatted_file_fails_with_its_name(self):
        self.write('a/good.cpp', 'int Add(int a, int b) {\n   int c = a + b;\n   return c;\n}\n')
        self.assertEqual(self.check().returncode, 0)
        self.write('b/bad.h', 'int  Sub(int a,int b){return a-b;}\n')
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn('b/bad.h is not formatted', result.stdout)
        self.assertNotIn('good.cpp', result.stdout)

    def test_fix_formats_the_file_and_the_check_then_passes(self):
        self.write('bad.c', 'int  Sub(int a,int b){return a-b;}\n')
        self.assertEqual(self.check('--fix').returncode, 0)
        self.assertEqual(self.check().returncode, 0)

    def test_the_generators_golden_output_is_left_alone(self):
        self.write('tamsk/lib/pektra/typegen/test/golden/out.cpp', 'int  Sub(int a,int b){return a-b;}\n')
        self.assertEqual(self.check().returncode, 0)
        self.assertEqual(self.check('--fix').returncode, 0)
        with open(os.path.join(self.dir, 'tamsk/lib/pektra/typegen/test/golden/out.cpp')) as f:
            self.assertEqual(f.read(), 'int  Sub(int a,int b){return a-b;}\n')

    def test_files_other_than_c_and_cpp_sources_are_not_read(self):
        self.write('notes.txt', 'int  Sub(int a,int b){return a-b;}\n')
        self.write('tool.py', 'x  =  1\n')
        self.assertEqual(self.check().returncode, 0)


if __name__ == '__main__':
    unittest.main()
