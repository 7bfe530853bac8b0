#!/usr/bin/env python3
"""Fails when a source includes a header of a higher floor, or of another
folder on its own floor. The floors, lowest first:

    platform <- lan <- postoffice <- server/core <- server/transport,
    server/clientaccess, server/ui <- server/app

A folder may include its own headers and those of the floors below it. The
tests under tests/<folder>/ follow the rule of <folder>. Prints one line per
wrong arrow and exits 1 when there is any."""
import os
import re
import sys

FLOOR = {
    "platform": 0,
    "lan": 0.5,
    "postoffice": 1,
    "server/core": 2,
    "server/transport": 3,
    "server/clientaccess": 3,
    "server/ui": 3,
    "server/app": 4,
}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def place(path):
    """The folder of FLOOR that holds path (a path from the top of the tree)."""
    if path.startswith("tests/"):
        path = path[len("tests/"):]
    for folder in sorted(FLOOR, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def wrong_arrows(top):
    found = []
    for root in list(FLOOR) + ["tests/" + f for f in FLOOR]:
        for dirpath, _, files in os.walk(os.path.join(top, root)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), top)
                me = place(path)
                with open(os.path.join(top, path), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = place(m.group(1))
                        if target is None:
                            near = os.path.normpath(os.path.join(os.path.dirname(path), m.group(1)))
                            target = place(near)
                        if target and target != me and FLOOR[target] >= FLOOR[me]:
                            found.append(f"{path}:{number}: includes {m.group(1)} ({me} may not use {target})")
    return found


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = wrong_arrows(os.path.abspath(top))
    for line in found:
        print(line)
    if found:
        print("A folder may use only its own headers and those of the floors below it (README, Layout).")
        return 1
    stamp = sys.argv[2] if len(sys.argv) > 2 else None
    if stamp:
        with open(stamp, "w"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
