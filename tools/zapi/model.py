"""What a schema is made of, and the checks that it hangs together."""

from dataclasses import dataclass, field


class SchemaError(Exception):
    def __init__(self, place, message):
        super().__init__(f"{place}: error: {message}")


@dataclass(eq=False)
class Builtin:
    name: str
    cxx: str
    json_type: str


BUILTINS = {
    builtin.name: builtin
    for builtin in [
        Builtin("str", "std::string", "string"),
        Builtin("number", "double", "number"),
        Builtin("bool", "bool", "boolean"),
        Builtin("null", "std::nullptr_t", "null"),
        Builtin("any", "Ref<ZObject>", "value"),
        Builtin("int", "int64_t", "int"),
        Builtin("size", "uint64_t", "int"),
        *(Builtin(f"{sign}int{bits}", f"{sign}int{bits}_t", "int") for sign in ("", "u") for bits in (8, 16, 32, 64)),
    ]
}


@dataclass(eq=False)
class Array:
    element: object


@dataclass(eq=False)
class Item:
    """Anything that has a name on the wire."""

    name: str
    place: str
    doc: list = field(default_factory=list)
    features: list = field(default_factory=list)  # What clients see in the introspection.
    flags: dict = field(default_factory=dict)  # What only steers the generator.


@dataclass(eq=False)
class Member(Item):
    type: object = None
    optional: bool = False


@dataclass(eq=False)
class Definition(Item):
    module: object = None


@dataclass(eq=False)
class Enum(Definition):
    values: list = field(default_factory=list)


@dataclass(eq=False)
class Record(Definition):
    """A structure or, when it has a tag, a union."""

    base: object = None
    members: list = field(default_factory=list)
    tag: object = None
    variants: dict = field(default_factory=dict)  # From a value of the tag to a type.

    def all_members(self):
        return (self.base.all_members() if self.base else []) + self.members

    def variant_types(self):
        return list(dict.fromkeys(self.variants.values()))


@dataclass(eq=False)
class Alternate(Definition):
    branches: list = field(default_factory=list)


@dataclass(eq=False)
class Command(Definition):
    members: list = field(default_factory=list)
    record: object = None  # Set when the handler takes its arguments as one record.
    result: object = None


@dataclass(eq=False)
class Event(Definition):
    members: list = field(default_factory=list)


@dataclass(eq=False)
class Module:
    name: str
    doc: list
    definitions: list

    def all(self, *kinds):
        return [definition for definition in self.definitions if isinstance(definition, kinds)]


def element_of(type_):
    return type_.element if isinstance(type_, Array) else type_


def holds_secret(type_, open_types=()):
    """Whether a value of the type can hold a member marked @secret, however deep."""
    type_ = element_of(type_)
    if type_ in open_types:
        return False
    open_types = (*open_types, type_)
    if isinstance(type_, Alternate):
        return any(holds_secret(branch, open_types) for branch in type_.branches)
    if not isinstance(type_, Record):
        return False
    members = any("secret" in member.flags or holds_secret(member.type, open_types) for member in type_.all_members())
    return members or any(holds_secret(variant, open_types) for variant in type_.variant_types())


def json_kind(type_):
    """The kind of JSON value that a type takes, which is what tells an alternate's branches apart."""
    if isinstance(type_, Builtin):
        return "number" if type_.json_type == "int" else type_.json_type
    return {Enum: "string", Array: "array", Record: "object"}.get(type(type_), "value")


def check_unique(items):
    seen = set()
    for item in items:
        if item.name in seen:
            raise SchemaError(item.place, f"'{item.name}' is defined twice")
        seen.add(item.name)


class Schema:
    """The modules, with every type name replaced by the type."""

    def __init__(self, modules):
        self.modules = modules
        for module in modules:
            for definition in module.definitions:
                definition.module = module
        check_unique(self.all(Definition))
        self._types = BUILTINS | {type_.name: type_ for type_ in self.all(Enum, Record, Alternate)}
        for definition in self.all(Definition):
            self._resolve(definition)
        for record in self.all(Record):
            check_unique(record.all_members())
            if record.tag:
                self._resolve_tag(record)

    def all(self, *kinds):
        return [definition for module in self.modules for definition in module.all(*kinds)]

    def _find(self, user, name, kind=object):
        if name is None:
            return None
        if isinstance(name, Array):
            if name.element in ("size", "bool"):
                raise SchemaError(user.place, f"lists of '{name.element}' are not supported")
            return Array(self._find(user, name.element))
        if name not in self._types or not isinstance(self._types[name], kind):
            raise SchemaError(user.place, f"'{name}' is not a type that can be used here")
        return self._types[name]

    def _resolve(self, definition):
        if isinstance(definition, Enum):
            check_unique(definition.values)
        elif isinstance(definition, Alternate):
            definition.branches = [self._find(definition, name) for name in definition.branches]
            kinds = [json_kind(branch) for branch in definition.branches]
            if len(set(kinds)) != len(kinds) or "value" in kinds:
                raise SchemaError(definition.place, "each branch needs a kind of JSON value of its own")
        else:
            check_unique(definition.members)
            for member in definition.members:
                member.type = self._find(member, member.type)
                if "secret" in member.flags and getattr(element_of(member.type), "name", None) not in ("str", "any"):
                    raise SchemaError(member.place, f"'{member.name}' is not text or 'any', so it cannot be @secret")
        if isinstance(definition, Record):
            definition.base = self._find(definition, definition.base, Record)
            kind = object if "wrapped" in definition.flags else Record
            definition.variants = {case: self._find(definition, name, kind) for case, name in definition.variants.items()}
        elif isinstance(definition, Command):
            definition.record = self._find(definition, definition.record, Record)
            definition.result = self._find(definition, definition.result)

    @staticmethod
    def _resolve_tag(union):
        tag = next((member for member in union.all_members() if member.name == union.tag), None)
        if not tag or tag.optional or not isinstance(tag.type, Enum):
            raise SchemaError(union.place, f"the tag '{union.tag}' must be a mandatory member of an enumeration type")
        union.tag = tag
        for case, variant in union.variants.items():
            if case not in (value.name for value in tag.type.values):
                raise SchemaError(union.place, f"'{case}' is not a value of {tag.type.name}")
            if "wrapped" not in union.flags:
                check_unique(union.all_members() + variant.all_members())
