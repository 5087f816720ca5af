#!/usr/bin/env python3
"""Builds of a small project that precompiles a header, through a compiler cache of its own."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

PROJECT = '''cmake_minimum_required(VERSION 3.25)
project(pch LANGUAGES CXX)
include({here}/compilerCache.cmake)
include({here}/precompiledHeaders.cmake)
add_library(plain STATIC plain.cpp)
add_executable(app main.cpp)
target_link_libraries(app plain)
ravik_precompile_headers(app ${{CMAKE_SOURCE_DIR}}/shared.h)
'''

SHARED = '''#pragma once

// {comment}
struct Shared {{
   int value;
}};
'''


class PrecompiledHeaderCacheTest(unittest.TestCase):
    def setUp(self):
        for tool in ('ccache', 'cmake', 'ninja', 'g++'):
            if shutil.which(tool) is None:
                self.skipTest(tool + ' is not installed')
        self.dir = tempfile.mkdtemp(prefix='precompiledHeaders')
        self.source = os.path.join(self.dir, 'source')
        os.makedirs(self.source)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith('CCACHE_')}
        self.env['CCACHE_DIR'] = os.path.join(self.dir, 'cache')
        self.env['CXX'] = 'g++'
        self.write('CMakeLists.txt', PROJECT.format(here=HERE))
        self.write('plain.cpp', 'int Plain() { return 0; }\n')
        self.write('main.cpp', '#include "shared.h"\nint Plain();\n'
                   'int main() {\n   Shared shared{0};\n   return shared.value + Plain();\n}\n')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        with open(os.path.join(self.source, name), 'w') as f:
            f.write(text)

    def build(self):
        """A clean build, always in the same build directory, as a fresh clone's CI run does."""
        build = os.path.join(self.source, 'build')
        shutil.rmtree(build, ignore_errors=True)
        for command in (['cmake', '-S', self.source, '-B', build, '-G', 'Ninja'], ['cmake', '--build', build]):
            result = subprocess.run(command, env=self.env, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def cache_hits(self):
        result = subprocess.run(['ccache', '--print-stats'], env=self.env, capture_output=True, text=True,
                                check=True)
        stats = dict(line.split('\t', 1) for line in result.stdout.splitlines() if '\t' in line)
        return int(stats.get('direct_cache_hit', 0)) + int(stats.get('preprocessed_cache_hit', 0))

    def test_a_header_that_changed_only_in_a_comment_is_precompiled_anew_and_the_cache_still_serves(self):
        self.write('shared.h', SHARED.format(comment='The value every file shares.'))
        self.build()
        self.assertEqual(self.cache_hits(), 0)
        # The same tokens and lines: only the bytes that the compiler's checksum reads differ.
        self.write('shared.h', SHARED.format(comment='The value that every file shares.'))
        self.build()
        # The file that has no precompiled header is still taken from the cache.
        self.assertGreaterEqual(self.cache_hits(), 1)


if __name__ == '__main__':
    unittest.main()
