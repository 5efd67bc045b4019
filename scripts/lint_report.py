#!/usr/bin/env python3
"""Reads the C++ tools' output for scripts/lint; prints the findings, then one summary line; exits 1 on findings.

  lint_report.py naming ROOT TIDY_OUTPUT
      clang-tidy's identifier-naming findings, each once (a header's comes from every file that includes it).
  lint_report.py complexity ROOT TIDY_OUTPUT ALLOW_LIST
      clang-tidy's cognitive-complexity findings, highest first; fails on a function the allow-list does not
      name or one past its listed score.
  lint_report.py bugprone ROOT TIDY_OUTPUT ALLOW_LIST FOLDER...
      clang-tidy's bugprone-* findings in the folders named, each once; fails on more of a check in a file than
      the allow-list's "path check count reason" line for them lets stay.
  lint_report.py long-functions [--fix] ALLOW_LIST CXX_LIMIT CXX_TAGS TS_LIMIT TS_LIST [FILE_LIMIT FILE_LIST]
      the functions past the limits, longest first; fails on one the allow-list does not name, one past its
      ceiling or under it, and a name the list keeps for one no longer past the limit. --fix first rewrites the
      list: each ceiling down to its function's length, the names no longer past the limit dropped.
      CXX_TAGS: universal-ctags lines "END|LINE|SCOPEKIND|SCOPE|NAME|PATH"; TS_LIST: "LINES PATH NAME" lines.
"""
import os
import re
import sys

TIDY_LINE = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*?)(?: \[([\w.,-]+)\])?$")
TEST_MACRO = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST)\(\s*(\w+)\s*,\s*(\w+)\s*\)")


def naming(root, tidy_output):
    findings, errors = set(), set()
    with open(tidy_output, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = TIDY_LINE.match(line.rstrip("\n"))
            if not m:
                continue
            path, row, col, level, text, check = m.groups()
            path = os.path.relpath(path, root)
            if level == "error":
                errors.add((path, int(row), int(col), text))
            elif check == "readability-identifier-naming":
                findings.add((path, int(row), int(col), text))
    for path, row, col, text in sorted(errors) + sorted(findings):
        print(f"{path}:{row}:{col}: {text}")
    if errors:
        print(f"clang-tidy naming: {len(errors)} errors: clang could not read some files")
        return 1
    if findings:
        print(f"clang-tidy naming: {len(findings)} names break the naming rules")
        return 1
    print("clang-tidy naming: clean")
    return 0


COMPLEXITY = re.compile(r"function '(.+?)' has cognitive complexity of (\d+) \(threshold (\d+)\)")


def read_ceilings(allow_file):
    """{(path, name): ceiling} from "path name ceiling" lines; None when a line has another shape."""
    ceilings = {}
    with open(allow_file, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                if len(words) != 3 or not words[2].isdigit():
                    print(f"{allow_file}: a line is not 'path name ceiling': {line.strip()}")
                    return None
                key = (words[0], words[1])
                ceilings[key] = max(ceilings.get(key, 0), int(words[2]))
    return ceilings


def complexity(root, tidy_output, allow_file):
    ceilings = read_ceilings(allow_file)
    if ceilings is None:
        return 1
    found, threshold = {}, "?"
    with open(tidy_output, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = TIDY_LINE.match(line.rstrip("\n"))
            if not m or m.group(6) != "readability-function-cognitive-complexity":
                continue
            c = COMPLEXITY.search(m.group(5))
            if c:
                key = (os.path.relpath(m.group(1), root), c.group(1))
                found[key] = max(found.get(key, 0), int(c.group(2)))
                threshold = c.group(3)
    bad = 0
    for (path, name), score in sorted(found.items(), key=lambda kv: (-kv[1], kv[0])):
        ceiling = ceilings.get((path, name))
        mark = "NEW" if ceiling is None else "GREW" if score > ceiling else f"allowed up to {ceiling}"
        bad += ceiling is None or score > ceiling
        print(f"{score:5}  {path} {name}  ({mark})")
    for path, name in sorted(set(ceilings) - set(found)):
        print(f"note: {allow_file} names {path} {name}, which is no longer past the threshold")
    if bad:
        print(f"Simplify them, or list one that must stay as it is in {allow_file} with its score.")
        print(f"complexity: {bad} functions past cognitive complexity {threshold} without a matching entry")
        return 1
    print(f"complexity: clean ({len(found)} past cognitive complexity {threshold}, none past its score)")
    return 0


def read_bugprone_allow(allow_file):
    """{(path, check): count} from "path check count reason" lines; None when a line has another shape."""
    allowed = {}
    with open(allow_file, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                if len(words) < 4 or not words[2].isdigit():
                    print(f"{allow_file}: a line is not 'path check count reason': {line.strip()}")
                    return None
                allowed[(words[0], words[1])] = int(words[2])
    return allowed


def bugprone(root, tidy_output, allow_file, folders):
    allowed = read_bugprone_allow(allow_file)
    if allowed is None:
        print(f"clang-tidy bugprone: {allow_file} has a line of another shape")
        return 1
    inside = tuple(folder.rstrip("/") + "/" for folder in folders)
    findings = set()
    with open(tidy_output, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = TIDY_LINE.match(line.rstrip("\n"))
            if not m or not (m.group(6) or "").startswith("bugprone-") or m.group(4) != "warning":
                continue
            path = os.path.relpath(m.group(1), root)
            if path.startswith(inside):
                # A finding may carry more than one check's name; the first is the one it is filed under.
                findings.add((path, int(m.group(2)), int(m.group(3)), m.group(6).split(",")[0], m.group(5)))
    counts = {}
    for path, _, _, check, _ in findings:
        counts[(path, check)] = counts.get((path, check), 0) + 1
    over = {key for key, count in counts.items() if count > allowed.get(key, 0)}
    for path, row, col, check, text in sorted(findings):
        if (path, check) in over:
            print(f"{path}:{row}:{col}: {text} [{check}]")
    for key in sorted(over):
        print(f"  {key[0]} {key[1]}: {counts[key]} found, {allowed.get(key, 0)} allowed")
    for key in sorted(allowed):
        if counts.get(key, 0) < allowed[key]:
            print(f"note: {allow_file} lets {allowed[key]} of {key[1]} stay in {key[0]}, {counts.get(key, 0)} are left")
    listed = sum(min(count, allowed.get(key, 0)) for key, count in counts.items())
    if over:
        print(f"Mend them, or list one that must stay in {allow_file} with the reason.")
        print(f"clang-tidy bugprone: {sum(counts[key] for key in over)} findings past {allow_file}")
        return 1
    print(f"clang-tidy bugprone: clean ({listed} listed in {allow_file})")
    return 0


def cxx_functions(tags_file):
    """(lines, path, name) of each C++ function: a method as Class::name, a test case as Suite.Name."""
    found = []
    with open(tags_file, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("|")
            if len(parts) != 6 or not parts[0].isdigit():
                continue
            end, start, scope_kind, scope, name, path = int(parts[0]), int(parts[1]), *parts[2:]
            if scope_kind in ("class", "struct"):
                name = f"{scope.rpartition('::')[2]}::{name}"
            elif name in ("TEST", "TEST_F", "TEST_P", "TYPED_TEST"):
                with open(path, encoding="utf-8") as source:
                    m = TEST_MACRO.search(source.read().splitlines()[start - 1])
                if m:
                    name = f"{m.group(2)}.{m.group(3)}"
            found.append((end - start + 1, path, name))
    return found


def ts_functions(list_file):
    found = []
    with open(list_file, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) == 3 and parts[0].isdigit():
                found.append((int(parts[0]), parts[1], parts[2]))
    return found


def rewrite_ceilings(allow_file, lengths):
    """Lowers each listed ceiling to its function's length and drops the lines of functions no longer past the
    limits, keeping the comments and the other lines as they are."""
    with open(allow_file, encoding="utf-8") as f:
        lines = f.readlines()
    kept = []
    for line in lines:
        words = line.split()
        if words and not words[0].startswith("#") and len(words) == 3:
            length = lengths.get((words[0], words[1]))
            if length is None:
                continue
            line = f"{words[0]} {words[1]} {min(length, int(words[2]))}\n"
        kept.append(line)
    with open(allow_file, "w", encoding="utf-8") as f:
        f.writelines(kept)


def long_functions(allow_file, cxx_limit, cxx_tags, ts_limit, ts_list, file_limit=None, file_list=None, fix=False):
    # A listed function may shrink, never grow past its ceiling; the ceiling follows it down, and its line goes
    # once it is short again, so a ceiling never leaves room to grow into.
    ceilings = read_ceilings(allow_file)
    if ceilings is None:
        print("long functions: the allow-list has a line of another shape")
        return 1
    long = [f for f in cxx_functions(cxx_tags) if f[0] > cxx_limit]
    long += [f for f in ts_functions(ts_list) if f[0] > ts_limit]
    if file_list:
        long += [f for f in ts_functions(file_list) if f[0] > file_limit]
    long.sort(key=lambda f: (-f[0], f[1], f[2]))
    lengths = {(f[1], f[2]): f[0] for f in long}
    if fix:
        rewrite_ceilings(allow_file, lengths)
        ceilings = read_ceilings(allow_file)
    new = [f for f in long if (f[1], f[2]) not in ceilings]
    grown = [f for f in long if f[0] > ceilings.get((f[1], f[2]), f[0])]
    loose = [f for f in long if f[0] < ceilings.get((f[1], f[2]), f[0])]
    stale = sorted(set(ceilings) - set(lengths))
    for lines, path, name in long:
        ceiling = ceilings.get((path, name))
        mark = "NEW" if ceiling is None else "GREW" if lines > ceiling else f"allowed up to {ceiling}"
        print(f"{lines:5} lines  {path} {name}  ({mark})")
    limits = f"C++ {cxx_limit} lines, TypeScript {ts_limit}"
    if file_list:
        limits += f", front-end files {file_limit}"
    if new or grown or loose or stale:
        if new:
            print("Shorten them, or if one must stay whole, add its line to scripts/long-functions.allow:")
            for lines, path, name in new:
                print(f"  {path} {name} {lines}")
        for lines, path, name in grown:
            print(f"  {path} {name} grew to {lines} lines, past its ceiling of {ceilings[(path, name)]}")
        for lines, path, name in loose:
            print(f"  {path} {name} is {lines} lines, under its ceiling of {ceilings[(path, name)]}")
        for path, name in stale:
            print(f"  {path} {name} is listed but no longer past the limit")
        if loose or stale:
            print("bash scripts/lint --fix long-functions lowers the ceilings to the lengths and drops the names")
        parts = [f"{len(new)} new past the limit"] if new else []
        parts += [f"{len(grown)} past their ceilings"] if grown else []
        parts += [f"{len(loose)} ceilings above their lengths"] if loose else []
        parts += [f"{len(stale)} listed no longer long"] if stale else []
        print(f"long functions: {', '.join(parts)} ({limits})")
        return 1
    print(f"long functions: clean ({len(long)} past {limits}, each at its ceiling)")
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "naming":
        return naming(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "complexity":
        return complexity(argv[2], argv[3], argv[4])
    if len(argv) >= 6 and argv[1] == "bugprone":
        return bugprone(argv[2], argv[3], argv[4], argv[5:])
    fix = len(argv) > 2 and argv[1] == "long-functions" and argv[2] == "--fix"
    if fix:
        argv = argv[:2] + argv[3:]
    if len(argv) == 7 and argv[1] == "long-functions":
        return long_functions(argv[2], int(argv[3]), argv[4], int(argv[5]), argv[6], fix=fix)
    if len(argv) == 9 and argv[1] == "long-functions":
        return long_functions(argv[2], int(argv[3]), argv[4], int(argv[5]), argv[6], int(argv[7]), argv[8], fix)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
