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

    def check(self, *extra, env=None):
        return subprocess.run([sys.executable, CHECK, '--root', self.dir, *extra], capture_output=True, text=True,
                              env=env)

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

    def test_a_failure_of_clang_format_itself_fails_the_check(self):
        self.write('a/good.cpp', 'int Add(int a, int b) {\n   return a + b;\n}\n')
        with open(os.path.join(self.dir, '.clang-format'), 'a') as f:
            f.write('NoSuchOption: true\n')
        for extra in ((), ('--fix',)):
            with self.subTest(extra=extra):
                result = self.check(*extra)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("unknown key 'NoSuchOption'", result.stderr)

    def test_a_file_that_does_not_exist_fails_the_check_with_its_name(self):
        self.write('a/good.cpp', 'int Add(int a, int b) {\n   return a + b;\n}\n')
        result = self.check('a/good.cpp', 'a/gone.cpp')
        self.assertEqual(result.returncode, 2)
        self.assertIn('a/gone.cpp: no such file', result.stderr)

    def test_a_clang_format_older_than_13_is_refused_with_the_version_it_needs(self):
        # One that reads "SortIncludes: Never" as nothing it knows and passes every file.
        self.write('bad.c', 'int  Sub(int a,int b){return a-b;}\n')
        tools = os.path.join(self.dir, 'tools')
        os.mkdir(tools)
        for name in ('clang-format-14', 'clang-format'):
            with open(os.path.join(tools, name), 'w') as f:
                f.write('#!/bin/sh\n[ "$1" = --version ] && echo "clang-format version 12.0.1"\nexit 0\n')
            os.chmod(os.path.join(tools, name), 0o755)
        result = self.check(env=dict(os.environ, PATH=tools + os.pathsep + os.environ['PATH']))
        self.assertEqual(result.returncode, 2)
        self.assertIn('clang-format 13 or newer is needed', result.stderr)
        self.assertIn('version 12', result.stderr)


if __name__ == '__main__':
    unittest.main()
