#!/usr/bin/env python3
"""Tests of the type generator: stable output equal to the golden files, and refused descriptions.

Run directly; `--update` rewrites the golden files from the demo description.
"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TYPEGEN = os.path.join(HERE, "typegen.py")
DEMO = os.path.join(HERE, "test", "demo.json")
GOLDEN = os.path.join(HERE, "test", "golden")
DESCRIPTIONS = os.path.normpath(os.path.join(HERE, "..", "descriptions"))


def run(description, out, *extra):
    return subprocess.run([sys.executable, TYPEGEN, description, "--out", out,
                           "--include-dir", DESCRIPTIONS, *extra],
                          capture_output=True, text=True)


def read_dir(path):
    contents = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            contents[name] = f.read()
    return contents


class GoldenOutput(unittest.TestCase):
    def test_demo_output_is_stable_and_golden(self):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            for d in (a, b):
                result = run(DEMO, d)
                self.assertEqual(result.returncode, 0, result.stderr)
            first, second = read_dir(a), read_dir(b)
            self.assertEqual(first, second)
            self.assertEqual(first, read_dir(GOLDEN))

    def test_unchanged_output_is_not_rewritten(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(run(DEMO, d).returncode, 0)
            stamps = {n: os.stat(os.path.join(d, n)).st_mtime_ns for n in os.listdir(d)}
            os.utime(os.path.join(d, "demoTypes.h"), ns=(1, 1))
            self.assertEqual(run(DEMO, d).returncode, 0)
            for name, stamp in stamps.items():
                if name != "demoTypes.h":
                    self.assertEqual(os.stat(os.path.join(d, name)).st_mtime_ns, stamp, name)
            self.assertEqual(os.stat(os.path.join(d, "demoTypes.h")).st_mtime_ns, 1)

    def test_framework_package_validates(self):
        with tempfile.TemporaryDirectory() as d:
            result = run(os.path.join(DESCRIPTIONS, "pektl.json"), d, "--check")
            self.assertEqual(result.returncode, 0, result.stderr)


def demo():
    with open(DEMO, encoding="utf-8") as f:
        return json.load(f)


def type_named(desc, section, name):
    return next(t for t in desc[section] if t["name"] == name)


def unknown_field_type(d):
    type_named(d, "dataTypes", "demo.Widget")["fields"][0]["type"] = "demo.Nothing"


def duplicate_type(d):
    d["dataTypes"].append(copy.deepcopy(type_named(d, "dataTypes", "demo.Key")))


def duplicate_field(d):
    fields = type_named(d, "dataTypes", "demo.Key")["fields"]
    fields.append(dict(fields[0]))


def undeclared_version(d):
    type_named(d, "dataTypes", "demo.Widget")["fields"][1]["version"] = "demo.version.version9"


def pair_with_unknown_version(d):
    d["compatible"].append(["demo.version.version2", "demo.version.version7"])


def kind_above_four(d):
    d["versions"][0]["kind"] = 5


def fault_with_data_parent(d):
    type_named(d, "faults", "demo.fault.Derived")["parent"] = "demo.Key"


def linkable_without_key(d):
    type_named(d, "dataTypes", "demo.Widget")["fields"].append(
        {"name": "linked", "type": "demo.Widget", "flags": ["linkable"]})


def keyword_field(d):
    type_named(d, "dataTypes", "demo.Key")["fields"].append({"name": "class", "type": "string"})


def declarations_not_texts(d):
    type_named(d, "dataTypes", "demo.Key")["declarations"] = [1]


def unknown_method_fault(d):
    type_named(d, "managedTypes", "demo.HostSystem")["methods"][0]["faults"] = ["demo.fault.Missing"]


def run_mutated(d, mutate):
    """Runs the generator on the demo description changed by mutate, written into d."""
    desc = demo()
    mutate(desc)
    path = os.path.join(d, "demo.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(desc, f)
    out = os.path.join(d, "out")
    return run(path, out), out


class Extensions(unittest.TestCase):
    def generate(self, mutate):
        with tempfile.TemporaryDirectory() as d:
            result, out = run_mutated(d, mutate)
            self.assertEqual(result.returncode, 0, result.stderr)
            return {n: c.decode() for n, c in read_dir(out).items()}

    def test_keyword_wire_name_with_its_own_member(self):
        def mutate(d):
            type_named(d, "dataTypes", "demo.Key")["fields"].append(
                {"name": "default", "cpp": "isDefault", "type": "boolean"})
        out = self.generate(mutate)
        self.assertIn("   bool isDefault = false;", out["demoTypes.h"])
        self.assertIn('0x0, "default", nullptr', out["demoRecords.cpp"])
        self.assertIn('"default"', out["demoRecords.cpp"])

    def test_declared_members_go_into_the_class(self):
        def mutate(d):
            type_named(d, "dataTypes", "demo.Key")["declarations"] = ["static void Reset(Key *key);"]
        out = self.generate(mutate)
        header = out["demoTypes.h"]
        self.assertIn("   static void Reset(Key *key);", header[header.index("class Key :"):])

    def test_one_loader_without_fault_loader(self):
        out = self.generate(lambda d: d.pop("faultLoader"))
        self.assertIn("static Pektra::Type **Load_demo(int32_t *count)", out["demoRecords.cpp"])
        self.assertNotIn("Faults_Load", out["demoRecords.cpp"])
        self.assertIn("   *count = 15;", out["demoRecords.cpp"])


class RefusedDescriptions(unittest.TestCase):
    # (mutation, texts the message must contain: the file, the type, the member, the reason)
    CASES = [
        (unknown_field_type, ["demo.json", "demo.Widget", "flag", "unknown type 'demo.Nothing'"]),
        (duplicate_type, ["demo.json", "demo.Key", "duplicate name"]),
        (duplicate_field, ["demo.json", "demo.Key", "key", "duplicate name"]),
        (undeclared_version, ["demo.json", "demo.Widget", "small",
                              "undeclared version 'demo.version.version9'"]),
        (pair_with_unknown_version, ["demo.json", "compatible", "unknown version 'demo.version.version7'"]),
        (kind_above_four, ["demo.json", "demo.version.version0", "kind 5 above 4"]),
        (fault_with_data_parent, ["demo.json", "demo.fault.Derived", "non-fault parent 'demo.Key'"]),
        (linkable_without_key, ["demo.json", "demo.Widget", "linked", "no string \"key\""]),
        (keyword_field, ["demo.json", "demo.Key", "class", "not usable as a C++ name"]),
        (declarations_not_texts, ["demo.json", "demo.Key", "declarations: not a list of texts"]),
        (unknown_method_fault, ["demo.json", "demo.HostSystem", "reboot", "unknown type 'demo.fault.Missing'"]),
    ]

    def test_refused(self):
        for mutate, expected in self.CASES:
            with self.subTest(mutate.__name__), tempfile.TemporaryDirectory() as d:
                result, out = run_mutated(d, mutate)
                self.assertEqual(result.returncode, 1)
                for text in expected:
                    self.assertIn(text, result.stderr)
                self.assertFalse(os.path.exists(out), "nothing is written for a refused description")


if __name__ == "__main__":
    if "--update" in sys.argv:
        os.makedirs(GOLDEN, exist_ok=True)
        result = run(DEMO, GOLDEN)
        sys.exit(result.returncode)
    unittest.main()
