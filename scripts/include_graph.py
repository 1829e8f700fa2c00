#!/usr/bin/env python3
"""Prints which modules of src/ include which, floor by floor, and checks the ladder.

A module is a top-level folder of src/. The floors are listed bottom-up in FLOORS; a module may include
headers of its own floor's module and of the floors below it, never of one above. Exits 1 when an
include goes up the ladder or a folder is missing from FLOORS.
    scripts/include_graph.py [SRC_DIR]
"""
import collections
import pathlib
import re
import sys

FLOORS = [
    "web", "logs", "pub_vars", "server_dictionary", "ipc", "mysql_process", "pub_func", "archive",
    "server_core", "task_manager", "task_scheduler", "http_server_units", "mqtt_server",
    "websocket_server", "http_server",
]


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    edges = collections.defaultdict(lambda: collections.defaultdict(list))
    for f in sorted(src.rglob("*")):
        if f.suffix not in (".h", ".cpp") or len(f.relative_to(src).parts) < 2:
            continue
        module = f.relative_to(src).parts[0]
        for target in re.findall(r'#include "([^"/]+)/', f.read_text(encoding="utf-8")):
            if target != module:
                edges[module][target].append(str(f.relative_to(src)))
    modules = sorted({p.name for p in src.iterdir() if p.is_dir()})
    unknown = [m for m in modules if m not in FLOORS]
    bad = 0
    for m in unknown:
        print(f"folder src/{m} has no floor in {pathlib.Path(__file__).name}")
        bad += 1
    for floor, module in enumerate(FLOORS):
        if module not in modules:
            continue
        below = sorted(edges[module], key=lambda t: FLOORS.index(t) if t in FLOORS else -1)
        print(f"{floor:2} {module:18} -> {' '.join(below)}")
        for target in below:
            if target in FLOORS and FLOORS.index(target) > floor:
                for where in edges[module][target]:
                    print(f"   up the ladder: {where} includes {target}/")
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
