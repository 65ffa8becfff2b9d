"""Sample JSON for every type, which the unit tests take through the generated visitors."""

import json

from .model import Alternate, Array, Builtin, Enum, Record

SCALARS = {"string": "text", "number": 0.5, "boolean": True, "null": None, "value": {"anything": [1]}, "int": 100}
MAX_DEPTH = 3  # Deeper down, optional members are left out and lists are empty, so that recursive types end.


def record_sample(record, case, depth, full):
    members = (member for member in record.all_members() if not member.optional or (full and depth < MAX_DEPTH))
    value = {member.name: sample(member.type, depth + 1, full) for member in members}
    if record.tag:
        value[record.tag.name] = case
        variant = record.variants.get(case)
        if variant and "wrapped" in record.flags:
            value["data"] = sample(variant, depth + 1, full)
        elif variant:
            value |= sample(variant, depth, full)
    return value


def cases(record):
    return [value.name for value in record.tag.type.values] if record.tag else [None]


def sample(type_, depth=0, full=True):
    if isinstance(type_, Builtin):
        return SCALARS[type_.json_type]
    if isinstance(type_, Array):
        return [sample(type_.element, depth + 1, full)] if depth < MAX_DEPTH else []
    if isinstance(type_, Enum):
        return type_.values[-1].name
    if isinstance(type_, Alternate):
        return sample(type_.branches[0], depth, full)
    return record_sample(type_, cases(type_)[0], depth, full)


def samples(type_):
    """Every value, branch or variant; records both with and without their optional members."""
    if isinstance(type_, Enum):
        return [value.name for value in type_.values]
    if isinstance(type_, Alternate):
        return [sample(branch) for branch in type_.branches]
    return [record_sample(type_, case, 0, full) for case in cases(type_) for full in (True, False)]


def table(schema):
    lines = ["// Generated from schema/; do not edit."]
    lines += [f'#include "schema/{module.name}.h"' for module in schema.modules]
    lines.append("#define ZAPI_SAMPLES(X) \\")
    lines += [f'    X({t.name}, R"({json.dumps(samples(t))})") \\' for t in schema.all(Enum, Record, Alternate)]
    return "\n".join(lines) + "\n\n"
