"""Reads one .schema file."""

import re

from .model import Alternate, Array, Command, Enum, Event, Item, Member, Module, Record, SchemaError

TOKEN = re.compile(r"\s*(#.*|->|\w[\w-]*|\S)")
SPECIAL_FEATURES = ("deprecated", "unstable")
FLAGS = {
    Member: ("secret",),
    Enum: ("prefix", "listed"),
    Record: ("wrapped", "listed"),
    Command: ("preconfig", "oob", "coroutine", "boxed", "raw"),
    Event: ("reserved", "listed"),
}


class Parser:
    def __init__(self, path):
        self.path = path
        self.tokens = []  # (text, line number)
        self.comments = {}  # From a line number to the comment that fills that line.
        self.remarks = {}  # From a line number to the comment that ends that line.
        self.position = 0
        for number, line in enumerate(path.read_text().splitlines(), 1):
            for index, text in enumerate(TOKEN.findall(line)):
                if text.startswith("#"):
                    (self.remarks if index else self.comments)[number] = text[1:].strip()
                else:
                    self.tokens.append((text, number))
        self.tokens.append(("", self.tokens[-1][1] if self.tokens else 1))

    def peek(self, ahead=0):
        return self.tokens[min(self.position + ahead, len(self.tokens) - 1)][0]

    def line(self):
        return self.tokens[self.position][1]

    def place(self):
        return f"{self.path}:{self.line()}"

    def accept(self, text):
        found = self.peek() == text
        self.position += found
        return found

    def expect(self, text):
        if not self.accept(text):
            raise SchemaError(self.place(), f"expected '{text}'")

    def name(self):
        text = self.peek()
        if not re.match(r"\w", text):
            raise SchemaError(self.place(), "expected a name")
        self.position += 1
        return text

    def sequence(self, element, closing):
        """Elements separated by commas, of which the last may be followed by one."""
        elements = []
        while not self.accept(closing):
            elements.append(element())
            if self.peek() != closing:
                self.expect(",")
        return elements

    def choices(self, element):
        elements = [element()]
        while self.accept("|"):
            elements.append(element())
        return elements

    def attributes(self, item):
        while self.accept("@"):
            name, argument = self.name(), None
            if self.accept("("):
                argument = self.name()
                self.expect(")")
            if name in SPECIAL_FEATURES or (name == "feature" and argument):
                item.features.append(argument or name)
            elif name in FLAGS.get(type(item), ()):
                item.flags[name] = argument
            else:
                raise SchemaError(item.place, f"@{name} does not apply to '{item.name}'")
        return item

    def type(self):
        if not self.accept("["):
            return self.name()
        element = self.name()
        self.expect("]")
        return Array(element)

    def member(self):
        line, place = self.line(), self.place()
        member = Member(self.name(), place, optional=self.accept("?"))
        self.expect(":")
        member.type = self.type()
        self.attributes(member)
        ends_line = self.tokens[self.position + (self.peek() == ",")][1] != line
        if ends_line and line in self.remarks:
            member.doc = [self.remarks[line]]
        return member

    def variant(self):
        cases = self.choices(self.name)
        self.expect(":")
        return dict.fromkeys(cases, self.type())

    def enum(self, enum):
        self.attributes(enum)
        self.expect("{")
        enum.values = self.sequence(lambda: self.attributes(Item(self.name(), self.place())), "}")

    def struct(self, record):
        if self.accept(":"):
            record.base = self.name()
        self.attributes(record)
        self.expect("{")
        record.members = self.sequence(self.member, "}")

    def union(self, record):
        self.struct(record)
        self.expect("switch")
        record.tag = self.name()
        self.expect("{")
        for variants in self.sequence(self.variant, "}"):
            if variants.keys() & record.variants.keys():
                raise SchemaError(record.place, "a value of the tag has two variants")
            record.variants |= variants

    def alternate(self, alternate):
        self.expect("=")
        alternate.branches = self.choices(self.type)

    def command(self, command):
        self.expect("(")
        if self.peek() != ")" and self.peek(1) == ")":
            command.record = self.name()
        command.members = self.sequence(self.member, ")")
        if self.accept("->"):
            command.result = self.type()
        self.attributes(command)

    def event(self, event):
        self.expect("(")
        event.members = self.sequence(self.member, ")")
        self.attributes(event)

    def comment_block(self, line, step):
        block = []
        while line in self.comments:
            block.append(self.comments[line])
            line += step
        return block[::step]

    def definition(self):
        kinds = {"enum": Enum, "struct": Record, "union": Record, "alternate": Alternate, "command": Command, "event": Event}
        doc, place, keyword = self.comment_block(self.line() - 1, -1), self.place(), self.name()
        if keyword not in kinds:
            raise SchemaError(place, f"expected one of {', '.join(kinds)}")
        definition = kinds[keyword](self.name(), place, doc)
        if not doc:
            raise SchemaError(place, f"'{definition.name}' needs a comment on the line before it")
        getattr(self, keyword)(definition)
        return definition


def box_arguments(command):
    """Moves the arguments of a @boxed command into a record, which it returns."""
    name = "".join(word.capitalize() for word in re.split("[-_]", command.name)) + "Args"
    record = Record(name, command.place, [f"The arguments of {command.name}."], members=command.members)
    command.record, command.members = name, []
    return record


def parse_module(path):
    parser = Parser(path)
    definitions = []
    while parser.peek():
        definition = parser.definition()
        if "boxed" in definition.flags:
            definitions.append(box_arguments(definition))
        definitions.append(definition)
    return Module(path.stem, parser.comment_block(1, 1), definitions)
