#!/usr/bin/python3
# Known answers for the line matcher: reads a JSON file of [old lines, new lines] pairs and prints, for
# each, the hunks that Python's own sequence matcher (automatic junk detection on, no junk function)
# groups with 2 lines of context, as [tag letter, i1, i2, j1, j2] lists.
import difflib
import json
import sys


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        pairs = json.load(f)
    out = []
    for a, b in pairs:
        m = difflib.SequenceMatcher(None, a, b, autojunk=True)
        out.append([[[tag[0], i1, i2, j1, j2] for tag, i1, i2, j1, j2 in g]
                    for g in m.get_grouped_opcodes(2)])
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
