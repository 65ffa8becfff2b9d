#!/usr/bin/env python3
"""Turns the protocol schema into C++. schema/README.md describes the language and what comes out."""

import argparse
import sys
from pathlib import Path

from zapi import cxx, introspection, samples
from zapi.model import Schema, SchemaError
from zapi.parser import parse_module


def generate(schema):
    """Yields the name and text of every output file."""
    for module in schema.modules:
        yield f"{module.name}_fwd.h", cxx.forward_header(module)
        yield f"{module.name}.h", cxx.header(module)
        yield f"{module.name}.cpp", cxx.source(module)
    yield "events.h", cxx.events_header(schema)
    yield "registry.cpp", cxx.registry_source(schema)
    yield "introspection.cpp", introspection.source(schema)
    yield "samples.inc", samples.table(schema)


def write_if_changed(path, text):
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", type=Path, help="the folder to write to")
    parser.add_argument("modules", type=Path, nargs="+", help="in the order that commands and events are listed")
    args = parser.parse_args()
    try:
        files = dict(generate(Schema([parse_module(path) for path in args.modules])))
    except SchemaError as error:
        sys.exit(str(error))
    args.output.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        write_if_changed(args.output / name, text)


if __name__ == "__main__":
    main()
