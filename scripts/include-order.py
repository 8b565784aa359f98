#!/usr/bin/env python3
"""Keeps the folders in one include order: a file includes project headers only from its own
folder or from folders listed before it, and no two files include each other, however far round.

The order is the README's layout section. Tests, benchmarks and fuzz targets sit on top and may
include anything; their own files are checked for circles too. Exits 1 and names every offending
include when the order is broken."""

import os
import re
import sys

# Lowest first. A folder's widgets/ sit above every logic folder, so logic never needs a window.
ORDER = [
    "base",
    "gateway",
    "review",
    "learning",
    "oauth",
    "screening",
    "accounts",
    "accounts/tarnreg",
    "widgets",
    "review/widgets",
    "learning/widgets",
    "accounts/widgets",
    "app",
    "undo",
    "undo/widgets",
    "undo/untarn",
]
# Programs and checks on top of everything; they are not included by anything of the product.
TOP = ["tests", "bench", "fuzz"]
SOURCE = re.compile(r"\.(cpp|h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    return os.path.dirname(path)


def rank(folder):
    if folder in ORDER:
        return ORDER.index(folder)
    for top in TOP:
        if folder == top or folder.startswith(top + "/"):
            return len(ORDER)
    return None


def main(root):
    os.chdir(root)
    files = []
    for base in ORDER + TOP:
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            path = os.path.join(base, name)
            if os.path.isfile(path) and SOURCE.search(name):
                files.append(path)
        if base in TOP:
            for dirpath, dirnames, names in os.walk(base):
                dirnames.sort()
                if dirpath == base:
                    continue
                files += [os.path.join(dirpath, n) for n in sorted(names) if SOURCE.search(n)]
    known = set(files)
    problems = []
    # Folders of the product that the order does not name are a fault of their own.
    for dirpath, dirnames, names in os.walk("."):
        dirnames[:] = [d for d in dirnames if not d.startswith((".", "build"))]
        folder = os.path.normpath(dirpath)
        if any(SOURCE.search(n) for n in names) and rank(folder) is None:
            problems.append(f"{folder}/: a folder of sources that the include order does not name")
    edges = {}
    for path in files:
        own = rank(folder_of(path))
        targets = []
        with open(path, encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = os.path.normpath(match.group(1))
                local = os.path.normpath(os.path.join(folder_of(path), match.group(1)))
                if local in known:
                    header = local
                elif header not in known:
                    continue  # generated (moc) or a test fixture's relative name
                targets.append(header)
                theirs = rank(folder_of(header))
                if theirs is not None and theirs > own:
                    problems.append(f"{path}:{number}: includes {header} from {folder_of(header)}/, "
                                    f"which comes after {folder_of(path)}/")
        edges[path] = targets
    # Circles between files: a depth-first walk that meets a file still on its path.
    state = {}
    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for target in edges.get(node, []):
            if state.get(target) == 1:
                circle = stack[stack.index(target):] + [target]
                problems.append("include circle: " + " -> ".join(circle))
            elif target not in state:
                visit(target, stack)
        stack.pop()
        state[node] = 2
    for path in files:
        if path not in state:
            visit(path, [])
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) against the folder order (README, \"Layout\")", file=sys.stderr)
        return 1
    print(f"include order holds: {len(files)} files, folders {' < '.join(ORDER)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
