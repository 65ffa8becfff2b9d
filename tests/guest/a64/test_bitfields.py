"""Bitfield moves, extractions, logical immediates and shifts by register, for every field position and amount
that their encodings allow, against models of their definitions written here. Each case leaves its result in x0."""

import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_results import Case, check  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

SOURCE = 0xc3a5_96f0_8765_4321
DESTINATION = 0x5a5a_a5a5_0f0f_f0f0


def mask(bits):
    return (1 << bits) - 1


def sign_extend(value, bits, width):
    value &= mask(bits)
    return (value - (1 << bits) if value >> (bits - 1) else value) & mask(width)


def bitfield_move(kind, width, immr, imms, source, destination):
    """UBFM, SBFM and BFM as the architecture defines them: a field extracted at immr, or inserted at width - immr."""
    if imms >= immr:
        length, at, field = imms - immr + 1, 0, source >> immr
    else:
        length, at, field = imms + 1, width - immr, source
    field &= mask(length)
    if kind == "bfm":
        return (destination & mask(width) & ~(mask(length) << at) | field << at) & mask(width)
    if kind == "sbfm":
        return sign_extend(field, length, width) << at & mask(width)
    return field << at


def load(value, reg="x1"):
    """A constant from a pool of literals of the case's own, so that any number of cases assembles."""
    return f"    ldr {reg}, ={value:#x}\n    b 3f\n    .ltorg\n3:\n"


def bitfield_cases():
    cases = []
    for width, r in ((64, "x"), (32, "w")):
        for immr in range(width):
            for imms in range(width):
                for kind in ("ubfm", "sbfm", "bfm"):
                    body = load(SOURCE) + "    ldr x0, =" + f"{DESTINATION:#x}\n"
                    body += f"    {kind} {r}0, {r}1, #{immr}, #{imms}\n"
                    cases.append(Case(body, bitfield_move(kind, width, immr, imms, SOURCE, DESTINATION)))
    return cases


def extract_cases():
    cases = []
    low = 0x0f1e_2d3c_4b5a_6978
    for width, r in ((64, "x"), (32, "w")):
        for lsb in range(width):
            both = ((SOURCE & mask(width)) << width | (low & mask(width))) >> lsb & mask(width)
            cases.append(Case(load(SOURCE) + load(low, "x2") + f"    extr {r}0, {r}1, {r}2, #{lsb}\n", both))
            rotated = ((SOURCE & mask(width)) >> lsb | (SOURCE & mask(width)) << (width - lsb)) & mask(width)
            cases.append(Case(load(SOURCE) + f"    ror {r}0, {r}1, #{lsb}\n", rotated))
    return cases


def decode_bit_mask(n, immr, imms):
    """The bitmask of a logical immediate, or None where the encoding is reserved."""
    combined = n << 6 | (~imms & 0x3f)
    if combined == 0:
        return None
    length = combined.bit_length() - 1
    if length == 0:
        return None
    size = 1 << length
    levels = size - 1
    s, r = imms & levels, immr & levels
    if s == levels:
        return None
    element = mask(s + 1)
    element = (element >> r | element << (size - r)) & mask(size)
    value = 0
    for at in range(0, 64, size):
        value |= element << at
    return value


def logical_immediate_cases():
    cases = []
    for n in (0, 1):
        for immr in range(64):
            for imms in range(64):
                value = decode_bit_mask(n, immr, imms)
                # ORR X0, XZR, #mask; and where N is 0, the 32-bit form with the mask's low word.
                if value is not None:
                    word = 0xb2000000 | n << 22 | immr << 16 | imms << 10 | 31 << 5
                    cases.append(Case(f"    .inst {word:#x}\n", value))
                    if n == 0 and immr < 32:
                        cases.append(Case(load(SOURCE) + f"    .inst {0x12000020 | immr << 16 | imms << 10:#x}\n",
                                          SOURCE & value & mask(32)))
    return cases


def shift_cases():
    cases = []
    for width, r in ((64, "x"), (32, "w")):
        value = SOURCE & mask(width)
        signed = sign_extend(value, width, width + 64)
        for amount in list(range(2 * width)) + [mask(64), 1 << 40 | 3]:
            shift = amount % width
            results = {"lslv": value << shift & mask(width), "lsrv": value >> shift,
                       "asrv": (signed >> shift) & mask(width),
                       "rorv": (value >> shift | value << (width - shift)) & mask(width)}
            for name, result in results.items():
                cases.append(Case(load(SOURCE) + load(amount, "x2") + f"    {name} {r}0, {r}1, {r}2\n", result))
    return cases


GROUPS = {"bitfield moves": bitfield_cases, "extractions": extract_cases, "logical immediates": logical_immediate_cases,
          "shifts": shift_cases}


@pytest.mark.parametrize("group", GROUPS)
def test_field_operations_are_those_of_the_definitions(tmp_path, group):
    check(tmp_path, GROUPS[group]())
