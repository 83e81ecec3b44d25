"""Splits the contract into families: one per definition file, so that a module includes its family
only and an edit of one file rebuilds that family's records only.

A family's header includes the headers of the families whose records, texts or scalars it names.
Files that refer to each other in a cycle cannot each come first, so a cycle is one family: its
members' declarations all live in the files of the first member (by name), and the other members'
files only include those."""

import os

from defs import DefError

# The files written per definition file, beside its header family/<stem>.h.
SUFFIXES = ('.h', '.cc', '_internal.h', '_methods.h')


def def_stem(where):
    """'dm.def:12' -> 'dm'. The names made from the catalogue's tables belong to catalogue.def."""
    if where == 'catalogue':
        return 'catalogue'
    return os.path.splitext(where.split(':')[0])[0]


def stems_of(paths):
    stems = sorted(os.path.splitext(os.path.basename(p))[0] for p in paths)
    for s in stems:
        if any(s.endswith(x) for x in ('_internal', '_methods')):
            raise DefError(f'{s}.def: a definition file\'s name must not end in _internal or _methods')
    return stems


def family_outputs(stems):
    return [f'family/{s}{x}' for s in stems for x in SUFFIXES]


class Families:
    def __init__(self, model, stems):
        self.m = model
        self.stems = list(stems)
        self.owner = {}  # name -> the stem of the file that defines it
        for table in (model.records, model.texts, model.scalars, model.consts):
            for n, o in table.items():
                s = def_stem(o.where)
                if s not in self.stems:
                    raise DefError(f'{n}: belongs to {s}.def, which is not among the definition files')
                self.owner[n] = s
        refs = {s: set() for s in self.stems}
        for r in model.records.values():
            s = self.owner[r.name]
            for t in self.record_refs(r):
                refs[s].add(self.owner[t])
        for s in refs:
            refs[s].discard(s)
        self.lead = {}     # stem -> the stem whose files hold its declarations
        self.members = {}  # lead -> its stems, in name order
        for comp in strongly_connected(self.stems, refs):
            comp = sorted(comp)
            self.members[comp[0]] = comp
            for s in comp:
                self.lead[s] = comp[0]
        self.deps = {}     # lead -> the leads of the families it names
        for lead, comp in self.members.items():
            d = set()
            for s in comp:
                d |= {self.lead[t] for t in refs[s]}
            d.discard(lead)
            self.deps[lead] = sorted(d)

    def record_refs(self, r):
        """The named types the C++ form of a record names: its members' types and its patch target."""
        out = []

        def walk(t):
            if t.kind in ('list', 'map'):
                walk(t.elem)
            elif t.kind in ('ref', 'object') and t.ref in self.owner and t.ref not in self.m.consts:
                out.append(t.ref)
        for f in r.fields:
            walk(f.type)
        if r.patch_of:
            out.append(r.patch_of)
        return out

    def family(self, name):
        """The lead stem of the family that declares a name."""
        return self.lead[self.owner[name]]

    def leads(self):
        return sorted(self.members)


def strongly_connected(nodes, edges):
    """Tarjan's strongly connected components (recursive: the graph has one node per definition file)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(comp)
    for v in nodes:
        if v not in index:
            visit(v)
    return out
