"""Emits the contract as one JSON Schema document (draft 2020-12)."""

import json

from defs import camel, schema_name

SCHEMA_ID = 'urn:quivlets-node:contract:{version}'
NO_LINK = '://|[jJ][aA][vV][aA][sS][cC][rR][iI][pP][tT]:'

WSS_NOTES = {
    'refuse': 'Refused with insecure_link while the Companion link is not TLS-protected; nothing is sent.',
    'queue': 'Accepted on a plain link; what it sends waits durably until the link is TLS-protected.',
    'class_a': 'Routes of class A are refused on a plain link; class B routes run.',
}


class Schema:
    def __init__(self, model, version):
        self.m = model
        self.version = version
        self.defname = {}
        for me in model.methods:
            if me.params == camel(me.name) + 'Params':
                self.defname.setdefault(me.params, f'{me.name}.params')
            if me.result == camel(me.name) + 'Result':
                self.defname.setdefault(me.result, f'{me.name}.result')
        for e in model.events:
            if e.data == 'EventData' + camel(e.name):
                self.defname.setdefault(e.data, f'event.{e.name}')

    def ref(self, name):
        return {'$ref': '#/$defs/' + self.def_of(name)}

    def def_of(self, name):
        return self.defname.get(name) or schema_name(name)

    def is_nested(self, name):
        r = self.m.records.get(name)
        return r is not None and r.parent is not None

    def type_schema(self, t):
        k = t.kind
        if k == 'string':
            s = {'type': 'string'}
            if t.min_len:
                s['minLength'] = t.min_len
            if t.max_len is not None:
                s['maxLength'] = t.max_len
            if t.pattern:
                s['pattern'] = t.pattern
            if t.no_link:
                s['not'] = {'pattern': NO_LINK}
            return s
        if k in ('integer', 'number'):
            s = {'type': k}
            if t.minimum is not None:
                s['minimum'] = t.minimum
            if t.maximum is not None:
                s['maximum'] = t.maximum
            return s
        if k == 'boolean':
            return {'type': 'boolean'}
        if k == 'any':
            return {'type': 'object'} if t.object_only else {}
        if k == 'scalar':
            return {'type': ['string', 'number', 'boolean']}
        if k == 'enum':
            return {'type': 'integer' if isinstance(t.values[0], int) else 'string', 'enum': t.values}
        if k == 'const':
            return {'const': t.values}
        if k in ('ref', 'object'):
            tx = self.m.texts.get(t.ref)
            if tx is not None and tx.inline:
                return {'type': 'string', 'enum': tx.words}
            if self.is_nested(t.ref):
                s = self.record_schema(self.m.records[t.ref])
            else:
                s = self.ref(t.ref)
            if t.exact_fields is not None:
                s = dict(s)
                s['minProperties'] = s['maxProperties'] = t.exact_fields
            return s
        if k == 'list':
            s = {'type': 'array', 'items': self.type_schema(t.elem)}
            if t.min_items is not None:
                s['minItems'] = t.min_items
            if t.max_items is not None:
                s['maxItems'] = t.max_items
            if t.unique:
                s['uniqueItems'] = True
            return s
        if k == 'map':
            s = {'type': 'object', 'additionalProperties': self.type_schema(t.elem)}
            if t.max_entries is not None:
                s['maxProperties'] = t.max_entries
            if t.key_pattern:
                s['propertyNames'] = {'pattern': t.key_pattern}
            return s
        raise ValueError(k)

    def field_schema(self, f):
        s = self.type_schema(f.type)
        s = dict(s)
        if f.doc:
            s['description'] = f.doc
        if f.default is not None:
            s['default'] = json.loads(f.default) if f.default[:1] in '"-0123456789tfn[{' else f.default
        if f.secret:
            s['x-secret'] = True
        if f.unsent:
            s['x-unsent'] = True
        return s

    # A path's schema, built from the leaf outwards, through records and lists of records.
    def path_schema(self, rec, parts, leaf):
        f = rec.field(parts[0])
        if len(parts) == 1:
            return leaf(parts[0])
        t = f.type
        if t.kind == 'list':
            inner = self.path_schema(self.m.records[t.elem.ref], parts[1:], leaf)
            return {'properties': {parts[0]: {'items': inner}}}
        inner = self.path_schema(self.m.records[t.ref], parts[1:], leaf)
        return {'properties': {parts[0]: inner}}

    def cond_schema(self, rec, path, values):
        parts = path.split('.')

        def build(r, ps):
            f = r.field(ps[0])
            if len(ps) == 1:
                v = {'const': values[0]} if len(values) == 1 else {'enum': values}
                return {'properties': {ps[0]: v}, 'required': [ps[0]]}
            t = f.type
            return {'properties': {ps[0]: build(self.m.records[t.ref], ps[1:])}, 'required': [ps[0]]}
        return build(rec, parts)

    def action_schema(self, rec, verb, paths, values):
        if verb == 'requires_one':
            return {'anyOf': [self.path_schema(rec, p.split('.'), lambda n: {'required': [n]}) for p in paths]}
        out = []
        for p in paths:
            parts = p.split('.')
            if verb == 'requires':
                out.append(self.path_schema(rec, parts, lambda n: {'required': [n]}))
            elif verb == 'forbids':
                out.append(self.path_schema(rec, parts, lambda n: {'not': {'required': [n]}}))
            elif verb == 'limits':
                out.append(self.path_schema(rec, parts, lambda n: {'properties': {n: {'enum': values}}}))
        return out[0] if len(out) == 1 else {'allOf': out}

    def rule_schema(self, rec, rule):
        k = rule.kind
        if k == 'at_least_one':
            return {'anyOf': [{'required': [p]} for p in rule.paths]}
        if k == 'exactly_one':
            return {'oneOf': [{'required': [p]} for p in rule.paths]}
        if k == 'min_fields':
            return {'minProperties': rule.n}
        if k == 'max_fields':
            return {'maxProperties': rule.n}
        if k == 'pattern':
            return self.path_schema(rec, rule.path.split('.'), lambda n: {'properties': {n: {'pattern': rule.pattern}}})
        if k == 'max_bytes':
            return None
        if k == 'cond':
            acts = [self.action_schema(rec, v, p, vals) for v, p, vals in rule.actions]
            act = acts[0] if len(acts) == 1 else {'allOf': acts}
            cond = self.cond_schema(rec, rule.path, rule.values)
            if rule.without:
                cond = {'allOf': [cond, {'not': {'required': [rule.without]}}]}
            return {'if': cond, ('else' if rule.negate else 'then'): act}
        if k == 'only_with':
            return {'if': {'required': rule.paths}, 'then': {'required': [rule.path]}}
        raise ValueError(k)

    def record_schema(self, r):
        if r.union:
            return {'oneOf': [self.ref(u) for u in r.union]}
        if r.open:
            return {'type': 'object', 'x-open': True}
        s = {'type': 'object', 'additionalProperties': False, 'properties': {}}
        doc = ' '.join(r.doc)
        if doc:
            s['description'] = doc
        req = []
        for f in r.fields:
            s['properties'][f.name] = self.field_schema(f)
            if f.required:
                req.append(f.name)
        if req:
            s['required'] = req
        rules = [x for x in (self.rule_schema(r, rule) for rule in r.rules) if x is not None]
        for rule in r.rules:
            if rule.kind == 'max_bytes':
                s['x-max-bytes'] = rule.n
        for x in rules:
            if list(x.keys()) in (['minProperties'], ['maxProperties']):
                s.update(x)
            else:
                s.setdefault('allOf', []).append(x)
        return s

    def document(self):
        m = self.m
        defs = {}
        for n in m.order:
            if n in m.scalars:
                s = dict(self.type_schema(m.scalars[n].type))
                if m.scalars[n].doc:
                    s['description'] = ' '.join(m.scalars[n].doc)
                defs[schema_name(n)] = s
            elif n in m.consts:
                defs[schema_name(n)] = {'type': 'string', 'const': m.consts[n].value}
            elif n in m.texts and not m.texts[n].inline:
                t = m.texts[n]
                s = {'type': 'string', 'enum': t.words}
                if t.doc:
                    s['description'] = ' '.join(t.doc)
                defs[schema_name(n)] = s
        for n in m.order:
            r = m.records.get(n)
            if r is None or r.parent is not None:
                continue
            defs[self.def_of(n)] = self.record_schema(r)

        # The method bindings, with the catalogue's annotations on each params definition.
        for me in m.methods:
            pname, rname = f'{me.name}.params', f'{me.name}.result'
            p = defs.get(pname)
            if p is None:
                p = self.ref(me.params)
                defs[pname] = p
            ann = {'x-family': me.name.split('.')[0], 'x-feature': me.feature or None, 'x-errors': me.reasons}
            if 'P' in me.marks:
                ann['x-peer-verified'] = True
            if me.name.startswith('auth.add_laptop.'):
                ann['x-signed-out'] = True
            if 'O' in me.marks:
                ann['x-origin'] = 'shell'
            for w in ('refuse', 'queue', 'class_a'):
                if f'w:{w}' in me.marks:
                    ann['x-wss'] = w
                    ann['x-wss-note'] = WSS_NOTES[w]
            if 'R' in me.marks:
                ann['x-stream'] = True
            if me.kinds in (['hook'], ['shellhook']):
                ann['x-clients'] = me.kinds
            if ann['x-feature'] is None:
                del ann['x-feature']
            p.update(ann)
            if rname not in defs:
                if me.name in m.result_variants:
                    typ, without = m.result_variants[me.name]
                    defs[rname] = {'allOf': [self.ref(typ), {'not': {'anyOf': [{'required': [x]} for x in without]}}]}
                else:
                    defs[rname] = self.ref(me.result)
        for e in m.events:
            en = f'event.{e.name}'
            if en not in defs:
                defs[en] = self.ref(e.data)
            if e.audience:
                defs[en]['x-audience'] = e.audience

        id_schema = {'type': ['integer', 'string']}
        defs['Request'] = {
            'type': 'object', 'additionalProperties': False,
            'required': ['jsonrpc', 'id', 'method', 'params'],
            'properties': {'jsonrpc': {'const': '2.0'}, 'id': id_schema, 'method': self.ref('CallName'),
                           'params': {'type': 'object'}},
            'allOf': [{'if': {'properties': {'method': {'const': me.name}}, 'required': ['method']},
                       'then': {'properties': {'params': {'$ref': f'#/$defs/{me.name}.params'}}}}
                      for me in m.methods],
        }
        defs['Response'] = {
            'type': 'object', 'additionalProperties': False, 'required': ['jsonrpc', 'id'],
            'properties': {'jsonrpc': {'const': '2.0'}, 'id': {'type': ['integer', 'string', 'null']},
                           'result': {}, 'error': self.ref('RPCError')},
            'oneOf': [{'required': ['result'], 'properties': {'id': id_schema}},
                      {'required': ['error']}],
        }
        defs['Event'] = {
            'type': 'object', 'additionalProperties': False, 'required': ['jsonrpc', 'method', 'params'],
            'properties': {'jsonrpc': {'const': '2.0'}, 'method': self.ref('EventName'),
                           'params': self.ref('EventParams')},
            'allOf': [{'if': {'properties': {'method': {'const': e.name}}, 'required': ['method']},
                       'then': {'properties': {'params': {'properties': {'data': {'$ref': f'#/$defs/event.{e.name}'}}}}}}
                      for e in m.events],
        }
        return {
            '$schema': 'https://json-schema.org/draft/2020-12/schema',
            '$id': SCHEMA_ID.format(version=self.version),
            'title': 'Quivlets Node local API',
            'description': 'One line of the local API: a request, a response or an event.',
            'oneOf': [{'$ref': '#/$defs/Request'}, {'$ref': '#/$defs/Response'}, {'$ref': '#/$defs/Event'}],
            '$defs': defs,
        }
