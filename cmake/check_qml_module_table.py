#!/usr/bin/env python3
"""The README's layout table against the QML modules' DEPENDENCIES.

    check_qml_module_table.py MODULES README

MODULES is what the build writes (glimmora_qml_module_table): one
"folder/ URI dep,dep" a line. For every module with a row of its own in the
README's layout table, the QML modules named in the row's "may use" column
(by their last URI segment, lower case: "media", "camera", "gallery", ...)
must be exactly its DEPENDENCIES. A row that says "everything above" is
not held to a list.
"""
import re
import sys

ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|.*\|\s*([^|]*?)\s*\|\s*$")


def name(uri):
    return uri.rsplit(".", 1)[-1].lower()


def main(modules_file, readme_file):
    modules = {}
    with open(modules_file, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            folder, uri, *deps = line.split()
            modules[folder] = (uri, {name(d) for d in (deps[0].split(",") if deps and deps[0] else [])})
    known = {name(uri) for uri, _ in modules.values()}

    rows = {}
    with open(readme_file, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if m:
                rows[m.group(1)] = m.group(2)

    problems = []
    for folder, (uri, declared) in sorted(modules.items()):
        if folder not in rows:
            continue
        cell = rows[folder]
        if cell == "everything above":
            continue
        named = {word.strip() for word in cell.split(",")} & known
        if named != declared:
            problems.append(f"`{folder}` ({uri}): the README's \"may use\" names {sorted(named) or 'no module'}, "
                            f"its DEPENDENCIES are {sorted(declared) or 'none'}")
    if problems:
        print(f"error: {readme_file}: the layout table and the QML modules disagree:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"{len([f for f in modules if f in rows])} modules' rows match their DEPENDENCIES")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
