#!/usr/bin/env python3
"""Fails when a page module imports from a folder of web/src that its own folder may not import,
or when two modules import each other (directly or round a longer loop).

The rules are the `web-import-rules` block of docs/layout.md, an ordered list from the bottom up:
each row names only folders of earlier rows, so the arrows all run one way. Tests (`*.test.ts`,
`*.test.tsx`) are not checked. Usage:
  check_web_imports.py [ROOT]      check ROOT/web/src against ROOT/docs/layout.md (ROOT defaults to ..)
  check_web_imports.py --self-test show that an arrow back down the list, a folder without a row
                                   and a loop between two files are refused
"""
import os
import re
import sys
import tempfile

ROOT_FOLDER = "(root)"
# The page root holds the entry and the main window's root view; they compose the folders.
ROOT_FILES = {"main.tsx", "AppRoot.tsx", "main.css", "vite-env.d.ts"}
SOURCE = re.compile(r"\.(ts|tsx)$")
TEST = re.compile(r"\.test\.tsx?$")
SPECIFIERS = [
    re.compile(r"""\bfrom\s*["']([^"']+)["']"""),
    re.compile(r"""^\s*import\s*["']([^"']+)["']""", re.M),
    re.compile(r"""\bimport\s*\(\s*["']([^"']+)["']"""),
]
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)


def parse_rules(layout_md):
    """Answers ({folder: set of folders it may import}, [folders in order]) or exits on a fault."""
    text = open(layout_md, encoding="utf-8").read()
    m = re.search(r"```web-import-rules\n(.*?)```", text, re.S)
    if not m:
        raise SystemExit(f"{layout_md}: no ```web-import-rules block")
    allowed, order = {}, []
    for raw in m.group(1).splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        head, _, tail = line.partition(":")
        folder = head.strip()
        names = set()
        for n in tail.split():
            base = n[1:] if n.startswith("+") else n
            if base not in allowed:
                raise SystemExit(f"{layout_md}: the row of {folder}/ names {base}/, which is not listed before it")
            names |= allowed[base] if n.startswith("+") else {base}
        allowed[folder] = names | {folder}
        order.append(folder)
    return allowed, order


def folder_of(rel):
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else ROOT_FOLDER


def strip_comments(text):
    # Strings holding "//" (URLs) would be cut too, which only drops text after them on that line;
    # import specifiers are never such strings.
    return COMMENT.sub("", text)


def resolve(src, importer, specifier):
    """The file under src that a relative specifier names, else None (a package, or outside src)."""
    if not specifier.startswith("."):
        return None
    base = os.path.normpath(os.path.join(os.path.dirname(importer), specifier))
    candidates = [base, base + ".ts", base + ".tsx", os.path.join(base, "index.ts"), os.path.join(base, "index.tsx")]
    for c in candidates:
        if os.path.isfile(c):
            rel = os.path.relpath(c, src).replace(os.sep, "/")
            return None if rel.startswith("../") else rel
    rel = os.path.relpath(base, src).replace(os.sep, "/")
    return None if rel.startswith("../") else rel


def sources(src):
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if SOURCE.search(name) and not TEST.search(name):
                yield os.path.join(dirpath, name)


def cycles(graph):
    """The strongly connected groups of more than one file (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        # Iterative, so a long import chain cannot exhaust Python's recursion limit.
        work = [(v, iter(sorted(graph.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in graph:
                    continue
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1:
                    found.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(found)


def check(root):
    src = os.path.join(root, "web", "src")
    allowed, order = parse_rules(os.path.join(root, "docs", "layout.md"))
    faults = []
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for d in folders:
        if d not in allowed:
            faults.append(f"web/src/{d}/: the folder has no row in docs/layout.md's web-import-rules")
    for d in order:
        if d not in folders:
            faults.append(f"docs/layout.md: web-import-rules has a row for {d}/, which web/src does not hold")
    graph = {}
    for path in sources(src):
        rel = os.path.relpath(path, src).replace(os.sep, "/")
        folder = folder_of(rel)
        graph.setdefault(rel, set())
        if folder == ROOT_FOLDER and os.path.basename(rel) not in ROOT_FILES:
            faults.append(f"web/src/{rel}: the page root holds only main.tsx and AppRoot.tsx; put it in a folder")
        text = strip_comments(open(path, encoding="utf-8").read())
        for pattern in SPECIFIERS:
            for m in pattern.finditer(text):
                target = resolve(src, path, m.group(1))
                if target is None:
                    continue
                if SOURCE.search(target):
                    graph[rel].add(target)
                to = folder_of(target)
                if folder == ROOT_FOLDER:
                    continue
                if to == ROOT_FOLDER:
                    faults.append(f"web/src/{rel}: imports {m.group(1)}, at the page root, which only main.tsx imports")
                elif folder in allowed and to not in allowed[folder]:
                    faults.append(f"web/src/{rel}: {folder}/ may not import from {to}/ ({m.group(1)})")
    for group in cycles(graph):
        faults.append("import loop: " + " -> ".join(f"web/src/{g}" for g in group))
    return faults


def self_test():
    layout = "```web-import-rules\nbridge:\ncommands: bridge\nstores: +commands\n```\n"
    cases = [
        ("an arrow back down the list",
         {"bridge/invoke.ts": 'import { useX } from "../stores/x";\n', "stores/x.ts": "export const useX = 1;\n",
          "commands/call.ts": 'import { invoke } from "../bridge/invoke";\n'},
         "bridge/ may not import from stores/"),
        ("a folder without a row",
         {"bridge/invoke.ts": "", "commands/call.ts": "", "stores/x.ts": "", "notes/list.ts": ""},
         "web/src/notes/: the folder has no row"),
        ("a loop between two files of one folder",
         {"bridge/invoke.ts": "", "commands/call.ts": "",
          "stores/a.ts": 'import type { B } from "./b";\n', "stores/b.ts": 'export { a } from "./a";\n'},
         "import loop: web/src/stores/a.ts -> web/src/stores/b.ts"),
    ]
    for what, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, "docs", "layout.md"), "w") as f:
                f.write(layout)
            for rel, body in files.items():
                path = os.path.join(root, "web", "src", rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(body)
            faults = check(root)
            if not any(expected in fault for fault in faults):
                print(f"self-test: {what} was not refused ({faults})")
                return 1
    # A clean tree passes, comments naming other folders included.
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "layout.md"), "w") as f:
            f.write(layout)
        for rel, body in {"bridge/invoke.ts": '// not from "../stores/x"\n',
                          "commands/call.ts": 'import { invoke } from "../bridge/invoke";\n',
                          "stores/x.ts": 'import { call } from "../commands/call";\nimport "react";\n'}.items():
            path = os.path.join(root, "web", "src", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(body)
        faults = check(root)
        if faults:
            print(f"self-test: a clean tree was refused ({faults})")
            return 1
    print("self-test: the back arrow, the folder without a row and the loop were refused")
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} import(s) break docs/layout.md's web-import-rules")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
