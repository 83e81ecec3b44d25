"""Emits the contract as one TypeScript module for the web front end (shell/face/src/contract.gen.ts).

Only what the face may send or hear is typed for calls: the methods a face may call that the app
does not keep to itself (no O mark), the events sent on the socket. A witness is the app's to add,
never the page's, so no params type has a `witness` member and the `Witness` record is left out:
a page that writes one does not compile. The tables the face acts on (the method marks, the
features, the room gate, where each witnessed call's subject lies) come as constants.
"""

import json
import re

from emit_limits import limits_block

HEADER = '// Generated from daemon/pkg/nodeapi/defs; do not edit.\n'

# Names the module defines itself; a catalogue text of the same name gives way.
OWN_NAMES = {'Methods', 'MethodName', 'Events', 'EventName', 'MethodInfo', 'Witnessed', 'RoomNeed'}
# The TypeScript names the module relies on: a definition under one of them would shadow it.
TS_NAMES = {'Record', 'Readonly', 'Omit', 'Array', 'Promise', 'Partial'}
ROOM_NEEDS = ('secure', 'keyed', 'companion', 'droplet')


def lit(v):
    return json.dumps(v, ensure_ascii=False)


def key(name):
    return name if re.fullmatch(r'[A-Za-z_$][A-Za-z0-9_$]*', name) else lit(name)


def doc_comment(text, indent=''):
    text = ' '.join(text.split())
    if not text:
        return ''
    text = text.replace('*/', '*\\/')
    return f'{indent}/** {text} */\n'


def is_witness(f):
    return f.type.kind == 'ref' and f.type.ref == 'Witness'


def face_methods(model):
    """The methods a face may send: callable by the face kind and not the app's own."""
    return [m for m in model.methods if 'face' in m.kinds and 'O' not in m.marks]


def socket_events(model):
    return [e for e in model.events if e.audience != 'relay']


class TypeScript:
    def __init__(self, model):
        self.m = model
        for n in TS_NAMES:
            if n in model.records or n in model.texts or n in model.scalars or n in model.consts:
                raise ValueError(f'{n} would shadow the TypeScript type of that name')
        for n in OWN_NAMES - {'EventName'}:
            if n in model.records or n in model.texts or n in model.scalars or n in model.consts:
                raise ValueError(f'{n} is a name the TypeScript module defines itself')
        # A result variant's own type, named after its method unless a definition has the name.
        self.variant = {}
        for method, (typ, without) in sorted(model.result_variants.items()):
            name = ''.join(p[:1].upper() + p[1:] for p in re.split(r'[._]', method) if p) + 'Result'
            if name in model.records:
                name += 'Variant'
            self.variant[method] = (name, typ, without)

    # ---- types ---------------------------------------------------------------------------------
    def ts(self, t):
        k = t.kind
        if k == 'string':
            return 'string'
        if k in ('integer', 'number'):
            return 'number'
        if k == 'boolean':
            return 'boolean'
        if k == 'any':
            return 'Record<string, unknown>' if t.object_only else 'unknown'
        if k == 'scalar':
            return 'string | number | boolean'
        if k == 'enum':
            return ' | '.join(lit(v) for v in t.values)
        if k == 'const':
            return lit(t.values)
        if k in ('ref', 'object'):
            return t.ref
        if k == 'list':
            e = self.ts(t.elem)
            return f'({e})[]' if ' ' in e else f'{e}[]'
        if k == 'map':
            return f'Record<string, {self.ts(t.elem)}>'
        raise ValueError(k)

    def union_of(self, words):
        if not words:
            return ' never'
        if len(words) <= 4 and sum(len(w) + 5 for w in words) < 80:
            return ' ' + ' | '.join(lit(w) for w in words)
        return ''.join(f'\n  | {lit(w)}' for w in words)

    def text_decl(self, t, name=None):
        return doc_comment(' '.join(t.doc)) + f'export type {name or t.name} ={self.union_of(t.words)};\n'

    def record_decl(self, r):
        doc = doc_comment(' '.join(r.doc))
        if r.union:
            return doc + f'export type {r.name} = {" | ".join(r.union)};\n'
        if r.open:
            return doc + f'export interface {r.name} {{\n  [key: string]: unknown;\n}}\n'
        fields = [f for f in r.fields if not is_witness(f)]
        if not fields:
            # An empty interface would take any object; this one takes only {}.
            return doc + f'export interface {r.name} {{\n  [key: string]: never;\n}}\n'
        o = [doc, f'export interface {r.name} {{\n']
        for f in fields:
            note = f.doc
            if f.default is not None and 'absent' not in note:
                note = (note + ' ' if note else '') + f'(absent: {f.default})'
            o.append(doc_comment(note, '  '))
            opt = '' if f.required and f.default is None else '?'
            o.append(f'  {key(f.name)}{opt}: {self.ts(f.type)};\n')
        o.append('}\n')
        return ''.join(o)

    # ---- the module ----------------------------------------------------------------------------
    def module(self):
        m = self.m
        methods = face_methods(m)
        events = socket_events(m)
        version = m.consts['ContractVersion'].value if 'ContractVersion' in m.consts else ''
        o = [HEADER,
             '// The local API as the face sees it: the types of its calls and events, and the catalogue\'s\n'
             '// tables it acts on. `make face-contract` writes it; the build checks that it is current.\n\n',
             f'export const CONTRACT_VERSION = {lit(version)};\n\n']
        for n in ('CallName', 'Feature', 'Reason'):
            o.append(self.text_decl(m.texts[n]) + '\n')
        for n in m.order:
            if n in ('CallName', 'Feature', 'Reason', 'EventName', 'Witness'):
                continue
            if n in m.texts:
                o.append(self.text_decl(m.texts[n]))
            elif n in m.scalars:
                s = m.scalars[n]
                o.append(doc_comment(' '.join(s.doc)) + f'export type {n} = {self.ts(s.type)};\n')
            elif n in m.consts:
                c = m.consts[n]
                o.append(doc_comment(' '.join(c.doc)) + f'export type {n} = {lit(c.value)};\n')
            elif n in m.records:
                o.append(self.record_decl(m.records[n]))
            else:
                continue
            o.append('\n')
        for method, (name, typ, without) in self.variant.items():
            o.append(f'/** The result of {method}: {typ} without {", ".join(without)}. */\n'
                     f'export type {name} = Omit<{typ}, {" | ".join(lit(w) for w in without)}>;\n\n')

        o.append('/** Every method a face may call: its params (never a `witness`) and its result. */\n'
                 'export interface Methods {\n')
        for me in methods:
            result = self.variant[me.name][0] if me.name in self.variant else me.result
            o.append(f'  {lit(me.name)}: {{ params: {me.params}; result: {result} }};\n')
        o.append('}\n\nexport type MethodName = keyof Methods;\n\n')

        o.append('/** Every event sent on the socket: the `data` of its params. */\nexport interface Events {\n')
        for e in events:
            o.append(f'  {lit(e.name)}: {e.data};\n')
        o.append('}\n\nexport type EventName = keyof Events;\n\n')

        o.append('/** A method\'s feature (null: the base contract) and marks: L long, R stream, W witness,\n'
                 ' * G gesture, C click. */\n'
                 'export interface MethodInfo {\n  readonly feature: Feature | null;\n  readonly long: boolean;\n'
                 '  readonly stream: boolean;\n  readonly witness: boolean;\n  readonly gesture: boolean;\n'
                 '  readonly click: boolean;\n}\n\n'
                 'export const METHOD_INFO: { readonly [M in MethodName]: MethodInfo } = {\n')
        for me in methods:
            feature = lit(me.feature) if me.feature else 'null'
            flags = ', '.join(f'{k}: {"true" if mk in me.marks else "false"}'
                              for k, mk in (('long', 'L'), ('stream', 'R'), ('witness', 'W'), ('gesture', 'G'),
                                            ('click', 'C')))
            o.append(f'  {lit(me.name)}: {{ feature: {feature}, {flags} }},\n')
        o.append('};\n\n')

        o.append('/** The features a daemon may advertise, in the catalogue\'s order. */\n'
                 'export const FEATURES: readonly Feature[] = [\n')
        o.extend(f'  {lit(f)},\n' for f, _ in m.features)
        o.append('];\n\n/** Every reason a refusal may carry, in the enumeration\'s order. */\n'
                 'export const REASONS: readonly Reason[] = [\n')
        o.extend(f'  {lit(r[0])},\n' for r in m.reasons)
        o.append('];\n\n')

        o.append('/** Where a witnessed call\'s subject lies: `path`, a params member ("ops.0.op_id": op_id of\n'
                 ' * the first of ops), or `word`, a fixed subject; `digest`, the params member bound into the\n'
                 ' * witness. "" = none; exactly one of path and word is set. */\n'
                 'export interface Witnessed {\n  readonly path: string;\n  readonly word: string;\n'
                 '  readonly digest: string;\n}\n\n'
                 'export const WITNESSED: { readonly [M in MethodName]?: Witnessed } = {\n')
        for w in m.witnessed:
            o.append(f'  {lit(w.method)}: {{ path: {lit(w.path)}, word: {lit(w.word)}, digest: {lit(w.digest)} }},\n')
        o.append('};\n\n')

        o.append('/** The room gate: a listed room opens only where node.info lists its feature. A room not\n'
                 ' * listed always opens. */\n'
                 'export const ROOM_GATE: Readonly<Record<string, Feature | null>> = {\n')
        o.extend(f'  {lit(room)}: {lit(feature)},\n' for room, feature, _, _ in m.rooms)
        o.append('};\n\n')
        o.append('/** What a gated room needs besides its feature: the encrypted Companion link (secure), an\n'
                 ' * open key (keyed), a connected Companion (companion), the user\'s own droplet (droplet). */\n'
                 f'export type RoomNeed ={self.union_of(list(ROOM_NEEDS))};\n\n'
                 'export const ROOM_NEEDS: Readonly<Record<string, readonly RoomNeed[]>> = {\n')
        for room, _, needs, _ in m.rooms:
            o.append(f'  {lit(room)}: [{", ".join(lit(n) for n in ROOM_NEEDS if n in needs)}],\n')
        o.append('};\n')
        o.append('\n' + limits_block(m, methods))
        return ''.join(o)
