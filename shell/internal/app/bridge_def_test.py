#!/usr/bin/python3
"""The bridge's definition and the face's committed TypeScript stay one: each edit of bridge.def
below, made without `make face-contract`, fails the freshness check, which names the stale file and
says what to run; the definition as it is passes.

  bridge_def_test.py GENERATOR BRIDGE_DEF BRIDGE_GEN_TS
"""

import os
import subprocess
import sys
import tempfile


def check(gen, definition, ts):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'bridge.def')
        with open(path, 'w', encoding='utf-8') as f:
            f.write(definition)
        r = subprocess.run([sys.executable, gen, '--bridge', path, '--bridge-ts-check', ts],
                           capture_output=True, text=True)
        return r.returncode, r.stderr


def main():
    gen, def_path, ts = sys.argv[1:4]
    with open(def_path, encoding='utf-8') as f:
        text = f.read()
    # (what the edit is, the text it replaces, its replacement)
    edits = [
        ('a method renamed', '| `PanelPin` |', '| `PanelPinned` |'),
        ('an argument kind changed', '| `PanelPin` | any | — | `on` truth |', '| `PanelPin` | any | — | `on` text |'),
        ('an event removed', '| `node:rooms-go` | word | The room id the rooms window shows now ("" for home). |\n', ''),
        ('a payload member renamed', '| `reduce_transparency` | truth | yes | |', '| `reduce_motion` | truth | yes | |'),
        ('an answer changed', '| — | word `BlessModeWord` |', '| — | word |'),
        ('a method added', '| `HidePanel` |', '| `ShowPanel` | any | — | — | nothing | Shows the panel. |\n| `HidePanel` |'),
    ]
    failed = 0
    rc, err = check(gen, text, ts)
    if rc != 0:
        print(f'the definition as it is: expected fresh, got {rc}: {err}')
        failed += 1
    for what, old, new in edits:
        if old not in text:
            print(f'{what}: {old!r} is not in the definition')
            failed += 1
            continue
        rc, err = check(gen, text.replace(old, new, 1), ts)
        want = f'nodeapi_gen: {ts} is stale; run make face-contract'
        if rc != 1 or want not in err:
            print(f'{what}: expected exit 1 and {want!r}, got {rc}: {err!r}')
            failed += 1
    # A definition that does not hold together is refused with its line, whatever the face's file.
    bad = [
        ('an unknown window', '| `SetUnread` | panel none |', '| `SetUnread` | panel side |', 'unknown window'),
        ('a listed window without a refusal', '| `SetUnread` | panel none | fails "bridge: not this window" |',
         '| `SetUnread` | panel none | — |', 'what the others get'),
        ('an undefined record', 'record `PanelFrame` | The panel\'s frame now.', 'record `PanelFrames` | x',
         'PanelFrames is not a record'),
    ]
    for what, old, new, want in bad:
        rc, err = check(gen, text.replace(old, new, 1), ts)
        if rc != 1 or want not in err or 'bridge.def:' not in err:
            print(f'{what}: expected a refusal naming the line and {want!r}, got {rc}: {err!r}')
            failed += 1
    print(f'{len(edits) + len(bad) + 1 - failed} of {len(edits) + len(bad) + 1} cases hold')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
