#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a folder its own folder may not include.

The rules are the `include-rules` block of docs/layout.md, so the table people read is the table
that is enforced. Usage:
  check_includes.py [ROOT]      check ROOT/src against ROOT/docs/layout.md (ROOT defaults to ..)
  check_includes.py --self-test show that a host/ file including a shell/ header, a core facility
                                including the desktop library, and a new file at the src/ root, are
                                refused
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ROOT_FOLDER = "(root)"
# The only files the src/ root may hold: the entry, the start-up and the setup step.
ROOT_FILES = {"main.cpp", "startup.h", "startup.cpp", "setup.h", "setup.cpp"}


def parse_rules(layout_md):
    """Answers ({folder: set of folders}, {file: set of headers}) from the include-rules block."""
    text = open(layout_md, encoding="utf-8").read()
    m = re.search(r"```include-rules\n(.*?)```", text, re.S)
    if not m:
        raise SystemExit(f"{layout_md}: no ```include-rules block")
    allowed, exceptions, groups = {}, {}, {}
    for raw in m.group(1).splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        head, _, tail = line.partition(":")
        names = tail.split()
        if head.startswith("group "):
            groups[head[len("group "):].strip()] = names
            continue
        if head.startswith("exception "):
            exceptions.setdefault(head[len("exception "):].strip(), set()).update(names)
            continue
        expanded = set()
        for n in names:
            expanded.update(expand(n, groups, allowed))
        for folder in head.split(","):
            folder = folder.strip()
            allowed[folder] = expanded | {folder}
    return allowed, exceptions


def expand(name, groups, allowed):
    """A name is a folder, @group (its folders) or +folder (everything that folder may include)."""
    if name.startswith("@"):
        return set(groups[name[1:]])
    if name.startswith("+"):
        return set(allowed[name[1:]])
    return {name}


def folder_of(rel, allowed):
    """The shelf of a path under src/: the deepest folder with a row of its own (native/desktop/
    is a shelf inside native/), else the first folder; ROOT_FOLDER at the src/ root."""
    parts = rel.split("/")[:-1]
    for depth in range(len(parts), 1, -1):
        sub = "/".join(parts[:depth])
        if sub in allowed:
            return sub
    return parts[0] if parts else ROOT_FOLDER


def check(root):
    src = os.path.join(root, "src")
    allowed, exceptions = parse_rules(os.path.join(root, "docs", "layout.md"))
    faults = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            folder = folder_of(rel, allowed)
            if folder == ROOT_FOLDER:
                if name not in ROOT_FILES:
                    faults.append(f"src/{rel}: the src/ root holds only main, startup and setup; put it on a shelf")
                continue  # main, startup and setup assemble everything
            if folder not in allowed:
                faults.append(f"src/{rel}: the folder {folder}/ has no row in docs/layout.md")
                continue
            for lineno, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                header = m.group(1)
                target = folder_of(header, allowed)
                if target == ROOT_FOLDER and not os.path.exists(os.path.join(src, header)):
                    continue  # a file beside it or a generated header, not a module of src/
                if target in allowed[folder] or header in exceptions.get(rel, ()):
                    continue
                faults.append(f"src/{rel}:{lineno}: {folder}/ may not include \"{header}\"")
    return faults


def self_test():
    here = os.path.dirname(os.path.abspath(__file__))
    rules = open(os.path.join(here, "..", "docs", "layout.md"), encoding="utf-8").read()
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "docs"))
        open(os.path.join(tmp, "docs", "layout.md"), "w").write(rules)
        for rel, body in {
            "src/util/result.h": "",
            "src/shell/tray.h": '#include "util/result.h"\n',
            "src/host/app.cpp": '#include "util/result.h"\n',
            "src/native/desktop/desktop_windows.h": '#include "native/launcher.h"\n',
            "src/native/launcher.h": '#include "util/result.h"\n',
        }.items():
            os.makedirs(os.path.dirname(os.path.join(tmp, rel)), exist_ok=True)
            open(os.path.join(tmp, rel), "w").write(body)
        if check(tmp):
            print("self-test: a tree that follows the rules was refused:", check(tmp))
            return 1
        # Each case: a line added to a file of the clean tree, the fault expected, what it shows.
        for rel, line, expected, what in [
            ("src/host/app.cpp", '#include "shell/tray.h"\n',
             ['src/host/app.cpp:2: host/ may not include "shell/tray.h"'], "host/ including a shell/ header"),
            ("src/native/launcher.h", '#include "native/desktop/desktop_windows.h"\n',
             ['src/native/launcher.h:2: native/ may not include "native/desktop/desktop_windows.h"'],
             "the core facilities including the desktop library"),
        ]:
            path = os.path.join(tmp, rel)
            clean = open(path).read()
            open(path, "a").write(line)
            faults = check(tmp)
            open(path, "w").write(clean)
            if faults != expected:
                print(f"self-test: {what} was not refused as expected:", faults)
                return 1
        open(os.path.join(tmp, "src/setup.cpp"), "w").write('#include "shell/tray.h"\n')
        open(os.path.join(tmp, "src/stray.cpp"), "w").write("")
        faults = check(tmp)
        if faults != ["src/stray.cpp: the src/ root holds only main, startup and setup; put it on a shelf"]:
            print("self-test: a new file at the src/ root was not refused as expected:", faults)
            return 1
    print("self-test: passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) break the table of docs/layout.md")
        return 1
    print("includes follow docs/layout.md")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
