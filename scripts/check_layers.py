#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The layers are read from the "Layers" section of docs/ARCHITECTURE.md, so the
page and the check cannot drift: each numbered item there is one layer, lowest
first, and names its folders in backticks (`http/`, `registry/location/`; a file
directly in src/, such as `main.cpp`, by its name). A file may include headers of
its own folder, of any folder of its own layer and of lower layers. Every folder
of src/ that holds sources must be listed exactly once, and every listed folder
must exist.

Usage: check_layers.py [ROOT]   (ROOT: the source tree, by default this script's)
Exit status 0 when the tree keeps the layers, 1 with one line per fault otherwise.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
LAYER_ITEM = re.compile(r"^(\d+)\.\s+(.*)$")
NAME = re.compile(r"`([^`]+)`")


def read_layers(doc_path):
    """Returns ([(number, title, [unit, ...]), ...], [fault, ...]) from the page."""
    with open(doc_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    layers, faults = [], []
    in_section = False
    for line in lines:
        if line.startswith("## "):
            in_section = line[3:].strip().lower() == "layers"
            continue
        if not in_section:
            continue
        m = LAYER_ITEM.match(line)
        if not m:
            continue
        text = m.group(2)
        # "**Title**: `a/`, `b/` ..." or "Title: ...": the title ends at the first colon.
        title = text.split(":", 1)[0].strip(" *")
        # Folders end in "/"; a file directly in src/ is named alone ("main.cpp").
        units = [
            n for n in NAME.findall(text)
            if n.endswith("/") or ("/" not in n and n.endswith(SOURCE_SUFFIXES))
        ]
        layers.append((int(m.group(1)), title, units))
    if not layers:
        faults.append(f"{doc_path}: no numbered list in a section \"## Layers\"")
    return layers, faults


def unit_of(rel_path):
    """The layer unit of a path below src/: its folder with a slash, or its name."""
    folder = os.path.dirname(rel_path)
    return folder + "/" if folder else rel_path


def source_files(src_root):
    for dirpath, dirnames, filenames in os.walk(src_root):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, name), src_root)


def check(root):
    src_root = os.path.join(root, "src")
    doc_path = os.path.join(root, "docs", "ARCHITECTURE.md")
    layers, faults = read_layers(doc_path)
    layer_of = {}
    for number, title, units in layers:
        for unit in units:
            if unit in layer_of:
                faults.append(f"{doc_path}: `{unit}` is listed in two layers")
            layer_of[unit] = (number, title)

    files = list(source_files(src_root))
    present = {unit_of(f) for f in files}
    for unit in sorted(present - set(layer_of)):
        faults.append(f"src/{unit}: in no layer of docs/ARCHITECTURE.md")
    for unit in sorted(set(layer_of) - present):
        faults.append(f"docs/ARCHITECTURE.md: layer folder `{unit}` holds no source under src/")

    for rel in files:
        own = layer_of.get(unit_of(rel))
        if own is None:
            continue
        with open(os.path.join(src_root, rel), encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                # Only headers of the tree count; system and generated headers are no layer.
                if not os.path.isfile(os.path.join(src_root, target)):
                    continue
                theirs = layer_of.get(unit_of(target))
                if theirs is not None and theirs[0] > own[0]:
                    faults.append(
                        f"src/{rel}:{lineno}: `{unit_of(rel)}` (layer {own[0]}, {own[1]}) "
                        f"includes {target} (layer {theirs[0]}, {theirs[1]})")
    return faults


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) > 1 else os.path.dirname(here)
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
