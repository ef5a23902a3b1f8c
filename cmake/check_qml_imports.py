#!/usr/bin/env python3
"""Fails when a QML module's files use a Glimmora module it does not declare.

A use is an `import Glimmora.X` line in a QML file, or a page of another
module loaded by its URL ("qrc:/Glimmora/X/Page.qml") from QML or C++. Such a
use works only while some other module happens to link X into the same
executable, so the build stops instead.

    check_qml_imports.py INPUTS STAMP

INPUTS holds one "key value" per line: "module URI", "target NAME",
"root DIR", and any number of "declared URI" and "file PATH".
"""
import os
import re
import sys

IMPORT = re.compile(r"^\s*import\s+(Glimmora(?:\.\w+)*)\b")
PAGE_URL = re.compile(r"qrc:/(Glimmora(?:/\w+)*)/\w+\.qml")
COMMENT = re.compile(r"^\s*(//|/\*|\*)")


def uses(path):
    """(line number, how, URI) for every Glimmora module the file uses."""
    is_qml = path.endswith((".qml", ".js"))
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            # Comments may name other modules' pages as examples.
            if COMMENT.match(line):
                continue
            m = IMPORT.match(line) if is_qml else None
            if m:
                yield number, "imports", m.group(1)
            for m in PAGE_URL.finditer(line):
                yield number, "loads a page of", m.group(1).replace("/", ".")


def main(inputs, stamp):
    declared, files = [], []
    settings = {}
    with open(inputs, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if key == "declared":
                declared.append(value)
            elif key == "file":
                files.append(value)
            elif key:
                settings[key] = value
    module, target, root = settings["module"], settings["target"], settings["root"]

    problems = []
    for path in files:
        shown = os.path.relpath(path, root)
        for number, how, uri in uses(path):
            if uri != module and uri not in declared:
                problems.append(f"{shown}:{number}: {how} {uri}, which {target} ({module}) does not declare")
    if problems:
        print("error: undeclared QML module dependencies:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        print(f"  declared: {', '.join(declared) or 'none'}. Add the module to DEPENDENCIES of "
              f"qt_add_qml_module({target} ...); glimmora_qml_module({target}) then links it.",
              file=sys.stderr)
        return 1
    with open(stamp, "w", encoding="utf-8"):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
