#!/usr/bin/env python3
"""Fails when a C++ file includes across the layers the wrong way.

The layers depend one way: app -> media, grabber -> core -> common. A layer may include its own folder
and the layers below it; media and grabber do not include each other, and no layer includes the
programs (tools/, host/, safari/). No source includes from tools/ (other than tools/ itself), the tests
or the benchmarks, and common and core include no GTK or WebKit. The headers that declare only data or
plain functions do not reach asio, not even through other headers: it enters through core/rt.hpp and
the headers of code that awaits.

Inside core the sub-folders depend one way too: relay, zip, play -> manager -> adds, engine, stats -> net ->
store -> core's own files (model, settings, util, rt...). A folder includes its own files and those of lower
ranks only; adds and engine share a rank and do not include each other. A header private to its module
(PRIVATE_HEADERS) is included only from its own folder; the tests may include it.

The front end's imports follow their own storeys (frontend_imports.py): the windows never import the root or
the route table, the shared folders never import a window, and no modules import each other in a circle.

Usage: include_direction_test.py SOURCE_DIR. The checker first proves itself on a small tree with known
faults (and, for the front end, on a copy of the real one with an import planted), then checks SOURCE_DIR.
"""
import pathlib
import re
import sys
import tempfile

import frontend_imports

RANK = {"common": 0, "core": 1, "media": 2, "grabber": 2, "app": 3}
PROGRAMS = ("tools", "host", "safari")
NOT_SOURCES = ("tests", "bench")
DESKTOP_LIBRARIES = ("gtk/", "gdk/", "webkit2/", "libsoup/", "JavaScriptCore/")
DATA_HEADERS = (
    "common/json_record.hpp",
    "core/model.hpp",
    "core/settings.hpp",
    "core/store/store.hpp",
    "core/util.hpp",
    "core/filename.hpp",
    "core/util_sites.hpp",
    "core/engine/segments.hpp",
    "core/net/http_headers.hpp",
)
# Rank of each folder of core; "" is core's own files (rt among them).
CORE_RANK = {
    "zip": 5, "relay": 5, "play": 5, "manager": 4, "adds": 3, "engine": 3, "stats": 3, "net": 2, "store": 1,
    "proc": 1, "": 0,
}
# Includes against the ranks that are still to go, each with the file that makes it.
RANK_INCLUDES_TO_GO = set()
PRIVATE_HEADERS = (
    "common/url_detail.hpp",
    "core/engine/engine_ctl.hpp",
    "core/manager/engine_host.hpp",
    "core/manager/probe_steps.hpp",
    "core/manager/records.hpp",
    "core/manager/waits.hpp",
    "core/net/curl_handles.hpp",
    "core/net/http_handle.hpp",
    "core/net/http_reactor.hpp",
    "core/net/ftp_wire.hpp",
    "core/net/pac_runtime.hpp",
    "core/store/store_detail.hpp",
    "media/hls_tags.hpp",
    "media/xml_reader.hpp",
)
# Includes of a private header still to be removed, each with the file that makes it.
PRIVATE_INCLUDES_TO_GO = set()
SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def fault(folder, included, bracket):
    top = included.split("/", 1)[0]
    layer = RANK.get(folder)
    low_layer = layer is not None and layer <= RANK["core"]
    if bracket == "<" and low_layer and included.startswith(DESKTOP_LIBRARIES):
        return "the desktop libraries stay out of common and core"
    if "/" not in included or top == folder:
        return None
    if top in NOT_SOURCES or top == "tools" or (layer is not None and top in PROGRAMS):
        return f"{folder}/ may not include {top}/"
    if layer is not None and top in RANK and RANK[top] >= layer:
        return f"{folder}/ may not include {top}/ (app -> media, grabber -> core -> common)"
    return None


def core_folder(path):
    """The folder of core a path lies in ("" for core's own files), or None outside core."""
    parts = path.split("/")
    if parts[0] != "core":
        return None
    return parts[1] if len(parts) > 2 else ""


def inner_fault(includer, included, bracket, private=PRIVATE_HEADERS, to_go=frozenset()):
    """Faults within a layer: core's folders against their ranks, and private headers."""
    if bracket != '"':
        return None
    home = included.rsplit("/", 1)[0] if "/" in included else ""
    if included in private and not includer.startswith(home + "/") and (includer, included) not in to_go:
        return f"{included} is private to {home}/"
    mine, theirs = core_folder(includer), core_folder(included)
    if (includer, included) in RANK_INCLUDES_TO_GO:
        return None
    if mine is None or theirs is None or mine == theirs:
        return None
    for folder in (mine, theirs):
        if folder not in CORE_RANK:
            return f"core/{folder}/ has no rank among core's folders"
    if CORE_RANK[theirs] >= CORE_RANK[mine]:
        below = f"core/{mine}/" if mine else "core's own files"
        above = f"core/{theirs}/" if theirs else "core's own files"
        return f"{below} may not include {above} (relay -> manager -> adds, engine -> net -> store -> core)"
    return None


def check(root, private=PRIVATE_HEADERS, to_go=PRIVATE_INCLUDES_TO_GO):
    root = pathlib.Path(root)
    faults = []
    for folder in (*RANK, *PROGRAMS):
        if not (root / folder).is_dir():
            continue
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            name = path.relative_to(root).as_posix()
            for m in INCLUDE.finditer(text):
                why = fault(folder, m.group(2), m.group(1)) or inner_fault(
                    name, m.group(2), m.group(1), private, to_go
                )
                if why:
                    line = text.count("\n", 0, m.start()) + 1
                    faults.append(f"{path.relative_to(root)}:{line}: {m.group(2)}: {why}")
    return faults


def reaches_asio(root, header):
    """The chain of project headers by which `header` reaches an asio header, or None."""
    root = pathlib.Path(root)
    seen = set()
    todo = [(header, (header,))]
    while todo:
        name, chain = todo.pop()
        if name in seen or not (root / name).is_file():
            continue
        seen.add(name)
        for m in INCLUDE.finditer((root / name).read_text(encoding="utf-8", errors="replace")):
            included = m.group(2)
            if included == "asio.hpp" or included.startswith("asio/"):
                return chain + (included,)
            if m.group(1) == '"':
                todo.append((included, chain + (included,)))
    return None


def check_data_headers(root, headers=DATA_HEADERS):
    faults = []
    for header in headers:
        chain = reaches_asio(root, header)
        if chain:
            faults.append(f"{header}: reaches asio: {' -> '.join(chain)}")
    return faults


def self_check():
    files = {
        "common/a.hpp": '#include "core/model.hpp"\n#include "common/b.hpp"\n',
        "core/b.cpp": '#include "common/a.hpp"\n#include "app/events.hpp"\n#include <gtk/gtk.h>\n',
        "core/net/c.cpp": '#include "tests/servers/x.hpp"\n#include "core/b.hpp"\n',
        "media/d.cpp": '#include "grabber/e.hpp"\n#include "core/b.hpp"\n',
        "grabber/e.cpp": '  #  include "media/d.hpp"\n',
        "app/f.cpp": '#include "media/d.hpp"\n#include "tools/cli.hpp"\n#include <gtk/gtk.h>\n',
        "tools/g.cpp": '#include "tests/x.hpp"\n#include "app/f.hpp"\n#include "tools/h.hpp"\n',
        "host/h.cpp": '#include "tools/cli.hpp"\n#include "core/b.hpp"\n#include "host/i.hpp"\n',
        "safari/i.cpp": '#include "host/i.hpp"\n#include "bench/j.hpp"\n',
        "core/k.cpp": '#include "host/i.hpp"\n',
        # Inside core: the manager under the relay, a private header, folders against their ranks.
        "core/manager/l.hpp": '#include "core/manager/m.hpp"\n#include "core/relay/hub.hpp"\n',
        "core/manager/m.cpp": '#include "core/manager/records.hpp"\n#include "core/adds/a.hpp"\n',
        "core/relay/n.cpp": '#include "core/manager/inner.hpp"\n#include "core/manager/records.hpp"\n',
        "app/o.cpp": '#include "core/relay/hub.hpp"\n#include "core/manager/records.hpp"\n',
        "core/net/p.cpp": '#include "core/store/s.hpp"\n#include "core/rt.hpp"\n#include "core/engine/e.hpp"\n',
        "core/adds/q.cpp": '#include "core/net/n.hpp"\n#include "core/engine/e.hpp"\n',
        "core/r.cpp": '#include "core/util.hpp"\n#include "core/store/s.hpp"\n',
        "core/store/s.cpp": '#include "core/model.hpp"\n#include "core/manager/inner.hpp"\n',
        "core/gadget/t.cpp": '#include "core/model.hpp"\n',
        "app/u.cpp": '#include "core/manager/records.hpp"\n',
    }
    want = {
        "common/a.hpp:1",
        "core/b.cpp:2",
        "core/b.cpp:3",
        "core/net/c.cpp:1",
        "media/d.cpp:1",
        "grabber/e.cpp:1",
        "app/f.cpp:2",
        "tools/g.cpp:1",
        "host/h.cpp:1",
        "safari/i.cpp:2",
        "core/k.cpp:1",
        "core/manager/l.hpp:2",
        "core/relay/n.cpp:2",
        "app/o.cpp:2",
        "core/net/p.cpp:3",
        "core/adds/q.cpp:2",
        "core/r.cpp:2",
        "core/store/s.cpp:2",
        "core/gadget/t.cpp:1",
    }
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in files.items():
            path = pathlib.Path(tmp, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        got = {":".join(f.split(":")[:2]) for f in check(tmp, to_go={("app/u.cpp", "core/manager/records.hpp")})}
        pathlib.Path(tmp, "core/rt.hpp").write_text("#include <asio/awaitable.hpp>\n")
        pathlib.Path(tmp, "core/data.hpp").write_text('#include <vector>\n#include "core/mid.hpp"\n')
        pathlib.Path(tmp, "core/mid.hpp").write_text('#include "core/rt.hpp"\n')
        pathlib.Path(tmp, "core/plain.hpp").write_text('#include "core/data_free.hpp"\n')
        pathlib.Path(tmp, "core/data_free.hpp").write_text("#include <asio_like.hpp>\n")
        runtime = check_data_headers(tmp, ("core/data.hpp", "core/plain.hpp"))
    if got != want:
        print(f"the checker is wrong on its own sample: found {sorted(got)}, expected {sorted(want)}")
        return False
    if runtime != ["core/data.hpp: reaches asio: core/data.hpp -> core/mid.hpp -> core/rt.hpp -> asio/awaitable.hpp"]:
        print(f"the asio check is wrong on its own sample: {runtime}")
        return False
    return True


def check_private_list(root):
    """A private header that is gone, or an include to go that is gone, leaves the lists wrong."""
    root = pathlib.Path(root)
    faults = [f"{h}: listed as private but missing" for h in PRIVATE_HEADERS if not (root / h).is_file()]
    for includer, included in sorted(PRIVATE_INCLUDES_TO_GO):
        path = root / includer
        text = path.read_text(encoding="utf-8", errors="replace") if path.is_file() else ""
        if not any(m.group(2) == included for m in INCLUDE.finditer(text)):
            faults.append(f"{includer}: no longer includes {included}; take it off PRIVATE_INCLUDES_TO_GO")
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    frontend = pathlib.Path(sys.argv[1], "frontend", "src")
    if not self_check() or not frontend_imports.self_check() or not frontend_imports.planted_check(frontend):
        return 1
    faults = check(sys.argv[1]) + check_data_headers(sys.argv[1]) + check_private_list(sys.argv[1])
    faults += [f"frontend/src: {f}" for f in frontend_imports.check(frontend)]
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) or import(s) against the layers, into asio or in a circle")
        return 1
    print("includes and imports follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
