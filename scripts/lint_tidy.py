#!/usr/bin/env python3
"""Runs clang-tidy over the units of a compile_commands.json, each unit's result kept in a cache.

  lint_tidy.py [options] UNIT_REGEX > TIDY_OUTPUT

clang-tidy's findings for each unit matching UNIT_REGEX (an absolute path regex) go to stdout, as the tool writes
them; the cache's hits and misses go to stderr on a line of their own. A unit's result is reused when every input
of it is the same: the tool's version, its options and the .clang-tidy files over the unit, the unit's compile
command (less its output files), the source and every header clang opened for it, also those a forced -include
(the build's precompiled header) brings. Paths under the tree are stored relative to it, so another clone of the
same commit finds the same results.

A unit of the build that only includes several sources (a library's batch, cmake/Jorv.cmake) is linted whole,
its findings those of its sources, where UNIT_REGEX takes each of them; else each source it takes, alone.

A unit that the build compiles on a precompiled header (a forced -include of CMake's cmake_pch.hxx) is given
clang's own precompiled header of that same header instead, made once per run for each header and set of flags
(and left out where clang cannot make it): the header's parse is most of such a unit's time.

The cache lives in $JORV_TIDY_CACHE_DIR, else ${XDG_CACHE_HOME:-~/.cache}/jorv-tidy; JORV_TIDY_CACHE_DIR=off
keeps nothing. It is trimmed to $JORV_TIDY_CACHE_MAX_MB (256) by dropping the results used longest ago.
"""
import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor

FORMAT = "jorv-tidy 1"
ROOT_MARK = "@ROOT@"
# Results kept per unit for different header contents (a branch switched back and forth).
ENTRIES_PER_UNIT = 4
# Arguments that name the build's outputs, not an input of the result.
OUTPUT_ARGS = {"-o", "-MF", "-MT", "-MQ"}
OUTPUT_FLAGS = {"-MD", "-MMD"}


def digest(data):
    return hashlib.blake2b(data, digest_size=20).hexdigest()


class Tree:
    """Paths relative to the tree's root where they lie under it, so that keys do not depend on the clone."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.prefix = self.root + os.sep
        self.bare = re.compile(re.escape(self.root) + r"(?![^/\s\"'])")

    def relative(self, path, base=None):
        path = os.path.normpath(os.path.join(base, path) if base else path)
        if path == self.root:
            return ROOT_MARK
        return ROOT_MARK + os.sep + path[len(self.prefix):] if path.startswith(self.prefix) else path

    def absolute(self, path):
        return self.root + path[len(ROOT_MARK):] if path.startswith(ROOT_MARK) else path

    def in_text(self, text):
        # The root alone counts too (the build's -I of the tree), but not a longer name that begins with it.
        return self.bare.sub(ROOT_MARK, text)

    def from_text(self, text):
        return text.replace(ROOT_MARK, self.root)


class Contents:
    """Each file's content digest, read once per run; None for a file that is gone."""

    def __init__(self):
        self.known = {}
        self.lock = threading.Lock()

    def __call__(self, path):
        with self.lock:
            if path in self.known:
                return self.known[path]
        try:
            with open(path, "rb") as f:
                value = digest(f.read())
        except OSError:
            value = None
        with self.lock:
            self.known[path] = value
        return value


class Cache:
    def __init__(self, folder, limit_bytes):
        self.folder = os.path.join(folder, "v1") if folder else None
        self.limit_bytes = limit_bytes

    def _path(self, key):
        return os.path.join(self.folder, key[:2], key + ".zz")

    def entries(self, key):
        if not self.folder:
            return []
        try:
            with open(self._path(key), "rb") as f:
                record = json.loads(zlib.decompress(f.read()))
        except (OSError, ValueError, zlib.error):
            return []
        return record.get("entries", []) if record.get("format") == FORMAT else []

    def touch(self, key):
        try:
            os.utime(self._path(key))
        except OSError:
            pass

    def store(self, key, entry, older):
        if not self.folder:
            return
        path = self._path(key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        record = {"format": FORMAT, "entries": [entry] + older[: ENTRIES_PER_UNIT - 1]}
        # Written aside and renamed, so that a run beside this one never reads half a file.
        fd, part = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".part-")
        with os.fdopen(fd, "wb") as f:
            f.write(zlib.compress(json.dumps(record).encode(), 6))
        os.replace(part, path)

    def trim(self):
        if not self.folder or not os.path.isdir(self.folder):
            return
        files = []
        for folder, _, names in os.walk(self.folder):
            for name in names:
                path = os.path.join(folder, name)
                try:
                    st = os.stat(path)
                except OSError:
                    continue
                files.append((st.st_mtime, st.st_size, path))
        total = sum(size for _, size, _ in files)
        if total <= self.limit_bytes:
            return
        for _, size, path in sorted(files):
            if total <= self.limit_bytes * 3 // 4:
                break
            try:
                os.remove(path)
                total -= size
            except OSError:
                pass


def unit_command(entry, tree):
    """The unit's compile command as a key: no output files, and the tree's paths relative to it."""
    args = command_args(entry)
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in OUTPUT_ARGS:
            skip = True
        elif arg not in OUTPUT_FLAGS and not any(arg.startswith(a) and len(arg) > len(a) for a in OUTPUT_ARGS):
            kept.append(tree.in_text(arg))
    return [tree.relative(entry["directory"])] + kept


def config_files(path, tree):
    """The .clang-tidy files clang-tidy may read for a unit: those of its folder and of every folder above it."""
    found = []
    folder = os.path.dirname(path)
    while True:
        candidate = os.path.join(folder, ".clang-tidy")
        if os.path.isfile(candidate):
            found.append(candidate)
        if folder in (tree.root, os.path.dirname(folder)):
            return found
        folder = os.path.dirname(folder)


def run_tool(command, cwd=None):
    """(exit code, stdout, stderr, CPU seconds) of one run; the CPU time is the tool's own, from wait4."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(command, stdout=out, stderr=err, cwd=cwd)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = [f.read().decode(errors="replace") for f in (out, err)]
    return child.returncode, text[0], text[1], usage.ru_utime + usage.ru_stime


def command_args(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


BATCH_MARK = "// jorv batch:"
BATCH_INCLUDE = re.compile(r'^#include "([^"]+)"$', re.M)


def batch_sources(entry, tree):
    """The sources a unit of the build only includes (a library's batch, cmake/Jorv.cmake), else None."""
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    if not text.startswith(BATCH_MARK):
        return None
    return [os.path.join(tree.root, relative) for relative in BATCH_INCLUDE.findall(text)]


def units_of(entries, tree, chosen, checks_for):
    """The units to lint: a batch whose sources are all chosen and share their checks is linted whole, which
    parses what they share once (a quarter of their cost one by one); else each chosen source of it alone,
    on the batch's command. (unit, the path its checks and name go by) pairs."""
    out = []
    for entry in entries:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        sources = batch_sources(entry, tree)
        if sources is None:
            if chosen(path):
                out.append((entry, path))
            continue
        picked = [source for source in sources if chosen(source)]
        if picked == sources and len({checks_for(source) for source in sources}) == 1:
            out.append((entry, sources[0]))
            continue
        args = command_args(entry)
        for source in picked:
            alone = {"directory": entry["directory"], "file": source,
                     "arguments": [source if a in (entry["file"], path) else a for a in args]}
            out.append((alone, source))
    return out


# What a unit's compile command says of its precompiled header in g++'s terms, and of its outputs.
PCH_HEADER = re.compile(r".*/cmake_pch\.hxx$")
GCC_PCH_FLAGS = {"-Winvalid-pch", "-fpch-preprocess"}


class Pchs:
    """Clang's precompiled header of each cmake_pch.hxx and set of flags, made once per run on first need."""

    def __init__(self, clang, extra_args, tree):
        self.clang = clang
        self.extra_args = extra_args
        self.tree = tree
        self.folder = tempfile.mkdtemp(prefix="jorv-tidy-pch-") if clang else None
        self.made = {}
        self.lock = threading.Lock()
        self.cpu_seconds = 0.0

    def close(self):
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    @staticmethod
    def split(entry, path):
        """(the flags, the forced cmake_pch.hxx) of a unit's command, without compiler, outputs and source."""
        args = command_args(entry)[1:]
        flags, header, i = [], None, 0
        while i < len(args):
            arg = args[i]
            if arg in OUTPUT_ARGS:
                i += 2
                continue
            if arg == "-include" and i + 1 < len(args) and PCH_HEADER.match(args[i + 1]):
                header = os.path.normpath(os.path.join(entry["directory"], args[i + 1]))
                i += 2
                continue
            source = os.path.normpath(os.path.join(entry["directory"], arg)) == path
            if arg != "-c" and arg not in OUTPUT_FLAGS and arg not in GCC_PCH_FLAGS and not source:
                flags.append(arg)
            i += 1
        return flags, header

    def for_unit(self, entry, path):
        """(the unit's flags with clang's header in place of the forced include, the header's own headers), or
        None where the unit has none or clang could not make it."""
        if not self.folder:
            return None
        flags, header = self.split(entry, path)
        if not header:
            return None
        key = digest("\0".join([header] + flags).encode())
        with self.lock:
            made = self.made.get(key)
            if made is None:
                made = self.made[key] = {"done": threading.Event()}
                build = True
            else:
                build = False
        if build:
            made["result"] = self.make(entry, flags, header, key)
            made["done"].set()
        made["done"].wait()
        result = made["result"]
        if result is None:
            return None
        pch, headers = result
        return flags + ["-include-pch", pch], headers

    def make(self, entry, flags, header, key):
        pch = os.path.join(self.folder, key + ".pch")
        listing = os.path.join(self.folder, key + ".headers")
        # The templates the headers' own inline code needs are instantiated once here, not in every unit.
        command = [self.clang, "-x", "c++-header"] + flags + self.extra_args + ["-fpch-instantiate-templates"]
        command += ["-Xclang", "-header-include-file", "-Xclang", listing, header, "-o", pch]
        with tempfile.TemporaryFile() as err:
            child = subprocess.Popen(command, cwd=entry["directory"], stdout=subprocess.DEVNULL, stderr=err)
            _, status, usage = os.wait4(child.pid, 0)
        with self.lock:
            self.cpu_seconds += usage.ru_utime + usage.ru_stime
        if os.waitstatus_to_exitcode(status) != 0:
            return None
        with open(listing, encoding="utf-8", errors="replace") as f:
            opened = [name for name in f.read().splitlines() if name]
        headers = {self.tree.relative(name, entry["directory"]) for name in opened}
        headers.add(self.tree.relative(header))
        return pch, headers


def clang_beside(clang_tidy):
    """The clang++ of clang-tidy's own release, which alone reads the precompiled headers it makes."""
    found = shutil.which(clang_tidy)
    if not found:
        return None
    candidate = os.path.join(os.path.dirname(os.path.realpath(found)), "clang++")
    return candidate if os.access(candidate, os.X_OK) else None


class Runner:
    def __init__(self, args, tree, cache, database):
        self.args = args
        self.tree = tree
        self.cache = cache
        self.contents = Contents()
        self.tool = [args.clang_tidy, "-p", database, "-quiet", f"-header-filter={args.header_filter}"]
        self.tool += [f"-extra-arg={a}" for a in args.extra_arg]
        version = subprocess.run([args.clang_tidy, "--version"], capture_output=True, text=True, check=True).stdout
        self.common = [FORMAT, version, tree.in_text(args.header_filter)] + [tree.in_text(a) for a in args.extra_arg]
        self.pchs = Pchs(clang_beside(args.clang_tidy) if args.pch else None, args.extra_arg, tree)
        self.hits = self.misses = self.failed = 0
        self.times = []
        self.lock = threading.Lock()

    def checks_for(self, path):
        for folder, checks in self.args.checks_under:
            if path.startswith(os.path.normpath(os.path.join(self.tree.root, folder)) + os.sep):
                return checks
        return None

    def base_key(self, entry, path, checks):
        parts = self.common + [checks or ""] + unit_command(entry, self.tree) + [self.tree.relative(path)]
        parts += [f"{self.tree.relative(c)} {self.contents(c)}" for c in config_files(path, self.tree)]
        parts.append(str(self.contents(path)))
        return digest("\0".join(parts).encode())

    def fresh(self, entry):
        """True when every header the entry was made with still has the content it had."""
        for name, value in entry["headers"]:
            if self.contents(self.tree.absolute(name)) != value:
                return False
        return True

    def run(self, unit):
        entry, named = unit
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        checks = self.checks_for(named)
        if path != named:
            # A batch includes its sources, which is the one thing that check would say of it.
            checks = (checks + "," if checks else "") + "-bugprone-suspicious-include"
        key = self.base_key(entry, path, checks)
        older = self.cache.entries(key)
        for kept in older:
            if self.fresh(kept):
                self.cache.touch(key)
                with self.lock:
                    self.hits += 1
                return self.tree.from_text(kept["output"])
        command = list(self.tool)
        if checks:
            command.append(f"-checks={checks}")
        # Every header clang opens is an input of the result. -H leaves out those a forced -include brings,
        # so the list is the one clang writes to a file, which has them all.
        pch = self.pchs.for_unit(entry, path)
        returncode, stdout, stderr, seconds, opened = self.tidy(command, entry, path, pch)
        if pch and returncode != 0 and re.search(r"precompiled header|PCH file", stderr):
            returncode, stdout, stderr, more, opened = self.tidy(command, entry, path, None)
            seconds += more
            pch = None
        headers = {self.tree.relative(name, entry["directory"]) for name in opened if name}
        if pch:
            headers |= pch[1]
        said = [line + "\n" for line in stderr.splitlines()
                if line.strip() and not re.search(r"\d+ warnings? generated\.$", line)]
        with self.lock:
            self.misses += 1
            self.times.append((seconds, self.tree.relative(path)[len(ROOT_MARK) + 1:]))
        if returncode == 0:
            entry_out = {
                "headers": sorted([h, self.contents(self.tree.absolute(h))] for h in headers),
                "output": self.tree.in_text(stdout),
            }
            self.cache.store(key, entry_out, [e for e in older if e["headers"] != entry_out["headers"]])
        else:
            with self.lock:
                self.failed += 1
            # What clang said besides its findings (a header it cannot find) goes with them.
            return stdout + "".join(said)
        return stdout

    @staticmethod
    def tidy(command, entry, path, pch):
        """One clang-tidy run: the unit's own command from the database, or its flags on clang's header."""
        fd, listing = tempfile.mkstemp(prefix="jorv-tidy-headers-")
        os.close(fd)
        try:
            listed = ["-Xclang", "-header-include-file", "-Xclang", listing]
            if pch:
                run = command[:1] + command[3:]  # without "-p BUILD": the flags follow "--"
                result = run_tool(run + [path, "--"] + pch[0] + listed, cwd=entry["directory"])
            else:
                result = run_tool(command + [f"-extra-arg={a}" for a in listed] + [path])
            with open(listing, encoding="utf-8", errors="replace") as f:
                opened = f.read().splitlines()
        finally:
            os.remove(listing)
        return result + (opened,)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--root", required=True, help="the source tree")
    p.add_argument("--build", required=True, help="the folder with compile_commands.json")
    p.add_argument("--clang-tidy", default="clang-tidy-22")
    p.add_argument("--header-filter", default="")
    p.add_argument("--extra-arg", action="append", default=[])
    p.add_argument(
        "--checks-under",
        action="append",
        default=[],
        metavar="FOLDER=CHECKS",
        help="clang-tidy's -checks for the units under FOLDER (relative to the root, . for all); the first match wins",
    )
    p.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    p.add_argument("--no-pch", dest="pch", action="store_false", help="tidies each unit on its own headers' text")
    p.add_argument("--times", metavar="FILE", help="writes each unit run's CPU seconds to FILE, slowest first")
    p.add_argument("units", help="regex of the units' absolute paths")
    args = p.parse_args(argv)
    args.checks_under = [tuple(c.split("=", 1)) for c in args.checks_under]
    return args


def cache_folder():
    chosen = os.environ.get("JORV_TIDY_CACHE_DIR", "")
    if chosen == "off":
        return None
    if chosen:
        return chosen
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "jorv-tidy")


def main(argv):
    args = parse_args(argv)
    tree = Tree(args.root)
    with open(os.path.join(args.build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    unit = re.compile(args.units)
    folder = cache_folder()
    cache = Cache(folder, int(os.environ.get("JORV_TIDY_CACHE_MAX_MB", "256")) * 1024 * 1024)
    # clang-tidy reads each unit's command from a database: one that also names the sources linted alone.
    database = tempfile.mkdtemp(prefix="jorv-tidy-db-")
    runner = Runner(args, tree, cache, database)
    chosen = units_of(entries, tree, unit.search, runner.checks_for)
    with open(os.path.join(database, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump([entry for entry, _ in chosen], f)
    # The heaviest units first would need last run's times; the compile database's order is good enough.
    try:
        with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for output in pool.map(runner.run, chosen):
                sys.stdout.write(output)
    finally:
        runner.pchs.close()
        shutil.rmtree(database, ignore_errors=True)
    cache.trim()
    if args.times:
        with open(args.times, "w", encoding="utf-8") as f:
            f.writelines(f"{seconds:8.2f} {path}\n" for seconds, path in sorted(runner.times, reverse=True))
    where = folder or "off"
    line = f"clang-tidy cache: {runner.hits} hits, {runner.misses} misses of {len(chosen)} units ({where})"
    if runner.pchs.made:
        line += f"; {len(runner.pchs.made)} precompiled headers in {runner.pchs.cpu_seconds:.0f} CPU s"
    if runner.failed:
        line += f", {runner.failed} not kept (clang-tidy failed)"
    print(line, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
