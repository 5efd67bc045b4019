"""The front end's imports, checked for include_direction_test.py.

frontend/src has three storeys. At the top, the files directly in src/: the entry (main.tsx), the root and the
route table, which load the windows. Below them, one folder per window (main/, options/, links/...). At the
bottom, the shared folders (SHARED) that every window builds on. A module imports only its own storey or the
ones below: no folder imports the files at the top, and no shared folder imports a window. Windows may use
each other's modules (the main window opens the Options dialog). No modules import each other in a circle,
counting type-only and lazy imports, which tie the modules together as much as the others do.
"""
import os
import pathlib
import re
import tempfile

SHARED = ("shell", "components", "format", "i18n", "theme", "styles", "assets")
SUFFIXES = (".ts", ".tsx")
# A static import or re-export at the start of a line; the names between may run over several lines.
STATIC = re.compile(
    r"""^[ \t]*(?:import|export)\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?['"]([^'"\n]+)['"]""", re.M
)
LAZY = re.compile(r"""\bimport\(\s*['"]([^'"\n]+)['"]\s*\)""")


def storey(name):
    """The storey of a path relative to src: "top", "shared" or "window"."""
    if "/" not in name:
        return "top"
    return "shared" if name.split("/", 1)[0] in SHARED else "window"


def resolve(src, name, spec):
    """The path relative to src that `spec` imported from `name` names, or None (packages, outside src)."""
    if not spec.startswith("."):
        return None
    base = os.path.normpath(os.path.join(os.path.dirname(name), spec))
    if base.startswith(".."):
        return None
    for candidate in (base, *(base + s for s in SUFFIXES), *(f"{base}/index{s}" for s in SUFFIXES)):
        if (src / candidate).is_file():
            return pathlib.PurePosixPath(candidate).as_posix()
    return None


def imports(src):
    """{module: [(line, spec, target)]} for every .ts/.tsx module under src; target is None when unresolved."""
    src = pathlib.Path(src)
    found = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        name = path.relative_to(src).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        hits = [(m.start(1), m.group(1)) for m in (*STATIC.finditer(text), *LAZY.finditer(text))]
        found[name] = [(text.count("\n", 0, at) + 1, spec, resolve(src, name, spec)) for at, spec in sorted(hits)]
    return found


def direction_faults(graph):
    faults = []
    for name, edges in graph.items():
        mine = storey(name)
        for line, spec, target in edges:
            if target is None or mine == "top":
                continue
            theirs = storey(target)
            if theirs == "top":
                why = "only the entry loads the root and the route table; windows and shared folders never import them"
            elif mine == "shared" and theirs == "window":
                why = f"the shared folder {name.split('/', 1)[0]}/ may not import a window"
            else:
                continue
            faults.append(f"{name}:{line}: {spec}: {why}")
    return faults


def circles(graph):
    """One circle for each group of modules that reach each other, as a list of names from and back to the first."""
    targets = {n: sorted({t for _, _, t in edges if t in graph}) for n, edges in graph.items()}
    index, low, on_stack, stack, groups = {}, {}, set(), [], []

    def visit(root):
        # Tarjan's strongly connected components, with an explicit stack (a long chain must not recurse).
        work = [(root, iter(targets[root]))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, rest = work[-1]
            step = next(rest, None)
            if step is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        n = stack.pop()
                        on_stack.discard(n)
                        group.append(n)
                        if n == node:
                            break
                    if len(group) > 1 or node in targets[node]:
                        groups.append(sorted(group))
            elif step not in index:
                index[step] = low[step] = len(index)
                stack.append(step)
                on_stack.add(step)
                work.append((step, iter(targets[step])))
            elif step in on_stack:
                low[node] = min(low[node], index[step])

    for n in sorted(targets):
        if n not in index:
            visit(n)

    return [shortest_circle(targets, set(g), g[0]) for g in sorted(groups)]


def shortest_circle(targets, members, first):
    """The shortest way from `first` back to itself through `members`."""
    paths, todo = {first: [first]}, [first]
    while todo:
        later = []
        for n in todo:
            for t in targets[n]:
                if t == first:
                    return paths[n] + [first]
                if t in members and t not in paths:
                    paths[t] = paths[n] + [t]
                    later.append(t)
        todo = later
    return [first]


def check(src):
    src = pathlib.Path(src)
    if not src.is_dir():
        return [f"{src}: no front end sources here"]
    graph = imports(src)
    return direction_faults(graph) + [f"import circle: {' -> '.join(c)}" for c in circles(graph)]


SAMPLE = {
    "main.tsx": "import { Root } from './root';\n",
    "root.tsx": "import { load } from './views';\nimport { page } from './shell/page';\n",
    "views.ts": "export const load = () => import('./main/Window');\n",
    "shell/page.ts": "import type { Store } from './store';\nimport { t } from '../i18n/i18n';\n",
    "shell/store.ts": "export type Store = {};\n",
    "i18n/i18n.ts": "export const t = 1;\n",
    # A window reaching up to the route table, by a static and by a lazy import.
    "main/Window.tsx": (
        "import {\n  load,\n} from '../views';\nimport './main.css';\nconst r = () => import('../root');\n"
    ),
    # A shared folder importing a window, and a type-only import making a circle of three.
    "components/dialog.tsx": "import type { Props } from '../main/dialogs';\nimport { page } from '../shell/page';\n",
    "main/dialogs/index.tsx": "import { About } from './About';\nexport type Props = {};\n",
    "main/dialogs/About.tsx": "import { Dialog } from '../../components/dialog';\nimport { x } from 'preact';\n",
    # A lazy import back to the module that loads it.
    "options/Options.tsx": "import { Page } from './pages';\n",
    "options/pages/index.tsx": "export const Back = () => import('../Options');\n",
    # A re-export is an import too.
    "links/Links.tsx": "export { load } from '../views';\n",
}
SAMPLE_FAULTS = [
    "main/Window.tsx:3: ../views",
    "main/Window.tsx:5: ../root",
    "components/dialog.tsx:1: ../main/dialogs",
    "links/Links.tsx:1: ../views",
    "import circle: components/dialog.tsx -> main/dialogs/index.tsx -> main/dialogs/About.tsx -> components/dialog.tsx",
    "import circle: options/Options.tsx -> options/pages/index.tsx -> options/Options.tsx",
    # The route table loads the window, so the window's import of it closes a circle as well.
    "import circle: main/Window.tsx -> views.ts -> main/Window.tsx",
]


def fault_key(fault):
    """A fault without its reason: the file, line and import, or the whole circle."""
    return fault if fault.startswith("import circle") else ": ".join(fault.split(": ")[:2])


def self_check():
    """The checker on a small tree with known faults: it must find exactly those, not the clean files beside them."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in SAMPLE.items():
            path = pathlib.Path(tmp, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        got = sorted(fault_key(f) for f in check(tmp))
    if got != sorted(SAMPLE_FAULTS):
        print(f"the front-end checker is wrong on its own sample: found {got}, expected {sorted(SAMPLE_FAULTS)}")
        return False
    return True


def planted_check(src):
    """The real tree with one window importing the route table: the checker must see it."""
    src = pathlib.Path(src)
    windows = [p for p in sorted(src.glob("*/*.tsx")) if storey(p.relative_to(src).as_posix()) == "window"]
    if not windows:
        return True
    target = windows[0].relative_to(src).as_posix()
    with tempfile.TemporaryDirectory() as tmp:
        for path in src.rglob("*"):
            if path.suffix in SUFFIXES and path.is_file():
                copy = pathlib.Path(tmp, path.relative_to(src))
                copy.parent.mkdir(parents=True, exist_ok=True)
                copy.write_text(path.read_text(encoding="utf-8", errors="replace"))
        planted = pathlib.Path(tmp, target)
        text = planted.read_text()
        line = text.count("\n") + 2
        planted.write_text(text + "\nimport { preloadView } from '../views';\n")
        got = check(tmp)
    want = f"{target}:{line}: ../views"
    if not any(fault_key(f) == want for f in got):
        print(f"the front-end checker misses an import of the route table planted in {target}: found {got}")
        return False
    return True
