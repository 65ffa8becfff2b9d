"""The flags that the integer instructions set, and every condition that reads them, against a model of their
definitions written here. Each case sets NZCV, runs one instruction that sets the flags, or one of them followed by
one that changes some of the flags, and then tests all sixteen conditions three ways: by CSEL, by CSET (where the
condition has an inverse) and by B.cond, whose branches end their blocks, so that the flags are found again in the
blocks after them. x0 holds what CSEL found in bits 0 to 15 and what CSET found in bits 16 to 29, x1 what the branches
found."""

import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_results import Case, check  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

M64 = (1 << 64) - 1
VALUES = [0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0x7fffffffffffffff, 0x8000000000000000, M64,
          0xdead00017fffffff]
IMMEDIATES = [0, 1, 0xfff, 0x1000]
CONDITION_NAMES = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"]
N, Z, C, V = 8, 4, 2, 1


def flags_of(result, width, carry, overflow):
    result &= (1 << width) - 1
    return (result >> (width - 1)) << 3 | (result == 0) << 2 | carry << 1 | overflow


def signed(value, width):
    value &= (1 << width) - 1
    return value - (1 << width) if value >> (width - 1) else value


def add_flags(a, b, carry_in, width):
    mask = (1 << width) - 1
    a, b = a & mask, b & mask
    total = a + b + carry_in
    overflow = signed(a, width) + signed(b, width) + carry_in != signed(total, width)
    return flags_of(total, width, int(total > mask), int(overflow))


def sub_flags(a, b, carry_in, width):
    return add_flags(a, ~b & ((1 << width) - 1), carry_in, width)


def logic_flags(result, width):
    return flags_of(result, width, 0, 0)


def holds(cond, nzcv):
    n, z, c, v = (nzcv >> 3) & 1, (nzcv >> 2) & 1, (nzcv >> 1) & 1, nzcv & 1
    base = [z, c, n, v, c and not z, n == v, n == v and not z, True][cond >> 1]
    return bool(base) != bool(cond & 1 and cond != 15)


def evaluate_conditions():
    """Instructions that leave the conditions' masks in x0 and x1, with x12 = 1."""
    lines = ["    mov x12, #1", "    mov x0, xzr", "    mov x1, xzr"]
    for cond in range(16):
        # CSEL x11, x12, xzr, cond
        lines += [f"    .inst {0x9a9f018b | cond << 12:#x}", f"    orr x0, x0, x11, lsl #{cond}"]
    for cond in range(14):
        # CSINC x11, xzr, xzr, inverse: CSET x11, cond
        lines += [f"    .inst {0x9a9f07eb | (cond ^ 1) << 12:#x}", f"    orr x0, x0, x11, lsl #{16 + cond}"]
    for cond in range(16):
        # B.cond over the B that skips the bit
        lines += [f"    .inst {0x54000040 | cond:#x}", "    b 2f", f"    orr x1, x1, #{1 << cond:#x}", "2:"]
    return "\n".join(lines) + "\n"


CONDITIONS = evaluate_conditions()


def case(body, nzcv, nzcv_in=0):
    mask = sum(1 << cond for cond in range(16) if holds(cond, nzcv))
    return Case(body + CONDITIONS, mask | (mask & 0x3fff) << 16, mask, nzcv=nzcv << 28, nzcv_in=nzcv_in << 28)


def operands(a, b):
    """Loads a and b into x8 and x9, from a pool of literals of their own, so that any number of cases assembles."""
    return f"    ldr x8, ={a:#x}\n    ldr x9, ={b:#x}\n    b 3f\n    .ltorg\n3:\n"


def arithmetic_cases():
    cases = []
    for a in VALUES:
        for b in VALUES:
            load = operands(a, b)
            for width, r in ((64, "x"), (32, "w")):
                cases += [case(f"{load}    adds {r}10, {r}8, {r}9\n", add_flags(a, b, 0, width)),
                          case(f"{load}    cmp {r}8, {r}9\n", sub_flags(a, b, 1, width), nzcv_in=N | Z | C | V),
                          case(f"{load}    cmn {r}8, {r}9\n", add_flags(a, b, 0, width)),
                          case(f"{load}    ands {r}10, {r}8, {r}9\n", logic_flags(a & b, width), nzcv_in=C | V),
                          case(f"{load}    bics {r}zr, {r}8, {r}9\n", logic_flags(a & ~b, width))]
                for carry in (0, 1):
                    cases += [case(f"{load}    adcs {r}10, {r}8, {r}9\n", add_flags(a, b, carry, width),
                                   nzcv_in=carry * C),
                              case(f"{load}    sbcs {r}10, {r}8, {r}9\n", sub_flags(a, b, carry, width),
                                   nzcv_in=carry * C)]
            # Shifted and extended second operands.
            cases += [case(f"{load}    subs x10, x8, x9, lsl #1\n", sub_flags(a, b << 1, 1, 64)),
                      case(f"{load}    adds x10, x8, w9, sxtw\n", add_flags(a, signed(b, 32), 0, 64)),
                      case(f"{load}    subs w10, w8, w9, asr #31\n", sub_flags(a, signed(b, 32) >> 31, 1, 32))]
    return cases


def immediate_cases():
    cases = []
    for a in VALUES:
        for imm in IMMEDIATES:
            text = "#1, lsl #12" if imm == 0x1000 else f"#{imm:#x}"
            load = f"    ldr x8, ={a:#x}\n"
            for width, r in ((64, "x"), (32, "w")):
                cases += [case(f"{load}    subs {r}10, {r}8, {text}\n", sub_flags(a, imm, 1, width)),
                          case(f"{load}    cmn {r}8, {text}\n", add_flags(a, imm, 0, width)),
                          case(f"{load}    cmp {r}8, {text}\n", sub_flags(a, imm, 1, width))]
    for a in VALUES:
        for mask, text in ((0x8000000000000000, "#0x8000000000000000"), (0xff, "#0xff"), (1, "#1")):
            cases.append(case(f"    ldr x8, ={a:#x}\n    tst x8, {text}\n", logic_flags(a & mask, 64)))
        cases.append(case(f"    ldr x8, ={a:#x}\n    tst w8, #0x80000000\n", logic_flags(a & 0x80000000, 32)))
    return cases


def conditional_compare_cases():
    cases = []
    for a in VALUES[::2]:
        for b in VALUES[1::2]:
            load = operands(a, b)
            for cond, name in enumerate(CONDITION_NAMES):
                for nzcv_in, forced in ((Z | C, N | V), (N | V, Z | C)):
                    taken = holds(cond, nzcv_in)
                    for width, r in ((64, "x"), (32, "w")):
                        for text, flags in ((f"ccmp {r}8, {r}9", sub_flags(a, b, 1, width)),
                                            (f"ccmn {r}8, {r}9", add_flags(a, b, 0, width)),
                                            (f"ccmp {r}8, #3", sub_flags(a, 3, 1, width)),
                                            (f"ccmn {r}8, #31", add_flags(a, 31, 0, width))):
                            cases.append(case(f"{load}    {text}, #{forced}, {name}\n", flags if taken else forced,
                                              nzcv_in))
    return cases


def forced_flags_cases():
    """Every value that a conditional compare can force, where its condition fails and where it holds."""
    cases = []
    for a, b in ((5, 3), (0x8000000000000000, 1), (0x7fffffff, 0xffffffff)):
        load = operands(a, b)
        for forced in range(16):
            for cond, name in ((0, "eq"), (1, "ne"), (10, "ge"), (8, "hi")):
                for nzcv_in in (0, Z | C):
                    taken = holds(cond, nzcv_in)
                    for width, r in ((64, "x"), (32, "w")):
                        for text, flags in ((f"ccmp {r}8, {r}9", sub_flags(a, b, 1, width)),
                                            (f"ccmn {r}8, {r}9", add_flags(a, b, 0, width)),
                                            (f"ccmp {r}8, #0", sub_flags(a, 0, 1, width)),
                                            (f"ccmn {r}8, #1", add_flags(a, 1, 0, width))):
                            cases.append(case(f"{load}    {text}, #{forced}, {name}\n", flags if taken else forced,
                                              nzcv_in))
    return cases


def partial_update_cases():
    """An instruction that sets all the flags, and then one that changes some of them."""
    cases = []
    for a in VALUES:
        for b in VALUES[::2]:
            load = operands(a, b)
            flags = sub_flags(a, b, 1, 64)
            cases.append(case(f"{load}    cmp x8, x9\n    cfinv\n", flags ^ C))
            for mask in (N, Z, C, V, N | C, Z | V):
                kept = flags & ~mask | (0b1010 & mask)
                cases.append(case(f"{load}    cmp x8, x9\n    mov x13, #0xa0\n    rmif x13, #4, #{mask}\n", kept))
            low = a & 0xff
            setf8 = (low >> 7) << 3 | (low == 0) << 2 | (flags & C) | ((a >> 8 & 1) ^ (low >> 7))
            cases.append(case(f"{load}    adds x10, x8, x9\n    setf8 w8\n",
                              setf8 & ~C | add_flags(a, b, 0, 64) & C))
            cases.append(case(f"{load}    cmp w8, w9\n    setf8 w8\n", setf8 & ~C | sub_flags(a, b, 1, 32) & C))
    return cases


GROUPS = {"arithmetic": arithmetic_cases, "immediates": immediate_cases, "conditional compares":
          conditional_compare_cases, "forced flags": forced_flags_cases, "partial updates": partial_update_cases}


@pytest.mark.parametrize("group", GROUPS)
def test_flags_and_conditions_are_those_of_the_definitions(tmp_path, group):
    check(tmp_path, GROUPS[group]())
