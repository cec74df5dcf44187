#!/usr/bin/env python3
"""Holds the include layers of src/ and of src/platform.

Each layers file (src/layers.txt, src/platform/layers.txt) names folders lowest
first, one layer per line; folders sharing a line are peers. A file may include
headers of its own folder and of folders on earlier lines, never of a later line
or of a peer. Every folder below the root must be listed, so a new one is placed
before it is used. Prints each include that runs against the rule and exits 1.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(path):
    rank = {}
    layer = 0
    for line in path.read_text().splitlines():
        names = line.split("#", 1)[0].split()
        if names:
            rank.update((name, layer) for name in names)
            layer += 1
    return rank


def check(root, prefix, rank, label):
    """root: the folder whose layers are held; prefix: how includes name it."""
    faults = []
    sources = [p for p in root.rglob("*") if p.suffix in (".h", ".cpp")]
    for source in sorted(sources):
        parts = source.relative_to(root).parts
        own = parts[0] if len(parts) > 1 else None  # None: a file directly in root, above every layer
        if own is not None and own not in rank:
            faults.append(f"{source}: the folder {own}/ is not in {label}")
            continue
        for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or not match.group(1).startswith(prefix):
                continue
            named = match.group(1)[len(prefix):].split("/")
            if len(named) < 2 or named[0] not in rank:
                if len(named) >= 2 and (root / named[0]).is_dir():
                    faults.append(f"{source}:{number}: {match.group(1)}: the folder {named[0]}/ is not in {label}")
                continue
            target = named[0]
            if own is None or target == own:
                continue
            if rank[target] > rank[own]:
                faults.append(f"{source}:{number}: {own}/ includes {match.group(1)}, a layer above it")
            elif rank[target] == rank[own]:
                faults.append(f"{source}:{number}: {own}/ includes {match.group(1)}, a peer of its layer")
    return faults


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    platform = src / "platform"
    faults = check(src, "", read_layers(src / "layers.txt"), "src/layers.txt")
    faults += check(platform, "platform/", read_layers(platform / "layers.txt"), "src/platform/layers.txt")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layers")
        return 1
    print("layers held: src/ and src/platform")
    return 0


if __name__ == "__main__":
    sys.exit(main())
