"""Emits the contract's limits on what a face sends, as one TypeScript constant (`LIMITS`).

The face checks a text's length or a list's size before it sends (a counter under a composer, a
disabled button, an input's maxlength); those numbers are the contract's, so they come from here
rather than being typed again. Only the records a face method's params reach are listed: what the
face receives it does not limit.
"""

import json

# A field type's limits, in the order they are written.
KEYS = (('min_len', 'min_chars'), ('max_len', 'max_chars'), ('min_items', 'min_items'),
        ('max_items', 'max_items'), ('max_entries', 'max_entries'), ('minimum', 'min'), ('maximum', 'max'))


def _limits(t):
    out = [(name, getattr(t, attr)) for attr, name in KEYS if getattr(t, attr, None) is not None]
    if t.kind in ('list', 'map') and t.elem is not None:
        out += [(f'item_{name}', v) for name, v in _limits(t.elem) if not name.startswith('item_')]
    return out


def _reached(model, roots):
    """The records the given ones reach through their members, and the named scalars those members
    use, in the module's order."""
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        if name in model.scalars:
            seen.add(name)
            continue
        if name not in model.records:
            continue
        seen.add(name)
        for f in model.records[name].fields:
            t = f.type
            while t is not None:
                if t.kind in ('ref', 'object') and t.ref:
                    todo.append(t.ref)
                t = t.elem if t.kind in ('list', 'map') else None
    return [n for n in model.order if n in seen]


def _key(name):
    return name if name.isidentifier() else json.dumps(name)


def limits_block(model, methods):
    """`LIMITS`: per record a face may send, its members' text lengths, list and map sizes, number ranges;
    per named scalar those records use, its own."""
    o = ['/** The contract\'s limits on what a face sends: per record, a member\'s text length in characters\n'
         ' * (`min_chars`, `max_chars`), a list\'s size (`min_items`, `max_items`), a map\'s `max_entries`,\n'
         ' * a number\'s range (`min`, `max`); `item_` limits hold for each element of a list or value of a\n'
         ' * map; a named scalar (`WakePhrase`) has its own line. */\n'
         'export const LIMITS = {\n']
    for name in _reached(model, [m.params for m in methods]):
        if name in model.scalars:
            lim = _limits(model.scalars[name].type)
            if lim:
                o.append(f'  {name}: {{ {", ".join(f"{k}: {v}" for k, v in lim)} }},\n')
            continue
        rows = []
        for f in model.records[name].fields:
            lim = _limits(f.type)
            if lim:
                rows.append(f'    {_key(f.name)}: {{ {", ".join(f"{k}: {v}" for k, v in lim)} }},\n')
        if rows:
            o.append(f'  {name}: {{\n')
            o.extend(rows)
            o.append('  },\n')
    o.append('} as const;\n')
    return ''.join(o)
