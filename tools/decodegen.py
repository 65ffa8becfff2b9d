#!/usr/bin/env python3
"""Turns a table of instruction encodings into argument records and decision trees.

    decodegen.py TABLE.decode OUTPUT_STEM

writes OUTPUT_STEM.records.inc and OUTPUT_STEM.decode.inc. docs/instructions.md describes the tables.
"""

import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

IDENTIFIER = r"[A-Za-z_]\w*"


class TableError(Exception):
    """A mistake in a table. The message does not say where."""


@dataclass(frozen=True)
class Cube:
    """The words whose bits under `mask` are `value`."""

    mask: int = 0
    value: int = 0

    def meet(self, other):
        """The words in both, or None."""
        if (self.value ^ other.value) & self.mask & other.mask:
            return None
        return Cube(self.mask | other.mask, self.value | other.value)

    def word_outside(self, holes):
        """A word of this cube that lies in none of `holes`, or None."""
        holes = [hole for hole in holes if self.meet(hole)]
        if not holes:
            return self.value
        free = holes[0].mask & ~self.mask
        if not free:
            return None
        bit = free & -free
        for value in (0, bit):
            word = Cube(self.mask | bit, self.value | value).word_outside(holes)
            if word is not None:
                return word
        return None


@dataclass
class Field:
    """Runs of bits as (position, length), most significant first."""

    signed: bool
    runs: list = field(default_factory=list)

    def bits(self):
        return [position + i for position, length in self.runs for i in reversed(range(length))]

    def expression(self):
        terms, shift = [], len(self.bits())
        for position, length in self.runs:
            shift -= length
            extract = "sextract32" if self.signed and not terms else "extract32"
            terms.append(f"{extract}(insn, {position}, {length})" + (f" << {shift}" if shift else ""))
        return " | ".join(terms)


@dataclass
class Encoding:
    """A layout of the instruction word, and what all its rows share."""

    record: str
    function: str
    fixed: Cube
    fields: dict
    lets: dict = field(default_factory=dict)
    guards: list = field(default_factory=list)

    def members(self):
        return [name for name in {**self.fields, **self.lets} if not name.startswith("_")]

    def qualify(self, code):
        """C++ in which the members are named through the record."""
        members = self.members()
        return re.sub(rf"(?<![\w.:>]){IDENTIFIER}", lambda m: f"a.{m[0]}" if m[0] in members else m[0], code)


@dataclass
class Row:
    line: int
    encoding: Encoding
    match: Cube
    holes: list
    may_overlap: bool
    handler: str
    arguments: str
    guards: list


@dataclass
class Decoder:
    name: str
    width: int
    rows: list = field(default_factory=list)


@dataclass
class Table:
    decoders: list = field(default_factory=list)
    encodings: list = field(default_factory=list)
    types: dict = field(default_factory=dict)
    external: set = field(default_factory=set)


def cube_of(digits, positions):
    mask = sum(1 << position for digit, position in zip(digits, positions) if digit != "x")
    value = sum(1 << position for digit, position in zip(digits, positions) if digit == "1")
    return Cube(mask, value)


def parse_layout(text, width):
    """Returns the fixed bits and the fields."""
    digits, fields = "", {}
    for token in text.split():
        if re.fullmatch(r"[01x]+", token):
            digits += token
        elif m := re.fullmatch(rf"({IDENTIFIER})(?::(s?)([1-9]\d*))?", token):
            length = int(m[3] or 1)
            digits += "x" * length
            fields.setdefault(m[1], Field(bool(m[2]))).runs.append((width - len(digits), length))
        else:
            raise TableError(f"'{token}' is neither bits nor a field")
    if len(digits) != width:
        raise TableError(f"the layout has {len(digits)} bits, not {width}")
    return cube_of(digits, range(width)[::-1]), fields


def parse_guards(text):
    """`needs FEATURE...` and `if CONDITION`, either or both, as C++ conditions."""
    m = re.fullmatch(r"(?:needs\s+([\w\s]+?))?\s*(?:\bif\s+(.+))?", text.strip())
    if not m:
        raise TableError(f"expected 'needs' or 'if', not '{text.strip()}'")
    return [f"dc_has(dc, {feature})" for feature in (m[1] or "").split()] + ([f"({m[2]})"] if m[2] else [])


def parse_action(text):
    """Returns the handler, its own arguments and the guards."""
    call, *guards = re.split(r"\s+(?=(?:needs|if)\s)", text.strip(), maxsplit=1)
    m = re.fullmatch(rf"({IDENTIFIER}(?:<[^()]*>)?)(?:\((.*)\))?", call)
    if not m:
        raise TableError(f"'{call}' is not a handler")
    return m[1], m[2], parse_guards("".join(guards))


def parse_row(line, encoding, selectors, action):
    tokens = selectors.split()
    may_overlap = tokens[:1] == ["try"]
    match, holes = encoding.fixed, []
    for token in tokens[may_overlap:]:
        m = re.fullmatch(rf"({IDENTIFIER})(!?=)([01x]+)", token)
        if not m or m[1] not in encoding.fields:
            raise TableError(f"'{token}' does not test a field of the layout")
        positions = encoding.fields[m[1]].bits()
        if len(m[3]) != len(positions):
            raise TableError(f"'{m[1]}' has {len(positions)} bits")
        cube = cube_of(m[3], positions)
        if m[2] == "!=":
            holes.append(cube)
        else:
            match = match and match.meet(cube)
    if not match or match.word_outside(holes) is None:
        raise TableError("no word matches this row")
    return Row(line, encoding, match, holes, may_overlap, *parse_action(action))


def add_row(decoder, row):
    for earlier in decoder.rows:
        both = not earlier.may_overlap and earlier.match.meet(row.match)
        word = both.word_outside(earlier.holes + row.holes) if both else None
        if word is not None:
            raise TableError(f"{word:#x} also matches line {earlier.line}; mark that row 'try' if this is intended")
    decoder.rows.append(row)


def parse_declaration(table, number, text):
    """A line that starts in the first column."""
    keyword, *words = text.split()
    if keyword == "decoder" and len(words) in (1, 2):
        table.decoders.append(Decoder(words[0], int(words[1]) if words[1:] else 32))
    elif keyword == "type" and len(words) >= 2:
        table.types.update(dict.fromkeys(words[1:], words[0]))
    elif keyword == "extern":
        table.external.update(words)
    elif (m := re.fullmatch(rf"({IDENTIFIER}):(.*?)(?:=>(.*))?", text)) and table.decoders:
        decoder = table.decoders[-1]
        function = f"{decoder.name}_line_{number}"
        table.encodings.append(Encoding(m[1], function, *parse_layout(m[2], decoder.width)))
        if m[3]:
            add_row(decoder, parse_row(number, table.encodings[-1], "", m[3]))
    else:
        raise TableError("expected 'decoder', 'type', 'extern' or, within a decoder, an encoding")


def parse_detail(table, number, text):
    """An indented line, which belongs to the encoding above it."""
    if not table.encodings:
        raise TableError("an indented line must follow an encoding")
    encoding = table.encodings[-1]
    if m := re.fullmatch(rf"let\s+({IDENTIFIER})\s*=\s*(.+)", text):
        if m[1] in encoding.fields or m[1] in encoding.lets:
            raise TableError(f"'{m[1]}' is already defined")
        encoding.lets[m[1]] = m[2]
    elif "=>" in text:
        add_row(table.decoders[-1], parse_row(number, encoding, *text.split("=>", 1)))
    else:
        encoding.guards += parse_guards(text)


def parse(text, name):
    table = Table()
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#")[0].rstrip()
        try:
            if line:
                (parse_detail if line[0].isspace() else parse_declaration)(table, number, line.strip())
        except TableError as error:
            raise TableError(f"{name}:{number}: {error}") from None
    return table


def indent(lines):
    return ["    " + line for line in lines]


def emit_records(table):
    records = {}
    for encoding in table.encodings:
        if encoding.record not in table.external:
            records.setdefault(encoding.record, {}).update(dict.fromkeys(encoding.members()))
    for record, members in records.items():
        yield f"struct {record} {{"
        yield from indent(f"{table.types.get(member, 'int')} {member};" for member in members)
        yield "};\n"


def emit_extractor(table, encoding):
    values = {**{name: bits.expression() for name, bits in encoding.fields.items()}, **encoding.lets}
    yield f"inline {encoding.record} {encoding.function}([[maybe_unused]] DisasContext* dc, uint32_t insn) {{"
    for name, value in values.items():
        yield f"    [[maybe_unused]] const auto {name} = static_cast<{table.types.get(name, 'int')}>({value});"
    if not encoding.fields:
        yield "    static_cast<void>(insn);"
    yield f"    {encoding.record} record{{}};"
    yield from indent(f"record.{member} = {member};" for member in encoding.members())
    yield "    return record;"
    yield "}\n"


def emit_row(row, tested):
    encoding = row.encoding
    mask = row.match.mask & ~tested
    tests = [f"(insn & {mask:#x}) == {row.match.value & mask:#x}"] if mask else []
    tests += [f"(insn & {hole.mask:#x}) != {hole.value:#x}" for hole in row.holes]
    conditions = [encoding.qualify(guard) for guard in encoding.guards + row.guards]
    if row.handler != "undefined":
        arguments = f", {encoding.qualify(row.arguments)}" if row.arguments else ""
        conditions.append(f"{row.handler}(dc, a{arguments})")

    yield (f"if ({' && '.join(tests)}) " if tests else "") + f"{{  // line {row.line}"
    yield f"    [[maybe_unused]] {encoding.record} a = {encoding.function}(dc, insn);"
    yield f"    if ({' && '.join(conditions) or 'true'}) return {'false' if row.handler == 'undefined' else 'true'};"
    yield "}"


def emit_tree(rows, tested):
    """Tries `rows` in order. Each run of rows that all fix some untested bits becomes one switch on those bits."""
    while rows:
        common, count = rows[0].match.mask & ~tested, 1
        while count < len(rows) and common & rows[count].match.mask:
            common &= rows[count].match.mask
            count += 1
        run, rows = rows[:count], rows[count:]
        if count == 1:
            yield from emit_row(run[0], tested)
            continue

        cases = {}
        for row in run:
            cases.setdefault(row.match.value & common, []).append(row)
        yield f"switch (insn & {common:#x}) {{"
        for value, case in sorted(cases.items()):
            yield f"case {value:#x}:"
            yield from indent([*emit_tree(case, tested | common), "break;"])
        yield "}"


def emit_decoders(table):
    for encoding in table.encodings:
        yield from emit_extractor(table, encoding)
    for decoder in table.decoders:
        yield f"bool {decoder.name}(DisasContext* dc, uint32_t insn) {{"
        yield from indent([*emit_tree(decoder.rows, 0), "return false;"])
        yield "}\n"


def write_if_changed(path, text):
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, stem = Path(sys.argv[1]), sys.argv[2]
    try:
        table = parse(source.read_text(), source)
    except TableError as error:
        sys.exit(str(error))
    for suffix, lines in ((".records.inc", emit_records(table)), (".decode.inc", emit_decoders(table))):
        write_if_changed(Path(stem + suffix), "\n".join([f"// Generated from {source.name}. Do not edit.\n", *lines]))


if __name__ == "__main__":
    main()
