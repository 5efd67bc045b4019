#!/usr/bin/env python3
"""The lint's clang-tidy pass: its result cache reuses a unit's findings only while every input of them is the same,
also in another clone of the tree, and the bugprone report holds each file to its allow-list ceiling; the
long-function report holds each listed function to its length exactly.

  lint_tidy_test.py SOURCE_ROOT
Runs the real clang-tidy-22 over a small tree in a temporary folder; the cache tests skip without it.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
TIDY = os.path.join(SOURCE_ROOT, "scripts", "lint_tidy.py")
REPORT = os.path.join(SOURCE_ROOT, "scripts", "lint_report.py")
CACHE_LINE = re.compile(r"^clang-tidy cache: (\d+) hits, (\d+) misses of (\d+) units")

CONFIG = """Checks: '-*,readability-identifier-naming'
CheckOptions:
  readability-identifier-naming.FunctionCase: lower_case
"""


class Tree:
    """A tree of two units, a.cpp (including a.hpp) and b.cpp (forced to include forced.hpp, which includes
    inner.hpp, as a precompiled header is), with its compile database."""

    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "src"))
        os.makedirs(os.path.join(root, "build"))
        self.write(".clang-tidy", CONFIG)
        self.write("src/a.hpp", "inline int Header_Name() { return 1; }\n")
        self.write("src/a.cpp", '#include "a.hpp"\nint Unit_A() { return Header_Name(); }\n')
        self.write("src/b.cpp", "int unit_b() { return 2; }\n")
        self.write("src/forced.hpp", '#include "inner.hpp"\n')
        self.write("src/inner.hpp", "inline int inner() { return 1; }\n")
        self.commands(defines="")

    def write(self, path, text):
        with open(os.path.join(self.root, path), "w", encoding="utf-8") as f:
            f.write(text)

    def commands(self, defines, output="o"):
        entries = []
        for unit in ("a", "b"):
            source = os.path.join(self.root, "src", f"{unit}.cpp")
            # The tree's root also bare, as the project's own build passes it.
            forced = f"-include {self.root}/src/forced.hpp" if unit == "b" else ""
            command = (f"/usr/bin/c++ {defines} -I{self.root} -I{self.root}/src -std=c++20 {forced} "
                       f"-o {output}/{unit}.o -c {source}")
            entries.append({"directory": os.path.join(self.root, "build"), "command": command, "file": source})
        self.write("build/compile_commands.json", json.dumps(entries))

    def lint(self, cache):
        done = subprocess.run(
            [sys.executable, TIDY, "--root", self.root, "--build", os.path.join(self.root, "build"), "-j", "2",
             f"--header-filter=^{self.root}/", f"^{self.root}/src/"],
            capture_output=True, text=True, env=dict(os.environ, JORV_TIDY_CACHE_DIR=cache), check=True,
        )
        m = CACHE_LINE.match(done.stderr.strip().splitlines()[-1])
        findings = sorted(set(re.findall(r"^(/\S+?):\d+:\d+: warning: .*?(function '\w+')", done.stdout, re.M)))
        return int(m.group(1)), int(m.group(2)), findings


@unittest.skipUnless(shutil.which("clang-tidy-22"), "clang-tidy-22 is not installed")
class CacheTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="jorv-tidy-test-")
        self.cache = os.path.join(self.folder, "cache")
        self.tree = Tree(os.path.join(self.folder, "one"))

    def tearDown(self):
        shutil.rmtree(self.folder)

    def expected(self, root):
        return [(f"{root}/src/a.cpp", "function 'Unit_A'"), (f"{root}/src/a.hpp", "function 'Header_Name'")]

    def test_second_run_reuses_every_unit_with_the_same_findings(self):
        self.assertEqual(self.tree.lint(self.cache), (0, 2, self.expected(self.tree.root)))
        self.assertEqual(self.tree.lint(self.cache), (2, 0, self.expected(self.tree.root)))

    def test_a_changed_input_runs_its_units_again(self):
        # (what changes, how many units run again)
        changes = [
            ("a header one unit includes",
             lambda t: t.write("src/a.hpp", "inline int header_name() { return 0; }\n"), 1),
            ("one unit's source", lambda t: t.write("src/b.cpp", "int unit_b() { return 3; }\n"), 1),
            ("a header only a forced include brings",
             lambda t: t.write("src/inner.hpp", "inline int inner() { return 0; }\n"), 1),
            ("a define of every unit", lambda t: t.commands(defines="-DX=1"), 2),
            ("the checks' configuration", lambda t: t.write(".clang-tidy", CONFIG + "  Dummy: 1\n"), 2),
            ("only the object files' folder", lambda t: t.commands(defines="", output="elsewhere"), 0),
        ]
        for what, change, again in changes:
            with self.subTest(what):
                shutil.rmtree(self.folder)
                self.setUp()
                self.tree.lint(self.cache)
                change(self.tree)
                hits, misses, _ = self.tree.lint(self.cache)
                self.assertEqual((hits, misses), (2 - again, again))

    def test_a_fixed_header_drops_its_finding(self):
        self.tree.lint(self.cache)
        self.tree.write("src/a.hpp", "inline int header_name() { return 1; }\n")
        self.tree.write("src/a.cpp", '#include "a.hpp"\nint Unit_A() { return header_name(); }\n')
        _, _, findings = self.tree.lint(self.cache)
        self.assertEqual(findings, self.expected(self.tree.root)[:1])

    def test_another_clone_reuses_the_results_under_its_own_paths(self):
        self.tree.lint(self.cache)
        other = os.path.join(self.folder, "two")
        shutil.copytree(self.tree.root, other)
        clone = Tree.__new__(Tree)
        clone.root = other
        clone.commands(defines="")
        self.assertEqual(clone.lint(self.cache), (2, 0, self.expected(other)))

    def test_a_unit_clang_cannot_read_is_not_kept(self):
        self.tree.write("src/b.cpp", '#include "missing.hpp"\n')
        self.assertEqual(self.tree.lint(self.cache)[:2], (0, 2))
        self.assertEqual(self.tree.lint(self.cache)[:2], (1, 1))

    def test_a_batch_of_the_build_is_linted_whole_with_the_findings_of_its_sources_alone(self):
        # The build compiles a.cpp and c.cpp as one unit that includes both.
        self.tree.write("src/c.cpp", "int Unit_C() { return 3; }\n")
        self.tree.write("build/batch_0.cpp",
                        '// jorv batch: sources of lib.\n#include "src/a.cpp"\n#include "src/c.cpp"\n')
        database = os.path.join(self.tree.root, "build/compile_commands.json")
        with open(database, encoding="utf-8") as f:
            a = json.load(f)[0]

        def unit(name):
            path = os.path.join(self.tree.root, name)
            return dict(a, file=path, command=a["command"].replace(a["file"], path).replace("a.o", f"{name}.o"))

        expected = self.expected(self.tree.root) + [(f"{self.tree.root}/src/c.cpp", "function 'Unit_C'")]
        self.tree.write("build/compile_commands.json", json.dumps([unit("src/a.cpp"), unit("src/c.cpp")]))
        self.assertEqual(self.tree.lint(self.cache), (0, 2, expected))
        self.tree.write("build/compile_commands.json", json.dumps([unit("build/batch_0.cpp")]))
        self.assertEqual(self.tree.lint(self.cache), (0, 1, expected))
        self.assertEqual(self.tree.lint(self.cache), (1, 0, expected))
        # A source the batch includes is an input of its result.
        self.tree.write("src/c.cpp", "int unit_c() { return 3; }\n")
        self.assertEqual(self.tree.lint(self.cache), (0, 1, self.expected(self.tree.root)))

    def test_off_keeps_nothing(self):
        self.assertEqual(self.tree.lint("off")[:2], (0, 2))
        self.assertEqual(self.tree.lint("off")[:2], (0, 2))
        self.assertFalse(os.path.exists(self.cache))


@unittest.skipUnless(shutil.which("clang-tidy-22"), "clang-tidy-22 is not installed")
class PrecompiledHeaderTest(unittest.TestCase):
    """A unit the build compiles on CMake's precompiled header gets clang's own of it: the same findings, also in
    the headers it brings, and a change in one of those runs the unit again."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="jorv-tidy-pch-test-")
        self.cache = os.path.join(self.folder, "cache")
        self.tree = Tree(os.path.join(self.folder, "one"))
        self.tree.write("build/cmake_pch.hxx", '#include "src/held.hpp"\n')
        self.tree.write("src/held.hpp", "#include <string>\ninline std::string Held_Name() { return {}; }\n")
        self.tree.write("src/c.cpp", "int Unit_C() { return static_cast<int>(Held_Name().size()); }\n")
        with open(os.path.join(self.tree.root, "build/compile_commands.json"), encoding="utf-8") as f:
            entries = json.load(f)
        source = os.path.join(self.tree.root, "src", "c.cpp")
        entries.append({
            "directory": os.path.join(self.tree.root, "build"),
            "command": f"/usr/bin/c++ -I{self.tree.root} -std=c++20 -Winvalid-pch -fpch-preprocess "
                       f"-include {self.tree.root}/build/cmake_pch.hxx -o c.o -c {source}",
            "file": source,
        })
        self.tree.write("build/compile_commands.json", json.dumps(entries))

    def tearDown(self):
        shutil.rmtree(self.folder)

    def lint(self, *extra):
        done = subprocess.run(
            [sys.executable, TIDY, "--root", self.tree.root, "--build", os.path.join(self.tree.root, "build"),
             "-j", "2", f"--header-filter=^{self.tree.root}/", *extra, f"^{self.tree.root}/src/c"],
            capture_output=True, text=True, env=dict(os.environ, JORV_TIDY_CACHE_DIR=self.cache), check=True,
        )
        last = done.stderr.strip().splitlines()[-1]
        m = CACHE_LINE.match(last)
        findings = sorted(set(re.findall(r"^(/\S+?):\d+:\d+: warning: .*?(function '\w+')", done.stdout, re.M)))
        return int(m.group(1)), int(m.group(2)), findings, "1 precompiled headers" in last

    def test_same_findings_with_and_without_it_and_its_headers_are_inputs(self):
        root = self.tree.root
        both = [(f"{root}/src/c.cpp", "function 'Unit_C'"), (f"{root}/src/held.hpp", "function 'Held_Name'")]
        self.assertEqual(self.lint(), (0, 1, both, True))
        self.assertEqual(self.lint(), (1, 0, both, False))
        self.tree.write("src/held.hpp", "#include <string>\ninline std::string held_name() { return {}; }\n")
        self.tree.write("src/c.cpp", "int Unit_C() { return static_cast<int>(held_name().size()); }\n")
        self.assertEqual(self.lint(), (0, 1, both[:1], True))
        shutil.rmtree(self.cache)
        self.assertEqual(self.lint("--no-pch"), (0, 1, both[:1], False))


class BugproneReportTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="jorv-bugprone-test-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def report(self, findings, allow):
        root = self.folder
        output = os.path.join(root, "tidy")
        with open(output, "w", encoding="utf-8") as f:
            for path, row, check in findings:
                f.write(f"{root}/{path}:{row}:3: warning: something odd [{check}]\n   12 | code\n")
        allow_file = os.path.join(root, "allow")
        with open(allow_file, "w", encoding="utf-8") as f:
            f.write("# comment\n" + allow)
        done = subprocess.run(
            [sys.executable, REPORT, "bugprone", root, output, allow_file, "core", "app"],
            capture_output=True, text=True,
        )
        return done.returncode, done.stdout.strip().splitlines()[-1]

    def test_each_file_is_held_to_its_ceiling(self):
        two_in_core = [("core/x.cpp", 10, "bugprone-use-after-move"), ("core/x.cpp", 20, "bugprone-use-after-move")]
        # (case, findings, allow-list, exit code, last line's start)
        cases = [
            ("none", [], "", 0, "clang-tidy bugprone: clean (0 listed"),
            ("listed", two_in_core, "core/x.cpp bugprone-use-after-move 2 moved-from value is reset first\n", 0,
             "clang-tidy bugprone: clean (2 listed"),
            ("one past the ceiling", two_in_core, "core/x.cpp bugprone-use-after-move 1 one left\n", 1,
             "clang-tidy bugprone: 2 findings"),
            ("listed for another check", two_in_core, "core/x.cpp bugprone-sizeof-expression 2 other\n", 1,
             "clang-tidy bugprone: 2 findings"),
            ("outside the folders", [("tests/y.cpp", 3, "bugprone-use-after-move")], "", 0,
             "clang-tidy bugprone: clean (0 listed"),
            ("the same finding from two units", two_in_core[:1] * 2, "core/x.cpp bugprone-use-after-move 1 r\n", 0,
             "clang-tidy bugprone: clean (1 listed"),
            ("a line without its reason", [], "core/x.cpp bugprone-use-after-move 1\n", 1,
             "clang-tidy bugprone: "),
        ]
        for case, findings, allow, code, line in cases:
            with self.subTest(case):
                got_code, got_line = self.report(findings, allow)
                self.assertEqual(got_code, code, got_line)
                self.assertTrue(got_line.startswith(line), got_line)


class LongFunctionsReportTest(unittest.TestCase):
    """The C++ side alone (limit 10 lines); a function is "path name length"."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="jorv-long-test-")
        self.allow_file = os.path.join(self.folder, "allow")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def report(self, functions, allow, *flags):
        tags = os.path.join(self.folder, "tags")
        with open(tags, "w", encoding="utf-8") as f:
            for path, name, length in functions:
                f.write(f"{100 + length - 1}|100|||{name}|{path}\n")
        empty = os.path.join(self.folder, "ts")
        open(empty, "w").close()
        with open(self.allow_file, "w", encoding="utf-8") as f:
            f.write("# why they stay\n" + allow)
        done = subprocess.run(
            [sys.executable, REPORT, "long-functions", *flags, self.allow_file, "10", tags, "200", empty],
            capture_output=True, text=True,
        )
        return done.returncode, done.stdout.strip().splitlines()[-1]

    def allowed(self):
        with open(self.allow_file, encoding="utf-8") as f:
            return f.read()

    def test_each_listed_function_is_held_to_its_length(self):
        long = [("a.cpp", "run", 30)]
        # (case, functions, allow-list, exit code, last line's start)
        cases = [
            ("none", [("a.cpp", "short", 10)], "", 0, "long functions: clean (0 past"),
            ("at its ceiling", long, "a.cpp run 30\n", 0, "long functions: clean (1 past"),
            ("new", long, "", 1, "long functions: 1 new past the limit"),
            ("grown", long, "a.cpp run 29\n", 1, "long functions: 1 past their ceilings"),
            ("a ceiling raised above it", long, "a.cpp run 31\n", 1, "long functions: 1 ceilings above their"),
            ("short again", [("a.cpp", "run", 10)], "a.cpp run 30\n", 1, "long functions: 1 listed no longer long"),
            ("a line without its ceiling", long, "a.cpp run\n", 1, "long functions: the allow-list has a line"),
        ]
        for case, functions, allow, code, line in cases:
            with self.subTest(case):
                got_code, got_line = self.report(functions, allow)
                self.assertEqual(got_code, code, got_line)
                self.assertTrue(got_line.startswith(line), got_line)

    def test_fix_lowers_the_ceilings_and_drops_the_short_but_keeps_the_rest(self):
        functions = [("a.cpp", "run", 30), ("b.cpp", "grew", 20), ("c.cpp", "kept", 12)]
        allow = "a.cpp run 40\n\n# another reason\nb.cpp grew 15\nc.cpp kept 12\nd.cpp gone 50\n"
        code, line = self.report(functions, allow, "--fix")
        self.assertEqual(code, 1, line)
        self.assertTrue(line.startswith("long functions: 1 past their ceilings"), line)
        kept = "# why they stay\na.cpp run 30\n\n# another reason\nb.cpp grew 15\nc.cpp kept 12\n"
        self.assertEqual(self.allowed(), kept)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
