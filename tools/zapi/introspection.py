"""The schema as query-zmp-schema shows it, as a literal value tree."""

from .cxx import file_text
from .model import BUILTINS, Alternate, Array, Builtin, Command, Enum, Event, Member, Record


class Introspection:
    """Type names are no part of the protocol, so types are shown by number, in the order that they are met."""

    def __init__(self, schema):
        self._names = {}
        self._pending = []
        self._numbered = 0
        self._wrappers = {}
        self._empty = Record("", "")
        self._name(self._empty)

        self.entries = [self._entry(item.name, item) for item in schema.all(Command, Event) if self._is_shown(item)]
        for type_ in schema.all(Enum, Record):
            if "listed" in type_.flags:
                self._name(type_)
        for name, type_ in self._pending:  # It grows on the way.
            self.entries.append(self._entry(name, type_))

    @staticmethod
    def _is_shown(item):
        return "reserved" not in item.flags or "listed" in item.flags

    def _name(self, type_):
        if isinstance(type_, Builtin):
            type_ = BUILTINS["int"] if type_.json_type == "int" else type_
            key = name = type_.name
        elif isinstance(type_, Array):
            key = name = f"[{self._name(type_.element)}]"
        else:
            key, name = type_, str(self._numbered)
            self._numbered += key not in self._names
        if key not in self._names:
            self._names[key] = name
            self._pending.append((name, type_))
        return self._names[key]

    def _arguments(self, item):
        record = getattr(item, "record", None) or (Record("", "", members=item.members) if item.members else self._empty)
        return self._name(record)

    def _variant(self, union, case):
        type_ = union.variants.get(case)
        if type_ and "wrapped" in union.flags:
            type_ = self._wrappers.setdefault(type_, Record("", "", members=[Member("data", "", type=type_)]))
        return {"case": case, "type": self._name(type_ or self._empty)}

    def _member(self, member):
        default = {"default": None} if member.optional else {}
        return {"name": member.name, "type": self._name(member.type)} | default | features(member)

    def _details(self, item):
        if isinstance(item, Builtin):
            return "builtin", {"json-type": item.json_type}
        if isinstance(item, Array):
            return "array", {"element-type": self._name(item.element)}
        if isinstance(item, Enum):
            members = [{"name": value.name} | features(value) for value in item.values]
            return "enum", {"members": members, "values": [value.name for value in item.values]}
        if isinstance(item, Alternate):
            return "alternate", {"members": [{"type": self._name(branch)} for branch in item.branches]}
        if isinstance(item, Event):
            return "event", {"arg-type": self._arguments(item)}
        if isinstance(item, Command):
            oob = {"allow-oob": True} if "oob" in item.flags else {}
            return "command", {"arg-type": self._arguments(item), "ret-type": self._name(item.result or self._empty)} | oob
        details = {"members": [self._member(member) for member in item.all_members()]}
        if item.tag:
            details |= {"tag": item.tag.name, "variants": [self._variant(item, v.name) for v in item.tag.type.values]}
        return "object", details

    def _entry(self, name, item):
        meta_type, details = self._details(item)
        return {"name": name, "meta-type": meta_type} | details | features(item)


def features(item):
    return {"features": item.features} if getattr(item, "features", None) else {}


def literal(value, arrays):
    """The expression for `value`. The arrays that it needs are added to `arrays`, where equal ones are shared."""
    if value is None:
        return "zlit_null()"
    if isinstance(value, bool):
        return f"zlit_bool({str(value).lower()})"
    if isinstance(value, str):
        return f'zlit_string("{value}")'
    if isinstance(value, dict):
        function, element = "zlit_dict", "ZLitDictEntry"
        body = ", ".join(f'{{"{key}", {literal(item, arrays)}}}' for key, item in value.items())
    else:
        function, element = "zlit_list", "ZLitObject"
        body = ", ".join(literal(item, arrays) for item in value)
    if not value:
        return f"{function}({{}})"
    name = arrays.setdefault((element, body), f"part{len(arrays)}")
    return f"{function}({{{name}, {len(value)}}})"


def source(schema):
    arrays = {}
    root = literal(Introspection(schema).entries, arrays)
    definitions = [f"constexpr {element} {name}[] = {{{body}}};" for (element, body), name in arrays.items()]
    blocks = [definitions, [f"constinit const ZLitObject zmp_schema_zlit = {root};"]]
    return file_text([], ["base/zapi/command.h", "base/zobject/zlit.h"], blocks)
