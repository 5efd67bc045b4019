#!/usr/bin/env python3
"""scripts/run and scripts/test build and test with every CPU, or with JORV_JOBS jobs at most: each script runs in
a copy of scripts/ with cmake, ctest and the set-up replaced by recorders of their arguments.

  build_jobs_test.py SOURCE_ROOT
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
RECORDER = '#!/bin/sh\necho "$(basename "$0") $*" >> "$CALLS"\n'


class BuildJobs(unittest.TestCase):

    def run_script(self, script, jobs, *args, every=False):
        """The calls of cmake and ctest that `script` made with JORV_JOBS=`jobs` (None: unset), and its exit status;
        those with a job count, or `every` call."""
        tmp = tempfile.mkdtemp(prefix="jorv-jobs-")
        self.addCleanup(shutil.rmtree, tmp)
        os.makedirs(os.path.join(tmp, "scripts"))
        for name in ("run", "test", "phases.sh"):
            shutil.copy(os.path.join(SOURCE_ROOT, "scripts", name), os.path.join(tmp, "scripts", name))
        stubs = os.path.join(tmp, "stubs")
        os.makedirs(stubs)
        for name in ("cmake", "ctest", "ccache"):
            with open(os.path.join(stubs, name), "w") as f:
                f.write(RECORDER)
            os.chmod(os.path.join(stubs, name), 0o755)
        with open(os.path.join(tmp, "scripts", "install-deps"), "w") as f:
            f.write("exit 0\n")
        os.makedirs(os.path.join(tmp, "build-run", "bin"))
        with open(os.path.join(tmp, "build-run", "bin", "jorv-get"), "w") as f:
            f.write(RECORDER)
        os.chmod(os.path.join(tmp, "build-run", "bin", "jorv-get"), 0o755)
        calls = os.path.join(tmp, "calls")
        env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], CALLS=calls, HOME=tmp, JORV_OFFLINE="0",
                   JORV_SKIP_ASAN="1", XDG_DOWNLOAD_DIR=tmp)
        env.pop("JORV_JOBS", None)
        # CI's own run asks scripts/test to drop its objects; this copy has none.
        env.pop("JORV_DROP_OBJECTS", None)
        if jobs is not None:
            env["JORV_JOBS"] = jobs
        done = subprocess.run(["bash", os.path.join(tmp, "scripts", script), *args], env=env, cwd=tmp,
                              capture_output=True, text=True)
        lines = []
        if os.path.exists(calls):
            with open(calls) as f:
                lines = f.read().splitlines()
        return [line for line in lines if every or " -j " in line], done.returncode

    def test_the_jobs_of_each_build_and_test_run(self):
        # nproc's count: the CPUs this process may run on, fewer than the machine's under taskset.
        cpus = str(len(os.sched_getaffinity(0)))
        for script, args in (("test", ()), ("run", ("http://127.0.0.1:1/a.bin",))):
            for jobs, expected in ((None, cpus), ("3", "3"), ("1", "1")):
                with self.subTest(script=script, jobs=jobs):
                    calls, status = self.run_script(script, jobs, *args)
                    self.assertEqual(status, 0)
                    self.assertTrue(calls)
                    builds = [c for c in calls if c.startswith("cmake --build")]
                    self.assertTrue(builds, calls)
                    for c in builds:
                        self.assertIn(f" -j {expected}", c)
                    if jobs is not None:
                        for c in calls:
                            self.assertRegex(c, rf" -j {jobs}( |$)")

    def test_a_cap_that_is_no_number_stops_before_the_build(self):
        for jobs in ("0", "four", "-2", "3x"):
            for script in ("test", "run"):
                with self.subTest(script=script, jobs=jobs):
                    calls, status = self.run_script(script, jobs)
                    self.assertNotEqual(status, 0)
                    self.assertEqual(calls, [])

    def test_the_suite_builds_the_clang_preset_too(self):
        # Built with warnings as errors, as the default build is, so that code only g++ takes fails the suite;
        # its libraries and programs, not its tests.
        calls, status = self.run_script("test", None, every=True)
        self.assertEqual(status, 0)
        self.assertIn("cmake --preset clang -DJORV_WERROR=ON", calls)
        builds = [c for c in calls if c.startswith("cmake --build --preset clang")]
        self.assertEqual(len(builds), 1, calls)
        self.assertIn("--target programs", builds[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
