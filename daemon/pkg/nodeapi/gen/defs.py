"""Reads the contract's definition files (defs/*.def) into a model the emitters share.

The format is described in defs/FORMAT.md. This module only parses and resolves; it never writes.
"""

import os
import re

KEYWORDS = {
    'alignas', 'alignof', 'and', 'and_eq', 'asm', 'auto', 'bitand', 'bitor', 'bool', 'break', 'case',
    'catch', 'char', 'class', 'compl', 'concept', 'const', 'consteval', 'constexpr', 'constinit',
    'const_cast', 'continue', 'co_await', 'co_return', 'co_yield', 'decltype', 'default', 'delete', 'do',
    'double', 'dynamic_cast', 'else', 'enum', 'explicit', 'export', 'extern', 'false', 'float', 'for',
    'friend', 'goto', 'if', 'inline', 'int', 'long', 'mutable', 'namespace', 'new', 'noexcept', 'not',
    'not_eq', 'nullptr', 'operator', 'or', 'or_eq', 'private', 'protected', 'public', 'register',
    'reinterpret_cast', 'requires', 'return', 'short', 'signed', 'sizeof', 'static', 'static_assert',
    'static_cast', 'struct', 'switch', 'template', 'this', 'thread_local', 'throw', 'true', 'try',
    'typedef', 'typeid', 'typename', 'union', 'unsigned', 'using', 'virtual', 'void', 'volatile',
    'wchar_t', 'while', 'xor', 'xor_eq', 'errno', 'assert', 'major', 'minor',
}

PROOF_TYPES = {'Witness', 'Gesture', 'Click'}


class DefError(Exception):
    pass


def camel(s):
    """dm.read.params -> DmReadParams; push_to_talk -> PushToTalk."""
    out = ''
    for part in re.split(r'[._\-\s]+', s):
        if part:
            out += part[0].upper() + part[1:]
    return out


def const_name(word):
    w = camel(re.sub(r'[^A-Za-z0-9]+', '_', str(word)))
    if not w:
        w = 'Empty'
    return 'k' + w


def member_name(key):
    n = re.sub(r'[^A-Za-z0-9_]', '_', key)
    if n in KEYWORDS or n[0].isdigit():
        n += '_'
    return n


def schema_name(name):
    """The schema's spelling of a type name: acronyms in capitals become one capital."""
    for a, b in (('UUID', 'Uuid'), ('URL', 'Url'), ('RPC', 'Rpc'), ('ID', 'Id')):
        name = name.replace(a, b)
    return name


def parse_num(s):
    s = s.replace(',', '').strip()
    if re.fullmatch(r'-?\d+', s):
        return int(s)
    return float(s)


NUM = r'-?[0-9][0-9,]*(?:\.[0-9]+)?'


def split_top(s, sep):
    """Splits on sep outside backticks and parentheses."""
    parts, cur, tick, depth = [], '', False, 0
    i = 0
    while i < len(s):
        c = s[i]
        if c == '`':
            tick = not tick
        elif not tick and c == '(':
            depth += 1
        elif not tick and c == ')':
            depth -= 1
        if not tick and depth == 0 and s.startswith(sep, i):
            parts.append(cur)
            cur = ''
            i += len(sep)
            continue
        cur += c
        i += 1
    parts.append(cur)
    return [p.strip() for p in parts]


def head_and_groups(s):
    """'list of string (≤ 16 chars) (exactly 2 items)' -> ('list of string', ['≤ 16 chars', ...])."""
    head, groups, cur, tick, depth = '', [], '', False, 0
    for c in s:
        if c == '`':
            tick = not tick
        if not tick and c == '(':
            if depth == 0:
                cur = ''
                depth = 1
                continue
            depth += 1
        elif not tick and c == ')':
            depth -= 1
            if depth == 0:
                groups.append(cur.strip())
                continue
        if depth > 0:
            cur += c
        elif not groups:
            head += c
    return head.strip(), groups


class Type:
    """A field's or a named scalar's type.

    kind: string integer number boolean any scalar (string|number|boolean) ref enum const object
          list map
    """

    def __init__(self, kind, **kw):
        self.kind = kind
        self.ref = kw.get('ref')            # ref/object: the named type or nested record's name
        self.values = kw.get('values')      # enum: words (str) or numbers (int); const: the value
        self.elem = kw.get('elem')          # list/map: element or value type
        self.min_len = kw.get('min_len')
        self.max_len = kw.get('max_len')
        self.pattern = kw.get('pattern')
        self.no_link = kw.get('no_link', False)
        self.minimum = kw.get('minimum')
        self.maximum = kw.get('maximum')
        self.min_items = kw.get('min_items')
        self.max_items = kw.get('max_items')
        self.unique = kw.get('unique', False)
        self.max_entries = kw.get('max_entries')
        self.key_pattern = kw.get('key_pattern')
        self.exact_fields = kw.get('exact_fields')
        self.object_only = kw.get('object_only', False)  # any: only a JSON object
        self.cut = False                    # string values over max_len are cut, not refused

    def __repr__(self):
        return f'Type({self.kind},{self.ref})'


def parse_string_opts(t, groups, where):
    for g in groups:
        for opt in split_top(g, ';'):
            opt = opt.strip()
            if not opt:
                continue
            m = re.fullmatch(rf'({NUM})\s*[–-]\s*({NUM}) chars', opt)
            if m:
                t.min_len, t.max_len = parse_num(m.group(1)), parse_num(m.group(2))
                continue
            m = re.fullmatch(rf'≤ ({NUM}) chars', opt)
            if m:
                t.max_len = parse_num(m.group(1))
                continue
            m = re.fullmatch(rf'≥ ({NUM}) chars', opt)
            if m:
                t.min_len = parse_num(m.group(1))
                continue
            m = re.fullmatch(r'pattern `(.*)`', opt)
            if m:
                t.pattern = m.group(1)
                continue
            if opt == 'no link text':
                t.no_link = True
                continue
            if opt == 'pattern below the table':
                continue
            raise DefError(f'{where}: unknown string option {opt!r}')


def parse_range(t, text, where):
    text = text.strip()
    if not text:
        return
    m = re.fullmatch(rf'({NUM})\s*–\s*({NUM})', text)
    if m:
        t.minimum, t.maximum = parse_num(m.group(1)), parse_num(m.group(2))
        return
    m = re.fullmatch(rf'≥ ({NUM})', text)
    if m:
        t.minimum = parse_num(m.group(1))
        return
    m = re.fullmatch(rf'≤ ({NUM})', text)
    if m:
        t.maximum = parse_num(m.group(1))
        return
    raise DefError(f'{where}: unknown range {text!r}')


def parse_type(s, where):
    s = s.strip()
    if s.startswith('list of '):
        head, groups = head_and_groups(s[len('list of '):])
        unique = False
        if head.endswith(', no repeats'):
            head = head[:-len(', no repeats')]
            unique = True
        elem_groups, list_groups = [], []
        for g in groups:
            (list_groups if ('items' in g or 'no repeats' in g) else elem_groups).append(g)
        elem_text = head + ''.join(f' ({g})' for g in elem_groups)
        t = Type('list', elem=parse_type(elem_text, where), unique=unique)
        for g in list_groups:
            for opt in split_top(g, ','):
                if opt == 'no repeats':
                    t.unique = True
                    continue
                m = re.fullmatch(rf'({NUM})\s*–\s*({NUM}) items', opt)
                if m:
                    t.min_items, t.max_items = parse_num(m.group(1)), parse_num(m.group(2))
                    continue
                m = re.fullmatch(rf'≤ ({NUM}) items', opt)
                if m:
                    t.max_items = parse_num(m.group(1))
                    continue
                m = re.fullmatch(rf'≥ ({NUM}) items', opt)
                if m:
                    t.min_items = parse_num(m.group(1))
                    continue
                m = re.fullmatch(rf'exactly ({NUM}) items', opt)
                if m:
                    t.min_items = t.max_items = parse_num(m.group(1))
                    continue
                raise DefError(f'{where}: unknown list option {opt!r}')
        return t
    if s.startswith('map from string to '):
        head, groups = head_and_groups(s[len('map from string to '):])
        val_groups, map_groups = [], []
        for g in groups:
            (map_groups if 'entries' in g else val_groups).append(g)
        if head == 'string or number or boolean':
            elem = Type('scalar')
        else:
            elem = parse_type(head + ''.join(f' ({g})' for g in val_groups), where)
        t = Type('map', elem=elem)
        for g in map_groups:
            for opt in split_top(g, ','):
                m = re.fullmatch(rf'≤ ({NUM}) entries', opt)
                if m:
                    t.max_entries = parse_num(m.group(1))
                    continue
                m = re.fullmatch(r'keys match `(.*)`', opt)
                if m:
                    t.key_pattern = m.group(1)
                    continue
                raise DefError(f'{where}: unknown map option {opt!r}')
        return t
    head, groups = head_and_groups(s)
    if head == 'string':
        t = Type('string')
        parse_string_opts(t, groups, where)
        return t
    m = re.fullmatch(r'(integer|number)(.*)', head)
    if m:
        t = Type(m.group(1))
        parse_range(t, m.group(2), where)
        if groups:
            raise DefError(f'{where}: unexpected options {groups!r}')
        return t
    if head == 'boolean':
        return Type('boolean')
    if head == 'any JSON value':
        return Type('any')
    if head == 'any JSON object':
        return Type('any', object_only=True)
    if head.startswith('one of '):
        body = head[len('one of '):]
        words = re.findall(r'"([^"]*)"', body)
        if words:
            return Type('enum', values=words)
        nums = [int(x) for x in re.findall(r'-?\d+', body)]
        return Type('enum', values=nums)
    m = re.fullmatch(r'always "(.*)"', head)
    if m:
        return Type('const', values=m.group(1))
    if head == 'always true':
        return Type('const', values=True)
    m = re.fullmatch(r'object(?: `([A-Za-z0-9]+)`)?', head)
    if m:
        t = Type('object', ref=m.group(1))
        for g in groups:
            mm = re.fullmatch(r'exactly (\d+) fields?', g)
            if not mm:
                raise DefError(f'{where}: unknown object option {g!r}')
            t.exact_fields = int(mm.group(1))
        return t
    m = re.fullmatch(r'`([A-Za-z0-9]+)`', head)
    if m:
        if groups:
            raise DefError(f'{where}: options on a named type: {groups!r}')
        return Type('ref', ref=m.group(1))
    raise DefError(f'{where}: unknown type {s!r}')


class Field:
    def __init__(self, name, typ, required, flags, default, doc):
        self.name = name
        self.type = typ
        self.required = required
        self.secret = 'secret' in flags
        self.unsent = 'unsent' in flags
        self.proof = 'proof' in flags
        self.default = default
        self.doc = doc


class Rule:
    """kind: at_least_one exactly_one min_fields max_fields pattern max_bytes cond only_with."""

    def __init__(self, kind, **kw):
        self.kind = kind
        self.paths = kw.get('paths')
        self.n = kw.get('n')
        self.path = kw.get('path')
        self.values = kw.get('values')
        self.negate = kw.get('negate', False)
        self.actions = kw.get('actions')  # list of (verb, paths, values)
        self.pattern = kw.get('pattern')
        self.text = kw.get('text')
        self.without = kw.get('without')  # cond: holds only while this member is absent


class Record:
    def __init__(self, name, where):
        self.name = name
        self.where = where
        self.fields = []
        self.rules = []
        self.doc = []
        self.open = False
        self.patch_of = None
        self.max_bytes = None
        self.parent = None      # nested records: the record they live in
        self.union = None       # union: the record names it chooses between
        self.schema_only = False  # in the schema only; its C++ form lives elsewhere (the frame layer)
        self.empty_ok = True

    def field(self, name):
        for f in self.fields:
            if f.name == name:
                return f
        return None


class Text:
    def __init__(self, name, words, doc, where):
        self.name = name
        self.words = words
        self.doc = doc
        self.where = where
        self.inline = False


class Scalar:
    def __init__(self, name, typ, doc, where):
        self.name = name
        self.type = typ
        self.doc = doc
        self.where = where


class Witnessed:
    """Where a witnessed call's subject lies: a params member path (`path`) or a fixed word (`word`),
    and the params member bound into the MAC (`digest`, empty for none)."""

    def __init__(self, method, path, word, digest, where):
        self.method = method
        self.path = path
        self.word = word
        self.digest = digest
        self.where = where


class Method:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Event:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Model:
    def __init__(self):
        self.records = {}
        self.texts = {}
        self.scalars = {}
        self.consts = {}
        self.methods = []
        self.events = []
        self.features = []
        self.rooms = []             # (room, feature, needs)
        self.witnessed = []         # Witnessed rows, in table order
        self.reasons = []
        self.kinds = []
        self.result_variants = {}   # method -> (type, [fields left out])
        self.order = []             # names in definition order


def parse_values_list(s):
    return re.findall(r'"([^"]*)"', s)


def parse_condition(text, where):
    """'`kind` is "call"' / '`kind` is one of "a", "b"' / '`code` is -32000' / '`join` is true'."""
    m = re.fullmatch(r'`([a-z0-9_.]+)` is (one of )?(.*)', text.strip())
    if not m:
        raise DefError(f'{where}: unknown condition {text!r}')
    path, rest = m.group(1), m.group(3).strip()
    vals = parse_values_list(rest)
    if not vals:
        if rest in ('true', 'false'):
            vals = [rest == 'true']
        else:
            vals = [int(x) for x in re.findall(r'-?\d+', rest)]
    if not vals:
        raise DefError(f'{where}: no values in condition {text!r}')
    return path, vals


def parse_paths(text):
    return re.findall(r'`([a-z0-9_.]+)`', text)


def parse_actions(text, where):
    acts = []
    for part in split_top(text, ';'):
        part = part.strip().rstrip('.')
        if not part:
            continue
        m = re.fullmatch(r'requires at least one of (.*)', part)
        if m:
            acts.append(('requires_one', parse_paths(m.group(1)), None))
            continue
        m = re.fullmatch(r'requires (.*)', part)
        if m:
            acts.append(('requires', parse_paths(m.group(1)), None))
            continue
        m = re.fullmatch(r'forbids (.*)', part)
        if m:
            acts.append(('forbids', parse_paths(m.group(1)), None))
            continue
        m = re.fullmatch(r'limits `([a-z0-9_.]+)` to (.*)', part)
        if m:
            acts.append(('limits', [m.group(1)], parse_values_list(m.group(2))))
            continue
        raise DefError(f'{where}: unknown action {part!r}')
    return acts


def parse_rule(line, where):
    t = line[2:].strip()
    m = re.fullmatch(r'At least one of (.*) is present\.', t)
    if m:
        return Rule('at_least_one', paths=parse_paths(m.group(1)), text=t)
    m = re.fullmatch(r'Exactly one of (.*) is present\.', t)
    if m:
        return Rule('exactly_one', paths=parse_paths(m.group(1)), text=t)
    m = re.fullmatch(r'The record holds ≥ (\d+) fields?\.', t)
    if m:
        return Rule('min_fields', n=int(m.group(1)), text=t)
    m = re.fullmatch(r'The record holds ≤ (\d+) fields?\.', t)
    if m:
        return Rule('max_fields', n=int(m.group(1)), text=t)
    m = re.fullmatch(r'`([a-z0-9_.]+)` matches the pattern `(.*)`\.', t)
    if m:
        return Rule('pattern', path=m.group(1), pattern=m.group(2), text=t)
    m = re.fullmatch(rf'The record encodes to at most ({NUM}) bytes\.', t)
    if m:
        return Rule('max_bytes', n=parse_num(m.group(1)), text=t)
    m = re.fullmatch(r'`([a-z0-9_.]+)` is present exactly when (.*)\.', t)
    if m:
        path, vals = parse_condition(m.group(2), where)
        return [Rule('cond', path=path, values=vals, negate=False,
                     actions=[('requires', [m.group(1)], None)], text=t),
                Rule('cond', path=path, values=vals, negate=True,
                     actions=[('forbids', [m.group(1)], None)], text=t)]
    m = re.fullmatch(r'`([a-z0-9_]+)` is present only with `([a-z0-9_]+)`\.', t)
    if m:
        return Rule('only_with', paths=[m.group(1)], path=m.group(2), text=t)
    m = re.fullmatch(r'(When|Unless) (.*?): (.*)', t)
    if m:
        cond, without = m.group(2), None
        mw = re.fullmatch(r'(.*) without `([a-z0-9_]+)`', cond)
        if mw:
            if m.group(1) != 'When':
                raise DefError(f'{where}: "without" goes only with When: {t!r}')
            cond, without = mw.group(1), mw.group(2)
        path, vals = parse_condition(cond, where)
        return Rule('cond', path=path, values=vals, negate=(m.group(1) == 'Unless'),
                    actions=parse_actions(m.group(3), where), text=t, without=without)
    raise DefError(f'{where}: unknown rule {t!r}')


def parse_req(text, where):
    parts = [p.strip() for p in split_top(re.sub(r'\(.*\)', '', text), ',') if p.strip()]
    if not parts or parts[0] not in ('yes', 'no'):
        raise DefError(f'{where}: the req column must begin with yes or no: {text!r}')
    flags, default = set(), None
    for p in parts[1:]:
        if p in ('secret', 'unsent', 'proof', 'cut'):
            flags.add(p)
        elif p.startswith('default '):
            default = p[len('default '):].strip()
        else:
            raise DefError(f'{where}: unknown flag {p!r}')
    return parts[0] == 'yes', flags, default


def cells(line):
    inner = line.strip()
    if inner.startswith('|'):
        inner = inner[1:]
    if inner.endswith('|'):
        inner = inner[:-1]
    return [c.strip() for c in split_top(inner, '|')]


def parse_files(paths):
    model = Model()
    for path in paths:
        parse_file(model, path)
    resolve(model)
    return model


def parse_file(model, path):
    lines = open(path, encoding='utf-8').read().split('\n')
    block = None  # (kind, object)
    base = os.path.basename(path)
    for no, raw in enumerate(lines, 1):
        where = f'{base}:{no}'
        line = raw.rstrip()
        if line.startswith('## '):
            block = start_block(model, line[3:].strip(), where)
            continue
        if not line.strip() or (line.startswith('#') and not line.startswith('##')):
            continue
        if block is None:
            raise DefError(f'{where}: text outside a block')
        kind, obj = block
        if line.startswith('|'):
            c = cells(line)
            if not c[0].startswith('`'):
                continue  # a header or separator row
            table_row(model, kind, obj, c, where)
            continue
        if line.startswith('- '):
            if kind != 'record':
                raise DefError(f'{where}: a rule outside a record')
            r = parse_rule(line, where)
            obj.rules.extend(r if isinstance(r, list) else [r])
            continue
        if kind in ('record', 'text', 'scalar', 'const'):
            obj.doc.append(line.strip())
            continue
        raise DefError(f'{where}: unexpected text {line!r}')


def add_name(model, name, where):
    if name in model.order:
        raise DefError(f'{where}: {name} is defined twice')
    model.order.append(name)


def start_block(model, head, where):
    m = re.fullmatch(r'methods (.*)', head)
    if m:
        return ('methods', m.group(1))
    if head in ('events', 'features', 'reasons', 'kinds', 'rooms', 'witnessed'):
        return (head, None)
    m = re.fullmatch(r'text ([A-Za-z0-9]+): (one of .*)', head)
    if m:
        t = Text(m.group(1), parse_values_list(m.group(2)), [], where)
        add_name(model, t.name, where)
        model.texts[t.name] = t
        return ('text', t)
    m = re.fullmatch(r'scalar ([A-Za-z0-9]+): (.*)', head)
    if m:
        s = Scalar(m.group(1), parse_type(m.group(2), where), [], where)
        add_name(model, s.name, where)
        model.scalars[s.name] = s
        return ('scalar', s)
    m = re.fullmatch(r'const ([A-Za-z0-9]+): "(.*)"', head)
    if m:
        s = Scalar(m.group(1), None, [], where)
        s.value = m.group(2)
        add_name(model, s.name, where)
        model.consts[s.name] = s
        return ('const', s)
    m = re.fullmatch(r'union ([A-Za-z0-9]+): one of the records (.*)', head)
    if m:
        r = Record(m.group(1), where)
        r.union = re.findall(r'`?([A-Z][A-Za-z0-9]+)`?', m.group(2))
        add_name(model, r.name, where)
        model.records[r.name] = r
        return ('record', r)
    m = re.fullmatch(r'result ([a-z_.]+): `?([A-Za-z0-9]+)`? without (.*)', head)
    if m:
        model.result_variants[m.group(1)] = (m.group(2), parse_paths(m.group(3)))
        return ('variant', None)
    m = re.fullmatch(r'record ([A-Za-z0-9]+)(?: \((.*)\))?', head)
    if m:
        r = Record(m.group(1), where)
        for opt in split_top(m.group(2) or '', ','):
            if not opt:
                continue
            if opt == 'open':
                r.open = True
            elif opt == 'schema only':
                r.schema_only = True
            elif opt.startswith('patch of '):
                r.patch_of = opt[len('patch of '):].strip('` ')
            else:
                raise DefError(f'{where}: unknown record option {opt!r}')
        add_name(model, r.name, where)
        model.records[r.name] = r
        return ('record', r)
    raise DefError(f'{where}: unknown block {head!r}')


# What a room of the room gate may need: the encrypted Companion link, an unlocked key, a connected
# Companion, and the user's own droplet rather than the cloud Companion.
ROOM_NEEDS = {'secure', 'keyed', 'companion', 'droplet'}

KIND_SETS = {
    'all': ['face', 'cli', 'hook', 'shellhook', 'test'],
    'face': ['face', 'test'],
    'face, cli': ['face', 'test', 'cli'],
    '`hook`': ['hook'], 'hook': ['hook'],
    '`shellhook`': ['shellhook'], 'shellhook': ['shellhook'],
}

MARKS = {'P', 'O', 'S', 'R', 'W', 'G', 'C', 'L', 'w:refuse', 'w:queue', 'w:class_a'}


def table_row(model, kind, obj, c, where):
    if kind == 'methods':
        if len(c) != 6:
            raise DefError(f'{where}: a method row has six cells')
        name = c[0].strip('`')
        m = re.fullmatch(r'`([A-Za-z0-9]+)` → `([A-Za-z0-9]+)`', c[1])
        if not m:
            raise DefError(f'{where}: params → result expected')
        feature = '' if c[2] in ('—', '-') else c[2].strip('`')
        if c[3] not in KIND_SETS:
            raise DefError(f'{where}: unknown kinds {c[3]!r}')
        marks = [] if c[4] in ('—', '-') else c[4].split()
        for mk in marks:
            if mk not in MARKS:
                raise DefError(f'{where}: unknown mark {mk!r}')
        reasons = [] if c[5] in ('—', '-') else parse_paths(c[5])
        model.methods.append(Method(name=name, group=obj, params=m.group(1), result=m.group(2),
                                    feature=feature, kinds=KIND_SETS[c[3]], kinds_text=c[3],
                                    marks=marks, reasons=reasons, where=where))
    elif kind == 'events':
        name = c[0].strip('`')
        data = c[2].strip('`')
        audience = c[3] if len(c) > 3 else ''
        model.events.append(Event(name=name, area=c[1], data=data, audience=audience, where=where))
    elif kind == 'features':
        model.features.append((c[0].strip('`'), c[1] if len(c) > 1 else ''))
    elif kind == 'rooms':
        needs = set() if c[2] in ('—', '-') else set(c[2].split())
        unknown = needs - ROOM_NEEDS
        if unknown:
            raise DefError(f'{where}: unknown room need {sorted(unknown)[0]!r}')
        model.rooms.append((c[0].strip('`'), c[1].strip('`'), needs, where))
    elif kind == 'witnessed':
        if len(c) != 3:
            raise DefError(f'{where}: a witnessed row has three cells: method, subject, digest')
        method = c[0].strip('`')
        path = word = ''
        m = re.fullmatch(r'`([a-z0-9_.]+)`', c[1])
        if m:
            path = m.group(1)
        else:
            m = re.fullmatch(r'"([^"]+)"', c[1])
            if not m:
                raise DefError(f'{where}: the subject of {method} is a params member in backticks or a word '
                               f'in quotes, not {c[1]!r}')
            word = m.group(1)
        digest = ''
        if c[2] not in ('—', '-'):
            m = re.fullmatch(r'`([a-z0-9_.]+)`', c[2])
            if not m:
                raise DefError(f'{where}: the digest of {method} is a params member in backticks or —, '
                               f'not {c[2]!r}')
            digest = m.group(1)
        model.witnessed.append(Witnessed(method, path, word, digest, where))
    elif kind == 'reasons':
        model.reasons.append((c[0].strip('`'), c[1], c[2], c[3] if len(c) > 3 else ''))
    elif kind == 'kinds':
        model.kinds.append((c[0].strip('`'), c[1] if len(c) > 1 else ''))
    elif kind == 'record':
        if obj.union:
            raise DefError(f'{where}: a union has no fields')
        if len(c) < 3:
            raise DefError(f'{where}: a field row has at least three cells')
        path = c[0].strip('`')
        typ = parse_type(c[1], where)
        req, flags, default = parse_req(c[2], where)
        if 'cut' in flags:
            t = typ.elem if typ.kind in ('map', 'list') else typ
            t.cut = True
        doc = c[3] if len(c) > 3 else ''
        add_field(model, obj, path.split('.'), typ, req, flags, default, doc, where)
    else:
        raise DefError(f'{where}: a table row in a {kind} block')


def add_field(model, rec, parts, typ, req, flags, default, doc, where):
    if len(parts) > 1:
        parent = rec.field(parts[0])
        if parent is None:
            raise DefError(f'{where}: {parts[0]} is not a field of {rec.name}')
        pt = parent.type
        if pt.kind == 'list':
            pt = pt.elem
        if pt.kind == 'ref' and pt.ref not in model.records:
            pt.kind = 'object'   # a list of `XItem` whose rows follow
        if pt.kind != 'object':
            raise DefError(f'{where}: {parts[0]} holds no record')
        if pt.ref is None:
            pt.ref = rec.name + camel(parts[0]) + ('Item' if parent.type.kind == 'list' else '')
        nested = model.records.get(pt.ref)
        if nested is None:
            nested = Record(pt.ref, where)
            nested.parent = rec.name
            add_name(model, nested.name, where)
            model.records[nested.name] = nested
        add_field(model, nested, parts[1:], typ, req, flags, default, doc, where)
        return
    name = parts[0]
    if rec.field(name):
        raise DefError(f'{where}: {rec.name}.{name} is defined twice')
    t = typ.elem if typ.kind in ('list', 'map') else typ
    # An object field without rows is an empty record named after the field.
    if t.kind == 'object' and t.ref is None:
        t.ref = rec.name + camel(name) + ('Item' if typ.kind == 'list' else '')
    if t.kind == 'object' and t.ref not in model.records:
        nested = Record(t.ref, where)
        nested.parent = rec.name
        add_name(model, nested.name, where)
        model.records[nested.name] = nested
    if t.kind == 'enum' and isinstance(t.values[0], str):
        tname = rec.name + camel(name)
        if tname not in model.texts:
            add_name(model, tname, where)
            model.texts[tname] = Text(tname, t.values, [], where)
            model.texts[tname].inline = True  # the schema writes it in place, not as a named type
        t.kind, t.ref = 'ref', tname
    f = Field(name, typ, req, flags, default, doc)
    if typ.kind == 'ref' and typ.ref in PROOF_TYPES:
        f.proof = True
    rec.fields.append(f)


def resolve(model):
    # The catalogue's own enumerations.
    def add_text(name, words, doc):
        if name in model.texts:
            raise DefError(f'{name} is made from the catalogue; do not define it')
        model.texts[name] = Text(name, words, [doc], 'catalogue')
        model.order.insert(0, name)

    add_text('CallName', [m.name for m in model.methods], 'The name of a method of the catalogue.')
    add_text('EventName', [e.name for e in model.events], 'The name of an event of the catalogue.')
    add_text('Feature', [f for f, _ in model.features], 'A feature the daemon advertises while it works.')
    add_text('Reason', [r[0] for r in model.reasons], 'Why a call was refused.')
    features = {f for f, _ in model.features}
    rooms = set()
    for room, feature, _, where in model.rooms:
        if feature not in features:
            raise DefError(f'{where}: room {room} names the unknown feature {feature}')
        if room in rooms:
            raise DefError(f'{where}: room {room} is listed twice')
        rooms.add(room)

    # Types the catalogue names without a definition stay open: raw JSON until they are transcribed.
    named = set(model.records) | set(model.texts) | set(model.scalars)
    for m in model.methods:
        for t in (m.params, m.result):
            if t not in named:
                r = Record(t, m.where)
                r.open = True
                model.records[t] = r
                model.order.append(t)
                named.add(t)
    for e in model.events:
        if e.data not in named:
            r = Record(e.data, e.where)
            r.open = True
            model.records[e.data] = r
            model.order.append(e.data)
            named.add(e.data)

    # Every reference resolves.
    def check_type(t, where):
        if t.kind in ('list', 'map'):
            check_type(t.elem, where)
        elif t.kind in ('ref', 'object'):
            if t.ref not in named and t.ref not in model.consts:
                raise DefError(f'{where}: unknown type {t.ref}')

    for r in model.records.values():
        for f in r.fields:
            check_type(f.type, f'{r.where} {r.name}.{f.name}')
        for u in r.union or []:
            if u not in model.records:
                raise DefError(f'{r.where}: union {r.name} names unknown record {u}')
        if r.patch_of and r.patch_of not in model.records:
            raise DefError(f'{r.where}: {r.name} patches unknown record {r.patch_of}')
    for s in model.scalars.values():
        check_type(s.type, s.where)
        if s.type.kind in ('ref', 'object', 'list', 'map'):
            raise DefError(f'{s.where}: a scalar is a string, number or boolean form')
    for m in model.methods:
        for rs in m.reasons:
            if rs not in model.texts['Reason'].words:
                raise DefError(f'{m.where}: unknown reason {rs}')
        if m.feature and m.feature not in model.texts['Feature'].words:
            raise DefError(f'{m.where}: unknown feature {m.feature}')
    names = [m.name for m in model.methods]
    if len(set(names)) != len(names):
        raise DefError('a method is listed twice')
    for method, (typ, _) in model.result_variants.items():
        if method not in names or typ not in model.records:
            raise DefError(f'result variant of {method}: unknown method or type')
    resolve_witnessed(model)


def params_member(model, record, path):
    """The field a member path names in a record ("ops.0.op_id": op_id of the first of ops), or the
    text of why it names none."""
    parts = path.split('.')
    rec = model.records.get(record)
    i = 0
    while True:
        if rec is None or rec.open or rec.union:
            return None, f'{record} has no member {path}'
        f = rec.field(parts[i])
        if f is None:
            return None, f'{record} has no member {".".join(parts[:i + 1])}'
        t = f.type
        i += 1
        if i == len(parts):
            return f, None
        if t.kind == 'list':
            if not re.fullmatch(r'\d+', parts[i]):
                return None, f'{".".join(parts[:i])} in {record} is a list: an index comes next'
            i += 1
            if i == len(parts):
                return None, f'{path} in {record} names an element, not a member'
            t = t.elem
        if t.kind not in ('ref', 'object') or t.ref not in model.records:
            return None, f'{".".join(parts[:i])} in {record} holds no record'
        rec = model.records[t.ref]


def resolve_witnessed(model):
    """The witnessed table is the one place that says where each witnessed call's subject lies; it
    must hold exactly the calls the face may send with a witness, and name members their params have."""
    by_name = {m.name: m for m in model.methods}
    seen = set()
    for w in model.witnessed:
        me = by_name.get(w.method)
        if me is None:
            raise DefError(f'{w.where}: witnessed: {w.method} is not a method of the catalogue')
        if 'W' not in me.marks:
            raise DefError(f'{w.where}: witnessed: {w.method} has no W mark, so nothing witnesses it')
        if 'O' in me.marks:
            raise DefError(f'{w.where}: witnessed: {w.method} is marked O: only the app makes it, and '
                           f'it adds its own witness')
        if w.method in seen:
            raise DefError(f'{w.where}: witnessed: {w.method} is listed twice')
        seen.add(w.method)
        # The shapes the app's line gate reads: a member of params, or for the subject a member of
        # the first element of a list of records.
        for what, path, shape in (('subject', w.path, r'[a-z0-9_]+(\.0\.[a-z0-9_]+)?'),
                                  ('digest', w.digest, r'[a-z0-9_]+')):
            if not path:
                continue
            if not re.fullmatch(shape, path):
                raise DefError(f'{w.where}: witnessed: the {what} of {w.method}: {path} is not a member of '
                               f'params' + (' nor of the first of a list (`ops.0.op_id`)' if what == 'subject'
                                            else ''))
            f, why = params_member(model, me.params, path)
            if f is None:
                raise DefError(f'{w.where}: witnessed: the {what} of {w.method}: {why}')
            t = f.type
            if t.kind == 'ref' and t.ref in model.scalars:
                t = model.scalars[t.ref].type
            if t.kind != 'string':
                raise DefError(f'{w.where}: witnessed: the {what} of {w.method}: {path} in {me.params} is '
                               f'not a string')
    for me in model.methods:
        if 'W' in me.marks and 'O' not in me.marks and me.name not in seen:
            raise DefError(f'{me.where}: {me.name} has the W mark but no row in ## witnessed: say where '
                           f'its subject lies')
