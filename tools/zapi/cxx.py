"""The C++ of each module, and of the tables that span them all."""

import re

from .model import (
    Alternate,
    Array,
    Builtin,
    Command,
    Definition,
    Enum,
    Event,
    Item,
    Record,
    SchemaError,
    element_of,
    holds_secret,
)

# Keywords, and macros of the C library, that are or may become the wire name of a member.
RESERVED_WORDS = frozenset(
    "and asm auto bool break case catch char class const continue default delete do double else enum errno explicit "
    "export extern false float for friend goto if inline int linux long mutable namespace new not operator or private "
    "protected public register return short signed static stderr stdin stdout struct switch template this throw true "
    "try typename union unix unsigned using virtual void volatile while xor "
    # These are taken by the generated code.
    "args call errp ret u".split()
)
COMMAND_OPTIONS = {"oob": "ZCO_ALLOW_OOB", "preconfig": "ZCO_ALLOW_PRECONFIG", "coroutine": "ZCO_COROUTINE"}
MARSHAL_PARAMETERS = "ZDict* args, Ref<ZObject>* ret, Error** errp"


def identifier(wire_name):
    name = wire_name.replace("-", "_").lower()
    return name + "_" if name in RESERVED_WORDS else name


def snake(definition):
    return definition.name.replace("-", "_").lower()


def enum_prefix(enum):
    words = re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", enum.name)
    return enum.flags.get("prefix") or words.upper()


def constant(enum, value_name):
    return f"{enum_prefix(enum)}_{value_name.replace('-', '_').upper()}"


def special_features(item):
    return " | ".join(f"ZAPI_{name.upper()}" for name in ("deprecated", "unstable") if name in item.features)


def type_name(type_):
    if isinstance(type_, Array):
        return f"std::vector<{type_name(type_.element)}>"
    return type_.cxx if isinstance(type_, Builtin) else type_.name


def is_scalar(type_):
    return isinstance(type_, Enum) or (isinstance(type_, Builtin) and type_.name not in ("str", "any"))


def member_type(member, owner=None):
    name = type_name(member.type)
    if not member.optional:
        return name
    return f"Box<{name}>" if member.type is owner else f"std::optional<{name}>"


def variable(member, owner=None):
    initialiser = "{}" if is_scalar(member.type) and not member.optional else ""
    return f"{member_type(member, owner)} {identifier(member.name)}{initialiser};"


def parameter(member):
    form = "{} {}" if is_scalar(member.type) else "const {}& {}"
    return form.format(member_type(member), identifier(member.name))


def alternatives(definition):
    return definition.branches if isinstance(definition, Alternate) else definition.variant_types()


def secret_members(definition):
    """The members, not counting those of a base, that are secret or can hold one."""
    return [member for member in definition.members if "secret" in member.flags or holds_secret(member.type)]


def doc_comment(item):
    return [f"/// {line}".rstrip() for line in item.doc]


def file_text(doc, includes, blocks, is_header=False):
    """Joins blocks of lines into a file, with a blank line between them."""
    top = [[f"// {line}".rstrip() for line in ["Generated from schema/; do not edit.", *doc]]]
    top += [["#pragma once"]] if is_header else []
    top += [[f'#include "{name}"' for name in sorted(includes)], ["namespace zova {"]]
    return "\n\n".join("\n".join(block) for block in [*top, *blocks, ["}  // namespace zova"]] if block) + "\n"


# Headers.


def enum_declaration(enum):
    return [
        *doc_comment(enum),
        f"enum class {enum.name} {{",
        *(f"    {constant(enum, value.name)}," for value in enum.values),
        "};",
        f"using enum {enum.name};",
        f"inline constexpr int {enum_prefix(enum)}__MAX = {len(enum.values)};",
        f"const ZEnumLookup* zapi_enum_table({enum.name});",
    ]


def forward_header(module):
    blocks = [["struct ZEnumLookup;"], [f"struct {type_.name};" for type_ in module.all(Record, Alternate)]]
    blocks += map(enum_declaration, module.all(Enum))
    return file_text([f"The enumerations and type names of schema/{module.name}.h."], [], blocks, is_header=True)


def definition_order(module):
    """The module's records and alternates, each after those that it holds in place."""
    ordered, open_types = {}, []

    def add(type_):
        if not isinstance(type_, (Record, Alternate)) or type_.module is not module or type_ in ordered:
            return
        if type_ in open_types:
            raise SchemaError(type_.place, f"'{type_.name}' contains itself")
        open_types.append(type_)
        if isinstance(type_, Record):
            add(type_.base)
            for member in type_.members:
                if not (member.optional and member.type is type_):
                    add(member.type)
        ordered[open_types.pop()] = True

    for type_ in module.all(Record, Alternate):
        add(type_)
    return list(ordered)


def record_declaration(type_):
    base = f" : {type_.base.name}" if getattr(type_, "base", None) else ""
    lines = [*doc_comment(type_), f"struct {type_.name}{base} {{"]
    for member in getattr(type_, "members", []):
        lines.append(f"    {variable(member, type_)}" + "".join(f"  ///< {line}" for line in member.doc))
    if alternatives(type_):
        lines.append(f"    Variant<{', '.join(map(type_name, alternatives(type_)))}> u;")
    wipe = [wipe_signature(type_) + ";"] if holds_secret(type_) else []
    return [*lines, "};", visit_signature(type_) + ";", *wipe]


def visit_signature(type_):
    if isinstance(type_, Alternate):
        return f"bool visit_type(Visitor* v, const char* name, {type_.name}* obj, Error** errp)"
    return f"bool visit_members(Visitor* v, {type_.name}* obj, Error** errp)"


def wipe_signature(type_):
    return f"void zapi_wipe_secrets({type_.name}* obj)"


def handler_signature(command):
    if "raw" in command.flags:
        return f"void zmp_{snake(command)}({MARSHAL_PARAMETERS})"
    parameters = [f"const {command.record.name}& arguments"] if command.record else map(parameter, command.members)
    result = type_name(command.result) if command.result else "void"
    return f"{result} zmp_{snake(command)}({', '.join([*parameters, 'Error** errp'])})"


def marshaller_name(command):
    return f"zmp_{snake(command)}" if "raw" in command.flags else f"zmp_marshal_{snake(command)}"


def emitter_signature(event):
    return f"void zapi_event_emit_{snake(event)}({', '.join(map(parameter, event.members))})"


def emitted_events(module):
    return [event for event in module.all(Event) if "reserved" not in event.flags]


def marshalled_commands(module):
    return [command for command in module.all(Command) if "raw" not in command.flags]


def direct_types(module):
    """The types that the module's header names outside a Variant."""
    for definition in module.all(Record, Command, Event):
        yield from (element_of(member.type) for member in definition.members)
        yield from (element_of(getattr(definition, role, None)) for role in ("base", "record", "result"))


def variant_types(module):
    return [element_of(type_) for definition in module.all(Record, Alternate) for type_ in alternatives(definition)]


def headers_for(types, complete):
    return {
        f"schema/{type_.module.name}{'' if complete and not isinstance(type_, Enum) else '_fwd'}.h"
        for type_ in types
        if isinstance(type_, Definition)
    }


def header(module):
    includes = headers_for(direct_types(module), complete=True) | headers_for(variant_types(module), complete=False)
    includes = includes - {f"schema/{module.name}.h"} | {f"schema/{module.name}_fwd.h", "base/zapi/values.h"}
    blocks = [record_declaration(type_) for type_ in definition_order(module)]
    blocks += [[*doc_comment(command), handler_signature(command) + ";"] for command in module.all(Command)]
    blocks += [[*doc_comment(event), emitter_signature(event) + ";"] for event in emitted_events(module)]
    blocks += [[f"void {marshaller_name(command)}({MARSHAL_PARAMETERS});" for command in marshalled_commands(module)]]
    return file_text(module.doc, includes, blocks, is_header=True)


# Sources.


def enum_table(enum):
    names = ", ".join(f'"{value.name}"' for value in enum.values)
    lines = [f"const ZEnumLookup* zapi_enum_table({enum.name}) {{", f"    static constexpr const char* names[] = {{{names}}};"]
    fields = "names"
    if any(map(special_features, enum.values)):
        features = ", ".join(special_features(value) or "0" for value in enum.values)
        lines.append(f"    static constexpr uint8_t features[] = {{{features}}};")
        fields += ", features"
    return [*lines, f"    static constexpr ZEnumLookup table{{{fields}}};", "    return &table;", "}"]


def member_visit(member, visitor, owner=""):
    function = "visit_size_member" if getattr(member.type, "name", None) == "size" else "visit_member"
    features = special_features(member) or "0"
    return f'{function}({visitor}, "{member.name}", &{owner}{identifier(member.name)}, {features}, errp)'


def conjunction(conditions):
    return "\n        && ".join(conditions)


def variant_switch(union):
    function = "visit_wrapped_variant" if "wrapped" in union.flags else "visit_variant"
    lines = [f"    switch (obj->{identifier(union.tag.name)}) {{"]
    for type_ in union.variant_types():
        lines += [f"    case {constant(union.tag.type, case)}:" for case, held in union.variants.items() if held is type_]
        lines.append(f"        return {function}<{type_name(type_)}>(v, &obj->u, errp);")
    return [*lines, "    default:", "        return true;", "    }"]


def visit_function(type_):
    opening = visit_signature(type_) + " {"
    if isinstance(type_, Alternate):
        return [opening, f'    return visit_alternate(v, name, "{type_.name}", &obj->u, errp);', "}"]
    steps = [f"visit_members(v, static_cast<{type_.base.name}*>(obj), errp)"] if type_.base else []
    steps += [member_visit(member, "v", "obj->") for member in type_.members]
    if not type_.variants:
        return [opening, f"    return {conjunction(steps) or 'true'};", "}"]
    return [opening, f"    if (!({conjunction(steps)})) {{", "        return false;", "    }", *variant_switch(type_), "}"]


def wipe_function(type_):
    """Wipes the secrets that a value holds, before it is freed."""
    lines = [wipe_signature(type_) + " {"]
    if getattr(type_, "base", None) and holds_secret(type_.base):
        lines.append(f"    zapi_wipe_secrets(static_cast<{type_.base.name}*>(obj));")
    if isinstance(type_, Record):
        lines += [f"    zapi_wipe_secrets(&obj->{identifier(member.name)});" for member in secret_members(type_)]
    for held in filter(holds_secret, alternatives(type_)):
        name = type_name(held)
        lines += [f"    if ({name}* held = obj->u.get_if<{name}>()) {{", "        zapi_wipe_secrets(held);", "    }"]
    return [*lines, "}"]


def missing_handler(command):
    """A weak definition, which the component that implements the command overrides."""
    result = ["    return {};"] if command.result else []
    return [f"[[gnu::weak]] {handler_signature(command)} {{", f'    zmp_command_not_built("{command.name}", errp);', *result, "}"]


def marshaller(command):
    name = snake(command)
    if command.record:
        variables, arguments = [f"{command.record.name} arguments;"], ["arguments"]
        steps = ["visit_members(call.input(), &arguments, errp)"]
        secrets = arguments if holds_secret(command.record) else []
    else:
        variables, arguments = map(variable, command.members), [identifier(member.name) for member in command.members]
        steps = [member_visit(member, "call.input()") for member in command.members]
        secrets = [identifier(member.name) for member in secret_members(command)]
    invocation = f"zmp_{name}({', '.join([*arguments, 'call.error()'])})"
    finish = [f"call.finish({invocation});"] if command.result else [f"{invocation};", "call.finish();"]
    return [
        f'static ZmpCommandTrace trace_{name}("{command.name}", "zmp_enter_{name}", "zmp_exit_{name}");',
        "",
        f"void {marshaller_name(command)}({MARSHAL_PARAMETERS}) {{",
        f"    ZmpCall call(trace_{name}, args, ret, errp);",
        *(f"    {line}" for line in variables),
        f"    if ({conjunction([*steps, 'call.start()'])}) {{",
        *(f"        {line}" for line in finish),
        "    }",
        *(f"    zapi_wipe_secrets(&{secret});" for secret in secrets),
        "}",
    ]


def emitter(event):
    return [
        emitter_signature(event) + " {",
        f"    ZapiEventBuilder call(ZAPI_EVENT_{event.name}, {special_features(event) or 0});",
        *(f'    call.add("{m.name}", {identifier(m.name)}, {special_features(m) or 0});' for m in event.members),
        "    call.emit();",
        "}",
    ]


def source(module):
    includes = headers_for(variant_types(module), complete=True) | {f"schema/{module.name}.h", "base/zapi/marshal.h"}
    blocks = [*map(enum_table, module.all(Enum)), *map(visit_function, module.all(Record, Alternate))]
    blocks += map(wipe_function, filter(holds_secret, module.all(Record, Alternate)))
    blocks += [*map(missing_handler, module.all(Command)), *map(marshaller, marshalled_commands(module))]
    blocks += map(emitter, emitted_events(module))
    return file_text([], includes, blocks)


# Tables over all modules.


def event_enum(schema):
    return Enum("ZapiEvent", "", ["Every event of the protocol."], values=[Item(e.name, e.place) for e in schema.all(Event)])


def events_header(schema):
    return file_text([], [], [["struct ZEnumLookup;"], enum_declaration(event_enum(schema))], is_header=True)


def registration(command):
    options = " | ".join(option for flag, option in COMMAND_OPTIONS.items() if flag in command.flags) or 0
    features = special_features(command) or 0
    return f'    zmp_register_command(list, "{command.name}", {marshaller_name(command)}, {options}, {features});'


def registry_source(schema):
    commands = sorted(schema.all(Command), key=lambda command: "raw" in command.flags)
    blocks = [
        enum_table(event_enum(schema)),
        [f"void {marshaller_name(command)}({MARSHAL_PARAMETERS});" for command in commands],
        ["void zmp_register_all_commands(ZmpCommandList* list) {", "    list->clear();", *map(registration, commands), "}"],
    ]
    return file_text([], ["base/zapi/command.h", "base/zapi/enum.h", "schema/events.h"], blocks)
